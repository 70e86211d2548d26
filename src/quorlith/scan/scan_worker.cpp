#include "quorlith/scan/internal/scan_worker.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <tbb/global_control.h>

#include "quorlith/util/canonical.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/prefault.h"

namespace quorlith::scan {

namespace fs = std::filesystem;

std::mutex& big_files_lock() {
  static std::mutex& lock = *new std::mutex;  // never destroyed: scan threads may outlive main
  return lock;
}

// Bytes that are overwritten before they are read: never cleared when it grows. Large buffers
// take huge pages and are never mapped in one call (see FillAllocator): each thread fills its own
// while the others scan.
class ScanWorker::Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { release(); }

  char* data() { return data_; }
  size_t size() const { return size_; }
  // At least `n` bytes; the first `keep` stay. Small buffers grow by half again at least, so a
  // run of slightly larger files does not make a new one each time. Past the heap's sizes a
  // buffer takes at once the room of the largest file read without the big-file lock: its pages
  // come as they are first filled and stay, so a larger file later does not land on fresh pages
  // the kernel must clear again.
  void grow(size_t n, size_t keep) {
    if (n <= size_) return;
    if (n <= kBigFileBytes) n = std::min<size_t>(std::max(n, size_ + size_ / 2), kBigFileBytes + 1);
    if (n <= kBigFileBytes + 1 && n >= util::FillAllocator<char>::kMinBytes) n = kBigFileBytes + 1;
    if (keep == 0) release();  // not held beside the new one
    char* bigger = util::FillAllocator<char>().allocate(n);
    if (keep > 0) std::memcpy(bigger, data_, keep);
    release();
    data_ = bigger;
    size_ = n;
  }
  void release() {
    if (data_) util::FillAllocator<char>().deallocate(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

  // Reads `fd` to its end, or to `cap` bytes (one past the size limit tells a file that grew past
  // it), starting with room for `expected` bytes. With `checks`, a piece at a time, each handed to
  // them while it is in the cache. The count read, or the errno value of a failed read.
  std::expected<size_t, int> read_from(int fd, uint64_t expected, uint64_t cap, BufferChecks* checks) {
    grow(std::min<uint64_t>(expected + 1, cap), 0);
    size_t filled = 0;
    for (;;) {
      const size_t room = std::min<uint64_t>(size_, cap);
      if (filled == room) {
        if (room >= cap) return filled;
        grow(std::min<uint64_t>(uint64_t{size_} * 2, cap), filled);
        continue;
      }
      const size_t want = checks ? std::min(room - filled, hashes::kDigestStep) : room - filled;
      const ssize_t n = ::read(fd, data_ + filled, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      if (n == 0) return filled;
      filled += static_cast<size_t>(n);
      if (checks) checks->add(std::string_view(data_, filled));
    }
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

namespace {

std::string os_text(int err) { return os_error(err).message(); }

std::string too_large(uint64_t max_bytes) { return fmt::format("skipped: larger than {} MB", max_bytes / 1048576); }

}  // namespace

ScanWorker::ScanWorker(const Engines& engines, uint64_t max_bytes, const std::atomic<bool>* stop)
    : engines_(engines),
      max_bytes_(max_bytes),
      stop_(stop),
      buffer_(std::make_unique<Buffer>()),
      window_(std::make_unique<Buffer>()) {
  if (!engines.yara()) return;
  if (auto made = engines.yara()->scanner())
    own_scanner_ = std::move(*made);
  else
    no_scanner_ = "yara: " + made.error().chain();
  if (own_scanner_) scanner_ = &*own_scanner_;
}

ScanWorker::ScanWorker(const Engines& engines, yara::Scanner* scanner, uint64_t max_bytes)
    : engines_(engines),
      max_bytes_(max_bytes),
      scanner_(scanner),
      buffer_(std::make_unique<Buffer>()),
      window_(std::make_unique<Buffer>()) {}

ScanWorker::ScanWorker(ScanWorker&& other) noexcept
    : before_open(std::move(other.before_open)),
      engines_(other.engines_),
      max_bytes_(other.max_bytes_),
      own_scanner_(std::move(other.own_scanner_)),
      scanner_(own_scanner_ ? &*own_scanner_ : other.scanner_),
      no_scanner_(std::move(other.no_scanner_)),
      stop_(other.stop_),
      buffer_(std::move(other.buffer_)),
      window_(std::move(other.window_)),
      keep_big_buffer_(other.keep_big_buffer_) {}

ScanWorker::~ScanWorker() = default;

void ScanWorker::release_buffer() {
  buffer_->release();
  window_->release();
}

std::optional<FileScan> ScanWorker::scan(const fs::path& path, WhenBusy busy, bool follow, const Listed* listed) {
  std::optional<FileScan> out;
  try {
    out = read_and_check(path, busy, follow, listed);
    // Only one big file is read at a time; its buffer is not kept by every thread.
    if (buffer_->size() > kBigFileBytes + 1 && !keep_big_buffer_) buffer_->release();
  } catch (const std::bad_alloc&) {
    buffer_->release();
    out.emplace();
    out->result.path = path;
    out->result.error = "out of memory";
  } catch (const std::exception& e) {
    out.emplace();
    out->result.path = path;
    out->result.error = e.what();
  }
  if (out && no_scanner_ && out->scanned && !out->result.error) out->result.error = no_scanner_;
  return out;
}

// Where a file is opened and what the look before the open saw of it.
struct ScanWorker::Looked {
  util::PathAt at;
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t size = 0;
  bool walked = false;  // the walk's look, not one of our own
};

std::expected<ScanWorker::Looked, std::string> ScanWorker::look(const fs::path& path, bool follow,
                                                                const Listed* listed) const {
  // A walked file is reached through the open folder it was listed in, and the walk's look at it
  // is the look: the open checks it is still that regular file.
  if (listed && listed->dir != AT_FDCWD)
    return Looked{{{}, listed->dir, std::string(listed->name)}, listed->dev, listed->ino, listed->size, true};
  // Otherwise a path longer than PATH_MAX is reached through descriptors of its folders.
  auto at = util::path_at(path);
  if (!at) return std::unexpected(os_text(at.error()));
  // The one look at the metadata, just before the open: a pipe, socket or device is never opened,
  // since that can block or have effects of its own.
  struct stat st;
  if (::fstatat(at->dir, at->name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(os_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(util::kNotARegularFile));
  if (listed && (st.st_dev != listed->dev || st.st_ino != listed->ino))
    return std::unexpected(std::string(kChangedSinceListed));
  return Looked{std::move(*at), st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size), false};
}

ScanWorker::Admitted ScanWorker::admit(uint64_t size, WhenBusy busy, std::unique_lock<std::mutex>& big) const {
  if (size > max_bytes_) return Admitted::TooLarge;
  if (size <= kBigFileBytes || big.owns_lock()) return Admitted::Yes;
  if (busy == WhenBusy::Defer) return big.try_lock() ? Admitted::Yes : Admitted::NotNow;
  big.lock();
  return Admitted::Yes;
}

std::expected<util::Fd, std::string> ScanWorker::open(const fs::path& path, const Looked& looked, bool follow,
                                                      struct stat& opened) {
  if (before_open) before_open(path);
  // The name may have been swapped since the look: a link is not followed, a pipe does not
  // block, and what was opened must be the file looked at before a byte is read.
  auto fd = util::open_looked_at(looked.at.dir, looked.at.name, opened, {.follow = follow});
  if (!fd) return std::unexpected(fd.error().chain());
  if (opened.st_dev != looked.dev || opened.st_ino != looked.ino)
    return std::unexpected(std::string(looked.walked ? kChangedSinceListed : util::kNotARegularFile));
  return std::move(*fd);
}

std::optional<FileScan> ScanWorker::read_and_check(const fs::path& path, WhenBusy busy, bool follow,
                                                   const Listed* listed) {
  FileScan out;
  FileResult& result = out.result;
  result.path = path;
  auto looked = look(path, follow, listed);
  if (!looked) {
    result.error = std::move(looked.error());
    return out;
  }
  result.size = looked->size;
  // Admitted by the size looked at (a file over the limit is never opened), then by the size of
  // what was opened, which may have grown since the look.
  std::unique_lock big(big_files_lock(), std::defer_lock);
  Admitted admitted = admit(result.size, busy, big);
  if (admitted == Admitted::Yes && stop_ && stop_->load()) return std::nullopt;
  util::Fd fd;
  if (admitted == Admitted::Yes) {
    struct stat opened;
    auto got = open(path, *looked, follow, opened);
    if (!got) {
      result.error = std::move(got.error());
      return out;
    }
    fd = std::move(*got);
    result.size = static_cast<uint64_t>(opened.st_size);
    admitted = admit(result.size, busy, big);
  }
  if (admitted == Admitted::NotNow) return std::nullopt;
  if (admitted == Admitted::TooLarge) {
    result.error = too_large(max_bytes_);
    return out;
  }
  return read_and_scan(std::move(fd), big.owns_lock(), std::move(out));
}

namespace {

// A file larger than this, that needs no check of its whole buffer, is read through a window of
// this size: its bytes pass through the same pages file after file instead of filling pages the
// kernel must first clear (on a virtual machine, memory not touched for a while is cleared at a
// thirtieth of the speed of memory touched again), and they are hashed while in the cache.
constexpr size_t kWindowBytes = size_t{2} << 20;

// The checks' result into the file's.
FileScan with_checks(BufferScan scan, FileScan out) {
  FileResult& result = out.result;
  const auto& sha = scan.digests.sha256;
  result.sha256 = util::to_hex(std::string_view(reinterpret_cast<const char*>(sha.data()), sha.size()));
  result.detections = std::move(scan.detections);
  result.allowlisted = std::move(scan.allowlisted);
  result.error = std::move(scan.error);
  out.scanned = true;
  return out;
}

}  // namespace

bool ScanWorker::fits_window(uint64_t size, bool is_big) const {
  // YARA reads the whole buffer. A big file's checks run side by side over its whole buffer,
  // unless the process may run one thread only (one core, or a cap), which takes them one after
  // the other anyway. The cap, not the arena: a scan's arena may have more slots than threads.
  if (scanner_ || size <= kWindowBytes) return false;
  if (is_big && tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) > 1) return false;
  return WindowChecks::carry(engines_) <= kWindowBytes / 4;
}

std::expected<ScanWorker::Windowed, int> ScanWorker::read_through_window(int fd, uint64_t cap, uint64_t& filled) {
  WindowChecks checks(engines_);
  const size_t carry = WindowChecks::carry(engines_);
  window_->grow(kWindowBytes, 0);
  char* window = window_->data();
  size_t held = 0;      // bytes in the window
  size_t searched = 0;  // the anchor search has looked at the positions before it
  bool head = true;     // the window begins at the file's start
  filled = 0;
  for (;;) {
    if (stop_ && stop_->load()) return Windowed{.cut_short = true};
    if (held + hashes::kDigestStep > kWindowBytes) {
      // What the search has not passed moves to the front: an anchor may begin there.
      std::memmove(window, window + searched, held - searched);
      held -= searched;
      searched = 0;
      head = false;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(hashes::kDigestStep, cap - filled));
    const ssize_t n = want == 0 ? 0 : ::read(fd, window + held, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    const size_t fresh = held;
    held += static_cast<size_t>(n);
    filled += static_cast<uint64_t>(n);
    if (filled >= cap) return Windowed{};  // grown past the limit: the caller tells
    const bool end = n == 0;
    const size_t to = end ? held : std::max(searched, held > carry ? held - carry : 0);
    if (!checks.add(std::string_view(window, held), fresh, searched, to, head)) return Windowed{};
    searched = to;
    if (end) return Windowed{.scan = checks.finish()};
  }
}

std::optional<FileScan> ScanWorker::read_and_scan(util::Fd fd, bool is_big, FileScan out) {
  FileResult& result = out.result;
  // One byte past the limit tells a file that grew past it since its size was read.
  const uint64_t cap = max_bytes_ == UINT64_MAX ? max_bytes_ : max_bytes_ + 1;
  if (fits_window(result.size, is_big)) {
    uint64_t filled = 0;
    auto windowed = read_through_window(fd.get(), cap, filled);
    if (!windowed) {
      result.error = os_text(windowed.error());
      return out;
    }
    if (filled > max_bytes_) {
      result.error = too_large(max_bytes_);
      return out;
    }
    if (windowed->cut_short) return std::nullopt;
    if (windowed->scan) return with_checks(std::move(*windowed->scan), std::move(out));
    // It needs the whole buffer after all: read again, from the start.
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
      result.error = os_text(errno);
      return out;
    }
  }
  // A file of the cache's scale is checked as it is read; a big one, read whole, has its checks
  // spread over the pool.
  std::optional<BufferChecks> checks;
  if (!is_big) checks.emplace(engines_, stop_);
  auto filled = buffer_->read_from(fd.get(), result.size, cap, checks ? &*checks : nullptr);
  fd.reset();
  if (!filled) {
    result.error = os_text(filled.error());
    return out;
  }
  if (*filled > max_bytes_) {
    result.error = too_large(max_bytes_);
    return out;
  }
  const std::string_view bytes(buffer_->data(), *filled);
  BufferScan scan = checks ? checks->finish(bytes, scanner_) : engines_.scan_bytes(bytes, scanner_, true, stop_);
  if (scan.cut_short) return std::nullopt;
  return with_checks(std::move(scan), std::move(out));
}

FileScan scan_one(const Engines& engines, const fs::path& path, yara::Scanner* scanner, uint64_t max_bytes) {
  // Without a stop and waiting for the lock, there is always a result.
  // The watch follows a link to a file, as a root is followed.
  return *ScanWorker(engines, scanner, max_bytes).scan(path, ScanWorker::WhenBusy::Wait, true);
}

}  // namespace quorlith::scan
