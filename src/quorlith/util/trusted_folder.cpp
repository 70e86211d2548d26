/*
 * Resolves paths by hand, one name at a time, so that each link met can be judged by its owner
 * before it is followed. One loop, walk, holds a descriptor of the folder reached, the resolved
 * names so far and a queue of names still to visit; a link's target goes to the front of that
 * queue. The two folder openers differ only in the check and creation mode they hand to it.
 * resolve_trusted uses the opener for the parent and treats the last name itself, since that may
 * be missing or not a folder.
 */
#include "quorlith/util/trusted_folder.h"

#include <cerrno>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorlith::util {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

// Empty pieces are dropped, so "a//b/" queues a and b, and a trailing slash leaves no trace. The
// whole block goes in ahead of what is queued: with c waiting, a link to "a/b" makes the queue a,
// b, c.
void push_front_components(std::deque<std::string>& todo, std::string_view path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) parts.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

std::string joined(const std::vector<std::string>& real) {
  std::string out;
  for (const auto& part : real) out += "/" + part;
  return out.empty() ? "/" : out;
}

// What a walk checks of each folder it enters ("/" too) and of the last one; an error refuses.
using FolderCheck = std::function<Result<void>(const struct stat& st, const std::string& path, bool last)>;

// Each turn takes one name and either moves `here` or puts names back on the queue. `here` and
// `real` must change together, because the checks and the returned path describe the descriptor
// through `real`.
Result<TrustedFolder> walk(const fs::path& path, bool create, mode_t mode, const FolderCheck& check) {
  std::error_code ec;
  const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return fail(os_error(ec.value()));
  Fd here(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!here) return fail(os_error(errno));
  std::vector<std::string> real;
  std::deque<std::string> todo;
  push_front_components(todo, absolute.native());
  int links = 0, made = 0;
  const uid_t me = ::geteuid();
  // Reads `real` when called, so a name has to be pushed or popped before its folder is checked.
  // Without a check the fstat is skipped too.
  auto checked = [&](int fd, bool last) -> Result<void> {
    struct stat st {};
    if (!check) return {};
    if (::fstat(fd, &st) != 0) return fail(os_error(errno));
    return check(st, joined(real), last);
  };
  QUORLITH_TRY(checked(here.get(), todo.empty()));
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "." || name == "..") {
      if (name == "..") {
        Fd up(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!up) return fail(os_error(errno));
        here = std::move(up);
        // At the root the kernel's ".." is the root again, and `real` is already empty, so both
        // stay put.
        if (!real.empty()) real.pop_back();
      }
      // This folder was checked on entry, but as one on the way; ending here makes it the last
      // one, which may face a stricter check.
      if (todo.empty()) QUORLITH_TRY(checked(here.get(), true));
      continue;
    }
    // O_PATH with O_NOFOLLOW opens a link itself, so the owner check and the reading of the target
    // below concern the same object, whatever the name points to by then.
    Fd next(::openat(here.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // Made here, then looked up again like any other name (a race may put a link there).
      if (errno == ENOENT && create && made++ < kMaxLinks) {
        // EEXIST is no failure: someone else made the name first, and the new lookup decides
        // whether it is acceptable. The `made` count keeps this from looping forever if the name
        // keeps vanishing.
        if (::mkdirat(here.get(), name.c_str(), mode) != 0 && errno != EEXIST) return fail(os_error(errno));
        todo.push_front(name);
        continue;
      }
      return fail(os_error(errno));
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return fail(os_error(errno));
    if (S_ISLNK(st.st_mode)) {
      const std::string at = (real.empty() ? "" : joined(real)) + "/" + name;
      if (st.st_uid != 0 && st.st_uid != me) return fail("{} is a link owned by another user; not followed", at);
      if (++links > kMaxLinks) return fail(os_error(ELOOP));
      char target[PATH_MAX];
      ssize_t n = ::readlinkat(next.get(), "", target, sizeof target);
      if (n < 0) return fail(os_error(errno));
      // readlinkat cuts a long target silently, so a completely filled buffer may hold only part
      // of it.
      if (n == sizeof target) return fail(os_error(ENAMETOOLONG));
      std::string_view to(target, static_cast<size_t>(n));
      // An absolute target starts over from the root; a relative one goes on from `here`, the
      // folder that holds the link.
      if (to.starts_with('/')) {
        Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root) return fail(os_error(errno));
        here = std::move(root);
        real.clear();
      }
      push_front_components(todo, to);
      // A link to "/" queues nothing, so the folder at hand is the result and gets its final check
      // here.
      if (todo.empty()) QUORLITH_TRY(checked(here.get(), true));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return fail(os_error(ENOTDIR));
    here = std::move(next);
    real.push_back(name);
    QUORLITH_TRY(checked(here.get(), todo.empty()));
  }
  return TrustedFolder{std::move(here), fs::path(joined(real))};
}

// A folder on the way to one of ours: root's or ours, and no one else may change its entries
// (the sticky bit keeps others from renaming or removing ours).
Result<void> check_on_the_way(const struct stat& st, const std::string& path, bool last) {
  if (last) return check_ours(st, path);
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return fail("{} belongs to another user (uid {}), who could swap the folders below it", path, st.st_uid);
  // A root-owned folder of mode 1777 passes; the same folder with mode 0777 is refused.
  if (writable_by_others(st) && !(st.st_mode & S_ISVTX))
    return fail("{} is writable by group or others (chmod go-w {})", path, path);
  return {};
}

}  // namespace

Result<TrustedFolder> open_trusted_folder(const fs::path& path, bool create) { return walk(path, create, 0777, {}); }

Result<TrustedFolder> open_our_folder(const fs::path& path, bool create) {
  return walk(path, create, 0700, check_on_the_way);
}

// Each turn resolves the parent fully, then looks at the last name without following it. A link
// there becomes the next path to resolve, up to 40 of them.
Result<fs::path> resolve_trusted(const fs::path& path) {
  fs::path at = path;
  for (int links = 0;; ++links) {
    const fs::path leaf = at.filename();
    // There is no plain last name, as in "/", "a/" or "a/..", so the path has to name a folder
    // that exists.
    if (leaf.empty() || leaf == "." || leaf == "..") {
      QUORLITH_ASSIGN_OR_RETURN(auto folder, open_trusted_folder(at));
      return folder.path;
    }
    QUORLITH_ASSIGN_OR_RETURN(auto folder,
                              open_trusted_folder(at.parent_path().empty() ? fs::path(".") : at.parent_path()));
    struct stat st {};
    if (::fstatat(folder.fd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
      return folder.path / leaf;
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
      return fail("{} is a link owned by another user; not followed", (folder.path / leaf).string());
    if (links == kMaxLinks) return fail(os_error(ELOOP));
    char target[PATH_MAX];
    ssize_t n = ::readlinkat(folder.fd.get(), leaf.c_str(), target, sizeof target);
    if (n < 0) return fail(os_error(errno));
    if (n == sizeof target) return fail(os_error(ENAMETOOLONG));
    // Joining with an absolute target discards folder.path, so both kinds of link are covered.
    at = folder.path / std::string_view(target, static_cast<size_t>(n));
  }
}

}  // namespace quorlith::util
