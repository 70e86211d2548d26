/*
 * Grows an error's chain by putting each newer sentence at the front, so the first cause stays
 * last, and turns errno values into one-sentence errors.
 */
#include "quorlith/util/error.h"

#include <cstring>

#include <fmt/ranges.h>

namespace quorlith {

const std::string& Error::message() const {
  static const std::string empty;
  return chain_.empty() ? empty : chain_.front();
}

Error&& Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

Error& Error::context(std::string outer) & {
  chain_.insert(chain_.begin(), std::move(outer));
  return *this;
}

std::string Error::chain() const { return fmt::format("{}", fmt::join(chain_, ": ")); }

Error errno_error(std::string_view what, int err) {
  char buffer[256];
  // The GNU strerror_r may return text that lies outside buffer, so use the returned pointer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return Error(fmt::format("{}: {}", what, text));
}

Error os_error(int err) {
  char buffer[256];
  return Error(strerror_r(err, buffer, sizeof buffer));
}

}  // namespace quorlith
