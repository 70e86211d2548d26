/*
 * Prints the process's resident memory on request, reading it afresh from Linux's /proc at each
 * call.
 */
#include "quorlith/util/memtrace.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace quorlith::util {
namespace {

// Resident size in kB from /proc/self/status, or 0.
unsigned long long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // strtoull skips the blanks after the six-character "VmRSS:" tag and stops before the unit.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

}  // namespace

void memtrace(std::string_view label) {
  if (!std::getenv("QUORLITH_MEMTRACE")) return;
  fmt::print(stderr, "memtrace {}: rss {} MB\n", label, rss_kb() / 1024);
}

}  // namespace quorlith::util
