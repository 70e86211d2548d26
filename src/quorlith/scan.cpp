#include "quorlith/scan.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <ranges>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/concurrent_vector.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "quorlith/util/canonical.h"
#include "quorlith/util/clock.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/utf8.h"
#include "quorlith/util/walk.h"

namespace quorlith::scan {

namespace fs = std::filesystem;

std::optional<fs::path> ScanControl::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void ScanControl::set_current(const fs::path& path) {
  std::lock_guard lock(mutex_);
  current_ = path;
}

std::mutex& big_files_lock() {
  static std::mutex lock;
  return lock;
}

namespace {

std::string os_text(int err) { return os_error(err).message(); }

constexpr std::string_view kNotAFile = "not a regular file";

// The whole file into `buffer`, at most `limit` + 1 bytes (one more tells a file that grew past
// the limit since its size was read). The buffer is kept between files, so it only grows: filling
// a fresh one costs a page fault and a clearing per page. Refuses anything but a regular file: a
// pipe swapped in would block.
Result<std::string_view> read_whole(const util::PathAt& at, uint64_t size_hint, uint64_t limit, std::string& buffer) {
  util::Fd fd(::openat(at.dir, at.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(os_error(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(kNotAFile);
  uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  const uint64_t want = std::min<uint64_t>(std::max<uint64_t>(size_hint, static_cast<uint64_t>(st.st_size)) + 1, cap);
  if (buffer.size() < want) buffer.resize(want);
  size_t filled = 0;
  for (;;) {
    if (filled == buffer.size()) {
      if (buffer.size() >= cap) break;
      buffer.resize(std::min<uint64_t>(buffer.size() * 2, cap));
    }
    ssize_t n = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return std::string_view(buffer.data(), filled);
}

std::string too_large(uint64_t max_bytes) { return fmt::format("skipped: larger than {} MB", max_bytes / 1048576); }

// What a worker does with a big file while another thread holds the big-file lock.
enum class WhenBusy { Wait, Defer };

// Nothing when the file is big, the lock is busy and `busy` is Defer, or when a set `stop` cut
// the file's checks short (or came while it waited for the big-file lock): it was not scanned.
std::optional<std::pair<FileResult, bool>> scan_one_inner(const Engines& engines, const fs::path& path,
                                                          yara::Scanner* scanner, uint64_t max_bytes,
                                                          std::string& buffer, WhenBusy busy,
                                                          const std::atomic<bool>* stop) {
  std::pair<FileResult, bool> out;
  FileResult& result = out.first;
  result.path = path;
  // A path longer than PATH_MAX is reached through descriptors of its folders.
  auto at = util::path_at(path);
  if (!at) {
    result.error = os_text(at.error());
    return out;
  }
  struct stat st;
  if (::fstatat(at->dir, at->name.c_str(), &st, 0) != 0) {
    result.error = os_text(errno);
    return out;
  }
  // A pipe, socket or device is never opened: that can block or have effects of its own.
  if (!S_ISREG(st.st_mode)) {
    result.error = std::string(kNotAFile);
    return out;
  }
  result.size = static_cast<uint64_t>(st.st_size);
  if (result.size > max_bytes) {
    result.error = too_large(max_bytes);
    return out;
  }
  std::unique_lock big(big_files_lock(), std::defer_lock);
  const bool is_big = result.size > kBigFileBytes;
  if (is_big && busy == WhenBusy::Defer && !big.try_lock()) return std::nullopt;
  if (is_big && !big.owns_lock()) big.lock();
  if (stop && stop->load()) return std::nullopt;
  auto bytes = read_whole(*at, result.size, max_bytes, buffer);
  if (!bytes) {
    result.error = bytes.error().message();
    return out;
  }
  if (bytes->size() > max_bytes) {
    result.error = too_large(max_bytes);
    return out;
  }
  BufferScan scan = engines.scan_bytes(*bytes, scanner, is_big, stop);
  if (scan.cut_short) return std::nullopt;
  const auto& sha = scan.digests.sha256;
  result.sha256 = util::to_hex(std::string_view(reinterpret_cast<const char*>(sha.data()), sha.size()));
  result.detections = std::move(scan.detections);
  result.allowlisted = std::move(scan.allowlisted);
  result.error = std::move(scan.error);
  out.second = true;
  return out;
}

std::optional<std::pair<FileResult, bool>> scan_one_or_defer(const Engines& engines, const fs::path& path,
                                                             yara::Scanner* scanner, uint64_t max_bytes,
                                                             std::string& buffer, WhenBusy busy,
                                                             const std::atomic<bool>* stop = nullptr) {
  try {
    auto out = scan_one_inner(engines, path, scanner, max_bytes, buffer, busy, stop);
    // Only one big file is read at a time; its buffer is not kept by every thread.
    if (buffer.size() > kBigFileBytes) {
      buffer.clear();
      buffer.shrink_to_fit();
    }
    return out;
  } catch (const std::bad_alloc&) {
    buffer.clear();
    buffer.shrink_to_fit();
    FileResult result;
    result.path = path;
    result.error = "out of memory";
    return std::pair{std::move(result), false};
  } catch (const std::exception& e) {
    FileResult result;
    result.path = path;
    result.error = e.what();
    return std::pair{std::move(result), false};
  }
}

}  // namespace

std::pair<FileResult, bool> scan_one(const Engines& engines, const fs::path& path, yara::Scanner* scanner,
                                     uint64_t max_bytes) {
  std::string buffer;
  return *scan_one_or_defer(engines, path, scanner, max_bytes, buffer, WhenBusy::Wait);
}

Walk walk(const std::vector<fs::path>& roots, const std::vector<fs::path>& skip, ScanControl& control) {
  Walk out;
  // Compared in canonical form too, so no spelling of a root reaches a skipped folder.
  const util::SkipList skips(skip);
  fs::path root, root_canonical;
  auto on_entry = [&](const util::WalkEntry& e) {
    if (skips.covers(e.path, util::rebase(e.path, root, root_canonical))) return util::WalkStep::Prune;
    if (control.cancel.load()) return util::WalkStep::Stop;
    // A root that is neither a folder nor a regular file is listed, so the report names it
    // with its error instead of scanning nothing without a word.
    if (e.type == util::EntryType::File || (e.depth == 0 && e.type == util::EntryType::Other)) {
      // Linux has no cloud-only files (no dataless flag): every regular file is listed.
      out.files.push_back(e.path);
      control.found.fetch_add(1);
    }
    return util::WalkStep::Continue;
  };
  auto on_error = [&](const util::WalkError& e) {
    if (control.cancel.load()) return util::WalkStep::Stop;
    if (e.err == ENOENT) return util::WalkStep::Continue;
    ++out.unreadable;
    if (out.samples.size() < kMaxUnreadableSamples)
      out.samples.push_back(fmt::format("{}: {}", util::lossy_utf8(e.path.native()), os_text(e.err)));
    return util::WalkStep::Continue;
  };
  for (const auto& given : roots) {
    if (control.cancel.load()) break;
    root = given;
    root_canonical = util::canonical_or_same(given);
    if (!util::walk_tree(root, on_entry, on_error)) break;
  }
  return out;
}

namespace {

// The outcome of one handled file, kept by list position. The full result is kept only when
// the report lists it, so a scan of millions of clean files stays small.
struct Slot {
  enum State : uint8_t { NotHandled, Scanned, NotScanned };
  State state = NotHandled;
  uint64_t size = 0;
  bool infected = false;
  bool error = false;
  std::unique_ptr<FileResult> kept;
};

void record(Slot& slot, FileResult&& result, bool scanned, ScanControl& control) {
  slot.state = scanned ? Slot::Scanned : Slot::NotScanned;
  slot.size = result.size;
  slot.infected = !result.detections.empty();
  slot.error = result.error.has_value();
  control.done.fetch_add(1);
  control.bytes.fetch_add(result.size);
  if (slot.infected) control.infected.fetch_add(1);
  if (slot.infected || slot.error || result.allowlisted) {
    try {
      slot.kept = std::make_unique<FileResult>(std::move(result));
    } catch (const std::bad_alloc&) {
      // Counted all the same; only the entry is lost.
    }
  }
}

// Big files that found the big-file lock busy (grown since their size was looked up, or met while
// another scan holds the lock); they are scanned one after the other at the end.
using BigFiles = tbb::concurrent_vector<size_t>;

// Scans files[i] for each i of `indexes`. With a `waiting` list, a big file met while the lock
// is busy goes there; without one, the worker waits for the lock.
template <class Indexes>
void scan_run(const Engines& engines, const std::vector<fs::path>& files, Indexes&& indexes,
              const ScanOptions& options, ScanControl& control, std::vector<Slot>& slots, BigFiles* waiting) {
  if (control.cancel.load()) return;
  // One scanner per run of files, never shared with another thread. One that cannot be made is
  // an error of every file of the run: they were not checked by YARA.
  std::optional<yara::Scanner> scanner;
  std::optional<std::string> no_scanner;
  if (engines.yara) {
    if (auto made = engines.yara->scanner()) scanner = std::move(*made);
    else no_scanner = "yara: " + made.error().chain();
  }
  std::string buffer;
  const WhenBusy busy = waiting ? WhenBusy::Defer : WhenBusy::Wait;
  for (size_t i : indexes) {
    if (control.cancel.load()) return;
    try {
      control.set_current(files[i]);
    } catch (...) {
      // Progress display only.
    }
    auto done = scan_one_or_defer(engines, files[i], scanner ? &*scanner : nullptr, options.max_bytes, buffer, busy,
                                  &control.cancel);
    // A file whose checks the cancel cut short was not scanned: like the files after it, it is
    // not handled (no result, no count).
    if (!done && control.cancel.load()) return;
    if (done && no_scanner && done->second && !done->first.error) done->first.error = no_scanner;
    if (done) record(slots[i], std::move(done->first), done->second, control);
    else if (waiting) waiting->push_back(i);  // only a Defer run gives nothing back
  }
}

}  // namespace

ScanReport scan_paths_ctl(const Engines& engines, const std::vector<fs::path>& roots, const ScanOptions& options,
                          ScanControl& control) {
  auto started = std::chrono::steady_clock::now();
  ScanReport report;
  report.started_unix = util::unix_now();

  control.listing.store(true);
  Walk listed = walk(roots, options.skip, control);
  std::stable_sort(listed.files.begin(), listed.files.end(),
                   [](const fs::path& a, const fs::path& b) { return util::compare_paths(a, b) < 0; });
  control.listing.store(false);

  std::vector<Slot> slots(listed.files.size());
  const auto& files = listed.files;
  // The big files go one at a time, so they start at once, in a lane of their own beside the
  // small ones; otherwise the last of them would keep the scan going long after the rest. Their
  // sizes are looked up first; a file that has grown since is caught by the lock all the same.
  std::vector<char> big(files.size(), 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, files.size()), [&](const tbb::blocked_range<size_t>& run) {
    for (size_t i = run.begin(); i < run.end(); ++i) {
      struct stat st;
      big[i] = ::stat(files[i].c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kBigFileBytes &&
               static_cast<uint64_t>(st.st_size) <= options.max_bytes;
    }
  });
  std::vector<size_t> big_files;
  for (size_t i = 0; i < files.size(); ++i)
    if (big[i]) big_files.push_back(i);

  BigFiles waiting;
  tbb::task_group lane;
  lane.run([&] {
    try {
      scan_run(engines, files, big_files, options, control, slots, nullptr);
    } catch (...) {
      // scan_one catches per file; nothing else may leave a worker.
    }
  });
  tbb::parallel_for(tbb::blocked_range<size_t>(0, files.size()), [&](const tbb::blocked_range<size_t>& run) {
    try {
      auto small = std::views::iota(run.begin(), run.end()) | std::views::filter([&](size_t i) { return !big[i]; });
      scan_run(engines, files, small, options, control, slots, &waiting);
    } catch (...) {
      // As above.
    }
  });
  lane.wait();
  // What is left waiting, one after the other; each big file spreads its own checks over the pool.
  std::sort(waiting.begin(), waiting.end());
  try {
    scan_run(engines, files, waiting, options, control, slots, nullptr);
  } catch (...) {
    // As above.
  }

  report.engines = engines.describe();
  report.cancelled = control.cancel.load();
  for (auto& slot : slots) {
    if (slot.state == Slot::NotHandled) continue;
    if (slot.state == Slot::Scanned) {
      ++report.files_scanned;
      report.bytes_scanned += slot.size;
    } else {
      ++report.files_skipped;
    }
    if (slot.infected) ++report.infected;
    if (slot.error) ++report.errors;
    if (slot.kept) report.results.push_back(std::move(*slot.kept));
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  report.seconds = std::chrono::duration<double>(elapsed).count();
  report.unreadable_folders = listed.unreadable;
  report.unreadable_samples = std::move(listed.samples);
  report.cloud_only = listed.cloud_only;
  report.left_out = options.skip;
  return report;
}

ScanReport scan_paths(const Engines& engines, const std::vector<fs::path>& roots, const ScanOptions& options) {
  ScanControl control;
  return scan_paths_ctl(engines, roots, options, control);
}

std::vector<fs::path> default_skips(const fs::path& home) {
  std::vector<fs::path> out{home};
  fs::path canonical = util::canonical_or_same(home);
  if (util::compare_paths(home, canonical) != 0) out.push_back(std::move(canonical));
  return out;
}

}  // namespace quorlith::scan
