#include "quorlith/util/walk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <expected>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorlith/util/canonical.h"
#include "quorlith/util/fs.h"

namespace quorlith::util {

namespace {

// Folders above this depth stay open while the walk is below them; a deeper one is open only while
// the walk is in it, and is reached again from the folder below it when the walk comes back up,
// so a deep tree never uses up the process's file descriptors and costs no more per level.
constexpr size_t kMaxOpenDepth = 128;

EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

bool same_file(const struct stat& st, dev_t dev, ino_t ino) { return st.st_dev == dev && st.st_ino == ino; }

// One open folder on the way down: its listing, read whole, and where we are in it.
struct Frame {
  size_t path_len = 0;  // the folder's path: this much of the walk's one path text
  Fd fd;                // open while the walk is in it; above kMaxOpenDepth also while below it
  dev_t dev = 0;        // what the walk opened and listed
  ino_t ino = 0;
  std::vector<std::string> children;
  size_t next = 0;
  size_t depth = 0;
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;

// Opens `name` relative to the open folder `parent` as a folder that is the one (device, inode)
// given: never through a link, never a pipe or device. The errno value on failure; a folder
// replaced since it was looked at is gone (ENOENT).
std::expected<Fd, int> open_same_dir(int parent, const char* name, dev_t dev, ino_t ino) {
  Fd fd(::openat(parent, name, kDirFlags));
  if (!fd) return std::unexpected(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!same_file(st, dev, ino)) return std::unexpected(ENOENT);
  return fd;
}

// Opens the start by its path (through descriptors of its folders when longer than PATH_MAX) as the
// folder `seen` describes.
std::expected<Fd, int> open_start(const std::filesystem::path& start, bool follow, const struct stat& seen) {
  QUORLITH_ASSIGN_OR_RETURN(auto at, path_at(start));
  Fd fd(::openat(at.dir, at.name.c_str(), follow ? kDirFlags & ~O_NOFOLLOW : kDirFlags));
  if (!fd) return std::unexpected(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!same_file(st, seen.st_dev, seen.st_ino)) return std::unexpected(ENOENT);
  return fd;
}

// Reads the listing of an open folder; the descriptor stays usable afterwards. Returns 0 or errno.
int read_listing(const Fd& fd, std::vector<std::string>& out) {
  int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    int err = errno;
    ::close(copy);
    return err;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      err = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return err;
}

// The walk's folders from the start down to the one at hand, and the one path text they share.
class Way {
 public:
  explicit Way(const std::filesystem::path& start) : text_(start.native()) {}

  std::vector<Frame> stack;

  std::string& text() { return text_; }
  // Sets the text to the path of `name` in the folder at the top.
  void to_child(const std::string& name) {
    text_.resize(stack.back().path_len);
    if (!text_.empty() && text_.back() != '/') text_.push_back('/');
    text_.append(name);
  }
  // The folder at the top is open again (after the walk came back up to it); `below` is the
  // folder it left last, `levels` deeper. Returns 0 or the errno value.
  int reopen_top(const Fd& below, size_t levels) {
    Frame& top = stack.back();
    std::string up;
    for (size_t k = 0; k < levels && up.size() + 3 < PATH_MAX; ++k) up += k == 0 ? ".." : "/..";
    if (below && levels > 0 && up.size() == levels * 3 - 1) {
      if (auto fd = open_same_dir(below.get(), up.c_str(), top.dev, top.ino)) {
        top.fd = std::move(*fd);
        return 0;
      }
    }
    // Moved meanwhile: by names from the nearest folder still open above it, each one checked.
    size_t kept = stack.size() - 1;
    while (kept > 0 && !stack[kept].fd) --kept;
    if (!stack[kept].fd) return ENOENT;
    Fd at;
    int dir = stack[kept].fd.get();
    for (size_t j = kept + 1; j < stack.size(); ++j) {
      auto fd = open_same_dir(dir, name_of(j).c_str(), stack[j].dev, stack[j].ino);
      if (!fd) return fd.error();
      at = std::move(*fd);
      dir = at.get();
    }
    top.fd = std::move(at);
    return 0;
  }

