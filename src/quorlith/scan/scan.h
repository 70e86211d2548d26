// The scan engine: walk the roots, scan the sorted file list on the data-parallel pool with
// the engine set, and tally the report.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "quorlith/scan/engines.h"
#include "quorlith/scan/report.h"
#include "quorlith/scan/scan_one.h"

namespace quorlith::scan {

// Unreadable-folder texts kept in a report.
inline constexpr size_t kMaxUnreadableSamples = 20;

// Progress and stop request of one running scan, shared with its observers. A fresh one per
// scan; the scan resets nothing.
class ScanControl {
 public:
  std::atomic<uint64_t> found{0};     // files listed by the walk
  std::atomic<uint64_t> done{0};      // files handled by the workers, read or not
  std::atomic<uint64_t> bytes{0};     // sizes of the handled files, read or not
  std::atomic<uint64_t> infected{0};  // handled files with a detection
  std::atomic<bool> cancel{false};    // set by the caller; the walk and the workers stop
  std::atomic<bool> listing{false};   // true while the roots are walked and the list sorted

  // The file a worker started last; never cleared by the scan.
  std::optional<std::filesystem::path> current() const;
  void set_current(const std::filesystem::path& path);

  // Test seam: when set, called with each file's path between the look at its metadata and
  // its open. Set before the scan starts.
  std::function<void(const std::filesystem::path&)> before_open;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> current_;
};

struct ScanOptions {
  std::vector<std::filesystem::path> skip;  // left out with everything under them
  uint64_t max_bytes = kMaxFileBytes;       // larger files are not read
};

// What the walk saw of one listed file: the file and the open folder it was listed in, so the
// scan reads that very file through that very folder.
struct Seen {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t size = 0;
  dev_t folder_dev = 0;  // both 0: a root, reached by its path
  ino_t folder_ino = 0;
  uint32_t root = 0;  // its root, in `Walk::roots`
};

// What the walk of the roots listed.
struct Walk {
  std::vector<std::filesystem::path> files;         // regular files, ordered by path components
  std::vector<Seen> seen;                           // what the walk saw of each file, in the same order
  std::vector<std::string> roots;                   // the roots, as given
  std::vector<std::filesystem::path> linked_roots;  // roots that are links: followed when read
  std::vector<std::string> samples;                 // at most 20 "{path}: {error}"
  uint64_t unreadable = 0;                          // walk errors other than not-found
  uint64_t cloud_only = 0;                          // content not on the disk (never on Linux)
  uint64_t started_unix = 0;
  double seconds = 0;  // the walk's own time
};

// Walks the roots in order: a root that is (or links to) a regular file is listed as itself,
// a folder is walked without following links below it, skipped paths are pruned (compared as
// given and in canonical form), errors are counted. A root that is neither a folder nor a
// regular file (a pipe, a device) is listed too, so the scan reports it with its error.
// A set `cancel` ends the walk at once.
Walk walk(const std::vector<std::filesystem::path>& roots, const std::vector<std::filesystem::path>& skip,
          ScanControl& control);

// Scans the files of a walk on the pool (each thread with its own worker) and tallies the report,
// whose time is the walk's and the scan's. Blocks until done; never fails.
ScanReport scan_walked(const Engines& engines, Walk listed, const ScanOptions& options, ScanControl& control);

// Walks the roots and scans what the walk listed.
ScanReport scan_paths_ctl(const Engines& engines, const std::vector<std::filesystem::path>& roots,
                          const ScanOptions& options, ScanControl& control);

// The same with a private control: no progress, no cancel.
ScanReport scan_paths(const Engines& engines, const std::vector<std::filesystem::path>& roots,
                      const ScanOptions& options);

// What every scan leaves out so it never scans the program's own data: the data home and its
// canonical form when that differs. The walk compares skips and roots in canonical form too, so
// no spelling of a root (relative, with "..", through a link) reaches the data home.
std::vector<std::filesystem::path> default_skips(const std::filesystem::path& home);

}  // namespace quorlith::scan
