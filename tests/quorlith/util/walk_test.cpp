/*
 * Builds small trees in temporary folders, runs walk_tree over them and compares what its two
 * callbacks receive with what was put on disk. One callback gets entries, the other gets errors,
 * and the WalkStep each returns steers the walk. Most tests go through a helper that gathers both
 * into one record with paths relative to the temporary folder, so expectations can be written as
 * short literals. Tests that depend on order, on the return value or on an exact number of visits
 * call walk_tree directly.
 */
#include "quorlith/util/walk.h"

#include <map>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/support.h"

namespace quorlith::util {
namespace {

using quorlith::test::TempDir;

using test::write;

// Entries are keyed by path, so neither the order of the walk nor a second visit to the same path
// shows up here.
struct Seen {
  std::map<std::string, EntryType> entries;  // relative to the temp folder
  std::vector<std::pair<std::string, int>> errors;
};

// Without `decide` the walk runs to its end. An error never stops it, so later entries are still
// collected.
Seen walk_all(const std::filesystem::path& base, const std::filesystem::path& start,
              std::function<WalkStep(const WalkEntry&)> decide = nullptr) {
  Seen seen;
  walk_tree(
      start,
      [&](const WalkEntry& e) {
        // Recorded before `decide` is asked, so an entry that gets pruned still appears in the
        // result.
        seen.entries[e.path().lexically_relative(base).native()] = e.type;
        return decide ? decide(e) : WalkStep::Continue;
      },
      [&](const WalkError& e) {
        seen.errors.emplace_back(e.path.lexically_relative(base).native(), e.err);
        return WalkStep::Continue;
      });
  return seen;
}

TEST(Walk, ListsEverythingWithoutFollowingLinksBelowTheStart) {
  TempDir dir;
  write(dir.path() / "t/a", "a");
  write(dir.path() / "t/sub/b", "b");
  write(dir.path() / "elsewhere/c", "c");
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "t/to-dir");
  std::filesystem::create_symlink(dir.path() / "t/a", dir.path() / "t/to-file");
  ::mkfifo((dir.path() / "t/fifo").c_str(), 0600);

  auto seen = walk_all(dir.path(), dir.path() / "t");
  EXPECT_TRUE(seen.errors.empty());
  // The whole map is compared, so an extra key such as t/to-dir/c, reached through the link, would
  // fail the test.
  std::map<std::string, EntryType> expected{
      {"t", EntryType::Directory},  {"t/a", EntryType::File},         {"t/sub", EntryType::Directory},
      {"t/sub/b", EntryType::File}, {"t/to-dir", EntryType::Symlink}, {"t/to-file", EntryType::Symlink},
      {"t/fifo", EntryType::Other},
  };
  EXPECT_EQ(seen.entries, expected);
}

TEST(Walk, StartThatIsALinkIsFollowed) {
  TempDir dir;
  write(dir.path() / "real/x", "x");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  std::filesystem::create_symlink(dir.path() / "real/x", dir.path() / "file-link");
  // Paths keep the name the walk was started with: the file shows up as link/x, not real/x.
  auto seen = walk_all(dir.path(), dir.path() / "link");
  EXPECT_EQ(seen.entries.at("link"), EntryType::Directory);
  EXPECT_EQ(seen.entries.at("link/x"), EntryType::File);
  auto file = walk_all(dir.path(), dir.path() / "file-link");
  EXPECT_EQ(file.entries, (std::map<std::string, EntryType>{{"file-link", EntryType::File}}));
}

TEST(Walk, StartThatIsALinkIsNotEnteredWhenNotFollowed) {
  TempDir dir;
  write(dir.path() / "real/x", "x");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // A list instead of a map, so order and repeats count too.
  std::vector<std::pair<std::string, EntryType>> seen;
  auto collect = [&](const WalkEntry& e) {
    seen.emplace_back(e.path().lexically_relative(dir.path()).native(), e.type);
    return WalkStep::Continue;
  };
  auto ignore = [](const WalkError&) { return WalkStep::Continue; };
  walk_tree(dir.path() / "link", collect, ignore, false);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, EntryType>>{{"link", EntryType::Symlink}}));
  seen.clear();
  // The same flag on a real folder still enters it, and the folder comes before its content.
  walk_tree(dir.path() / "real", collect, ignore, false);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, EntryType>>{{"real", EntryType::Directory},
                                                                  {"real/x", EntryType::File}}));
}

TEST(Walk, PruneStopAndMissingStart) {
  TempDir dir;
  write(dir.path() / "t/skip/a", "a");
  write(dir.path() / "t/keep/b", "b");
  auto seen = walk_all(dir.path(), dir.path() / "t", [](const WalkEntry& e) {
    return e.path().filename() == "skip" ? WalkStep::Prune : WalkStep::Continue;
  });
  EXPECT_TRUE(seen.entries.count("t/skip"));
  EXPECT_FALSE(seen.entries.count("t/skip/a"));
  EXPECT_TRUE(seen.entries.count("t/keep/b"));

  size_t visited = 0;
  // The start is visit 1 and one of its two subfolders visit 2, whichever comes first, so the
  // count does not depend on directory order.
  bool finished = walk_tree(
      dir.path() / "t", [&](const WalkEntry&) { return ++visited == 2 ? WalkStep::Stop : WalkStep::Continue; },
      [](const WalkError&) { return WalkStep::Continue; });
  EXPECT_FALSE(finished);
  EXPECT_EQ(visited, 2u);

  auto missing = walk_all(dir.path(), dir.path() / "nope");
  EXPECT_TRUE(missing.entries.empty());
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_EQ(missing.errors[0], (std::pair<std::string, int>{"nope", ENOENT}));
}

TEST(Walk, DeepTreeBeyondTheOpenFolderLimit) {
  TempDir dir;
  std::filesystem::path deep = dir.path() / "d";
  for (int i = 0; i < 300; ++i) deep /= "n";
  quorlith::test::make_dirs(deep);
  write(deep / "leaf", "x");
  size_t files = 0;
  std::vector<int> errors;
  walk_tree(
      dir.path() / "d",
      [&](const WalkEntry& e) {
        files += e.type == EntryType::File;
        return WalkStep::Continue;
      },
      [&](const WalkError& e) {
        errors.push_back(e.err);
        return WalkStep::Continue;
      });
  // Visits are counted here, so reaching the leaf twice would fail as surely as missing it.
  EXPECT_EQ(files, 1u);
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace quorlith::util
