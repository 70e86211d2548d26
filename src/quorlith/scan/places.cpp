/*
 * Builds, for each kind of scan, the folders to walk, the folders to leave out and the notes shown
 * beside them. For the quick and full scans the candidate roots pass through a filter that drops
 * missing and nested folders. The full scan also reads the system's mount table and adds mounts
 * that are not local disks to the skip list. A finished plan can then be turned into JSON. No
 * state is shared: each call works from its arguments and the file system as it is then.
 */
#include "quorlith/scan/places.h"

#include "quorlith/scan/scan.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/utf8.h"

namespace quorlith::places {

namespace fs = std::filesystem;

namespace {

// Fixed text that does not follow the scan's size limit: change the two together.
constexpr const char* kSizeNote = "Files larger than 256 MB are skipped and counted.";
constexpr const char* kCloudNote =
    "Files kept only in the cloud (iCloud Drive, OneDrive) are not downloaded or scanned.";
constexpr const char* kUnreadableNote = "Folders this account cannot open are counted and listed, not scanned.";
// This note and the two below describe what full() puts in its skip list, so they must change with
// it.
constexpr const char* kSystemNote =
    "/System is left out: it is Apple's sealed, signed system volume and cannot be changed.";
constexpr const char* kVolumesNote = "/Volumes (other disks, USB sticks, network shares) is left out.";
constexpr const char* kMountsNote =
    "Network shares, FUSE file systems and removable media (/media, /mnt, /run/media) are left out.";

// File systems whose files live on another computer.
constexpr std::string_view kNetworkTypes[] = {"nfs",   "nfs4",  "cifs",  "smb3",      "smbfs",
                                              "ncpfs", "afs",   "ceph",  "glusterfs", "lustre",
                                              "9p",    "davfs", "sshfs", "fuse",      "fuseblk"};
// Where removable media and hand-made mounts go.
constexpr std::string_view kRemovableFolders[] = {"/media", "/mnt", "/run/media"};

bool off_local_disks(const Mount& mount) {
  // FUSE types can carry a subtype after the dot, as in "fuse.sshfs". The table below is compared
  // by whole name and would match only the plain "fuse".
  if (mount.type.starts_with("fuse.")) return true;
  for (auto type : kNetworkTypes)
    if (mount.type == type) return true;
  // Here the place decides, not the type: an ext4 disk mounted at /mnt/backup is left out, the
  // same disk at /home is not.
  for (auto folder : kRemovableFolders)
    if (util::path_within(std::string_view(mount.point.native()), folder)) return true;
  return false;
}

// One field of a mountinfo line with its octal escapes ("\\040" for a space) decoded.
std::string unescape(std::string_view field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // A backslash without three octal digits after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

// The mounts listed in the text of /proc/self/mountinfo (escaped bytes in the mount point
// decoded). Lines that do not read as a mount are passed over.
std::vector<Mount> parse_mounts(std::string_view mountinfo) {
  std::vector<Mount> out;
  for (auto line : util::lines(mountinfo)) {
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL…] - TYPE SOURCE SUPER-OPTIONS
    std::vector<std::string_view> fields;
    for (size_t at = 0; at < line.size();) {
      size_t end = line.find(' ', at);
      if (end == std::string_view::npos) end = line.size();
      if (end > at) fields.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    // Six fixed fields, the dash and the type make eight, the fewest that hold what is read here.
    if (fields.size() < 8) continue;
    // Optional fields start at index 6 and there may be none, so the type is found from the dash:
    // with one optional field the dash is at 7 and the type at 8.
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) continue;
    out.push_back({unescape(fields[4]), unescape(fields[dash + 1])});
  }
  return out;
}

}  // namespace

// One pass in the given order: {"/a/b", "/c", "/a"} ends as {"/c", "/a"} when all three are
// folders.
std::vector<fs::path> existing(std::vector<fs::path> paths) {
  std::vector<fs::path> kept;
  for (auto& path : paths) {
    if (!util::is_folder(path)) continue;
    bool covered = false;
    for (const auto& k : kept)
      if (util::path_within(path, k)) covered = true;
    if (covered) continue;
    // This has to come before the move below, as the test still reads `path`.
    std::erase_if(kept, [&](const fs::path& k) { return util::path_within(k, path); });
    kept.push_back(std::move(path));
  }
  return kept;
}

Plan quick(const fs::path& data_home) {
  fs::path home = util::home_folder();
  Plan plan;
  // Folders this system lacks, such as /Library on Linux, drop out here.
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

// A mount inside a folder already skipped is not listed again: /run/media/usb is covered by /run,
// while an nfs4 share at /srv/data is added.
Plan full(const fs::path& data_home, const std::vector<Mount>& mounts) {
  Plan plan;
  plan.roots = existing({"/"});
  // /proc, /sys and /run are kernel and runtime views: reading them blocks or never ends.
  plan.skip = {"/System", "/Volumes", "/dev", "/private/var/vm", "/proc", "/sys", "/run"};
  // The plan stays on this computer's disks: a network share can be huge and slow, and media
  // come and go.
  for (const auto& mount : mounts)
    if (off_local_disks(mount) && !util::path_within_any(mount.point, plan.skip)) plan.skip.push_back(mount.point);
  plan.skip.push_back(data_home);
  plan.notes = {kSizeNote, kCloudNote, kUnreadableNote, kSystemNote, kVolumesNote, kMountsNote};
  return plan;
}

Plan full(const fs::path& data_home) {
  auto text = util::read_file("/proc/self/mountinfo");
  // Without a mount table the plan keeps the fixed skips and the data home.
  return full(data_home, text ? parse_mounts(*text) : std::vector<Mount>{});
}

Plan folder(const fs::path& data_home, const fs::path& folder) {
  Plan plan;
  // Not passed through existing(), which would drop a single file.
  plan.roots = {folder};
  plan.skip = scan::default_skips(data_home);
  plan.notes = {kSizeNote};
  return plan;
}

Result<util::Json> to_json(const Plan& plan) {
  auto paths = [](const std::vector<fs::path>& list) -> Result<util::Json> {
    util::Json out = util::Json::array();
    for (const auto& p : list) {
      if (!util::is_utf8(p.native())) return fail("{} is not valid UTF-8 and cannot be shown", util::path_text(p));
      out.push_back(p.native());
    }
    return out;
  };
  QUORLITH_ASSIGN_OR_RETURN(auto roots, paths(plan.roots));
  QUORLITH_ASSIGN_OR_RETURN(auto skip, paths(plan.skip));
  util::Json out = util::Json::object();
  out["roots"] = std::move(roots);
  out["skip"] = std::move(skip);
  out["notes"] = plan.notes;
  return out;
}

}  // namespace quorlith::places
