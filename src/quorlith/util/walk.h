// A recursive folder walk over openat/fdopendir that never stops at an unreadable folder
// (std::filesystem::recursive_directory_iterator does) and never follows a link below its start.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <sys/stat.h>

namespace quorlith::util {

enum class EntryType { File, Directory, Symlink, Other };

struct WalkEntry {
  std::string_view text;  // the start joined with the names below it
  EntryType type;         // for the start: after following links; below it: the entry itself
  size_t depth;           // 0 for the start
  // The entry's status, read relative to the open folder that listed it (the start's by its
  // path). A folder is entered only when the folder opened is this very one (device and inode).
  const struct stat& st;
  // The open folder that listed the entry (device and inode); both 0 for the start.
  dev_t folder_dev = 0;
  ino_t folder_ino = 0;

  // The text as a path, made on first use: making one splits it into its components, which
  // would cost every entry of a deep folder its whole length.
  const std::filesystem::path& path() const {
    if (!path_) path_.emplace(text);
    return *path_;
  }
  mutable std::optional<std::filesystem::path> path_;
};

// Folders this deep below the start are not entered: a chain of folders costs memory and time per
// level, and anyone can make one deeper than any real tree.
inline constexpr size_t kMaxWalkDepth = 4096;

// A folder (or the start) that could not be opened or read; `err` is the errno value. A folder
// at kMaxWalkDepth is reported once, with ENAMETOOLONG and `too_deep`, and not entered.
struct WalkError {
  const std::filesystem::path& path;
  int err;
  bool too_deep = false;
};

enum class WalkStep {
  Continue,  // go on (into a folder: walk its content)
  Prune,     // for a folder: leave its content out
  Stop,      // end the whole walk
};

// Walks `start`, folders before their content, the entries of a folder in the order of their
// names' bytes: paths come in compare_paths order, so a caller needs no sort. A start that is a link is followed unless
// `follow_start` is false (then it is reported as Symlink and not entered); links below it are reported as Symlink and
// never followed. Every entry is looked at and opened relative to the open folder that listed it, never by its path, so
// a folder on the way swapped for a link redirects nothing; a folder replaced since it was listed is left out as gone.
// Errors go to `on_error` and the walk goes on with the rest. Memory and time grow with the depth, not with its square:
// the path is kept once, each open folder holds its length, and past the depth where folders are kept open a folder is
// reached again from the one below it. Returns false when a callback stopped the walk.
bool walk_tree(const std::filesystem::path& start, const std::function<WalkStep(const WalkEntry&)>& on_entry,
               const std::function<WalkStep(const WalkError&)>& on_error, bool follow_start = true);

}  // namespace quorlith::util
