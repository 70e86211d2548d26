#include "quorlith/watch.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <sys/stat.h>

#include "quorlith/util/canonical.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/walk.h"
#include "quorlith/watch_inotify.h"
#include "quorlith/yara.h"

namespace quorlith::watch {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kWakeEvery = std::chrono::milliseconds(100);

// Paths from the watcher's thread to the loop; unbounded, so the watcher never waits on a scan.
class PathChannel {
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

// What a path looked like when it was last seen, if it was a regular file.
struct Sighting {
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  bool operator==(const Sighting&) const = default;
};

// Links followed; nothing for a path that is missing, unreadable or not a regular file.
std::optional<Sighting> sight(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Sighting{static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

struct Pending {
  Clock::time_point seen;
  std::optional<Sighting> sighting;
};

class Loop {
 public:
  Loop(const scan::Engines& engines, const std::vector<fs::path>& folders, const WatchOptions& options,
       const std::atomic<bool>& stop, const ResultCallback& on_result)
      : engines_(engines), folders_(folders), options_(options), skip_(options.skip), stop_(stop),
        on_result_(on_result) {
    if (engines.yara) {
      if (auto made = engines.yara->scanner()) scanner_ = std::move(*made);
      else no_scanner_ = "yara: " + made.error().chain();
    }
  }

  // A changed path: a folder is walked for its regular files, anything else is recorded.
  void handle(const fs::path& path) {
    if (skip_.covers(path)) return;
    // Only a watched folder itself may be a link to walk; nothing else is walked through one.
    bool is_root = false;
    for (const auto& folder : folders_) is_root = is_root || path.native() == folder.native();
    struct stat st;
    int rc = is_root ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0 || !S_ISDIR(st.st_mode)) {
      record(path);
      return;
    }
    auto on_entry = [&](const util::WalkEntry& e) {
      if (skip_.covers(e.path)) return util::WalkStep::Prune;
      if (e.type == util::EntryType::File) record(e.path);
      return util::WalkStep::Continue;
    };
    util::walk_tree(path, on_entry, [](const util::WalkError&) { return util::WalkStep::Continue; }, is_root);
  }

  // Scans what has settled; false when the stop flag ended the pass.
  bool pass() {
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
      if (stop_.load()) return false;
      auto scanned = scan::scan_one(engines_, fs::path(path), scanner_ ? &*scanner_ : nullptr, options_.max_size);
      if (no_scanner_ && scanned.second && !scanned.first.error) scanned.first.error = no_scanner_;
      on_result_(std::move(scanned.first));
    }
    return !stop_.load();
  }

 private:
  // Every new sighting restarts the path's quiet period.
  void record(const fs::path& path) { pending_[path.native()] = Pending{Clock::now(), sight(path)}; }

  const scan::Engines& engines_;
  const std::vector<fs::path>& folders_;
  const WatchOptions& options_;
  const util::SkipList skip_;  // compared in canonical form too: no spelling reaches the data home
  const std::atomic<bool>& stop_;
  const ResultCallback& on_result_;
  std::optional<yara::Scanner> scanner_;  // one for the whole run
  std::optional<std::string> no_scanner_;  // why there is none although rules are loaded
  std::unordered_map<std::string, Pending> pending_;  // by the path as reported
};

}  // namespace

Result<void> run(const scan::Engines& engines, const std::vector<fs::path>& folders, const WatchOptions& options,
                 const std::atomic<bool>& stop, const ResultCallback& on_result) {
  PathChannel channel;  // outlives the watcher, whose thread sends into it
  auto watcher = TreeWatcher::start(folders, options.skip, [&channel](fs::path path) { channel.send(std::move(path)); });
  if (!watcher) return fail(std::move(watcher.error()));
  Loop loop(engines, folders, options, stop, on_result);
  if (stop.load()) return {};
  for (;;) {
    for (const auto& path : channel.receive(kWakeEvery)) loop.handle(path);
    if (!loop.pass()) break;
  }
  return {};
}

}  // namespace quorlith::watch
