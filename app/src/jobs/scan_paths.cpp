/*
 * Swaps the roots of a scan for the paths really scanned, and gives the finished report the roots'
 * own names back. resolve_roots comes first, and its result has to be kept until name_linked_roots
 * runs on the report. The identity stored in scanned_as there later tells move_target to follow
 * the link again instead of going through real_file.
 */
#include "jobs/scan_paths.h"

#include <sys/stat.h>

#include "quorlith/util/canonical.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/trusted_folder.h"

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

ScanRoots resolve_roots(const std::vector<fs::path>& roots) {
  ScanRoots out;
  for (const auto& root : roots) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      out.scanned.push_back(root);
      continue;
    }
    auto file = quorlith::util::resolve_trusted(root);
    if (!file) {
      out.refused.push_back({.path = root, .error = file.error().chain()});
      continue;
    }
    // From here st describes the resolved file, not the link, and its device and inode become the
    // identity recorded below.
    if (::lstat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      out.scanned.push_back(root);  // a folder or nothing: the scan tells what it is
      continue;
    }
    out.scanned.push_back(*file);
    out.linked.push_back({root, *file, {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}});
  }
  return out;
}

void name_linked_roots(quorlith::scan::ScanReport& report, const ScanRoots& roots) {
  for (auto& entry : report.results)
    for (const auto& linked : roots.linked)
      if (quorlith::util::same_path(entry.path.native(), linked.file.native())) {
        entry.path = linked.link;
        entry.scanned_as = linked.identity;
        // The entry now carries the link's name, so it must not be compared with further links.
        break;
      }
  for (const auto& refused : roots.refused) {
    ++report.errors;
    report.results.push_back(refused);
  }
}

quorlith::Result<MoveTarget> move_target(const quorlith::scan::FileResult& entry, const std::vector<fs::path>& roots) {
  if (!entry.scanned_as) return MoveTarget{real_file(entry.path, roots), std::nullopt};
  // The link may lead elsewhere by now, so it is resolved afresh; the identity from the scan is
  // handed on uncompared, for the caller to check.
  QUORLITH_ASSIGN_OR_RETURN(auto file, quorlith::util::resolve_trusted(entry.path));
  return MoveTarget{std::move(file), entry.scanned_as};
}

}  // namespace quorlith_app::jobs
