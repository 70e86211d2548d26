/*
 * Replaces files by filling a temporary sibling, flushing it and renaming it over the target; the
 * atomic writers differ in where the bytes come from and how errors are worded, and share
 * replace_via_temp. create_complete serves names that must not exist yet, by linking an unnamed
 * file or through rename_no_replace. Reads pass through open_looked_at, which judges the opened
 * descriptor and not the name, and then read_fd. The remaining code checks owners and modes, makes
 * folders and clears names left by earlier runs. Functions that return int give 0 or an errno
 * value.
 */
#include "quorlith/util/fs.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorlith/util/hex.h"
#include "quorlith/util/paths.h"

namespace quorlith::util {

// Closes the descriptor held so far before taking `fd`, so `fd` must not be the one already held.
// The destructor and the move assignment both end here; an empty Fd closes nothing.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted before a byte was taken: `bytes` is unchanged, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take less than was offered: of 10 bytes with 4 taken, the last 6 go out in the
    // next round.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::filesystem::path unique_temp_sibling(const std::filesystem::path& path) {
  // One counter for the whole process, atomic so that two threads saving the same path get
  // different names. In process 41 the first call for "a/b" gives "a/b.tmp-41-0".
  static std::atomic<uint64_t> counter{0};
  auto name = path.filename().native();
  return path.parent_path() / fmt::format("{}.tmp-{}-{}", name, ::getpid(), counter.fetch_add(1));
}

void remove_stale_temp_siblings(const std::filesystem::path& folder,
                                const std::function<bool(std::string_view base)>& owned) {
  auto names = list_names(folder);
  if (!names) return;
  auto digits = [](std::string_view t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  for (const auto& name : *names) {
    std::string_view view = name;
    // The last mark counts, since the base may hold one itself: "x.tmp-1-2.tmp-30-4" has the base
    // "x.tmp-1-2" and the pid 30.
    const size_t mark = view.rfind(".tmp-");
    if (mark == std::string_view::npos) continue;
    std::string_view tail = view.substr(mark + 5);
    const size_t dash = tail.find('-');
    // Both parts must be digits alone. "x.tmp-30-4-5" is left in place, because what follows the
    // first dash is "4-5".
    if (dash == std::string_view::npos || !digits(tail.substr(0, dash)) || !digits(tail.substr(dash + 1))) continue;
    if (!owned(view.substr(0, mark))) continue;
    pid_t pid = 0;
    auto pid_text = tail.substr(0, dash);
    // A number too large for pid_t sets an error and counts as a writer that is gone. Signal 0
    // only asks whether the process exists, and EPERM means it does but belongs to another user.
    // The test for pid > 0 matters because kill with 0 addresses our own process group.
    auto parsed = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    // A pid that no longer runs, or our own from before this start; a live writer keeps its file.
    if (parsed.ec == std::errc() && pid > 0 && pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM)) continue;
    (void)::unlink((folder / name).c_str());
  }
}

namespace {

// Writes through a unique temporary sibling, what `fill` writes, and renames it over `path`;
// 0 or the errno value. `creating` tells whether the temporary file could not even be made.
int replace_via_temp(const std::filesystem::path& path, const std::function<int(int fd)>& fill, mode_t mode,
                     const std::filesystem::path& temp, bool& creating) {
  // O_EXCL refuses a name that exists, even as a link, so the bytes never land in a file someone
  // else made.
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  creating = !fd;
  if (!fd) return errno;
  int err = fill(fd.get());
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on a file whose content was never stored.
  if (!err && ::fsync(fd.get()) != 0) err = errno;
  // A close can still report a failed write, so it counts as a step of its own. release() comes
  // first so that the destructor does not close the same number again.
  if (!err && ::close(fd.release()) != 0) err = errno;
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    // Closes the file when an earlier step failed; after the release above it does nothing.
    fd.reset();
    ::unlink(temp.c_str());
    return err;
  }
  // Make the rename itself durable.
  auto parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  // By now `path` has its new content, so failing to open or flush the folder does not turn the
  // write into an error.
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return 0;
}

// The function keeps a view, not a copy: the bytes must outlive each call of it. Both users here
// run it before they return.
std::function<int(int fd)> writing(std::string_view bytes) {
  return [bytes](int fd) { return write_all(fd, bytes); };
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return write_file_atomic_with(path, writing(bytes), mode);
}

Result<void> write_file_atomic_with(const std::filesystem::path& path, const std::function<int(int fd)>& fill,
                                    mode_t mode) {
  auto temp = unique_temp_sibling(path);
  bool creating = false;
  int err = replace_via_temp(path, fill, mode, temp, creating);
  if (!err) return {};
  // The temporary name is mentioned only when that file could not be made; later failures read
  // "saving". Both get the target's path as context.
  Error e = creating ? errno_error("creating " + temp.string(), err) : errno_error("saving", err);
  return fail(std::move(e).context(fmt::format("writing {}", path.string())));
}

