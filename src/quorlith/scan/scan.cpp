#include "quorlith/scan/scan.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/concurrent_vector.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_for_each.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "quorlith/scan/internal/scan_worker.h"
#include "quorlith/util/canonical.h"
#include "quorlith/util/clock.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/folder_cursor.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/thread_room.h"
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

namespace {

std::string os_text(int err) { return os_error(err).message(); }

// Runs `work` on the pool with no more workers than this user may still start, leaving one for
// the rest of the program: a pool that cannot start a thread ends the program, as the failure
// comes up inside it where no caller can catch it. With no room the work runs on this thread
// alone. The cap holds for the whole process while it runs (the pool's threads are shared).
// `extra` threads beyond the cores are asked for when some of the work waits.
template <class Work>
void in_pool(Work&& work, int extra = 0) {
  const int wanted = tbb::info::default_concurrency() + extra;
  const auto left = util::threads_left(static_cast<size_t>(wanted));
  if (extra == 0 && (!left || *left > static_cast<size_t>(wanted))) {
    work();
    return;
  }
  const int slots = left ? std::clamp(static_cast<int>(*left), 1, wanted) : wanted;
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, slots);
  tbb::task_arena arena(slots, 1);
  arena.execute(work);
}

}  // namespace

namespace {

// What one part of a walk listed: a root with its first level, or one folder below it.
struct WalkPart {
  std::vector<fs::path> files;
  std::vector<Seen> seen;
  std::vector<std::string> samples;
  uint64_t unreadable = 0;
  // The folders of a root's first level, walked apart, each with where its list and errors go
  // among the root's own.
  struct Below {
    fs::path folder;
    size_t files_at = 0, samples_at = 0;
  };
  std::vector<Below> below;
};

// One root of the walk: its place among the roots, its path as given and in canonical form.
struct Root {
  uint32_t index = 0;
  const fs::path& path;
  fs::path canonical;
  // The fewest components of the two forms: an entry deeper than every skip path by more than
  // its own depth cannot lie within one that its folder does not (and its folder was pruned).
  size_t components = 0;
};

// Walks `start` (a root, or a folder found on a root's first level) into `part`. A root keeps the
// folders of its first level for walking apart. Only the cancel stops it early.
void walk_part(const fs::path& start, bool is_root, const Root& root, const util::SkipList& skips, ScanControl& control,
               WalkPart& part) {
  const size_t below_root = is_root ? 0 : 1;
  auto on_entry = [&](const util::WalkEntry& e) {
    // Only an entry as deep as a skip path can newly lie within it: the test costs its length.
    if (root.components + below_root + e.depth <= skips.deepest() &&
        skips.covers(e.path(), util::rebase(e.path(), root.path, root.canonical)))
      return util::WalkStep::Prune;
    // By the identity of the folder itself, as the walk looks at it and then opens it.
    if (e.type == util::EntryType::Directory && skips.is_skipped_folder(e.st)) return util::WalkStep::Prune;
    if (control.cancel.load()) return util::WalkStep::Stop;
    if (is_root && e.depth == 1 && e.type == util::EntryType::Directory) {
      part.below.push_back({e.path(), part.files.size(), part.samples.size()});
      return util::WalkStep::Prune;
    }
    // A root that is neither a folder nor a regular file is listed, so the report names it
    // with its error instead of scanning nothing without a word.
    if (e.type == util::EntryType::File || (is_root && e.depth == 0 && e.type == util::EntryType::Other)) {
      // Linux has no cloud-only files (no dataless flag): every regular file is listed.
      part.files.push_back(e.path());
      part.seen.push_back(
          {e.st.st_dev, e.st.st_ino, static_cast<uint64_t>(e.st.st_size), e.folder_dev, e.folder_ino, root.index});
      control.found.fetch_add(1);
    }
    return util::WalkStep::Continue;
  };
  auto on_error = [&](const util::WalkError& e) {
    if (control.cancel.load()) return util::WalkStep::Stop;
    if (e.err == ENOENT) return util::WalkStep::Continue;
    ++part.unreadable;
    if (part.samples.size() < kMaxUnreadableSamples)
      part.samples.push_back(e.too_deep ? fmt::format("{}: {} levels of folders deep, not walked further",
                                                      util::path_text(e.path), util::kMaxWalkDepth)
                                        : fmt::format("{}: {}", util::path_text(e.path), os_text(e.err)));
    return util::WalkStep::Continue;
  };
  // A folder below a root is never entered through a link, as a walk from the root would not.
  util::walk_tree(start, on_entry, on_error, is_root);
}

}  // namespace

