// A recursive folder watcher over inotify, which watches single folders only: every folder
// below the roots gets a watch of its own, folders that appear later get one as they appear,
// and changed paths go to a sink on the watcher's own thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quorlith/util/error.h"
#include "quorlith/util/fs.h"

namespace quorlith::watch {

class TreeWatcher {
 public:
  // Called on the watcher's thread, in event order, with
  // - each path below a watched folder that was created, written, closed after writing, changed
  //   in its metadata or moved in (a folder only once its own tree is watched, so a walk of it
  //   misses nothing);
  // - each root, when the kernel's event queue overflowed: events were lost, so the whole tree
  //   is to be looked at again (its watches are renewed first).
  // Paths are the root as given joined with the names below it.
  using Sink = std::function<void(std::filesystem::path)>;

  // Creates the inotify instance, watches each root and every folder below it (a root that is
  // a link is followed, links below it never are), then starts the thread. Fails when the
  // instance cannot be created, a root cannot be watched, or the system's limit of watches is
  // reached. A folder below a root that cannot be read or watched otherwise is left out, and
  // so is everything within `skip`.
  static Result<std::unique_ptr<TreeWatcher>> start(std::vector<std::filesystem::path> roots,
                                                    std::vector<std::filesystem::path> skip, Sink sink);

  // Stops the thread and closes the instance.
  ~TreeWatcher();
  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

 private:
  TreeWatcher(util::Fd inotify, util::Fd wake, std::vector<std::filesystem::path> roots,
              std::vector<std::filesystem::path> skip, Sink sink);

  // Watches `top` and every folder below it. Only a root may be a link; only for a root is a
  // failure to watch `top` itself an error.
  Result<void> watch_tree(const std::filesystem::path& top, bool is_root);
  // Drops the watches of `top` and every folder below it (moved away).
  void forget(const std::filesystem::path& top);
  void read_events() noexcept;
  void handle_events(const char* bytes, size_t size);

  util::Fd inotify_;
  util::Fd wake_;  // an eventfd that ends the thread's wait
  std::atomic<bool> stopping_{false};
  const std::vector<std::filesystem::path> roots_;
  const std::vector<std::filesystem::path> skip_;
  const Sink sink_;
  // Watch descriptor to the folder's path; set up before the thread starts, then the thread's alone.
  std::unordered_map<int, std::filesystem::path> dirs_;
  std::thread thread_;
};

}  // namespace quorlith::watch
