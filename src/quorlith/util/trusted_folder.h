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

// The real path of what `path` names, every link on the way and at its end followed under the
// same rule (a missing end is not an error: its path is given). Errors as open_trusted_folder's.
Result<std::filesystem::path> resolve_trusted(const std::filesystem::path& path);

}  // namespace quorlith::util
