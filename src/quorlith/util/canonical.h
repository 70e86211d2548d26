// Paths compared in canonical form, so no spelling of a folder (relative, with "..", through a
// link) gets past a comparison with it; and paths of any length reached through folder
// descriptors.
#pragma once

#include <climits>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "quorlith/util/fs.h"

namespace quorlith::util {

// The canonical form (absolute, links, "." and ".." resolved) when it can be had, else the path
// as given (a path that does not exist, say).
std::filesystem::path canonical_or_same(const std::filesystem::path& path);

// The canonical form of `path`, which a walk from `root` reached by names alone (no link
// followed below the root), given the root's canonical form: the root's part is replaced.
std::filesystem::path rebase(const std::filesystem::path& path, const std::filesystem::path& root,
                             const std::filesystem::path& root_canonical);

// Paths left out, held as given and in canonical form.
class SkipList {
 public:
  SkipList() = default;
  explicit SkipList(const std::vector<std::filesystem::path>& given);

  // True when `path` as given, or `canonical` (its canonical form), lies within a skipped path.
  bool covers(const std::filesystem::path& path, const std::filesystem::path& canonical) const;
  // The same, making `path` canonical first (a look-up on the disk).
  bool covers(const std::filesystem::path& path) const;

  // True when the folder `path` names is a skipped one by its (device, inode): a second mount
  // of a folder reaches it under a path that no spelling of the skip names.
  bool is_skipped_folder(const std::filesystem::path& path) const;
  // The same for the folder `st` describes (read from the folder itself or relative to an open
  // parent, so no path is resolved again).
  bool is_skipped_folder(const struct stat& st) const;
  // The most components of a skipped path, as given or canonical: no deeper path is within one
  // unless a folder on its way is.
  size_t deepest() const { return deepest_; }
  // True when covers(path), or `path` or any folder on the way to it is a skipped one by identity.
  bool covers_by_identity(const std::filesystem::path& path) const;

 private:
  std::vector<std::filesystem::path> given_, canonical_;
  std::vector<std::pair<dev_t, ino_t>> identities_;
  size_t deepest_ = 0;
};

// A path made usable by the *at calls however long it is. Shorter than PATH_MAX it is used as it
// is; a longer one goes through a descriptor of its folder, opened piece by piece.
struct PathAt {
  Fd owned;
  int dir = AT_FDCWD;
  std::string name;
};
// The errno value when a folder on the way cannot be opened.
std::expected<PathAt, int> path_at(const std::filesystem::path& path);

}  // namespace quorlith::util
