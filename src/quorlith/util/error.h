// Errors with a chain of context sentences, and the Result type every fallible operation returns.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorlith {

// An error: the innermost cause plus the context sentences added on the way out.
// messages() lists them outermost first.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Adds an outer sentence ("reading {}") around what is there.
  Error&& context(std::string outer) &&;
  Error& context(std::string outer) &;

  // The outermost message alone.
  const std::string& message() const;
  // The whole chain, outer first, joined by ": ".
  std::string chain() const;
  const std::vector<std::string>& messages() const { return chain_; }

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

// `return fail("{} does not exist", path);`
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Adds a context sentence to the error of a result, if any:
// `return with_context(read(p), fmt::format("reading {}", p));`
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) result.error().context(std::move(outer));
  return result;
}

// Same, with the sentence formatted only on failure.
template <class T, class... Args>
Result<T> with_contextf(Result<T> result, fmt::format_string<Args...> format, Args&&... args) {
  if (!result) result.error().context(fmt::format(format, std::forward<Args>(args)...));
  return result;
}

// An error from errno: "{what}: {strerror}".
Error errno_error(std::string_view what, int err);

// The system's own text for errno, alone (callers add context as a separate sentence).
Error os_error(int err);

}  // namespace quorlith
