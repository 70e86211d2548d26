// A recursive folder watcher over inotify, which watches single folders only: every folder
// below the roots gets a watch of its own, folders that appear later get one as they appear,
// and changed paths go to a sink on the watcher's own thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "quorlith/util/error.h"
#include "quorlith/util/fs.h"

namespace quorlith::watch {

// Caps the watches of one watcher below the system's limit (fs.inotify.max_user_watches), so
// reaching the limit can be tried without lowering it for the whole machine. Read once per
// watcher; unset, empty or not a number: no cap of our own.
inline constexpr const char* kMaxWatchesVariable = "QUORLITH_MAX_WATCHES";

class TreeWatcher {
 public:
  // Called on the watcher's thread (or, for set_roots, on its caller's), in event order, with
  // - each path below a watched folder that was created, written, closed after writing, changed
  //   in its metadata or moved in (a folder only when it was created or moved in, and only once
  //   its own tree is watched, so a walk of it misses nothing; a folder whose metadata changed
  //   is not reported, as its files did not change);
  // - each root, when the kernel's event queue overflowed (events were lost, its watches are
  //   renewed first), and when a root was deleted and made again or replaced by another folder
  //   (the new folder is watched first): the whole tree is to be looked at again.
  // Paths are the root as given joined with the names below it.
  using Sink = std::function<void(std::filesystem::path)>;
  // Problems met after the start: a folder that could not be watched because the limit of
  // watches is reached, a root that came back but could not be watched.
  using ProblemSink = std::function<void(const Error&)>;

  // Creates the inotify instance, watches each root and every folder below it (a root that is
  // a link is followed, links below it never are), then starts the thread. Fails when the
  // instance cannot be created, a root cannot be watched, or the limit of watches is reached.
  // A folder below a root that cannot be read or watched otherwise is left out, and so is
  // everything within `skip`.
  static Result<std::unique_ptr<TreeWatcher>> start(std::vector<std::filesystem::path> roots,
                                                    std::vector<std::filesystem::path> skip, Sink sink,
                                                    ProblemSink on_problem = {});

  // Changes the roots and the skip list while running, without a moment unwatched: folders that
  // stay are never let go, new roots are watched before this returns, and every root is walked
  // again so folders left out earlier (the limit was reached) get their watch now. A root kept
  // from before that is missing for the moment is watched again when it is back. Fails with the
  // first root that cannot be watched or with the limit; the other roots are watched all the same.
  Result<void> set_roots(std::vector<std::filesystem::path> roots, std::vector<std::filesystem::path> skip);

  // Stops the thread and closes the instance.
  ~TreeWatcher();
  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

 private:
  // The folder a root names, to notice it being deleted and made again or replaced.
  struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
  };

  TreeWatcher(util::Fd inotify, util::Fd wake, std::vector<std::filesystem::path> skip, Sink sink,
              ProblemSink on_problem, size_t max_watches);

  // Watches `top` and every folder below it. Only a root may be a link; only for a root is a
  // failure to watch `top` itself an error. The caller holds mutex_.
  Result<void> watch_tree(const std::filesystem::path& top, bool is_root);
  // Watches a root afresh and notes which folder it is. The caller holds mutex_.
  Result<void> watch_root(const std::filesystem::path& root);
  // Drops the watches of `top` and every folder below it, except those within `keep`.
  void forget(const std::filesystem::path& top, const std::vector<std::filesystem::path>& keep = {});
  // Renews the watches of a root that is no longer the folder it was; reports it for a walk.
  void check_roots();
  void read_events() noexcept;
  void handle_events(const char* bytes, size_t size);
  std::vector<std::filesystem::path> root_paths() const;

  util::Fd inotify_;
  util::Fd wake_;  // an eventfd that ends the thread's wait
  std::atomic<bool> stopping_{false};
  const Sink sink_;
  const ProblemSink on_problem_;
  const size_t max_watches_;  // 0: the system's limit only
  std::mutex mutex_;          // the state below: the thread and set_roots both change it
  std::vector<std::pair<std::filesystem::path, std::optional<Identity>>> roots_;  // none: not a folder now
  std::vector<std::filesystem::path> skip_;
  // Watch descriptor to the folder's path.
  std::unordered_map<int, std::filesystem::path> dirs_;
  std::thread thread_;
};

}  // namespace quorlith::watch
