#include "jobs/scan_paths.h"

#include <sys/stat.h>

#include "quorlith/util/canonical.h"

namespace quorlith_app::jobs {

namespace fs = std::filesystem;

quorlith::Result<void> check_folder_text(std::string_view folder) {
  if (folder.find('\0') != std::string_view::npos) return quorlith::fail("the folder path holds a NUL byte");
  return {};
}

fs::path real_file(const fs::path& path, const std::vector<fs::path>& roots) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  for (const auto& root : roots)
    if (root == path) return quorlith::util::canonical_or_same(path);
  return path;
}

}  // namespace quorlith_app::jobs
