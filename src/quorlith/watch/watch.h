// The folder watch: files created, changed or moved in under a list of folders are scanned
// once they have been quiet for a while, and each result goes to a callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "quorlith/scan/engines.h"
#include "quorlith/scan/report.h"
#include "quorlith/scan/scan_one.h"
#include "quorlith/util/error.h"

namespace quorlith::watch {

struct WatchOptions {
  // How long a path must go without a new sighting before it is checked for scanning.
  std::chrono::steady_clock::duration settle = std::chrono::milliseconds(800);
  // Larger files are not read (their result says so).
  uint64_t max_size = scan::kMaxFileBytes;
  // For run: left out with everything under them (Target::skip for a Watch). The application
  // passes what a scan of the same folders leaves out (scan::default_skips: the data home).
  std::vector<std::filesystem::path> skip;
};

// Receives the result of each scanned file, on the thread that runs the watch.
using ResultCallback = std::function<void(scan::FileResult)>;
// Receives problems met while the watch runs (a folder left unwatched because the system's limit
// of watches is reached; a watched folder that came back but could not be watched again).
using ProblemCallback = std::function<void(const Error&)>;

// What a watch watches and scans with; a running watch can be given another one.
struct Target {
  std::shared_ptr<const scan::Engines> engines;
  std::vector<std::filesystem::path> folders;
  // Left out with everything under them: never watched, walked or scanned.
  std::vector<std::filesystem::path> skip;
  ResultCallback on_result;
};

class TreeWatcher;

// A folder watch that can change its engine set, folders and result callback while it runs,
// without a moment in which a change goes unseen: paths still settling stay pending, and
// folders watched before and after stay watched throughout.
//
// Every folder of the list is watched recursively, in list order (a folder that is a link is
// followed; links below it never are). Each regular file that an event reports as created,
// changed or moved in, or that the walk of a folder created or moved in finds, is scanned once
// it has gone `settle` without a new sighting and its size, times and identity have stayed the
// same, unless it is exactly as it was when last scanned (a file closed long after its last
// write is not scanned twice). A link to a file reported by an event is followed. Scans run one
// at a time on the thread that runs the watch, with one YARA scanner per engine set.
//
// A watched folder that is deleted and made again, or replaced by another folder, is watched
// again and walked. When the kernel drops events (its queue overflowed), every file of the
// watched folders is looked at again, as if just created.
class Watch {
 public:
  // Creates the watcher and watches every folder on the calling thread, so nothing written
  // after this returns is missed. Fails when the watcher cannot be created or a folder cannot
  // be watched.
  static Result<std::unique_ptr<Watch>> start(Target target, const WatchOptions& options,
                                              ProblemCallback on_problem = {});

  // Watches the new folders before it returns; the engine set and callback take over at the
  // next pass of the loop. Fails with the first folder that cannot be watched (the others are
  // watched all the same); may be called from any thread while run runs.
  Result<void> retarget(Target target);

  // The loop: blocks until `stop` is seen set (it is read after every pass, at least every
  // 100 ms, and between the files of a pass), then returns; paths still settling are dropped.
  void run(const std::atomic<bool>& stop);

  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  Watch() = default;

  class Channel;
  class Loop;
  std::unique_ptr<Channel> channel_;  // outlives the watcher, whose thread sends into it
  std::unique_ptr<TreeWatcher> watcher_;
  std::unique_ptr<Loop> loop_;
};

// One watch over fixed folders with `options.skip`: starts it and runs it on the calling
// thread until `stop` is seen set, then returns success. Returns an error at once, before any
// scan, when the watcher cannot be created or a folder cannot be watched.
Result<void> run(const scan::Engines& engines, const std::vector<std::filesystem::path>& folders,
                 const WatchOptions& options, const std::atomic<bool>& stop, const ResultCallback& on_result);

}  // namespace quorlith::watch