 private:
  std::string name_of(size_t j) const {
    size_t from = stack[j - 1].path_len;
    if (from > 0 && text_[from - 1] != '/') ++from;
    return text_.substr(from, stack[j].path_len - from);
  }

  std::string text_;
};

}  // namespace

bool walk_tree(const std::filesystem::path& start, const std::function<WalkStep(const WalkEntry&)>& on_entry,
               const std::function<WalkStep(const WalkError&)>& on_error, bool follow_start) {
  struct stat st;
  int rc = follow_start ? ::stat(start.c_str(), &st) : ::lstat(start.c_str(), &st);
  if (rc != 0) return on_error({start, errno}) != WalkStep::Stop;
  EntryType start_type = type_of_mode(st.st_mode);
  WalkStep step = on_entry({start.native(), start_type, 0, st});
  if (step == WalkStep::Stop) return false;
  if (start_type != EntryType::Directory || step == WalkStep::Prune) return true;

  Way way(start);
  auto& stack = way.stack;
  // Lists the open folder `fd` (the one the text names, as `seen` describes it) onto the stack;
  // false when the walk must stop.
  auto enter = [&](std::expected<Fd, int> fd, const WalkEntry& entry, const struct stat& seen, size_t depth) {
    if (!fd) return fd.error() == ENOENT || on_error({entry.path(), fd.error()}) != WalkStep::Stop;
    Frame frame;
    frame.path_len = way.text().size();
    frame.depth = depth;
    frame.dev = seen.st_dev;
    frame.ino = seen.st_ino;
    int err = read_listing(*fd, frame.children);
    frame.fd = std::move(*fd);
    // Whatever was listed before a read error is still walked.
    if (err != 0 && on_error({entry.path(), err}) == WalkStep::Stop) return false;
    // The folder above goes on being walked through this one once the walk comes back up.
    if (!stack.empty() && stack.back().depth >= kMaxOpenDepth) stack.back().fd.reset();
    stack.push_back(std::move(frame));
    return true;
  };
  if (!enter(open_start(start, follow_start, st), WalkEntry{start.native(), start_type, 0, st}, st, 0)) return false;

  Fd below;  // the folder the walk left last, to reach the one above it again
  size_t below_depth = 0;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.children.size()) {
      if (top.fd) {
        below = std::move(top.fd);
        below_depth = top.depth;
      }
      stack.pop_back();
      continue;
    }
    if (!top.fd) {
      if (int err = way.reopen_top(below, below_depth > top.depth ? below_depth - top.depth : 0)) {
        way.text().resize(top.path_len);
        const std::filesystem::path path(way.text());
        stack.pop_back();
        if (err != ENOENT && on_error({path, err}) == WalkStep::Stop) return false;
        continue;
      }
      below.reset();
    }
    const std::string& name = top.children[top.next++];
    way.to_child(name);
    if (::fstatat(top.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (on_error({std::filesystem::path(way.text()), errno}) == WalkStep::Stop) return false;
      continue;
    }
    const EntryType type = type_of_mode(st.st_mode);
    const WalkEntry entry{way.text(), type, top.depth + 1, st, top.dev, top.ino};
    step = on_entry(entry);
    if (step == WalkStep::Stop) return false;
    if (type != EntryType::Directory || step == WalkStep::Prune) continue;
    if (top.depth + 1 >= kMaxWalkDepth) {
      if (on_error({entry.path(), ENAMETOOLONG, true}) == WalkStep::Stop) return false;
      continue;
    }
    // `top` may move when the stack grows: take what `enter` needs first.
    const size_t depth = top.depth + 1;
    if (!enter(open_same_dir(top.fd.get(), name.c_str(), st.st_dev, st.st_ino), entry, st, depth)) return false;
  }
  return true;
}

}  // namespace quorlith::util