Result<void> write_file_atomic_bare(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  bool creating = false;
  if (int err = replace_via_temp(path, writing(bytes), mode, unique_temp_sibling(path), creating))
    return fail(os_error(err));
  return {};
}

int read_fd(int fd, std::string& out) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Zero bytes means the end. Short reads before it are normal for pipes and just go round
    // again.
    if (n == 0) return 0;
    out.append(buffer, static_cast<size_t>(n));
  }
}

Result<Fd> open_regular(const std::filesystem::path& path) {
  struct stat st {};
  return open_looked_at(AT_FDCWD, path, st, {.follow = true});
}

Result<Fd> open_looked_at(int dir, const std::filesystem::path& name, struct stat& st, LookedAt how) {
  st = {};
  // O_NONBLOCK lets the open of a FIFO return without waiting for a writer, and O_NOCTTY keeps a
  // terminal from becoming our controlling one. The type is checked only afterwards, on the
  // descriptor.
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (how.follow ? 0 : O_NOFOLLOW)));
  // Without following, ELOOP is taken as a link at the name and worded like any other non-regular
  // file. When links are followed it means too many of them, and the system's text stays.
  if (!fd) return errno == ELOOP && !how.follow ? fail(Error(std::string(kNotARegularFile))) : fail(os_error(errno));
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  // The status comes from the open file, so swapping the name after the open changes nothing.
  // Inode numbers repeat across devices, hence both are compared.
  const bool same = !how.seen || (how.seen->st_dev == st.st_dev && how.seen->st_ino == st.st_ino);
  if (!S_ISREG(st.st_mode) || !same) return fail(Error(std::string(kNotARegularFile)));
  return fd;
}

Result<std::string> read_file_bare(const std::filesystem::path& path) {
  QUORLITH_ASSIGN_OR_RETURN(auto fd, open_regular(path));
  std::string out;
  if (int err = read_fd(fd.get(), out)) return fail(os_error(err));
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  auto bytes = read_file_bare(path);
  if (!bytes) return fail("reading {}: {}", path.string(), bytes.error().chain());
  return bytes;
}

