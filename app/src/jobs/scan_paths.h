// Paths the jobs share: a folder the page sends, and the file a move takes for a detected entry.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "quorlith/util/error.h"

namespace quorlith_app::jobs {

// Refuses a folder path sent by the page that holds a NUL byte: the system would read only the
// part before it, another folder.
quorlith::Result<void> check_folder_text(std::string_view folder);

// The file a move takes for a detected entry: a root that links to a file was scanned under the
// link's name, but what is moved is the file it links to. `roots` are the roots of the scan that
// reported the entry.
std::filesystem::path real_file(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

}  // namespace quorlith_app::jobs
