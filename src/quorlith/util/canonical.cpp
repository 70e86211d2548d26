/*
 * Resolves paths, tests them against a list of skipped paths, and makes paths too long for one
 * system call usable. The skip list holds each entry as given, in canonical form and, for existing
 * folders, as a device and inode pair. Text comparison comes first; the identity check then
 * catches a skipped folder reached under another name.
 */
#include "quorlith/util/canonical.h"

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>

#include "quorlith/util/paths.h"

namespace quorlith::util {

namespace fs = std::filesystem;

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// Swaps the leading `root` for its resolved form without touching the disk: with root "/l"
// resolved to "/data/r", "/l/a/b" becomes "/data/r/a/b". Links below the root stay unresolved. The
// prefix test is on plain text, so `path` should be the root or lie beneath it.
fs::path rebase(const fs::path& path, const fs::path& root, const fs::path& root_canonical) {
  std::string_view rest(path.native());
  if (!rest.starts_with(root.native())) return canonical_or_same(path);
  rest.remove_prefix(root.native().size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // Joining an empty rest would add a trailing slash to the root.
  return rest.empty() ? root_canonical : root_canonical / rest;
}

// Identities are taken once, here, and stat follows links, so a link to a folder records its
// target. Entries that are missing or not folders are matched by path only.
SkipList::SkipList(const std::vector<fs::path>& given) : given_(given) {
  for (const auto& path : given_) {
    canonical_.push_back(canonical_or_same(path));
    if (struct stat st; ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      identities_.emplace_back(st.st_dev, st.st_ino);
  }
  for (const auto* list : {&given_, &canonical_})
    for (const auto& path : *list) deepest_ = std::max(deepest_, components(path.native()).size());
}

// Inode numbers are unique only within one file system, so the device must match as well.
bool SkipList::is_skipped_folder(const struct stat& st) const {
  return std::find(identities_.begin(), identities_.end(), std::pair(st.st_dev, st.st_ino)) != identities_.end();
}

bool SkipList::is_skipped_folder(const fs::path& path) const {
  if (identities_.empty()) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && is_skipped_folder(st);
}

// Climbs from the path through its parents, comparing each folder's identity. A relative path ends
// at the empty path; the root is its own parent, hence the break.
bool SkipList::covers_by_identity(const fs::path& path) const {
  if (covers(path)) return true;
  for (fs::path folder = path; !folder.empty(); folder = folder.parent_path()) {
    if (is_skipped_folder(folder)) return true;
    if (folder == folder.parent_path()) break;
  }
  return false;
}

bool SkipList::covers(const fs::path& path, const fs::path& canonical) const {
  return path_within_any(path, given_) || path_within_any(canonical, canonical_);
}

bool SkipList::covers(const fs::path& path) const {
  if (given_.empty()) return false;
  return covers(path, canonical_or_same(path));
}

// PATH_MAX counts the closing null byte, so only shorter text passes whole. For a longer path, the
// parent folder is opened piece by piece, and `name` is the last component, to be used relative to
// `dir`.
std::expected<PathAt, int> path_at(const fs::path& path) {
  PathAt out;
  const std::string& text = path.native();
  if (text.size() < PATH_MAX) {
    out.name = text;
    return out;
  }
  const size_t slash = text.find_last_of('/');
  out.name = text.substr(slash + 1);
  std::string_view folder(text.data(), slash);
  // Each piece opened is shorter than PATH_MAX and ends at a component boundary.
  std::string piece;
  if (folder.empty() || text.front() == '/') piece = "/";
  size_t at = text.front() == '/' ? 1 : 0;
  auto open_piece = [&]() -> int {
    // Opened relative to the previous piece's folder, which therefore must stay open until this
    // call is done. O_PATH needs no read permission on the folder itself.
    Fd next(::openat(out.dir, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) return errno;
    out.owned = std::move(next);
    out.dir = out.owned.get();
    piece.clear();
    return 0;
  };
  while (at < folder.size()) {
    size_t end = folder.find('/', at);
    if (end == std::string_view::npos) end = folder.size();
    std::string_view component = folder.substr(at, end - at);
    at = end + 1;
    if (component.empty()) continue;
    // The 1 is the joining slash. With a PATH_MAX of 4096, a piece of 4000 takes a component of 94
    // bytes, but one of 95 makes it open the piece first.
    if (!piece.empty() && piece.size() + 1 + component.size() >= PATH_MAX)
      if (int err = open_piece()) return std::unexpected(err);
    if (!piece.empty() && piece.back() != '/') piece.push_back('/');
    piece.append(component);
  }
  if (!piece.empty())
    if (int err = open_piece()) return std::unexpected(err);
  return out;
}

}  // namespace quorlith::util
