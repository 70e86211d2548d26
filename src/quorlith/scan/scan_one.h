// Scanning one file by its path, as the folder watch does, and the limits every file scan keeps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "quorlith/scan/engines.h"
#include "quorlith/scan/report.h"
#include "quorlith/scan/yara.h"

namespace quorlith::scan {

// The largest file any caller reads (256 MiB).
inline constexpr uint64_t kMaxFileBytes = 256ull << 20;
// Files above this are read and scanned one at a time, process-wide (32 MiB).
inline constexpr uint64_t kBigFileBytes = 32ull << 20;

// The process-wide lock that lets only one file above kBigFileBytes be read and scanned at a
// time, in every scan and the folder watch. Guards nothing else.
std::mutex& big_files_lock();

// The error of a listed file that is no longer the one the walk saw.
inline constexpr std::string_view kChangedSinceListed = "changed since it was listed";

// One file's outcome.
struct FileScan {
  FileResult result;
  bool scanned = false;  // its bytes were read and checked
};

// Scans the file at `path` with the caller's scanner (or none: then YARA does not run); a link to
// a file is followed, anything but a regular file is an error and never opened, a file over
// `max_bytes` is not read, and one over kBigFileBytes waits for the big-file lock. Never fails:
// problems go into the result's `error`.
FileScan scan_one(const Engines& engines, const std::filesystem::path& path, yara::Scanner* scanner,
                  uint64_t max_bytes);

}  // namespace quorlith::scan
