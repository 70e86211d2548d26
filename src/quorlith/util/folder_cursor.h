// Folders below a start reached by their names, from one open folder to the next, never by a
// path: no link on the way is followed, and the folder reached is checked against what was seen
// of it. Moving to a nearby folder costs the steps between the two, so going through a tree in
// walk order costs the size of the tree, not the sum of the depths of its folders.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "quorlith/util/fs.h"

namespace quorlith::util {

class FolderCursor {
 public:
  // A descriptor (O_PATH) of `folder`, a path that begins with the text of `start` and names
  // folders below it; it must be the folder (`dev`, `ino`). The start is opened by its path
  // (a link followed, as a walk follows its start); below it nothing is followed. The
  // descriptor stays the cursor's and is good until the next call. The errno value otherwise:
  // ENOENT when what is there now is not that folder.
  std::expected<int, int> reach(const std::string& start, std::string_view folder, dev_t dev, ino_t ino);

 private:
  struct Level {
    Fd fd;  // empty past the levels kept open, while the cursor is below them
    size_t path_len = 0;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  int open_start(const std::string& start);
  int back_up_to(std::string_view folder);
  int reopen_back(const Fd& below, size_t levels);
  int go_down(std::string_view folder);

  std::string start_;
  std::string path_;  // the deepest level's path
  std::vector<Level> levels_;
};

}  // namespace quorlith::util
