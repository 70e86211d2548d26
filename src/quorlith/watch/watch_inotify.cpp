#include "quorlith/watch/internal/watch_inotify.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "quorlith/util/paths.h"
#include "quorlith/util/walk.h"

namespace quorlith::watch {

namespace fs = std::filesystem;

namespace {

// What makes a path worth a look: a creation or a change of content, metadata or name.
constexpr uint32_t kChangeMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO;
// IN_MOVED_FROM tells that a watched folder left (its watches are renewed if it lands inside).
constexpr uint32_t kWatchMask = kChangeMask | IN_MOVED_FROM | IN_ONLYDIR | IN_EXCL_UNLINK;
// How often the roots are looked at: a root deleted and made again sends no event of its own.
constexpr int kRootCheckMs = 250;

Error limit_error(const fs::path& dir) {
  // Leaving folders unwatched without a word would miss their files for good.
  return Error("the system's limit of folder watches is reached (fs.inotify.max_user_watches)")
      .context(fmt::format("watching {}", util::path_text(dir)));
}

size_t max_watches_from_env() {
  const char* value = std::getenv(kMaxWatchesVariable);
  if (!value || !*value) return 0;
  char* end = nullptr;
  unsigned long long n = std::strtoull(value, &end, 10);
  return *end == '\0' ? static_cast<size_t>(n) : 0;
}

}  // namespace

TreeWatcher::TreeWatcher(util::Fd inotify, util::Fd wake, std::vector<fs::path> skip, Sink sink, ProblemSink on_problem,
                         size_t max_watches)
    : inotify_(std::move(inotify)),
      wake_(std::move(wake)),
      sink_(std::move(sink)),
      on_problem_(std::move(on_problem)),
      max_watches_(max_watches),
      skip_(std::move(skip)) {}

Result<std::unique_ptr<TreeWatcher>> TreeWatcher::start(std::vector<fs::path> roots, std::vector<fs::path> skip,
                                                        Sink sink, ProblemSink on_problem) {
  util::Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return fail(os_error(errno).context("creating the folder watcher"));
  util::Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return fail(os_error(errno).context("creating the folder watcher"));
  std::unique_ptr<TreeWatcher> watcher(new TreeWatcher(std::move(inotify), std::move(wake), std::move(skip),
                                                       std::move(sink), std::move(on_problem), max_watches_from_env()));
  {
    std::lock_guard lock(watcher->mutex_);
    for (auto& root : roots) {
      watcher->roots_.emplace_back(std::move(root), std::nullopt);
      QUORLITH_TRY(watcher->watch_root(watcher->roots_.back().first));
    }
  }
  try {
    watcher->thread_ = std::thread([w = watcher.get()] { w->read_events(); });
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("starting the folder watcher"));
  }
  return watcher;
}

TreeWatcher::~TreeWatcher() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

std::vector<fs::path> TreeWatcher::root_paths() const {
  std::vector<fs::path> out;
  for (const auto& [root, identity] : roots_) out.push_back(root);
  return out;
}

