/*
 * Keeps one inotify watch per folder below a set of roots and hands changed paths to a callback
 * from a background thread. start opens the descriptors and watches the trees on the caller's
 * thread, and only then launches the thread that polls, reads and decodes events. dirs_ joins the
 * two halves: watch_tree fills it, and handle_events looks up an event's descriptor there to
 * rebuild the full path. A folder moved away loses its entries, and a queue overflow rebuilds the
 * table from the roots.
 */
#include "quorlith/watch_inotify.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>

#include "quorlith/util/paths.h"
#include "quorlith/util/utf8.h"
#include "quorlith/util/walk.h"

namespace quorlith::watch {

namespace fs = std::filesystem;

namespace {

// What makes a path worth a look: a creation or a change of content, metadata or name.
constexpr uint32_t kChangeMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO;
// IN_MOVED_FROM tells that a watched folder left (its watches are renewed if it lands inside).
constexpr uint32_t kWatchMask = kChangeMask | IN_MOVED_FROM | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string text_of(const fs::path& path) { return util::lossy_utf8(path.native()); }

}  // namespace

TreeWatcher::TreeWatcher(util::Fd inotify, util::Fd wake, std::vector<fs::path> roots, std::vector<fs::path> skip,
                         Sink sink)
    : inotify_(std::move(inotify)),
      wake_(std::move(wake)),
      roots_(std::move(roots)),
      skip_(std::move(skip)),
      sink_(std::move(sink)) {}

Result<std::unique_ptr<TreeWatcher>> TreeWatcher::start(std::vector<fs::path> roots, std::vector<fs::path> skip,
                                                        Sink sink) {
  // Non-blocking, because read_events reads until EAGAIN; a blocking read would hang once the
  // queue is empty and ignore a stop.
  util::Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return fail(os_error(errno).context("creating the folder watcher"));
  util::Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return fail(os_error(errno).context("creating the folder watcher"));
  std::unique_ptr<TreeWatcher> watcher(
      new TreeWatcher(std::move(inotify), std::move(wake), std::move(roots), std::move(skip), std::move(sink)));
  for (const auto& root : watcher->roots_)
    if (auto watched = watcher->watch_tree(root, true); !watched) return fail(std::move(watched.error()));
  try {
    // The raw pointer stays valid because the destructor joins the thread before the members go.
    watcher->thread_ = std::thread([w = watcher.get()] { w->read_events(); });
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("starting the folder watcher"));
  }
  return watcher;
}

TreeWatcher::~TreeWatcher() {
  if (!thread_.joinable()) return;
  // Both signals are needed: a thread draining a busy queue looks at the flag alone, and one
  // blocked in poll wakes through the eventfd.
  stopping_.store(true);
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  // This waits for a sink call in progress, so the sink must not destroy the watcher: a thread
  // cannot join itself.
  thread_.join();
}

Result<void> TreeWatcher::watch_tree(const fs::path& top, bool is_root) {
  if (util::path_within_any(top, skip_)) return {};
  std::optional<Error> failure;
  auto add = [&](const fs::path& dir, bool follow) {
    int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), kWatchMask | (follow ? 0 : IN_DONT_FOLLOW));
    if (wd >= 0) {
      // The kernel returns the same descriptor for a folder already watched, so assignment lets
      // the newest path win.
      dirs_[wd] = dir;
      return 0;
    }
    return errno;
  };
  if (is_root) {
    if (int err = add(top, true)) return fail(os_error(err).context(fmt::format("watching {}", text_of(top))));
  }
  auto on_entry = [&](const util::WalkEntry& e) {
    if (e.type != util::EntryType::Directory) return util::WalkStep::Continue;
    if (util::path_within_any(e.path, skip_)) return util::WalkStep::Prune;
    if (e.depth == 0 && is_root) return util::WalkStep::Continue;  // watched above
    int err = add(e.path, false);
    if (err == ENOSPC) {
      // Leaving folders unwatched without a word would miss their files for good.
      failure = Error("the system's limit of folder watches is reached (fs.inotify.max_user_watches)")
                    .context(fmt::format("watching {}", text_of(e.path)));
      return util::WalkStep::Stop;
    }
    // A folder that cannot be watched (gone, unreadable, swapped for a link) is left out.
    return err == 0 ? util::WalkStep::Continue : util::WalkStep::Prune;
  };
  auto on_error = [](const util::WalkError&) { return util::WalkStep::Continue; };
  util::walk_tree(top, on_entry, on_error, is_root);
  if (failure) return fail(std::move(*failure));
  return {};
}

void TreeWatcher::forget(const fs::path& top) {
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    // A watch follows the folder, not its name: left in place, it would go on reporting under the
    // old path.
    if (util::path_within(it->second, top)) {
      ::inotify_rm_watch(inotify_.get(), it->first);
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

void TreeWatcher::read_events() noexcept {
  try {
    alignas(struct inotify_event) char buffer[64 * 1024];
    while (!stopping_.load()) {
      pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      // These conditions persist, so polling again would return at once and spin.
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
      while (!stopping_.load()) {
        ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EAGAIN: all read
        handle_events(buffer, static_cast<size_t>(n));
      }
    }
  } catch (...) {
    // Nothing may leave the thread; the watch goes on without further events.
  }
}

void TreeWatcher::handle_events(const char* bytes, size_t size) {
  bool overflowed = false;
  for (size_t at = 0; at + sizeof(struct inotify_event) <= size;) {
    struct inotify_event event;
    std::memcpy(&event, bytes + at, sizeof event);
    const char* name_bytes = bytes + at + sizeof event;
    // Advances before the branches below can continue. The name is padded with nulls: "a.txt" with
    // a len of 16 after the 16-byte header moves at from 0 to 32.
    at += sizeof event + event.len;
    // An overflow event belongs to no watch, so it must be caught before the lookup. The rebuild
    // waits until the rest of the batch is handled.
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      overflowed = true;
      continue;
    }
    auto dir = dirs_.find(event.wd);
    if (dir == dirs_.end()) continue;  // a watch dropped meanwhile
    // The kernel has already removed this watch, for example because the folder was deleted, so
    // just the entry goes.
    if ((event.mask & IN_IGNORED) != 0) {
      dirs_.erase(dir);
      continue;
    }
    // An event about the watched folder itself carries no name; its path is then the folder's own.
    const bool named = event.len > 0;
    fs::path path = dir->second;
    if (named) path /= std::string_view(name_bytes, ::strnlen(name_bytes, event.len));
    if (util::path_within_any(path, skip_)) continue;
    if (named && (event.mask & IN_ISDIR) != 0) {
      // A rename inside the tree arrives as two events: the first drops the old paths, the second
      // watches the folder under its new one.
      if ((event.mask & IN_MOVED_FROM) != 0) forget(path);
      // A new folder is watched before anyone walks it, so no file put into it goes unseen.
      if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) (void)watch_tree(path, false);
    }
    if ((event.mask & kChangeMask) != 0) sink_(std::move(path));
  }
  if (overflowed) {
    // Lost events may have moved or removed folders: start the watches afresh.
    for (const auto& [wd, dir] : dirs_) ::inotify_rm_watch(inotify_.get(), wd);
    // Events still queued for the old descriptors, including the notices of their removal, now
    // find no entry and are skipped.
    dirs_.clear();
    for (const auto& root : roots_) {
      (void)watch_tree(root, true);
      sink_(root);
    }
  }
}

}  // namespace quorlith::watch
