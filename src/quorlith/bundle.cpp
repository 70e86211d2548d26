/*
 * Locates the ClamAV executables and prepares the environment they run in. A search takes the
 * variable's value first, then the folders from engine_dirs, then PATH and the fixed folders, and
 * labels the result with the stage that produced it. The one piece of shared state is the atomic
 * pointer to the engine folder, so set_engine_dir has to run before the first search that should
 * see it.
 */
#include "quorlith/bundle.h"

#include <atomic>
#include <cstdlib>
#include <system_error>

#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"

namespace quorlith::bundle {

namespace fs = std::filesystem;

namespace {

// Set once and never freed, so readers need no lock.
std::atomic<const fs::path*> g_engine_dir{nullptr};

}  // namespace

util::Json to_json(const Found& found) {
  util::Json out = util::Json::object();
  out["path"] = util::text(found.path.native());
  out["source"] = found.source;
  return out;
}

void set_engine_dir(fs::path dir) {
  auto* fresh = new fs::path(std::move(dir));
  const fs::path* expected = nullptr;
  // The exchange succeeds only while the pointer is still null, so of two racing callers one
  // publishes its path and the other deletes its own copy. Release order makes the finished path
  // visible to the acquire load in engine_dir.
  if (!g_engine_dir.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

fs::path engine_dir() {
  const fs::path* dir = g_engine_dir.load(std::memory_order_acquire);
  return dir ? *dir : fs::path();
}

fs::path plain_path(fs::path path) {
  std::string text = util::path_text(path);
  std::string_view prefix = R"(\\?\)";
  if (!text.starts_with(prefix)) return path;
  std::string_view rest = std::string_view(text).substr(prefix.size());
  // Cutting the prefix from \\?\UNC\server\share would leave the relative path UNC\server\share,
  // so network paths keep it.
  if (rest.starts_with(R"(UNC\)")) return path;
  // A drive letter: one character (which may be several bytes) and ":".
  size_t first = 1;
  while (first < rest.size() && (static_cast<unsigned char>(rest[first]) & 0xC0) == 0x80) ++first;
  if (first < rest.size() && rest[first] == ':') return fs::path(std::string(rest));
  return path;
}

std::vector<fs::path> engine_dirs() {
  std::vector<fs::path> dirs;
  if (auto set = engine_dir(); !set.empty()) dirs.push_back(std::move(set));
  std::error_code ec;
  // Where /proc is missing the link cannot be read, ec is set and only the set folder is returned.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) dirs.push_back(exe.parent_path() / "engine");
  return dirs;
}

std::span<const fs::path> system_folders() {
  static const fs::path folders[] = {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin",
                                     "/usr/local/sbin",   "/usr/bin",           "/usr/sbin"};
  return folders;
}

std::optional<Found> find_clam_tool(std::string_view tool, std::string_view env_var, std::span<const fs::path> fixed) {
  if (const char* value = std::getenv(std::string(env_var).c_str()))
    return Found{fs::path(value), std::string(env_var)};
  // Within one folder dir/tool wins over dir/bin/tool, and both are tried before the next folder.
  for (const auto& dir : engine_dirs())
    for (const auto& candidate : {dir / tool, dir / "bin" / tool})
      if (util::is_file(candidate)) return Found{candidate, std::string(kBundled)};
  auto search = util::path_entries();
  search.insert(search.end(), fixed.begin(), fixed.end());
  for (const auto& dir : search)
    if (auto candidate = dir / tool; util::is_file(candidate)) return Found{candidate, std::string(kSystemPackage)};
  return std::nullopt;
}

void prepare_command(util::Command& command, const fs::path& tool) {
  if (tool.empty()) return;
  // A bare name's parent is empty, which stands for the current folder.
  fs::path certs = tool.parent_path() / "certs";
  if (util::is_folder(certs)) command.env_set.emplace_back("CVD_CERTS_DIR", certs.native());
}

}  // namespace quorlith::bundle
