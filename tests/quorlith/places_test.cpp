#include "quorlith/scan/places.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/support.h"

namespace quorlith::places {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using Paths = std::vector<fs::path>;

const std::vector<std::string> kQuickNotes = {
    "Files larger than 256 MB are skipped and counted.",
    "Files kept only in the cloud (iCloud Drive, OneDrive) are not downloaded or scanned.",
};

// The macOS start-up and shared folders, present on this machine or not.
Paths system_candidates() { return existing({"/Library/LaunchAgents", "/Library/LaunchDaemons", "/Users/Shared"}); }

Paths with_system(Paths roots) {
  for (auto& p : system_candidates()) roots.push_back(p);
  return roots;
}

TEST(Places, QuickPlanKeepsTheHomeFoldersThatExist) {
  TempDir home, tmp;
  quorlith::test::make_dirs(home.path() / "Downloads");
  quorlith::test::make_dirs(home.path() / "Desktop");
  quorlith::test::make_dirs(home.path() / "Library/LaunchAgents");
  test::write(home.path() / "Documents", "a file, not a folder");
  ScopedEnv h("HOME", home.path().string()), t("TMPDIR", tmp.path().string());

  Plan plan = quick("/data/home");
  EXPECT_EQ(plan.roots, with_system({home.path() / "Downloads", home.path() / "Desktop", tmp.path(),
                                     home.path() / "Library/LaunchAgents"}));
  EXPECT_EQ(plan.skip, Paths{"/data/home"});
  EXPECT_EQ(plan.notes, kQuickNotes);
}

TEST(Places, QuickPlanDropsATemporaryFolderInsideDownloads) {
  TempDir home;
  quorlith::test::make_dirs(home.path() / "Downloads/tmp");
  ScopedEnv h("HOME", home.path().string()), t("TMPDIR", (home.path() / "Downloads/tmp").string());
  EXPECT_EQ(quick("/d").roots, with_system({home.path() / "Downloads"}));
}

TEST(Places, QuickPlanFallsBackToUserProfileThenTheCurrentFolder) {
  TempDir profile, tmp;
  quorlith::test::make_dirs(profile.path() / "Desktop");
  ScopedEnv h("HOME", std::nullopt), u("USERPROFILE", profile.path().string()), t("TMPDIR", tmp.path().string());
  EXPECT_EQ(quick("/d").roots, with_system({profile.path() / "Desktop", tmp.path()}));

  // Neither set: the folders are looked for relative to the current folder.
  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  auto old_cwd = fs::current_path();
  fs::current_path(profile.path());
  auto roots = quick("/d").roots;
  fs::current_path(old_cwd);
  EXPECT_EQ(roots, with_system({"./Desktop", tmp.path()}));
}

TEST(Places, QuickPlanUsesAnEmptyHomeAsGiven) {
  TempDir cwd, tmp;
  quorlith::test::make_dirs(cwd.path() / "Downloads");
  ScopedEnv h("HOME", ""), u("USERPROFILE", "/nonexistent"), t("TMPDIR", tmp.path().string());
  auto old_cwd = fs::current_path();
  fs::current_path(cwd.path());
  auto roots = quick("/d").roots;
  fs::current_path(old_cwd);
  EXPECT_EQ(roots, with_system({"Downloads", tmp.path()}));
}

TEST(Places, QuickPlanTemporaryFolderDefaultsToTmp) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string()), t("TMPDIR", std::nullopt);
  EXPECT_EQ(quick("/d").roots, with_system({"/tmp"}));
}

TEST(Places, FullPlanScansRootAndSkipsSystemFolders) {
  Plan plan = full("/home/ann/.local/share/quorlith", {});
  EXPECT_EQ(plan.roots, Paths{"/"});
  EXPECT_EQ(plan.skip, (Paths{"/System", "/Volumes", "/dev", "/private/var/vm", "/proc", "/sys", "/run",
                              "/home/ann/.local/share/quorlith"}));
  EXPECT_EQ(plan.notes, (std::vector<std::string>{
                            "Files larger than 256 MB are skipped and counted.",
                            "Files kept only in the cloud (iCloud Drive, OneDrive) are not downloaded or scanned.",
                            "Folders this account cannot open are counted and listed, not scanned.",
                            "/System is left out: it is Apple's sealed, signed system volume and cannot be changed.",
                            "/Volumes (other disks, USB sticks, network shares) is left out.",
                            "Network shares, FUSE file systems and removable media (/media, /mnt, /run/media) are "
                            "left out.",
                        }));
}

