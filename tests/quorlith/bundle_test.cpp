/*
 * Tests how the clamd and freshclam programs are located and how a command that runs them is
 * prepared. The candidates are an environment variable, the engine folders, PATH and a list of
 * fixed folders, and the tests set or clear these so that the source under test decides the
 * answer. The engine folder can be set once per process, so that part runs in a copy of this
 * executable started as a child, which prints what it sees for the parent to compare.
 */
#include "quorlith/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

#include "quorlith/util/utf8.h"
#include "support/support.h"

namespace quorlith::bundle {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Passed in place of the fixed folders, so a clamd installed on the machine cannot turn an
// expected "not found" into a hit.
const std::vector<fs::path> kNoFolders;

// The lookup goes by name and file type, so a stub that is never run is enough.
fs::path tool_file(const fs::path& path) { return test::write(path, "#!/bin/sh\n"); }

// A set variable ends the search at once: its value is returned without a look at the disk, and
// the source is the variable's own name.
TEST(Bundle, VariableIsTakenUnchecked) {
  ScopedEnv var("QUORLITH_CLAMD", "/nowhere/clamd");
  EXPECT_EQ(find_clam_tool("clamd", "QUORLITH_CLAMD"), (Found{"/nowhere/clamd", "QUORLITH_CLAMD"}));
  ScopedEnv empty("QUORLITH_FRESHCLAM", "");
  EXPECT_EQ(find_clam_tool("freshclam", "QUORLITH_FRESHCLAM"), (Found{"", "QUORLITH_FRESHCLAM"}));
}

// The three blocks below shorten PATH step by step, so that a later place in the order supplies
// each answer.
TEST(Bundle, SearchesPathThenTheFixedFolders) {
  TempDir dir;
  fs::path a = dir.path() / "a", b = dir.path() / "b", fixed = dir.path() / "fixed";
  quorlith::test::make_dirs(a / "clamd");  // a folder named like the tool is not taken
  tool_file(b / "clamd");
  ::chmod((b / "clamd").c_str(), 0644);  // execute permission is not tested
  tool_file(fixed / "clamd");
  tool_file(fixed / "freshclam");
  quorlith::test::make_dirs(dir.path() / "links");
  fs::create_symlink(fixed / "freshclam", dir.path() / "links/freshclam");
  // Both variables have to be unset, as a set one would be returned before any folder is searched.
  ScopedEnv var("QUORLITH_CLAMD", std::nullopt), var2("QUORLITH_FRESHCLAM", std::nullopt);
  std::vector<fs::path> fixed_list = {fixed};

  {
    // In a, clamd is a folder and is passed over; b/clamd is taken although its mode is 0644, and
    // it wins over fixed/clamd.
    ScopedEnv path("PATH", a.string() + ":" + b.string());
    EXPECT_EQ(find_clam_tool("clamd", "QUORLITH_CLAMD", fixed_list), (Found{b / "clamd", "system package"}));
  }
  {
    // The link's own path is returned, not the fixed/freshclam it points to.
    ScopedEnv path("PATH", a.string() + ":" + (dir.path() / "links").string());
    EXPECT_EQ(find_clam_tool("freshclam", "QUORLITH_FRESHCLAM", fixed_list),
              (Found{dir.path() / "links/freshclam", "system package"}));
  }
  {
    ScopedEnv path("PATH", a.string());
    // PATH now holds nothing usable, so the fixed folder answers; without that list the same
    // search ends in nullopt.
    EXPECT_EQ(find_clam_tool("clamd", "QUORLITH_CLAMD", fixed_list), (Found{fixed / "clamd", "system package"}));
    EXPECT_EQ(find_clam_tool("clamd", "QUORLITH_CLAMD", kNoFolders), std::nullopt);
  }
}

// Leaves out the third argument, so the built-in folder list is used. It needs a machine with
// clamd installed in /usr/sbin.
TEST(Bundle, FindsTheInstalledToolsInTheSystemFolders) {
  ScopedEnv var("QUORLITH_CLAMD", std::nullopt), path("PATH", std::nullopt);
  auto found = find_clam_tool("clamd", "QUORLITH_CLAMD");
  ASSERT_TRUE(found);  // Debian's clamav-daemon
  EXPECT_EQ(found->path, "/usr/sbin/clamd");
  EXPECT_EQ(found->source, "system package");
}

// Shells read an empty PATH entry as the current folder. Here the current folder does hold a
// clamd, so such a reading would show up as a hit.
TEST(Bundle, EmptyOrMissingPathEntriesAreNotTheCurrentFolder) {
  TempDir cwd, other;
  tool_file(cwd.path() / "clamd");
  ScopedEnv var("QUORLITH_CLAMD", std::nullopt);
  auto old_cwd = fs::current_path();
  fs::current_path(cwd.path());
  // The results outlive the blocks and are compared once the working directory, which the whole
  // process shares, is back in place.
  std::optional<Found> with_empty, with_unset;
  {
    // Gives "other::other:", with an empty entry in the middle and another at the end, while other
    // itself is an empty folder.
    ScopedEnv path("PATH", other.path().string() + "::" + other.path().string() + ":");
    with_empty = find_clam_tool("clamd", "QUORLITH_CLAMD", kNoFolders);
  }
  {
    ScopedEnv path("PATH", std::nullopt);
    with_unset = find_clam_tool("clamd", "QUORLITH_CLAMD", kNoFolders);
  }
  fs::current_path(old_cwd);
  EXPECT_EQ(with_empty, std::nullopt);
  EXPECT_EQ(with_unset, std::nullopt);
}

// Run in a copy of this test program placed in a folder of the test's own, so the folder
// "engine" beside the executable is the test's: prints what the lookup sees.
TEST(BundleChild, DISABLED_Lookup) {
  // The second call must have no effect; if it had, /ignored/second would appear among the printed
  // folders.
  if (const char* dir = std::getenv("TEST_ENGINE_DIR")) {
    set_engine_dir(dir);
    set_engine_dir("/ignored/second");
  }
  for (const auto& d : engine_dirs()) std::cout << "dir " << d.native() << "\n";
  ScopedEnv path("PATH", std::nullopt);
  auto found = find_clam_tool("clamd", "QUORLITH_CLAMD", kNoFolders);
  std::cout << "found " << (found ? found->path.native() + " | " + found->source : "none") << "\n";
}

// Runs only the child test in the copied executable and returns its "dir " and "found " lines
// without the test framework's own output. The variables are removed explicitly, so the parent's
// environment cannot change the child's answer.
std::string run_copy(const fs::path& exe, std::optional<std::string> engine_dir) {
  util::Command command;
  command.program = exe;
  command.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=BundleChild.DISABLED_Lookup"};
  command.env_remove = {"QUORLITH_CLAMD"};
  if (engine_dir)
    command.env_set.emplace_back("TEST_ENGINE_DIR", *engine_dir);
  else
    command.env_remove.push_back("TEST_ENGINE_DIR");
  auto captured = util::run_capture(command);
  EXPECT_TRUE(captured && captured->status.success());
  std::string lines;
  // A child that did not start leaves this empty, so the caller's comparison fails as well.
  std::string out = captured ? captured->out : "";
  for (auto line : util::lines(out))
    if (line.starts_with("dir ") || line.starts_with("found ")) lines.append(line).push_back('\n');
  return lines;
}

TEST(Bundle, EngineFoldersComeFirstAndTheSetOneWins) {
  TempDir dir;
  fs::path bin = dir.path() / "app", exe = bin / "bundle_test", beside = bin / "engine";
  fs::path set = dir.path() / "resources/engine";
  quorlith::test::make_dirs(bin);
  // The folder beside the executable follows from where the program lies, so a copy in app makes
  // app/engine that folder without touching the build's own.
  fs::copy_file(fs::read_symlink("/proc/self/exe"), exe);
  tool_file(beside / "clamd");
  tool_file(beside / "bin/clamd");

  // Before the engine folder is set only the one beside the executable is searched, and
  // the folder itself comes before its "bin".
  EXPECT_EQ(run_copy(exe, std::nullopt),
            "dir " + beside.native() + "\nfound " + (beside / "clamd").native() + " | bundled\n");
  // The set folder comes first (its "bin" too); a second setting changes nothing.
  tool_file(set / "bin/clamd");
  // The set folder's "bin" is tried before the other folder itself: set/bin/clamd wins although
  // beside/clamd lies directly in its engine folder.
  EXPECT_EQ(run_copy(exe, set.native()), "dir " + set.native() + "\ndir " + beside.native() + "\nfound " +
                                             (set / "bin/clamd").native() + " | bundled\n");
  // Nothing in either: not found once PATH and the fixed folders are out of the way.
  fs::remove_all(beside);
  fs::remove_all(set);
  // Both folders are still listed after their removal, so the list itself does not depend on what
  // exists.
  EXPECT_EQ(run_copy(exe, set.native()), "dir " + set.native() + "\ndir " + beside.native() + "\nfound none\n");
}

TEST(Bundle, CertificateFolderBesideTheTool) {
  TempDir dir;
  fs::path with = dir.path() / "with", without = dir.path() / "without";
  quorlith::test::make_dirs(with / "certs");
  // A plain file named certs must not be taken for the certificate folder.
  test::write(without / "certs", "a file");

  util::Command command;
  prepare_command(command, with / "clamd");
  EXPECT_EQ(command.env_set, (decltype(command.env_set){{"CVD_CERTS_DIR", (with / "certs").native()}}));

  util::Command untouched;
  prepare_command(untouched, without / "clamd");
  prepare_command(untouched, "");
  EXPECT_TRUE(untouched.env_set.empty());
}

// The prefix goes only when a drive letter follows it. The UNC and relative forms keep it, since
// the rest alone would be a different path, and a byte that is not UTF-8 passes through unchanged.
TEST(Bundle, PlainPathDropsTheVerbatimDrivePrefix) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"(\\?\C:\Program Files\Quorlith\engine)", R"(C:\Program Files\Quorlith\engine)"},
      {R"(\\?\UNC\server\share)", R"(\\?\UNC\server\share)"},
      {R"(\\?\relative\path)", R"(\\?\relative\path)"},
      {"/Applications/Quorlith.app/Contents/Resources/engine", "/Applications/Quorlith.app/Contents/Resources/engine"},
      {"/odd/\xff", "/odd/\xff"},
  };
  for (const auto& tc : cases) EXPECT_EQ(plain_path(tc.in).native(), tc.out);
}

TEST(Bundle, FoundAsJson) {
  EXPECT_EQ(util::to_compact(to_json(Found{"/usr/sbin/clamd", "system package"})),
            R"j({"path":"/usr/sbin/clamd","source":"system package"})j");
}

}  // namespace
}  // namespace quorlith::bundle
