// Scanning one file: what a scan thread carries from file to file, and the single-file scan of
// the folder watch.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/types.h>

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

// One file's outcome.
struct FileScan {
  FileResult result;
  bool scanned = false;  // its bytes were read and checked
};

// What one scan thread carries from file to file: its own YARA scanner, a read buffer and the
// size limit. The buffer is kept between files (up to kBigFileBytes): a fresh one costs a page
// fault per page. Used by one thread at a time; the engine set must outlive it.
class ScanWorker {
 public:
  // Makes the worker's scanner when the set has compiled YARA rules. One that cannot be made is
  // an error of every file the worker reads: they were not checked by YARA. A set `stop` (the
  // scan's cancel) cuts a file's checks short.
  ScanWorker(const Engines& engines, uint64_t max_bytes, const std::atomic<bool>* stop = nullptr);
  // With a scanner the caller owns (or none: then YARA does not run).
  ScanWorker(const Engines& engines, yara::Scanner* scanner, uint64_t max_bytes);
  ScanWorker(ScanWorker&&) noexcept;
  ~ScanWorker();

  // What to do with a big file while another thread holds the big-file lock.
  enum class WhenBusy { Wait, Defer };

  // A file as a walk listed it: the open folder it was listed in (AT_FDCWD: the path as given)
  // with its name there, and the file the walk saw (device, inode), which alone is read.
  struct Listed {
    int dir = AT_FDCWD;
    std::string_view name;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  // Scans one file: metadata (a link is followed only with `follow`; anything but a regular
  // file is an error and never opened), the size limit, the big-file lock, the bytes, the
  // engines. The file is opened without following a link or blocking and checked on its
  // descriptor before any read, so a name swapped since the look is never read. A path longer
  // than PATH_MAX is read through descriptors of its folders. Never fails: problems go into the
  // result's `error`. Nothing when the file is big, the lock busy and `busy` is Defer, or when
  // the stop came before the read or cut the checks short: the file was not scanned. With
  // `listed`, the file is looked at and opened there, and one that is not the file the walk saw
  // is never read.
  std::optional<FileScan> scan(const std::filesystem::path& path, WhenBusy busy = WhenBusy::Wait, bool follow = false,
                               const Listed* listed = nullptr);

  // Test seam: ScanControl::before_open.
  std::function<void(const std::filesystem::path&)> before_open;

  // Lets the read buffer go now rather than with the worker (the next file makes a new one).
  void release_buffer();

 private:
  class Buffer;
  std::optional<FileScan> read_and_check(const std::filesystem::path& path, WhenBusy busy, bool follow,
                                         const Listed* listed);

  const Engines& engines_;
  uint64_t max_bytes_;
  std::optional<yara::Scanner> own_scanner_;
  yara::Scanner* scanner_ = nullptr;
  std::optional<std::string> no_scanner_;  // why there is none although rules are loaded
  const std::atomic<bool>* stop_ = nullptr;
  std::unique_ptr<Buffer> buffer_;
};

// The error of a listed file that is no longer the one the walk saw.
inline constexpr std::string_view kChangedSinceListed = "changed since it was listed";

// Scans one file with a fresh worker around the caller's scanner (or none); a link to a file is followed.
FileScan scan_one(const Engines& engines, const std::filesystem::path& path, yara::Scanner* scanner,
                  uint64_t max_bytes);

}  // namespace quorlith::scan