Result<std::vector<std::string>> list_names(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail(os_error(errno));
  std::vector<std::string> names;
  while (const struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

bool is_folder(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::filesystem::path home_folder(const std::filesystem::path& fallback) {
  if (const char* home = std::getenv("HOME")) return home;
  if (const char* profile = std::getenv("USERPROFILE")) return profile;
  return fallback;
}

std::filesystem::path temp_folder() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

bool our_private_group(gid_t gid) {
  const uid_t me = ::geteuid();
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* user = nullptr;
  // A failed lookup counts as not private, so a group-writable file is then reported as writable
  // by others.
  if (::getpwuid_r(me, &pw, buffer.data(), buffer.size(), &user) != 0 || !user) return false;
  // Copied because pw_name points into `buffer`, which the group lookup below overwrites.
  const std::string name = user->pw_name;
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  if (name != found->gr_name) return false;
  // The member list ends with a null pointer. An empty list passes, and so does one that names
  // just this user.
  for (char** member = found->gr_mem; member && *member; ++member)
    if (name != *member) return false;
  return true;
}

bool writable_by_others(const struct stat& st) {
  if (st.st_mode & S_IWOTH) return true;
  // The user and group lookups run only when the group bit is set: 0644 is settled without them,
  // 0664 depends on the group.
  return (st.st_mode & S_IWGRP) && !our_private_group(st.st_gid);
}

Result<void> check_ours(const struct stat& st, const std::filesystem::path& path) {
  if (st.st_uid != ::geteuid()) return fail("{} belongs to another user", path_text(path));
  if (writable_by_others(st))
    return fail("{} is writable by group or others (chmod go-w {})", path_text(path), path_text(path));
  return {};
}

Result<void> check_ours(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? Result<void>() : fail(errno_error("checking " + path_text(path), errno));
  return check_ours(st, path);
}

// Tries the path itself first and climbs only while a parent is missing. For "a/b/c" with only "a"
// there, the first mkdir fails, the call for "a/b" makes it, and the second mkdir makes "c".
int create_folders(const std::filesystem::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return 0;
  // EEXIST also comes for a file or a link; is_folder follows links, so a link to a folder counts
  // as success.
  if (errno == EEXIST) return is_folder(path) ? 0 : EEXIST;
  // Ends the climb at a root or at a name without a parent to make.
  if (errno != ENOENT || !path.has_relative_path() || path.parent_path() == path) return errno;
  if (int err = create_folders(path.parent_path(), mode)) return err;
  // The folder may have appeared since the first try, made by another process or by the call
  // above: "a/b/" has the parent "a/b", which is the same folder.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

Result<void> make_our_folder(const std::filesystem::path& path) {
  // The result can be dropped: if a parent is still missing, the mkdir below fails and its error
  // is reported.
  if (path.has_parent_path()) (void)create_folders(path.parent_path(), 0755);
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    return fail(errno_error("creating " + path_text(path), errno));
  return check_ours(path);
}

Result<void> ensure_private_folder(const std::filesystem::path& folder, LooseRights loose) {
  const std::string name = path_text(folder);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_error("creating " + name, errno));
  struct stat st;
  // lstat looks at the name itself, so a link to a folder fails the S_ISDIR test below.
  if (::lstat(folder.c_str(), &st) != 0) return fail(errno_error("checking " + name, errno));
  const bool loose_rights = (st.st_mode & 0077) != 0;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (loose_rights && loose == LooseRights::Refuse))
    return fail("{} is not a private folder of this user", name);
  // Compares the special bits too: 01700 is not loose, yet it is set to 0700. A folder that has
  // the exact mode is not touched.
  if (loose == LooseRights::TakeAway && (st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
    return fail(errno_error("making " + name + " private", errno));
  return {};
}

int create_complete(int dir, const std::string& name, std::string_view bytes, mode_t create_mode,
                    const std::function<void(int fd)>& prepare, const std::string& temp_name) {
  // `prepare` runs between the write and the flush, so the owner and mode it sets are flushed with
  // the data.
  auto fill = [&](int fd) {
    int err = write_all(fd, bytes);
    if (!err && prepare) prepare(fd);
    if (!err && ::fsync(fd) != 0) err = errno;
    return err;
  };
  auto settle = [&] {
    // The new name must be on disk before the caller drops its own copy.
    if (Fd folder(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) ::fsync(folder.get());
    return 0;
  };

  // An unnamed file vanishes when its descriptor closes, so the early returns in this branch need
  // no cleanup.
  if (Fd unnamed(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, create_mode)); unnamed) {
    if (int err = fill(unnamed.get())) return err;
    const std::string self = fmt::format("/proc/self/fd/{}", unnamed.get());
    // Following the /proc link makes linkat give the open file itself a name in `dir`. A taken
    // name fails with EEXIST.
    if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return settle();
    // ENOENT: no /proc to link from; take the named way.
    if (errno != ENOENT) return errno;
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    // The codes let through are taken to mean that unnamed files are not supported here; anything
    // else is final and does not lead to the named way.
    return errno;
  }

  const std::string temp =
      temp_name.empty() ? unique_temp_sibling(std::filesystem::path(name)).filename().native() : temp_name;
  Fd out(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
  if (!out) return errno;
  int err = fill(out.get());
  if (!err && ::close(out.release()) != 0) err = errno;
  if (!err) err = rename_no_replace(dir, temp, name);
  // Still open only when `fill` failed. The temporary name is removed after any error, since on
  // success the rename has already taken it away.
  out.reset();
  if (err) ::unlinkat(dir, temp.c_str(), 0);
  return err ? err : settle();
}

std::string random_name(std::string_view prefix) {
  unsigned char bits[16];
  for (size_t got = 0; got < sizeof bits;) {
    ssize_t n = ::getrandom(bits + got, sizeof bits - got, 0);
    // getrandom may be interrupted or give fewer bytes than asked, so the loop runs until all 16
    // are filled. Going on with fewer would make a guessable name, hence the exception.
    if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "getrandom");
    if (n > 0) got += static_cast<size_t>(n);
  }
  return fmt::format("{}{}", prefix, to_hex(std::string_view(reinterpret_cast<const char*>(bits), sizeof bits)));
}

bool is_random_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  return name.size() == 32 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void remove_random_names(int dir, std::string_view prefix) {
  Fd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return;
  DIR* d = ::fdopendir(listing.get());
  if (!d) return;
  // On success the DIR owns the descriptor and closedir closes it; released any earlier, it would
  // leak when fdopendir fails.
  listing.release();
  // Names are gathered first and removed after the listing ends, so the folder does not change
  // under readdir.
  std::vector<std::string> found;
  while (const struct dirent* entry = ::readdir(d))
    if (is_random_name(entry->d_name, prefix)) found.emplace_back(entry->d_name);
  ::closedir(d);
  for (const auto& name : found) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
      ::unlinkat(dir, name.c_str(), 0);
  }
}

int rename_no_replace(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  // No no-replace rename here: a hard link never replaces either.
  if (err != EINVAL && err != ENOSYS) return err;
  // For a moment both names lead to the file. Once the link stands the move counts as done, even
  // if `from` cannot be removed.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return errno;
  ::unlinkat(dir, from.c_str(), 0);
  return 0;
}

}  // namespace quorlith::util
