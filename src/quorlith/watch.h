// The folder watch: files created, changed or moved in under a list of folders are scanned
// once they have been quiet for a while, and each result goes to a callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "quorlith/engines.h"
#include "quorlith/report.h"
#include "quorlith/scan.h"
#include "quorlith/util/error.h"

namespace quorlith::watch {

struct WatchOptions {
  // How long a path must go without a new sighting before it is checked for scanning.
  std::chrono::steady_clock::duration settle = std::chrono::milliseconds(800);
  // Larger files are not read (their result says so).
  uint64_t max_size = scan::kMaxFileBytes;
  // Left out with everything under them: never watched, walked or scanned. The application
  // passes what a scan of the same folders leaves out (scan::default_skips: the data home).
  std::vector<std::filesystem::path> skip;
};

// Receives the result of each scanned file, on the thread that called run.
using ResultCallback = std::function<void(scan::FileResult)>;

// Watches every folder of the list recursively, in list order (a folder that is a link is
// followed; links below it never are), and scans each regular file that an event reports as
// created, changed or moved in, or that the walk of a folder created or moved in finds, once
// it has gone `settle` without a new sighting and its size and modification time have stayed
// the same. A link to a file reported by an event is followed. Scans run one at a time on the
// calling thread, with one YARA scanner for the whole run when the engine set has YARA rules.
//
// Blocks until `stop` is seen set (it is read after every pass, at least every 100 ms, and
// between the files of a pass), then returns success; paths still settling are dropped.
// Returns an error at once, before any scan, when the watcher cannot be created or a folder
// cannot be watched. When the kernel drops events (its queue overflowed), every file of the
// watched folders is looked at again, as if just created.
Result<void> run(const scan::Engines& engines, const std::vector<std::filesystem::path>& folders,
                 const WatchOptions& options, const std::atomic<bool>& stop, const ResultCallback& on_result);

}  // namespace quorlith::watch
