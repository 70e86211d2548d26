// What a scan thread carries from file to file, and its scan of one file.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "quorlith/scan/engines.h"
#include "quorlith/scan/scan_one.h"
#include "quorlith/scan/yara.h"
#include "quorlith/util/fs.h"

namespace quorlith::scan {

// What one scan thread carries from file to file: its own YARA scanner, its read buffers (one for
// whole files, a small window for files read through it) and the size limit. The buffers are kept
// between files (up to kBigFileBytes): a fresh one costs a page fault per page. Used by one thread
// at a time; the engine set must outlive it.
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
  // with its name there, and the file the walk saw (device, inode, size), which alone is read.
  struct Listed {
    int dir = AT_FDCWD;
    std::string_view name;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t size = 0;
  };

  // Scans one file: metadata (a link is followed only with `follow`; anything but a regular
  // file is an error and never opened), the size limit, the big-file lock, the bytes, the
  // engines. The file is opened without following a link or blocking and checked on its
  // descriptor before any read, so a name swapped since the look is never read. A path longer
  // than PATH_MAX is read through descriptors of its folders. Never fails: problems go into the
  // result's `error`. Nothing when the file is big, the lock busy and `busy` is Defer, or when
  // the stop came before the read or cut the checks short: the file was not scanned. With
  // `listed` in an open folder, the walk's look at the file stands for the look before the open
  // (the walk saw a regular file), and one that is not the file the walk saw is never read.
  std::optional<FileScan> scan(const std::filesystem::path& path, WhenBusy busy = WhenBusy::Wait, bool follow = false,
                               const Listed* listed = nullptr);

  // Test seam: ScanControl::before_open.
  std::function<void(const std::filesystem::path&)> before_open;

  // Lets the read buffers go now rather than with the worker (the next file makes new ones).
  void release_buffer();

  // Keeps a big file's buffer for the next file instead of letting it go after each: for a
  // worker that takes the big files one after the other, so that each after the first lands on
  // pages already cleared.
  void keep_big_buffer() { keep_big_buffer_ = true; }

 private:
  class Buffer;
  struct Looked;
  enum class Admitted { Yes, TooLarge, NotNow };

  std::optional<FileScan> read_and_check(const std::filesystem::path& path, WhenBusy busy, bool follow,
                                         const Listed* listed);
  std::expected<Looked, std::string> look(const std::filesystem::path& path, bool follow, const Listed* listed) const;
  Admitted admit(uint64_t size, WhenBusy busy, std::unique_lock<std::mutex>& big) const;
  std::expected<util::Fd, std::string> open(const std::filesystem::path& path, const Looked& looked, bool follow,
                                            struct stat& opened);
  std::optional<FileScan> read_and_scan(util::Fd fd, bool is_big, FileScan out);
  // How a read through the window ended: with the file's checks done, with the file found to need
  // the whole buffer, or cut short by the stop.
  struct Windowed {
    std::optional<BufferScan> scan;
    bool cut_short = false;
  };
  bool fits_window(uint64_t size, bool is_big) const;
  std::expected<Windowed, int> read_through_window(int fd, uint64_t cap, uint64_t& filled);

  const Engines& engines_;
  uint64_t max_bytes_;
  std::optional<yara::Scanner> own_scanner_;
  yara::Scanner* scanner_ = nullptr;
  std::optional<std::string> no_scanner_;  // why there is none although rules are loaded
  const std::atomic<bool>* stop_ = nullptr;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<Buffer> window_;  // for files that need no whole-buffer check
  bool keep_big_buffer_ = false;
};

}  // namespace quorlith::scan