Result<void> TreeWatcher::set_roots(std::vector<fs::path> roots, std::vector<fs::path> skip) {
  std::lock_guard lock(mutex_);
  // Let go only of what no new root covers, so a folder that stays is watched throughout.
  for (const auto& old : root_paths())
    if (std::none_of(roots.begin(), roots.end(), [&](const fs::path& r) { return r.native() == old.native(); }))
      forget(old, roots);
  skip_ = std::move(skip);
  for (const auto& skipped : skip_) forget(skipped);

  std::optional<Error> first;
  std::vector<std::pair<fs::path, std::optional<Identity>>> next;
  std::vector<bool> known;
  for (auto& root : roots) {
    auto old =
        std::find_if(roots_.begin(), roots_.end(), [&](const auto& r) { return r.first.native() == root.native(); });
    known.push_back(old != roots_.end());
    next.emplace_back(std::move(root), old == roots_.end() ? std::nullopt : old->second);
  }
  roots_ = std::move(next);
  for (size_t i = 0; i < roots_.size(); ++i) {
    const auto before = roots_[i].second;
    struct stat st;
    if (known[i] && (::stat(roots_[i].first.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      // Gone for the moment: watched again as soon as it is back (check_roots).
      forget(roots_[i].first);
      roots_[i].second = std::nullopt;
      continue;
    }
    auto watched = watch_root(roots_[i].first);
    if (!watched && !first) first = std::move(watched.error());
    // A root that stays but names another folder by now (or again): what it holds is new here.
    if (known[i] && roots_[i].second && before != roots_[i].second) sink_(roots_[i].first);
  }
  if (first) return fail(std::move(*first));
  return {};
}

Result<void> TreeWatcher::watch_root(const fs::path& root) {
  auto entry =
      std::find_if(roots_.begin(), roots_.end(), [&](const auto& r) { return r.first.native() == root.native(); });
  struct stat st;
  std::optional<Identity> now;
  if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) now = Identity{st.st_dev, st.st_ino};
  if (entry != roots_.end()) {
    // Watches of a folder that went away under this name report wrong paths: drop them.
    if (entry->second && entry->second != now) forget(root);
    entry->second = now;
  }
  return watch_tree(root, true);
}

Result<void> TreeWatcher::watch_tree(const fs::path& top, bool is_root) {
  if (util::path_within_any(top, skip_)) return {};
  std::optional<Error> failure;
  auto add = [&](const fs::path& dir, bool follow) {
    int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), kWatchMask | (follow ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) return errno;
    if (!dirs_.contains(wd) && max_watches_ != 0 && dirs_.size() >= max_watches_) {
      ::inotify_rm_watch(inotify_.get(), wd);
      return ENOSPC;
    }
    dirs_[wd] = dir;
    return 0;
  };
  if (is_root) {
    if (int err = add(top, true)) {
      if (err == ENOSPC) return fail(limit_error(top));
      return fail(os_error(err).context(fmt::format("watching {}", util::path_text(top))));
    }
  }
  auto on_entry = [&](const util::WalkEntry& e) {
    if (e.type != util::EntryType::Directory) return util::WalkStep::Continue;
    if (util::path_within_any(e.path(), skip_)) return util::WalkStep::Prune;
    if (e.depth == 0 && is_root) return util::WalkStep::Continue;  // watched above
    int err = add(e.path(), false);
    if (err == ENOSPC) {
      failure = limit_error(e.path());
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

void TreeWatcher::forget(const fs::path& top, const std::vector<fs::path>& keep) {
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (util::path_within(it->second, top) && !util::path_within_any(it->second, keep)) {
      ::inotify_rm_watch(inotify_.get(), it->first);
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

void TreeWatcher::check_roots() {
  std::lock_guard lock(mutex_);
  for (auto& [root, identity] : roots_) {
    struct stat st;
    std::optional<Identity> now;
    if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) now = Identity{st.st_dev, st.st_ino};
    if (now == identity) continue;
    if (!now) {
      // Gone for now; watched again when a folder of this name comes back.
      forget(root);
      identity = std::nullopt;
      continue;
    }
    auto watched = watch_root(root);
    if (!watched && on_problem_) on_problem_(watched.error());
    sink_(root);
  }
}

void TreeWatcher::read_events() noexcept {
  try {
    alignas(struct inotify_event) char buffer[64 * 1024];
    while (!stopping_.load()) {
      pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, kRootCheckMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
      while (!stopping_.load()) {
        ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EAGAIN: all read
        handle_events(buffer, static_cast<size_t>(n));
      }
      check_roots();
    }
  } catch (...) {
    // Nothing may leave the thread; the watch goes on without further events.
  }
}

void TreeWatcher::handle_events(const char* bytes, size_t size) {
  std::lock_guard lock(mutex_);
  bool overflowed = false;
  for (size_t at = 0; at + sizeof(struct inotify_event) <= size;) {
    struct inotify_event event;
    std::memcpy(&event, bytes + at, sizeof event);
    const char* name_bytes = bytes + at + sizeof event;
    at += sizeof event + event.len;
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      overflowed = true;
      continue;
    }
    auto dir = dirs_.find(event.wd);
    if (dir == dirs_.end()) continue;  // a watch dropped meanwhile
    if ((event.mask & IN_IGNORED) != 0) {
      // The kernel let go of a root's watch: the folder went. A folder made again under its name
      // may get the very inode back, so whatever is there next is new.
      for (auto& [root, identity] : roots_)
        if (root.native() == dir->second.native()) identity = std::nullopt;
      dirs_.erase(dir);
      continue;
    }
    // An event about a watched folder itself (its metadata) changes none of its files.
    if (event.len == 0) continue;
    fs::path path = dir->second / std::string_view(name_bytes, ::strnlen(name_bytes, event.len));
    if (util::path_within_any(path, skip_)) continue;
    if ((event.mask & IN_ISDIR) != 0) {
      if ((event.mask & IN_MOVED_FROM) != 0) forget(path);
      // Only a folder that is new here has files to look at; a touched one has none.
      if ((event.mask & (IN_CREATE | IN_MOVED_TO)) == 0) continue;
      // A new folder is watched before anyone walks it, so no file put into it goes unseen.
      if (auto watched = watch_tree(path, false); !watched && on_problem_) on_problem_(watched.error());
    }
    if ((event.mask & kChangeMask) != 0) sink_(std::move(path));
  }
  if (overflowed) {
    // Lost events may have moved or removed folders: start the watches afresh.
    for (const auto& [wd, dir] : dirs_) ::inotify_rm_watch(inotify_.get(), wd);
    dirs_.clear();
    for (auto& [root, identity] : roots_) {
      identity = std::nullopt;
      if (auto watched = watch_root(root); !watched && on_problem_) on_problem_(watched.error());
      sink_(root);
    }
  }
}

}  // namespace quorlith::watch
