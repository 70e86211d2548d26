/*
 * Builds scan plans: the roots to walk, the folders to leave out and the notes that tell the
 * reader what a plan does not cover. The quick and the full plan both pass their candidate roots
 * through one filter, which drops missing and nested folders, while the skip lists are stored as
 * given. A plan can then be turned into JSON, which fails rather than show a path inexactly.
 */
#include "quorlith/places.h"

#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/utf8.h"

namespace quorlith::places {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSizeNote = "Files larger than 256 MB are skipped and counted.";
constexpr const char* kCloudNote =
    "Files kept only in the cloud (iCloud Drive, OneDrive) are not downloaded or scanned.";
constexpr const char* kUnreadableNote = "Folders this account cannot open are counted and listed, not scanned.";
// This note and the next describe entries of the skip list in full(), so they must change together
// with it.
constexpr const char* kSystemNote =
    "/System is left out: it is Apple's sealed, signed system volume and cannot be changed.";
constexpr const char* kVolumesNote = "/Volumes (other disks, USB sticks, network shares) is left out.";

}  // namespace

std::vector<fs::path> existing(std::vector<fs::path> paths) {
  std::vector<fs::path> kept;
  for (auto& path : paths) {
    if (!util::is_folder(path)) continue;
    bool covered = false;
    for (const auto& k : kept)
      if (util::path_within(path, k)) covered = true;
    if (covered) continue;
    // The reverse case: a wider folder that comes later replaces the kept ones inside it. With
    // /a/b and then /a, the first is kept, then erased, and only /a remains, so no tree is listed
    // twice.
    std::erase_if(kept, [&](const fs::path& k) { return util::path_within(k, path); });
    kept.push_back(std::move(path));
  }
  return kept;
}

Plan quick(const fs::path& data_home) {
  fs::path home = util::home_folder();
  Plan plan;
  plan.roots = existing({
      home / "Downloads",
      home / "Desktop",
      home / "Documents",
      util::temp_folder(),
      home / "Library/LaunchAgents",
      "/Library/LaunchAgents",
      "/Library/LaunchDaemons",
      "/Users/Shared",
  });
  plan.skip = {data_home};
  plan.notes = {kSizeNote, kCloudNote};
  return plan;
}

Plan full(const fs::path& data_home) {
  Plan plan;
  plan.roots = existing({"/"});
  // /proc, /sys and /run are kernel and runtime views: reading them blocks or never ends.
  plan.skip = {"/System", "/Volumes", "/dev", "/private/var/vm", "/proc", "/sys", "/run", data_home};
  plan.notes = {kSizeNote, kCloudNote, kUnreadableNote, kSystemNote, kVolumesNote};
  return plan;
}

Result<util::Json> to_json(const Plan& plan) {
  auto paths = [](const std::vector<fs::path>& list) -> Result<util::Json> {
    util::Json out = util::Json::array();
    for (const auto& p : list) {
      // A lossy name would point at a different path, so one such path fails the whole plan.
      if (!util::is_utf8(p.native()))
        return fail("{} is not valid UTF-8 and cannot be shown", util::lossy_utf8(p.native()));
      out.push_back(p.native());
    }
    return out;
  };
  auto roots = paths(plan.roots);
  if (!roots) return std::unexpected(roots.error());
  auto skip = paths(plan.skip);
  if (!skip) return std::unexpected(skip.error());
  util::Json out = util::Json::object();
  out["roots"] = std::move(*roots);
  out["skip"] = std::move(*skip);
  out["notes"] = plan.notes;
  return out;
}

}  // namespace quorlith::places
