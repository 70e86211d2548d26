// Folders reached one name at a time through descriptors, following a symbolic link on the
// way only when root or the running user owns it (the kernel's protected-links rule). A file
// opened, made or removed through such a descriptor stays in that folder even when a folder
// of its path is swapped for a link meanwhile.
#pragma once

#include <filesystem>

#include "quorlith/util/error.h"
#include "quorlith/util/fs.h"

namespace quorlith::util {

struct TrustedFolder {
  Fd fd;                       // O_PATH descriptor of the folder
  std::filesystem::path path;  // its absolute path with every link and "." or ".." resolved
};

// Opens the folder `path` names (relative to the current folder when relative). With
// `create`, missing folders are made (mode 0777 less the file-creation mask). Errors: the
// system's text ("No such file or directory", "Not a directory", …), or
// "{} is a link owned by another user; not followed" with the link's path.
Result<TrustedFolder> open_trusted_folder(const std::filesystem::path& path, bool create = false);

// Opens, the same way, a folder of ours that no one else can change or redirect: every folder
// on the way ("/" included) belongs to root or this user and is writable by no one else unless
// it has the sticky bit (a group that is our private group is not someone else), no link of
// another user is followed, and the folder itself passes check_ours. With `create`, missing
// folders are made with mode 0700. Errors: open_trusted_folder's, check_ours's, "{path}
// belongs to another user (uid {uid}), who could swap the folders below it", "{path} is
// writable by group or others (chmod go-w {path})".
Result<TrustedFolder> open_our_folder(const std::filesystem::path& path, bool create = false);

// The real path of what `path` names, every link on the way and at its end followed under the
// same rule (a missing end is not an error: its path is given). Errors as open_trusted_folder's.
Result<std::filesystem::path> resolve_trusted(const std::filesystem::path& path);

}  // namespace quorlith::util
