#include "quorlith/util/folder_cursor.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorlith/util/canonical.h"

namespace quorlith::util {

namespace {

// Levels kept open while the cursor is below them; a deeper one is reached again from below.
constexpr size_t kKeptLevels = 16;

constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;

// Opens `name` relative to `dir` and reads what it is; 0 or the errno value.
int open_level(int dir, const char* name, int flags, Fd& fd, struct stat& st) {
  fd = Fd(::openat(dir, name, flags));
  if (!fd) return errno;
  return ::fstat(fd.get(), &st) == 0 ? 0 : errno;
}

// True when `folder` is `prefix` or lies below it.
bool within(std::string_view folder, std::string_view prefix) {
  if (!folder.starts_with(prefix)) return false;
  return folder.size() == prefix.size() || folder[prefix.size()] == '/' || (!prefix.empty() && prefix.back() == '/');
}

}  // namespace

int FolderCursor::open_start(const std::string& start) {
  levels_.clear();
  start_ = start;
  path_ = start;
  auto at = path_at(start);
  if (!at) return at.error();
  Level level;
  struct stat st;
  if (int err = open_level(at->dir, at->name.c_str(), kFlags & ~O_NOFOLLOW, level.fd, st)) return err;
  level.path_len = start.size();
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  levels_.push_back(std::move(level));
  return 0;
}

// Reaches the last level again from `below`, `levels` deeper, by ".."; failing that, by names from
// the nearest level still open. Each folder reached must be the one the cursor went through.
int FolderCursor::reopen_back(const Fd& below, size_t levels) {
  Level& back = levels_.back();
  struct stat st;
  if (below && levels > 0 && levels * 3 < PATH_MAX) {
    std::string up = "..";
    for (size_t k = 1; k < levels; ++k) up += "/..";
    Fd fd;
    if (open_level(below.get(), up.c_str(), kFlags, fd, st) == 0 && st.st_dev == back.dev && st.st_ino == back.ino) {
      back.fd = std::move(fd);
      return 0;
    }
  }
  size_t kept = levels_.size() - 1;
  while (kept > 0 && !levels_[kept].fd) --kept;
  if (!levels_[kept].fd) return ENOENT;
  Fd at;
  for (size_t j = kept + 1; j < levels_.size(); ++j) {
    size_t from = levels_[j - 1].path_len;
    if (from > 0 && path_[from - 1] != '/') ++from;
    const std::string name = path_.substr(from, levels_[j].path_len - from);
    Fd fd;
    if (int err = open_level(at ? at.get() : levels_[kept].fd.get(), name.c_str(), kFlags, fd, st)) return err;
    if (st.st_dev != levels_[j].dev || st.st_ino != levels_[j].ino) return ENOENT;
    at = std::move(fd);
  }
  back.fd = std::move(at);
  return 0;
}

int FolderCursor::back_up_to(std::string_view folder) {
  Fd below;
  size_t below_depth = 0;
  while (levels_.size() > 1 && !within(folder, std::string_view(path_).substr(0, levels_.back().path_len))) {
    if (levels_.back().fd) {
      below = std::move(levels_.back().fd);
      below_depth = levels_.size() - 1;
    }
    levels_.pop_back();
  }
  if (levels_.back().fd) return 0;
  const size_t depth = levels_.size() - 1;
  return reopen_back(below, below_depth > depth ? below_depth - depth : 0);
}

int FolderCursor::go_down(std::string_view folder) {
  path_.assign(folder);
  size_t at = levels_.back().path_len;
  while (at < path_.size()) {
    while (at < path_.size() && path_[at] == '/') ++at;
    if (at == path_.size()) break;
    size_t end = path_.find('/', at);
    if (end == std::string::npos) end = path_.size();
    const std::string name = path_.substr(at, end - at);
    Level level;
    struct stat st;
    if (int err = open_level(levels_.back().fd.get(), name.c_str(), kFlags, level.fd, st)) return err;
    level.path_len = end;
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    if (levels_.size() > kKeptLevels) levels_.back().fd.reset();
    levels_.push_back(std::move(level));
    at = end;
  }
  return 0;
}

std::expected<int, int> FolderCursor::reach(const std::string& start, std::string_view folder, dev_t dev, ino_t ino) {
  // A cursor that lost its way starts again from the start, once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int err = 0;
    if (attempt > 0 || levels_.empty() || start != start_) err = open_start(start);
    if (err == 0) err = back_up_to(folder);
    if (err == 0) err = go_down(folder);
    if (err == 0 && levels_.back().dev == dev && levels_.back().ino == ino) return levels_.back().fd.get();
    if (err == 0) err = ENOENT;
    levels_.clear();
    if (attempt == 1) return std::unexpected(err);
  }
  return std::unexpected(ENOENT);
}

}  // namespace quorlith::util
