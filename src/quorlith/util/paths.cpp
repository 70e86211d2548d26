#include "quorlith/util/paths.h"

#include <algorithm>

#include "quorlith/util/utf8.h"

namespace quorlith::util {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.push_back(path.substr(0, 1));
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = end + 1;
  }
  return out;
}

int compare_paths(std::string_view a, std::string_view b) {
  auto ca = components(a), cb = components(b);
  size_t n = std::min(ca.size(), cb.size());
  for (size_t i = 0; i < n; ++i) {
    int c = ca[i].compare(cb[i]);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (ca.size() == cb.size()) return 0;
  return ca.size() < cb.size() ? -1 : 1;
}

bool path_within(std::string_view path, std::string_view root) {
  auto cp = components(path), cr = components(root);
  if (cr.size() > cp.size()) return false;
  return std::equal(cr.begin(), cr.end(), cp.begin());
}

bool same_path(std::string_view a, std::string_view b) { return compare_paths(a, b) == 0; }

std::string normalize(std::string_view path) {
  auto parts = components(path);
  std::string out;
  for (auto part : parts) {
    if (part == "/") {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(part);
  }
  if (out.empty() && !path.empty()) out = ".";
  return out;
}

std::string_view file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> db_kind(std::string_view name) {
  std::string_view base = file_name(name);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size()) return std::nullopt;
  return ascii_lower(base.substr(dot + 1));
}

}  // namespace quorlith::util
