#include "quorlith/util/walk.h"

#include <algorithm>
#include <cerrno>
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

// Folders deeper than this are opened by their path (through descriptors of its folders when it
// is longer than PATH_MAX) instead of relative to an open parent, so a deep tree never uses up
// the process's file descriptors.
constexpr size_t kMaxOpenDepth = 128;

EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

struct Child {
  std::string name;
  unsigned char d_type;
};

// One open folder on the way down: its listing, read whole, and where we are in it.
struct Frame {
  size_t path_len = 0;  // the folder's path: this much of the walk's one path text
  Fd fd;                // kept open to open the children relative to it; empty below kMaxOpenDepth
  std::vector<Child> children;
  size_t next = 0;
  size_t depth = 0;
};

// Opens a folder without following a final link (the start excepted).
Fd open_dir(int parent, const std::filesystem::path& path, const std::string& name, bool follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  if (parent >= 0) return Fd(::openat(parent, name.c_str(), flags));
  auto at = path_at(path);
  if (!at) {
    errno = at.error();
    return Fd();
  }
  return Fd(::openat(at->dir, at->name.c_str(), flags));
}

// Reads the listing of an open folder; the descriptor stays usable afterwards. Returns 0 or errno.
int read_listing(const Fd& fd, std::vector<Child>& out) {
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
    out.push_back({std::string(name), e->d_type});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return err;
}

EntryType type_of_child(const Frame& frame, const Child& child, const std::filesystem::path& path, int& err) {
  switch (child.d_type) {
    case DT_REG:
      return EntryType::File;
    case DT_DIR:
      return EntryType::Directory;
    case DT_LNK:
      return EntryType::Symlink;
    case DT_UNKNOWN:
      break;
    default:
      return EntryType::Other;
  }
  struct stat st;
  int rc = -1;
  if (frame.fd) {
    rc = ::fstatat(frame.fd.get(), child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  } else if (auto at = path_at(path)) {
    rc = ::fstatat(at->dir, at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  } else {
    errno = at.error();
  }
  if (rc != 0) {
    err = errno;
    return EntryType::Other;
  }
  return type_of_mode(st.st_mode);
}

}  // namespace

bool walk_tree(const std::filesystem::path& start, const std::function<WalkStep(const WalkEntry&)>& on_entry,
               const std::function<WalkStep(const WalkError&)>& on_error, bool follow_start) {
  struct stat st;
  int rc = follow_start ? ::stat(start.c_str(), &st) : ::lstat(start.c_str(), &st);
  if (rc != 0) return on_error({start, errno}) != WalkStep::Stop;
  EntryType start_type = type_of_mode(st.st_mode);
  WalkStep step = on_entry({start, start_type, 0});
  if (step == WalkStep::Stop) return false;
  if (start_type != EntryType::Directory || step == WalkStep::Prune) return true;

  std::vector<Frame> stack;
  // The path of the entry at hand; each frame's folder is a prefix of it.
  std::string text = start.native();
  // Opens and lists one folder, the one `text` names; false when the walk must stop.
  auto enter = [&](int parent, const std::filesystem::path& path, const std::string& name, size_t depth) {
    Frame frame;
    frame.path_len = text.size();
    frame.depth = depth;
    Fd fd = open_dir(parent, path, name, depth == 0 && follow_start);
    if (!fd) return on_error({path, errno}) != WalkStep::Stop;
    int err = read_listing(fd, frame.children);
    if (depth < kMaxOpenDepth) frame.fd = std::move(fd);
    // Whatever was listed before a read error is still walked.
    if (err != 0 && on_error({path, err}) == WalkStep::Stop) return false;
    stack.push_back(std::move(frame));
    return true;
  };
  if (!enter(-1, start, {}, 0)) return false;

  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.children.size()) {
      stack.pop_back();
      continue;
    }
    const Child& child = top.children[top.next++];
    text.resize(top.path_len);
    if (!text.empty() && text.back() != '/') text.push_back('/');
    text.append(child.name);
    const std::filesystem::path path(text);
    int err = 0;
    EntryType type = type_of_child(top, child, path, err);
    if (err != 0) {
      if (on_error({path, err}) == WalkStep::Stop) return false;
      continue;
    }
    step = on_entry({path, type, top.depth + 1});
    if (step == WalkStep::Stop) return false;
    if (type != EntryType::Directory || step == WalkStep::Prune) continue;
    if (top.depth + 1 >= kMaxWalkDepth) {
      if (on_error({path, ENAMETOOLONG, true}) == WalkStep::Stop) return false;
      continue;
    }
    // `top` and `child` may move when the stack grows: copy what `enter` needs.
    int parent = top.fd ? top.fd.get() : -1;
    std::string name = child.name;
    if (!enter(parent, path, name, top.depth + 1)) return false;
  }
  return true;
}

}  // namespace quorlith::util
