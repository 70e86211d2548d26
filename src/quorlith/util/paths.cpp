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

namespace {

// Steps through the components of a path without allocating, in the order `components` gives.
class ComponentCursor {
 public:
  explicit ComponentCursor(std::string_view path) : path_(path) {
    if (!path_.empty() && path_.front() == '/') root_ = true;
  }
  // The next component, or none at the end.
  std::optional<std::string_view> next() {
    if (root_) {
      root_ = false;
      return path_.substr(0, 1);
    }
    while (pos_ < path_.size()) {
      size_t slash = path_.find('/', pos_);
      size_t end = slash == std::string_view::npos ? path_.size() : slash;
      std::string_view part = path_.substr(pos_, end - pos_);
      pos_ = end + 1;
      if (!part.empty() && part != ".") return part;
    }
    return std::nullopt;
  }

 private:
  std::string_view path_;
  size_t pos_ = 0;
  bool root_ = false;
};

}  // namespace

// Both run over every path of a scan (sorting, skip tests): no allocation.
int compare_paths(std::string_view a, std::string_view b) {
  ComponentCursor ca(a), cb(b);
  for (;;) {
    auto x = ca.next(), y = cb.next();
    if (!x || !y) return x ? 1 : (y ? -1 : 0);
    int c = x->compare(*y);
    if (c != 0) return c < 0 ? -1 : 1;
  }
}

bool path_within(std::string_view path, std::string_view root) {
  ComponentCursor cp(path), cr(root);
  for (;;) {
    auto r = cr.next();
    if (!r) return true;
    auto p = cp.next();
    if (!p || *p != *r) return false;
  }
}

bool path_within_any(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots) {
  for (const auto& root : roots)
    if (path_within(path, root)) return true;
  return false;
}

bool same_path(std::string_view a, std::string_view b) { return compare_paths(a, b) == 0; }

std::string normalize(std::string_view path) {
  auto parts = components(path);
  std::string out;
  for (auto part : parts) {
    // One character as a count and a character: g++ 12 takes `out = "/"` here for a copy of
    // an unbounded length and warns (-Wstringop-overflow) in the release build.
    if (part == "/") {
      out.assign(1, '/');
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(part);
  }
  if (out.empty() && !path.empty()) out.assign(1, '.');
  return out;
}

std::string_view file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string db_kind(std::string_view name) {
  std::string_view base = file_name(name);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return ascii_lower(base.substr(dot + 1));
}

}  // namespace quorlith::util
