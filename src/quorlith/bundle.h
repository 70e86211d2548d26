// Where the program finds the ClamAV tools (clamd, freshclam): a variable named for the tool,
// the engine folders, PATH, then fixed system folders.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorlith/util/json.h"
#include "quorlith/util/process.h"

namespace quorlith::bundle {

// A located tool.
struct Found {
  std::filesystem::path path;  // as found, not made canonical
  std::string source;          // the variable's name, "bundled" or "system package"
  bool operator==(const Found&) const = default;
};

inline constexpr std::string_view kBundled = "bundled";
// On PATH or in a system folder: the system's ClamAV package, the normal source on Linux.
inline constexpr std::string_view kSystemPackage = "system package";

// {"path", "source"}; a path that is not UTF-8 gets U+FFFD.
util::Json to_json(const Found& found);

// The engine folder shipped with the application. Set at most once per process (later calls
// change nothing); empty until then. Safe to read from any thread.
void set_engine_dir(std::filesystem::path dir);
std::filesystem::path engine_dir();

// A path without the Windows verbatim prefix of a drive path ("\\?\C:\x" gives "C:\x");
// anything else comes back unchanged.
std::filesystem::path plain_path(std::filesystem::path path);

// The engine folders in search order: the set engine folder, then "engine" beside the
// running executable. Either may be missing.
std::vector<std::filesystem::path> engine_dirs();

// The fixed folders searched after PATH.
std::span<const std::filesystem::path> system_folders();

// Finds `tool` (a file name): the value of `env_var` when set (unchecked, even empty), else a
// regular file (links followed) in an engine folder or its "bin", in PATH (empty entries
// skipped) or in `fixed`. Execute permission is not tested. Never fails.
std::optional<Found> find_clam_tool(std::string_view tool, std::string_view env_var,
                                    std::span<const std::filesystem::path> fixed = system_folders());

// Points the tool's child at the certificate folder shipped beside it: sets CVD_CERTS_DIR
// when "certs" beside the tool is a folder; otherwise leaves the command unchanged.
void prepare_command(util::Command& command, const std::filesystem::path& tool);

}  // namespace quorlith::bundle
