/*
 * Checks which folders a quick or full scan plan starts from and leaves out, the notes it carries
 * and its JSON form. Quick plans depend on process-wide state (HOME, USERPROFILE, TMPDIR and the
 * current folder), so the tests arrange that state before calling quick. Full plans mostly get a
 * made-up mount table; one test mounts a real file system in a forked child instead. The rule that
 * drops missing and nested folders is tested on its own through existing.
 */
#include "quorlith/scan/places.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "quorlith/util/paths.h"
#include "support/support.h"

namespace quorlith::places {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using Paths = std::vector<fs::path>;

// Compared for exact text and order. A full plan starts with the same two notes and adds its own
// after them.
const std::vector<std::string> kQuickNotes = {
    "Files larger than 256 MB are skipped and counted.",
    "Files kept only in the cloud (iCloud Drive, OneDrive) are not downloaded or scanned.",
};

// The macOS start-up and shared folders, present on this machine or not.
Paths system_candidates() { return existing({"/Library/LaunchAgents", "/Library/LaunchDaemons", "/Users/Shared"}); }

// Adds the system folders last, where quick puts them. They are looked up on the machine running
// the test, so the same expectations hold where these folders exist and where they don't.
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
  // Documents is missing from the roots because it is a regular file here. The temporary folder
  // comes after the home folders but before Library/LaunchAgents, and the comparison depends on
  // that order.
  EXPECT_EQ(plan.roots, with_system({home.path() / "Downloads", home.path() / "Desktop", tmp.path(),
                                     home.path() / "Library/LaunchAgents"}));
  EXPECT_EQ(plan.skip, Paths{"/data/home"});
  EXPECT_EQ(plan.notes, kQuickNotes);
}

TEST(Places, QuickPlanDropsATemporaryFolderInsideDownloads) {
  TempDir home;
  quorlith::test::make_dirs(home.path() / "Downloads/tmp");
  ScopedEnv h("HOME", home.path().string()), t("TMPDIR", (home.path() / "Downloads/tmp").string());
  // The temporary folder lies inside Downloads, which is already a root, so listing both would
  // cover the same files twice.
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
  // The relative folders must be looked up while the profile is the current folder, so quick runs
  // between the two changes of folder. The old one is restored before the check, because later
  // tests share this process.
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
  // An empty HOME counts as set, so USERPROFILE is not consulted. The root is plain "Downloads",
  // while the fallback with both variables unset gives "./Desktop".
  EXPECT_EQ(roots, with_system({"Downloads", tmp.path()}));
}

TEST(Places, QuickPlanTemporaryFolderDefaultsToTmp) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string()), t("TMPDIR", std::nullopt);
  // The home folder is empty and adds no roots, which leaves the default temporary folder alone
  // ahead of the system ones.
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
  const std::vector<Mount> mounts = {
      {"/", "ext4"},
      {"/proc", "proc"},
      {"/home", "xfs"},
      {"/srv/nfs", "nfs4"},
      {"/srv/share one", "cifs"},
      {"/home/ann/remote", "fuse.sshfs"},
      {"/media/ann/USB", "vfat"},
      {"/mnt", "ext4"},
      {"/run/media/ann/disk", "exfat"},
      {"/proc/sys/fs/binfmt_misc", "binfmt_misc"},
      {"/srv/smb", "smb3"},
      {"/srv/fuse", "fuse"},
  };
  Plan plan = full("/data-home", mounts);
  EXPECT_EQ(plan.roots, Paths{"/"});
  // Mounts are left out by type (nfs4, cifs, smb3, fuse and fuse.sshfs) or by place: /mnt is ext4
  // yet skipped, while /home on xfs stays in. Those already under a skipped folder are not listed
  // again, such as /run/media/ann/disk under /run. The data home comes last.
  EXPECT_EQ(plan.skip, (Paths{"/System", "/Volumes", "/dev", "/private/var/vm", "/proc", "/sys", "/run", "/srv/nfs",
                              "/srv/share one", "/home/ann/remote", "/media/ann/USB", "/mnt", "/srv/smb", "/srv/fuse",
                              "/data-home"}));
}

// The plan reads the mounts of the process that makes it: a mount under /mnt whose name the
// kernel escapes in mountinfo ("\040" for a space) is left out under its real name.
TEST(Places, FullPlanLeavesOutAMountOfThisProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  auto before = full("/data-home");
  // A mount inside a folder that is already skipped gets no entry of its own, so the check at the
  // end could not find it.
  if (util::path_within_any("/mnt/x", before.skip)) GTEST_SKIP() << "/mnt is itself a mount here";
  std::string point = "/mnt/quorlith mount XXXXXX";
  ASSERT_NE(::mkdtemp(point.data()), nullptr) << std::strerror(errno);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A mount namespace of its own: the mount ends with the child.
    ::close(out[0]);
    // Making the whole mount tree private comes before the tmpfs mount. With shared propagation,
    // the new mount could also appear in the parent's namespace and outlive the child.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=64k") != 0)
      ::_exit(2);
    std::string skip;
    for (const auto& p : full("/data-home").skip) skip += p.native() + "\n";
    const bool written = ::write(out[1], skip.data(), skip.size()) == static_cast<ssize_t>(skip.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(out[1]);
  std::string skip;
  char buf[4096];
  // Reads until end of file, which comes only once each write end is closed, hence the parent
  // closing its own copy first. Reading before waitpid also keeps a child with a long list from
  // blocking on a full pipe while the parent waits for it.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) skip.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::rmdir(point.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The newlines on both sides demand a whole entry, not a part of a longer path. The leading one
  // relies on the mount not being the first entry, which holds as the fixed folders come first.
  EXPECT_NE(skip.find("\n" + point + "\n"), std::string::npos) << skip;
}

TEST(Places, ExistingKeepsOuterFoldersInOrder) {
  TempDir dir;
  fs::path a = dir.path() / "a", ab = a / "b", ac = a / "c", c = dir.path() / "c", ab2 = dir.path() / "ab";
  for (const auto& p : {ab, ac, c, ab2}) quorlith::test::make_dirs(p);
  test::write(dir.path() / "file", "x");
  fs::create_directory_symlink(a, dir.path() / "link");

  // An outer folder removes nested ones whether it comes before or after them, and keeps its own
  // place: {ab, c, a} gives {c, a}. Nesting goes by whole path components, and a repeated folder
  // is kept once.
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
  // The byte 0xFF never occurs in valid UTF-8, yet Linux accepts it in a file name, so such a path
  // can reach the plan.
  fs::path odd = home.path() / "caf\xff";
  quorlith::test::make_dirs(odd / "Downloads");
  ScopedEnv h("HOME", odd.string());
  Plan plan = quick(odd / "data");
  // Makes sure the plan has roots to convert. Both the Downloads root and the skipped data home
  // carry the bad byte here.
  ASSERT_FALSE(plan.roots.empty());
  auto json = to_json(plan);
  ASSERT_FALSE(json);
  EXPECT_NE(json.error().message().find("not valid UTF-8"), std::string::npos);

  // The data home alone is enough.
  EXPECT_FALSE(to_json(full("/data/\xff")));
}

}  // namespace
}  // namespace quorlith::places
