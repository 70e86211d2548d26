// Reading and writing files we own.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "quorlith/util/error.h"

namespace quorlith::util {

// Writes `bytes` to a temporary sibling (unique per process and call), flushes it to disk
// and renames it over `path`, so a crash or a full disk never leaves `path` empty or cut.
// Errors: "writing {path}: …".
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);
// The same with the bytes that `fill` writes to the open temporary file (0 or an errno value).
Result<void> write_file_atomic_with(const std::filesystem::path& path, const std::function<int(int fd)>& fill,
                                    mode_t mode = 0644);
// The same, the error being the system's text alone (callers that must not add context).
Result<void> write_file_atomic_bare(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Writes `bytes` as the new file `name` of the folder `dir`; `prepare`, when given, runs on the
// written file before it is flushed (to set its owner and mode). The name appears only once the
// file is complete and on disk, it never replaces anything that took the name meanwhile (not even
// a dangling link), and no temporary file is left behind, even by a crash: the file is made
// unnamed in the folder and then linked, which fails on an existing name. Where the file system
// cannot make an unnamed file, a sibling named `temp_name` (default: a unique temporary sibling
// name) is moved into place without replacing. Returns 0 or the errno value (EEXIST: name taken).
int create_complete(int dir, const std::string& name, std::string_view bytes, mode_t create_mode,
                    const std::function<void(int fd)>& prepare = {}, const std::string& temp_name = {});

// `prefix` followed by 32 lower-case hex digits of 128 random bits: a name beside another
// user's files that no one can compute ahead of us.
std::string random_name(std::string_view prefix);
// Whether `name` is one random_name(prefix) makes.
bool is_random_name(std::string_view name, std::string_view prefix);

// Removes the regular files of this user in the folder `dir` whose names random_name(prefix)
// could have made, through that descriptor: nothing another program could have named. Never fails.
void remove_random_names(int dir, std::string_view prefix);

// Renames `from` to `to` (both in the folder `dir`) unless `to` exists, even as a dangling link;
// where the file system has no such rename, a hard link and the removal of `from` stand in.
// Returns 0 or the errno value (EEXIST: name taken).
int rename_no_replace(int dir, const std::string& from, const std::string& to);

// A temporary sibling name for `path` that no other writer uses:
// "{name}.tmp-{pid}-{n}" in the same folder.
std::filesystem::path unique_temp_sibling(const std::filesystem::path& path);

// Removes the entries of `folder` named like a temporary sibling ("{base}.tmp-{pid}-{n}") whose
// base `owned` accepts and whose writer is gone or is this process: what writes killed midway
// left behind. The caller makes sure this process writes no such file meanwhile. Never fails.
void remove_stale_temp_siblings(const std::filesystem::path& folder,
                                const std::function<bool(std::string_view base)>& owned);

// The whole file, through open_regular. Errors: "reading {path}: …".
Result<std::string> read_file(const std::filesystem::path& path);
// The same, the error being the system's text alone (callers that must not add context).
Result<std::string> read_file_bare(const std::filesystem::path& path);

// The names in one folder ("." and ".." left out), in listing order, not followed into.
// The error is the system's, without context; an error after the first entries ends the list.
Result<std::vector<std::string>> list_names(const std::filesystem::path& folder);

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens a file for reading without blocking and only when it is a regular file, so a FIFO or
// device where a file of ours belongs reads as a damaged file instead of hanging the reader.
// The error is the system's text or "not a regular file", without context.
Result<Fd> open_regular(const std::filesystem::path& path);

// The one text of an open refused because the name is not (or no longer) the regular file looked at.
inline constexpr std::string_view kNotARegularFile = "not a regular file";

// What open_looked_at asks of the file beyond being regular.
struct LookedAt {
  // The status the file had when it was looked at: the file opened must be that one (device and
  // inode), since the name may have been swapped in between.
  const struct stat* seen = nullptr;
  // Whether a link at the name is followed (a name the user gave) or refused as not a regular file.
  bool follow = false;
};

// Opens for reading the regular file `name` in the folder `dir` (AT_FDCWD: the current folder),
// without blocking on a FIFO or device and, unless `how.follow`, without following a link, and
// checks it is a regular file and, with `how.seen`, the very file looked at. `st` receives the
// opened file's status (zeroed when nothing opened), so a caller can tell a folder apart.
// Errors: the system's text or kNotARegularFile, without context.
Result<Fd> open_looked_at(int dir, const std::filesystem::path& name, struct stat& st, LookedAt how = {});

// Writes all of `bytes` to `fd`, retrying on EINTR and short writes. Returns errno or 0.
int write_all(int fd, std::string_view bytes);

// Appends what `fd` gives to `out` until its end (a pipe's, a file's), retrying on EINTR.
// Returns errno or 0; what was read before an error stays in `out`.
int read_fd(int fd, std::string& out);

// Type tests that follow symbolic links; false when the status cannot be read.
bool is_folder(const std::filesystem::path& path);
bool is_file(const std::filesystem::path& path);

// The user's home folder: `HOME` when set, else `USERPROFILE` when set, else `fallback` (a set
// value is used even when empty).
std::filesystem::path home_folder(const std::filesystem::path& fallback = ".");

// The system's temporary folder: `TMPDIR` when set and not empty, else "/tmp".
std::filesystem::path temp_folder();

// Whether `gid` is this user's own private group: named after the user, with no other member
// (the group a umask of 002 lets write, where each user has one).
bool our_private_group(gid_t gid);
// Whether someone besides this user may write to what `st` describes through its mode: others,
// or a group that is not our private group.
bool writable_by_others(const struct stat& st);

// Our own folders and files (the data home, the vault, pid files …) are trusted only when this
// user owns them and no one else may write to them: another user who made them first could
// plant anything there. `path` is followed when a link; a missing path passes (nothing there
// to trust yet). Errors: "{path} belongs to another user", "{path} is writable by group or
// others (chmod go-w {path})", "checking {path}: …".
Result<void> check_ours(const std::filesystem::path& path);
// The same for what `st` describes, `path` naming it in the message.
Result<void> check_ours(const struct stat& st, const std::filesystem::path& path);

// Makes the folder `path` and its missing parents with `mode` (never more than the
// file-creation mask allows). Returns 0 (also when it is a folder already) or the errno value.
int create_folders(const std::filesystem::path& path, mode_t mode);

// Makes the folder `path` with its missing parents (the folder itself writable by this user
// alone), then checks it as check_ours does. Errors: "creating {path}: …" or check_ours's.
Result<void> make_our_folder(const std::filesystem::path& path);

// What ensure_private_folder does with an existing folder of ours that others may enter.
// TakeAway also sets the mode to exactly 0700.
enum class LooseRights { Refuse, TakeAway };

// Makes `folder` (whose parent exists) a folder that only this user may enter, as in a shared
// temporary folder where anyone may plant a link or a folder at our name: created with mode
// 0700 when missing; what is there must be a real folder (never a link) owned by this user.
// Errors: "creating {folder}: …", "checking {folder}: …", "{folder} is not a private folder of
// this user" (also for loose rights that `loose` refuses).
Result<void> ensure_private_folder(const std::filesystem::path& folder, LooseRights loose);

}  // namespace quorlith::util
