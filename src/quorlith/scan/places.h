// What each scan kind covers: the folders to walk, the folders left out, and the
// notes the page shows beside the plan.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorlith/util/error.h"
#include "quorlith/util/json.h"

namespace quorlith::places {

struct Plan {
  std::vector<std::filesystem::path> roots;  // folders to walk, in order
  std::vector<std::filesystem::path> skip;   // folders the walk does not enter
  std::vector<std::string> notes;            // sentences for the page, in order
};

// The quick plan: the home folder's Downloads, Desktop and Documents, the temporary folder,
// the start-up folders and /Users/Shared, those that exist; the data home is skipped.
Plan quick(const std::filesystem::path& data_home);

// One mounted file system: where it is mounted and its type ("ext4", "nfs4", "fuse.sshfs").
struct Mount {
  std::filesystem::path point;
  std::string type;
};

// The full plan over this computer's mounts: "/" with the system's special folders, the mounts
// that are not local disks (network and FUSE file systems, anything mounted under /media, /mnt
// or /run/media) and the data home skipped.
Plan full(const std::filesystem::path& data_home, const std::vector<Mount>& mounts);
// The same over the mounts of /proc/self/mountinfo (none when it cannot be read).
Plan full(const std::filesystem::path& data_home);

// The plan of a folder scan: `folder` as given (a file too), the data home skipped under its
// name and its canonical one.
Plan folder(const std::filesystem::path& data_home, const std::filesystem::path& folder);

// Keeps the paths that are folders (links followed), dropping a path that lies inside (or
// equals) a kept one; a path that swallows kept ones replaces them where it was met.
// Paths are compared as given, never made canonical.
std::vector<std::filesystem::path> existing(std::vector<std::filesystem::path> paths);

// The plan as {"roots", "skip", "notes"}. Fails on a path that is not valid UTF-8: the page
// must not be shown a path we could not send back unchanged.
Result<util::Json> to_json(const Plan& plan);

}  // namespace quorlith::places