TEST(Places, FullPlanStaysOnLocalDisks) {
  const auto mounts = parse_mounts(
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:5 / /proc rw - proc proc rw\n"
      "24 22 8:2 / /home rw,relatime shared:2 - xfs /dev/sda2 rw\n"
      "25 22 0:40 / /srv/nfs rw shared:3 master:1 - nfs4 server:/export rw\n"
      "26 22 0:41 / /srv/share\\040one rw - cifs //host/share rw\n"
      "27 24 0:42 / /home/ann/remote rw - fuse.sshfs ann@host: rw\n"
      "28 22 8:17 / /media/ann/USB rw - vfat /dev/sdb1 rw\n"
      "29 22 8:33 / /mnt rw - ext4 /dev/sdc1 rw\n"
      "30 22 0:43 / /run/media/ann/disk rw - exfat /dev/sdd1 rw\n"
      "31 23 0:44 / /proc/sys/fs/binfmt_misc rw - binfmt_misc binfmt_misc rw\n"
      "32 22 0:45 / /srv/smb rw - smb3 //h/s rw\n"
      "33 22 0:46 / /srv/fuse rw - fuse /dev/fuse rw\n"
      "not a mount line\n");
  ASSERT_EQ(mounts.size(), 12u);
  EXPECT_EQ(mounts[3].type, "nfs4");
  EXPECT_EQ(mounts[4].point, "/srv/share one");
  Plan plan = full("/data-home", mounts);
  EXPECT_EQ(plan.roots, Paths{"/"});
  EXPECT_EQ(plan.skip, (Paths{"/System", "/Volumes", "/dev", "/private/var/vm", "/proc", "/sys", "/run", "/srv/nfs",
                              "/srv/share one", "/home/ann/remote", "/media/ann/USB", "/mnt", "/srv/smb", "/srv/fuse",
                              "/data-home"}));
}

TEST(Places, ExistingKeepsOuterFoldersInOrder) {
  TempDir dir;
  fs::path a = dir.path() / "a", ab = a / "b", ac = a / "c", c = dir.path() / "c", ab2 = dir.path() / "ab";
  for (const auto& p : {ab, ac, c, ab2}) quorlith::test::make_dirs(p);
  test::write(dir.path() / "file", "x");
  fs::create_directory_symlink(a, dir.path() / "link");

  struct Case {
    Paths in, out;
  } cases[] = {
      {{ab, a, ac}, {a}},
      {{a, a}, {a}},
      {{ab, c, a}, {c, a}},
      {{a, ab2}, {a, ab2}},  // /x/ab is not inside /x/a
      {{dir.path() / "file"}, {}},
      {{dir.path() / "missing", c}, {c}},
      {{dir.path() / "link", a}, {dir.path() / "link", a}},  // a link keeps its own name
  };
  for (const auto& tc : cases) EXPECT_EQ(existing(tc.in), tc.out);
}

TEST(Places, JsonHasRootsSkipAndNotesInOrder) {
  Plan plan{{"/r1", "/r2"}, {"/s"}, {"n1"}};
  auto json = to_json(plan);
  ASSERT_TRUE(json) << json.error().chain();
  EXPECT_EQ(util::to_compact(*json), R"({"roots":["/r1","/r2"],"skip":["/s"],"notes":["n1"]})");
}

TEST(Places, JsonFailsOnAPathThatIsNotUtf8) {
  TempDir home;
  fs::path odd = home.path() / "caf\xff";
  quorlith::test::make_dirs(odd / "Downloads");
  ScopedEnv h("HOME", odd.string());
  Plan plan = quick(odd / "data");
  ASSERT_FALSE(plan.roots.empty());
  auto json = to_json(plan);
  ASSERT_FALSE(json);
  EXPECT_NE(json.error().message().find("not valid UTF-8"), std::string::npos);

  // The data home alone is enough.
  EXPECT_FALSE(to_json(full("/data/\xff")));
}

}  // namespace
}  // namespace quorlith::places
