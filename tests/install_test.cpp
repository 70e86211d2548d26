// The installed program: `cmake --install` into a prefix gives both programs, a valid desktop
// entry that starts the window, and the icons in the hicolor theme, and writes nothing into the
// build tree (an install run by root would leave it there, root's).

#include <algorithm>
#include <iterator>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "quorlith/util/digest.h"
#include "support.h"

namespace quorlith::test {
namespace {

namespace fs = std::filesystem;

// The build tree's files and folders, but for ctest's records and the install manifest (cmake
// writes it there, listing what it installed: the README's way to uninstall).
std::set<std::string> build_tree() {
  const fs::path root = binary().parent_path();
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().lexically_relative(root);
    if (name == "Testing") it.disable_recursion_pending();
    if (name != "Testing" && !name.starts_with("install_manifest")) names.insert(name);
  }
  return names;
}

// One installation for the whole suite: copying the debug programs takes a moment.
class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new TempDir;
    auto cmake = util::find_in_path("cmake");
    ASSERT_TRUE(cmake) << "cmake is not on PATH";
    tree_before_ = new std::set<std::string>(build_tree());
    auto done = run_piped({*cmake, {"--install", binary().parent_path().native(), "--prefix", prefix().native()}});
    tree_after_ = new std::set<std::string>(build_tree());
    ASSERT_TRUE(done.status.success()) << done.out << done.err;
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
    delete tree_before_;
    delete tree_after_;
  }
  static fs::path prefix() { return prefix_->path() / "usr local"; }
  static fs::path entry() { return prefix() / "share/applications/io.corvendrake.quorlith.desktop"; }

 private:
  static inline TempDir* prefix_ = nullptr;

 protected:
  static inline std::set<std::string>* tree_before_ = nullptr;
  static inline std::set<std::string>* tree_after_ = nullptr;
};

TEST_F(Install, WritesNothingIntoTheBuildTree) {
  ASSERT_TRUE(tree_before_ && tree_after_);
  std::vector<std::string> added;
  std::ranges::set_difference(*tree_after_, *tree_before_, std::back_inserter(added));
  EXPECT_EQ(added, std::vector<std::string>{});
  EXPECT_EQ(tree_after_->size(), tree_before_->size());
}

TEST_F(Install, BothProgramsInBin) {
  for (std::string name : {"quorlith", "quorlith-desktop"}) {
    const auto path = prefix() / "bin" / name;
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_NE(fs::status(path).permissions() & fs::perms::others_exec, fs::perms::none) << path;
  }
}

TEST_F(Install, DesktopEntryIsValidAndStartsTheInstalledWindow) {
  ASSERT_TRUE(fs::is_regular_file(entry()));
  auto validate = util::find_in_path("desktop-file-validate");
  ASSERT_TRUE(validate) << "desktop-file-validate is missing (package desktop-file-utils; scripts/setup installs it)";
  auto checked = run_piped({*validate, {entry().native()}});
  EXPECT_TRUE(checked.status.success()) << checked.out << checked.err;
  EXPECT_EQ(checked.out + checked.err, "");

  // The window is what the program starts without arguments; the entry names the installed
  // one, whatever PATH holds.
  const std::string text = contents(entry());
  EXPECT_NE(text.find("\nExec=\"" + (prefix() / "bin/quorlith").native() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=io.corvendrake.quorlith\n"), std::string::npos) << text;
}

TEST_F(Install, IconsInTheHicolorTheme) {
  const fs::path icons = fs::path(QUORLITH_SOURCE_DIR) / "icons";
  std::set<std::string> sizes;
  for (const auto& icon : fs::directory_iterator(icons)) {
    const std::string size = icon.path().stem();
    if (icon.path().extension() != ".png" || size.find('@') != std::string::npos) continue;
    const auto installed = prefix() / "share/icons/hicolor" / size / "apps/io.corvendrake.quorlith.png";
    ASSERT_TRUE(fs::is_regular_file(installed)) << installed;
    EXPECT_EQ(contents(installed), contents(icon.path())) << size;
    sizes.insert(size);
  }
  // What launchers and software centres ask for, from a small list to a large tile.
  for (std::string size : {"48x48", "64x64", "128x128", "256x256"}) EXPECT_TRUE(sizes.contains(size)) << size;
}

// Installed, the program finds what the built one finds: the desktop program beside it (no
// display here, so both end the same way in it) and the signatures of its data home.
TEST_F(Install, InstalledProgramWorksAsTheBuiltOne) {
  TempDir dir;
  write(dir.path() / "home/db/hashes/list.txt", util::sha256_hex("evil") + " Plain.Hash\n");
  write(dir.path() / "files/evil.bin", "evil");
  auto outcome = [&](const fs::path& program, std::vector<std::string> args) {
    util::Command command{program, std::move(args)};
    command.env_set = {{"QUORLITH_HOME", (dir.path() / "home").native()}};
    command.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
    auto ran = run_piped(command);
    // The program's own path is the one difference allowed.
    std::string err = ran.err;
    for (size_t at; (at = err.find(program.parent_path().native())) != std::string::npos;)
      err.replace(at, program.parent_path().native().size(), "BIN");
    return std::make_pair(ran.status.describe(), err);
  };
  const auto built = binary(), installed = prefix() / "bin/quorlith";

  auto window = outcome(installed, {});
  EXPECT_EQ(window.second.find("cannot start"), std::string::npos) << window.second;
  EXPECT_EQ(window, outcome(built, {}));

  auto scan = run_piped({installed,
                         {"--scan-json", (dir.path() / "files").native()},
                         {{"QUORLITH_HOME", (dir.path() / "home").native()}}});
  EXPECT_EQ(scan.status.describe(), "exit status: 1") << scan.out << scan.err;
  EXPECT_NE(scan.out.find("\"Plain.Hash\""), std::string::npos) << scan.out;
}

}  // namespace
}  // namespace quorlith::test
