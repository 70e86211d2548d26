// Wall-clock time as the records store it.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorlith::util {

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
inline uint64_t unix_now() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return seconds.count() < 0 ? 0 : static_cast<uint64_t>(seconds.count());
}

}  // namespace quorlith::util
