// Path rules: order and containment by whole components, the application's path equality,
// and the database-file kind of a name. Paths are byte strings; nothing here touches the disk.
#pragma once

#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlith::util {

// The components of a path: a leading "/" is a component of its own ("/"), empty and "."
// components are dropped ("a//b/./c/" → a, b, c). ".." is kept.
std::vector<std::string_view> components(std::string_view path);

// Orders two paths component by component, each compared by its bytes (so "/a/b" < "/a-b"
// and "/a" < "/a/b"). Negative, zero or positive.
int compare_paths(std::string_view a, std::string_view b);
template <class P>
requires std::same_as<P, std::filesystem::path>
int compare_paths(const P& a, const P& b) {
  return compare_paths(std::string_view(a.native()), std::string_view(b.native()));
}

// True when `path` is `root` or lies below it, by whole components: "/a/b" is inside "/a",
// "/ab" is not.
bool path_within(std::string_view path, std::string_view root);
template <class P>
requires std::same_as<P, std::filesystem::path>
bool path_within(const P& path, const P& root) {
  return path_within(std::string_view(path.native()), std::string_view(root.native()));
}

// True when `path` lies within any of `roots` (a skip list, say).
bool path_within_any(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// The application's path equality: doubled and trailing separators and inner "." ignored.
bool same_path(std::string_view a, std::string_view b);

// Joins by components: the text of the path after dropping doubled/trailing separators and ".".
std::string normalize(std::string_view path);

// The kind of a ClamAV database file or member name: the text after the last "." of its last
// component, ASCII lower-cased, as ClamAV matches suffixes without regard to case (it loads
// "X.HDB", and ".hdb" too); "" when there is no "." or nothing follows the last one. A
// trailing "/" is not part of the name ("x.hdb/" has kind "hdb").
std::string db_kind(std::string_view name);

// A path as text for messages and records: its bytes, where they are not UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// The last component of a path as text ("" for "/").
std::string_view file_name(std::string_view path);

}  // namespace quorlith::util
