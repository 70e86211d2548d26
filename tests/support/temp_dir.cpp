/*
 * Makes a uniquely named folder for each TempDir and deletes the whole tree when the value ends.
 */
#include "temp_dir.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <stdlib.h>
#include <sys/stat.h>

#include "quorlith/util/fs.h"

namespace quorlith::test {

TempDir::TempDir() {
  std::string pattern = (util::temp_folder() / "quorlith-XXXXXX").native();
  // mkdtemp replaces the X's in place, so pattern then holds the real name.
  if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders made read-only by a test must not stop the clean-up.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Done before the iterator steps into the folder. Symlinks are left out because chmod follows
    // them to their target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quorlith::test
