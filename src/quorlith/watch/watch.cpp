#include "quorlith/watch/watch.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <sys/stat.h>

#include "quorlith/scan/yara.h"
#include "quorlith/util/canonical.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/walk.h"
#include "quorlith/watch/internal/watch_inotify.h"

namespace quorlith::watch {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kWakeEvery = std::chrono::milliseconds(100);
// How many scanned files are remembered as they were scanned; past it the memory starts afresh
// (at worst a file closed long after its last write is then scanned a second time).
constexpr size_t kRememberScanned = 20000;

// What a path looked like when it was last seen, if it was a regular file. The change time and
// the identity catch what keeps size and modification time (a replaced file, a reset mtime).
struct Sighting {
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const Sighting&) const = default;
};

// Links followed; nothing for a path that is missing, unreadable or not a regular file.
std::optional<Sighting> sight(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Sighting{static_cast<uint64_t>(st.st_size),
                  st.st_mtim.tv_sec,
                  st.st_mtim.tv_nsec,
                  st.st_ctim.tv_sec,
                  st.st_ctim.tv_nsec,
                  static_cast<uint64_t>(st.st_dev),
                  static_cast<uint64_t>(st.st_ino)};
}

struct Pending {
  Clock::time_point seen;
  std::optional<Sighting> sighting;
};

}  // namespace

// Paths from the watcher's thread to the loop; unbounded, so the watcher never waits on a scan.
class Watch::Channel {
 public:
  void send(fs::path path) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(path));
    }
    ready_.notify_one();
  }

  // Waits up to `timeout` for a path, then takes every path waiting.
  std::deque<fs::path> receive(Clock::duration timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !queue_.empty(); });
    return std::exchange(queue_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<fs::path> queue_;
};

class Watch::Loop {
 public:
  Loop(Target target, const WatchOptions& options) : options_(options) { take(std::move(target)); }

  // Hands a new target to the loop, which takes it before its next look at the channel.
  void post(Target target) {
    std::lock_guard lock(next_mutex_);
    next_ = std::move(target);
  }

  void take_posted() {
    std::optional<Target> next;
    {
      std::lock_guard lock(next_mutex_);
      next.swap(next_);
    }
    if (next) take(std::move(*next));
  }

  // A changed path: a folder is walked for its regular files, anything else is recorded.
  void handle(const fs::path& path) {
    if (skip_.covers_by_identity(path)) return;
    // Only a watched folder itself may be a link to walk; nothing else is walked through one.
    bool is_root = false;
    for (const auto& folder : target_.folders) is_root = is_root || path.native() == folder.native();
    struct stat st;
    int rc = is_root ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0 || !S_ISDIR(st.st_mode)) {
      record(path);
      return;
    }
    auto on_entry = [&](const util::WalkEntry& e) {
      if (skip_.covers(e.path()) || (e.type == util::EntryType::Directory && skip_.is_skipped_folder(e.path())))
        return util::WalkStep::Prune;
      if (e.type == util::EntryType::File) record(e.path());
      return util::WalkStep::Continue;
    };
    util::walk_tree(
        path, on_entry, [](const util::WalkError&) { return util::WalkStep::Continue; }, is_root);
  }

  // Scans what has settled; false when the stop flag ended the pass.
  bool pass(const std::atomic<bool>& stop) {
    const auto now = Clock::now();
    std::vector<std::string> due;
    for (const auto& [path, entry] : pending_) {
      auto age = now > entry.seen ? now - entry.seen : Clock::duration::zero();
      if (age >= options_.settle) due.push_back(path);
    }
    for (auto& path : due) {
      auto node = pending_.extract(path);
      auto current = sight(path);
      if (!current) continue;  // gone, or no longer a regular file
      if (!node.mapped().sighting || *node.mapped().sighting != *current) {
        // Still changing, or first seen before it could be read: wait another quiet period.
        pending_[path] = Pending{Clock::now(), current};
        continue;
      }
      // Exactly as scanned before (held open, then closed without a write): nothing new to see.
      if (auto last = scanned_.find(path); last != scanned_.end() && last->second == *current) continue;
      if (stop.load()) return false;
      auto done = scan::scan_one(*target_.engines, fs::path(path), scanner_ ? &*scanner_ : nullptr, options_.max_size);
      if (no_scanner_ && done.scanned && !done.result.error) done.result.error = no_scanner_;
      if (scanned_.size() >= kRememberScanned) scanned_.clear();
      scanned_[path] = *current;
      target_.on_result(std::move(done.result));
    }
    return !stop.load();
  }

 private:
  void take(Target target) {
    // One YARA scanner per engine set, made when the set arrives.
    if (!scanner_set_ || target.engines != target_.engines) {
      scanner_.reset();
      no_scanner_.reset();
      if (target.engines->yara()) {
        if (auto made = target.engines->yara()->scanner())
          scanner_ = std::move(*made);
        else
          no_scanner_ = "yara: " + made.error().chain();
      }
      scanner_set_ = true;
    }
    // Compared in canonical form too: no spelling reaches the data home.
    skip_ = util::SkipList(target.skip);
    target_ = std::move(target);
  }

  // Every new sighting restarts the path's quiet period.
  void record(const fs::path& path) { pending_[path.native()] = Pending{Clock::now(), sight(path)}; }

  const WatchOptions options_;
  Target target_;
  bool scanner_set_ = false;
  util::SkipList skip_;
  std::optional<yara::Scanner> scanner_;               // one per engine set
  std::optional<std::string> no_scanner_;              // why there is none although rules are loaded
  std::unordered_map<std::string, Pending> pending_;   // by the path as reported
  std::unordered_map<std::string, Sighting> scanned_;  // as each path was when last scanned
  std::mutex next_mutex_;
  std::optional<Target> next_;
};

Result<std::unique_ptr<Watch>> Watch::start(Target target, const WatchOptions& options, ProblemCallback on_problem) {
  std::unique_ptr<Watch> watch(new Watch());
  watch->channel_ = std::make_unique<Channel>();
  QUORLITH_ASSIGN_OR_RETURN(
      watch->watcher_,
      TreeWatcher::start(
          target.folders, target.skip,
          [channel = watch->channel_.get()](fs::path path) { channel->send(std::move(path)); }, std::move(on_problem)));
  watch->loop_ = std::make_unique<Loop>(std::move(target), options);
  return watch;
}

Result<void> Watch::retarget(Target target) {
  auto watched = watcher_->set_roots(target.folders, target.skip);
  loop_->post(std::move(target));
  return watched;
}

void Watch::run(const std::atomic<bool>& stop) {
  if (stop.load()) return;
  for (;;) {
    loop_->take_posted();
    for (const auto& path : channel_->receive(kWakeEvery)) loop_->handle(path);
    if (!loop_->pass(stop)) break;
  }
}

Watch::~Watch() = default;

Result<void> run(const scan::Engines& engines, const std::vector<fs::path>& folders, const WatchOptions& options,
                 const std::atomic<bool>& stop, const ResultCallback& on_result) {
  // Not owned: the caller keeps the engine set alive for the whole run.
  std::shared_ptr<const scan::Engines> borrowed(std::shared_ptr<void>(), &engines);
  QUORLITH_ASSIGN_OR_RETURN(auto watch, Watch::start(Target{borrowed, folders, options.skip, on_result}, options));
  watch->run(stop);
  return {};
}

}  // namespace quorlith::watch
