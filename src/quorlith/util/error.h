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

// Returns a failed Result's error from the calling function (which returns a Result too):
//   QUORLITH_TRY(write_record(path));
#define QUORLITH_TRY(expr)                                                                      \
  do {                                                                                          \
    auto quorlith_try_result_ = (expr);                                                         \
    if (!quorlith_try_result_) return std::unexpected(std::move(quorlith_try_result_).error()); \
  } while (false)

// Declares `decl` with a Result's value, or returns its error from the calling function:
//   QUORLITH_ASSIGN_OR_RETURN(auto text, util::read_file(path));
//   QUORLITH_ASSIGN_OR_RETURN(record.size, size_of(path));
#define QUORLITH_ASSIGN_OR_RETURN(decl, expr) \
  QUORLITH_ASSIGN_OR_RETURN_IMPL_(QUORLITH_CONCAT_(quorlith_result_, __LINE__), decl, expr)

#define QUORLITH_CONCAT_INNER_(a, b) a##b
#define QUORLITH_CONCAT_(a, b) QUORLITH_CONCAT_INNER_(a, b)
#define QUORLITH_ASSIGN_OR_RETURN_IMPL_(result, decl, expr)       \
  auto result = (expr);                                           \
  if (!result) return std::unexpected(std::move(result).error()); \
  decl = std::move(*result)