Walk walk(const std::vector<fs::path>& roots, const std::vector<fs::path>& skip, ScanControl& control) {
  const auto started = std::chrono::steady_clock::now();
  Walk out;
  out.started_unix = util::unix_now();
  // Compared in canonical form too, so no spelling of a root reaches a skipped folder.
  const util::SkipList skips(skip);
  auto take = [&](WalkPart& part, size_t files_from, size_t files_to, size_t samples_from, size_t samples_to) {
    std::move(part.files.begin() + files_from, part.files.begin() + files_to, std::back_inserter(out.files));
    std::copy(part.seen.begin() + files_from, part.seen.begin() + files_to, std::back_inserter(out.seen));
    for (size_t k = samples_from; k < samples_to && out.samples.size() < kMaxUnreadableSamples; ++k)
      out.samples.push_back(std::move(part.samples[k]));
  };
  in_pool([&] {
    for (const auto& given : roots) {
      if (control.cancel.load()) break;
      Root root{static_cast<uint32_t>(out.roots.size()), given, util::canonical_or_same(given)};
      root.components =
          std::min(util::components(given.native()).size(), util::components(root.canonical.native()).size());
      out.roots.push_back(given.native());
      if (struct stat st; ::lstat(given.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) out.linked_roots.push_back(given);
      // The root's first level here, the folders on it side by side on the pool; their lists are
      // joined in the order one walk from the root would give.
      WalkPart top;
      walk_part(given, true, root, skips, control, top);
      std::vector<WalkPart> parts(top.below.size());
      tbb::parallel_for(size_t{0}, parts.size(),
                        [&](size_t k) { walk_part(top.below[k].folder, false, root, skips, control, parts[k]); });
      // Room for this root's list at once: growing it a part at a time moved every path again.
      // Over many roots it still grows by doubling, so each path moves a bounded number of times.
      size_t total = out.files.size() + top.files.size();
      for (const auto& part : parts) total += part.files.size();
      if (total > out.files.capacity()) {
        out.files.reserve(std::max(total, 2 * out.files.capacity()));
        out.seen.reserve(out.files.capacity());
      }
      size_t files_at = 0, samples_at = 0;
      for (size_t k = 0; k < parts.size(); ++k) {
        take(top, files_at, top.below[k].files_at, samples_at, top.below[k].samples_at);
        files_at = top.below[k].files_at;
        samples_at = top.below[k].samples_at;
        take(parts[k], 0, parts[k].files.size(), 0, parts[k].samples.size());
        out.unreadable += parts[k].unreadable;
      }
      take(top, files_at, top.files.size(), samples_at, top.samples.size());
      out.unreadable += top.unreadable;
    }
  });
  // One root's walk comes in order (each folder's names sorted, depth first); only roots given
  // out of order or inside one another need the sort.
  auto path_order = [](const fs::path& a, const fs::path& b) { return util::compare_paths(a, b) < 0; };
  if (roots.size() > 1 && !std::is_sorted(out.files.begin(), out.files.end(), path_order)) {
    std::vector<size_t> order(out.files.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return path_order(out.files[a], out.files[b]); });
    std::vector<fs::path> files;
    std::vector<Seen> seen;
    for (size_t k : order) {
      files.push_back(std::move(out.files[k]));
      seen.push_back(out.seen[k]);
    }
    out.files = std::move(files);
    out.seen = std::move(seen);
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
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

// Each thread's worker: its scanner and buffer serve every run of files the thread takes.
using Workers = tbb::enumerable_thread_specific<ScanWorker>;
// Each thread's way to the folders of the files it takes: a run in list order walks the tree once.
using Cursors = tbb::enumerable_thread_specific<util::FolderCursor>;

// Scans files[i] through the folder the walk listed it in, as the file the walk saw; nothing
// when the worker gives nothing back (see ScanWorker::scan).
std::optional<FileScan> scan_listed(ScanWorker& worker, util::FolderCursor& cursor, const Walk& listed, size_t i,
                                    ScanWorker::WhenBusy busy) {
  const fs::path& path = listed.files[i];
  const Seen& seen = listed.seen[i];
  ScanWorker::Listed where{.dev = seen.dev, .ino = seen.ino, .size = seen.size};
  if (seen.folder_dev == 0 && seen.folder_ino == 0) {
    // A root: only a root that is a link is read through it; a walked name is never followed.
    const bool follow = std::ranges::find(listed.linked_roots, path) != listed.linked_roots.end();
    return worker.scan(path, busy, follow, &where);
  }
  const std::string& root = listed.roots[seen.root];
  std::string_view text(path.native());
  const size_t slash = text.rfind('/');
  auto dir = cursor.reach(root, text.substr(0, std::max(slash, root.size())), seen.folder_dev, seen.folder_ino);
  if (!dir) {
    FileScan out;
    out.result.path = path;
    out.result.error = dir.error() == ENOENT || dir.error() == ENOTDIR || dir.error() == ELOOP
                           ? std::string(kChangedSinceListed)
                           : os_text(dir.error());
    return out;
  }
  where.dir = *dir;
  where.name = text.substr(slash + 1);
  return worker.scan(path, busy, false, &where);
}

// Scans files[i] for each i of `indexes`. With a `waiting` list, a big file met while the lock
// is busy goes there; without one, the worker waits for the lock.
template <class Indexes>
void scan_run(ScanWorker& worker, util::FolderCursor& cursor, const Walk& listed, Indexes&& indexes,
              ScanControl& control, std::vector<Slot>& slots, BigFiles* waiting) {
  if (control.cancel.load()) return;
  const auto& files = listed.files;
  for (size_t i : indexes) {
    if (control.cancel.load()) return;
    try {
      control.set_current(files[i]);
    } catch (...) {
      // Progress display only.
    }
    auto done =
        scan_listed(worker, cursor, listed, i, waiting ? ScanWorker::WhenBusy::Defer : ScanWorker::WhenBusy::Wait);
    // A file whose checks the cancel cut short was not scanned: like the files after it, it is
    // not handled (no result, no count).
    if (!done && control.cancel.load()) return;
    if (done)
      record(slots[i], std::move(done->result), done->scanned, control);
    else if (waiting)
      waiting->push_back(i);  // only a Defer run gives nothing back
  }
}

}  // namespace

namespace {

// The files above kBigFileBytes and within the limit, by the walk's sizes: they go one at a time,
// so they start at once, in a lane of their own beside the small ones; otherwise the last of them
// would keep the scan going long after the rest. A file that has grown since the walk is caught
// by the lock all the same.
std::vector<char> big_by_walk(const Walk& listed, uint64_t max_bytes) {
  std::vector<char> big(listed.files.size(), 0);
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = listed.seen[i].size > kBigFileBytes && listed.seen[i].size <= max_bytes;
  return big;
}

// Files above this size (by the walk) are each a batch of their own, taken largest first.
constexpr uint64_t kLargeFirstBytes = 1 << 20;
// Other files go in batches of this many, in list order.
constexpr size_t kBatchFiles = 32;

// The order the small files are taken in, as batches: [starts[k], starts[k + 1]) of `files`. The
// larger ones first, one a batch, so that the scan does not end on one thread still reading a
// large file found late in the list while the others have run out of work; then the rest in list
// order, so that a batch walks its folders once.
struct Batches {
  std::vector<size_t> files;
  std::vector<size_t> starts;
};

Batches batches_of(const Walk& listed, const std::vector<char>& big) {
  Batches out;
  auto size_of = [&](size_t i) { return listed.seen[i].size; };
  for (size_t i = 0; i < big.size(); ++i)
    if (!big[i] && size_of(i) > kLargeFirstBytes) out.files.push_back(i);
  std::stable_sort(out.files.begin(), out.files.end(), [&](size_t a, size_t b) { return size_of(a) > size_of(b); });
  for (size_t k = 0; k < out.files.size(); ++k) out.starts.push_back(k);
  size_t in_batch = kBatchFiles;
  for (size_t i = 0; i < big.size(); ++i) {
    if (big[i] || size_of(i) > kLargeFirstBytes) continue;
    if (in_batch == kBatchFiles) {
      out.starts.push_back(out.files.size());
      in_batch = 0;
    }
    out.files.push_back(i);
    ++in_batch;
  }
  out.starts.push_back(out.files.size());
  return out;
}

// Scans every listed file on the pool into its slot: the big files in their lane, the small ones
// side by side, then the big ones that met the lock busy.
void scan_on_pool(const Engines& engines, const Walk& listed, const std::vector<char>& big, const ScanOptions& options,
                  ScanControl& control, std::vector<Slot>& slots) {
  std::vector<size_t> big_files;
  for (size_t i = 0; i < big.size(); ++i)
    if (big[i]) big_files.push_back(i);
  auto make_worker = [&] {
    ScanWorker worker(engines, options.max_bytes, &control.cancel);
    worker.before_open = control.before_open;
    return worker;
  };
  Workers workers(make_worker);
  Cursors cursors;
  // The big files' lane has a worker of its own, made when the first big file comes, whose buffer
  // goes from one big file to the next. The lane, then this thread, use it one after the other.
  std::optional<ScanWorker> big_worker;
  auto lane_worker = [&]() -> ScanWorker& {
    if (!big_worker) {
      big_worker.emplace(make_worker());
      big_worker->keep_big_buffer();
    }
    return *big_worker;
  };
  util::FolderCursor big_cursor;
  BigFiles waiting;
  tbb::task_group lane;
  lane.run([&] {
    try {
      if (!big_files.empty()) scan_run(lane_worker(), big_cursor, listed, big_files, control, slots, nullptr);
    } catch (...) {
      // The worker catches per file; nothing else may leave a pool thread.
    }
  });
  // One task a batch, each taking the next batch in order: a task that got to run takes the work
  // that is first in line, whichever of the tasks it is.
  const Batches batches = batches_of(listed, big);
  std::atomic<size_t> next_batch{0};
  tbb::parallel_for(
      size_t{0}, batches.starts.size() - 1,
      [&](size_t) {
        try {
          const size_t k = next_batch.fetch_add(1);
          const auto run =
              std::span(batches.files).subspan(batches.starts[k], batches.starts[k + 1] - batches.starts[k]);
          scan_run(workers.local(), cursors.local(), listed, run, control, slots, &waiting);
        } catch (...) {
          // As above.
        }
      },
      tbb::simple_partitioner());
  lane.wait();
  // What is left waiting, one after the other; each big file spreads its own checks over the pool.
  std::sort(waiting.begin(), waiting.end());
  try {
    if (!waiting.empty()) scan_run(lane_worker(), big_cursor, listed, waiting, control, slots, nullptr);
  } catch (...) {
    // As above.
  }
  // The buffers hold up to a big file's size each: let go side by side, as one thread they take
  // a while.
  tbb::task_group freeing;
  freeing.run([&] {
    if (big_worker) big_worker->release_buffer();
  });
  tbb::parallel_for_each(workers.begin(), workers.end(), [](ScanWorker& worker) { worker.release_buffer(); });
  freeing.wait();
}

// Adds the handled files' outcomes to the report's counts and results, in list order.
void tally(std::vector<Slot>& slots, ScanReport& report) {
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
}

}  // namespace

ScanReport scan_walked(const Engines& engines, Walk listed, const ScanOptions& options, ScanControl& control) {
  const auto started = std::chrono::steady_clock::now();
  ScanReport report;
  report.started_unix = listed.started_unix;
  std::vector<Slot> slots(listed.files.size());
  // The big files' lane waits for much of each file while its engines run on the other threads:
  // one thread more than the cores keeps them all busy meanwhile (with one core there is nothing
  // to fill).
  const std::vector<char> big = big_by_walk(listed, options.max_bytes);
  const int extra = std::ranges::find(big, 1) != big.end() && tbb::info::default_concurrency() > 1 ? 1 : 0;
  in_pool([&] { scan_on_pool(engines, listed, big, options, control, slots); }, extra);
  report.engines = engines.describe();
  report.cancelled = control.cancel.load();
  tally(slots, report);
  auto elapsed = std::chrono::steady_clock::now() - started;
  report.seconds = listed.seconds + std::chrono::duration<double>(elapsed).count();
  report.unreadable_folders = listed.unreadable;
  report.unreadable_samples = std::move(listed.samples);
  report.cloud_only = listed.cloud_only;
  report.left_out = options.skip;
  return report;
}

ScanReport scan_paths_ctl(const Engines& engines, const std::vector<fs::path>& roots, const ScanOptions& options,
                          ScanControl& control) {
  control.listing.store(true);
  Walk listed = walk(roots, options.skip, control);
  control.listing.store(false);
  return scan_walked(engines, std::move(listed), options, control);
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
