// Paths the jobs share: a folder the page sends, and the file a move takes for a detected entry.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "quorlith/scan/report.h"
#include "quorlith/util/error.h"

namespace quorlith_app::jobs {

// Refuses a folder path sent by the page that holds a NUL byte: the system would read only the
// part before it, another folder.
quorlith::Result<void> check_folder_text(std::string_view folder);

// The file a move takes for a detected entry: a root that links to a file was scanned under the
// link's name, but what is moved is the file it links to. `roots` are the roots of the scan that
// reported the entry.
std::filesystem::path real_file(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// The roots of a scan as it starts. A root that is a link to a file is resolved now, under the
// link rule of moves (a link another user owns is not followed), and the file it leads to is
// scanned in its place; its entry gets the root's name back and the file's identity.
struct ScanRoots {
  struct Linked {
    std::filesystem::path link, file;
    quorlith::scan::FileIdentity identity;
  };
  std::vector<std::filesystem::path> scanned;  // what the scan is given
  std::vector<Linked> linked;
  std::vector<quorlith::scan::FileResult> refused;  // roots that are not followed, with the reason
};
ScanRoots resolve_roots(const std::vector<std::filesystem::path>& roots);

// Gives the entries of linked roots their roots' names and the scanned files' identities, and
// adds the refused roots as errors.
void name_linked_roots(quorlith::scan::ScanReport& report, const ScanRoots& roots);

// The file a move takes for a detected entry, and what it must be. An entry of a root that
// linked to a file is followed again under the link rule and must lead to the very file scanned;
// other entries (and those of older reports) go through real_file.
struct MoveTarget {
  std::filesystem::path file;
  std::optional<quorlith::scan::FileIdentity> identity;
};
quorlith::Result<MoveTarget> move_target(const quorlith::scan::FileResult& entry,
                                         const std::vector<std::filesystem::path>& roots);

}  // namespace quorlith_app::jobs
