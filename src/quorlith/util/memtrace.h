#pragma once

#include <string_view>

namespace quorlith::util {

// When QUORLITH_MEMTRACE is set, prints "memtrace {label}: rss {MB} MB" to standard error.
void memtrace(std::string_view label);

}  // namespace quorlith::util
