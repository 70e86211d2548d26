#include "quorlith/util/paths.h"

#include <gtest/gtest.h>

namespace quorlith::util {
namespace {

TEST(Paths, OrderAndContainmentByWholeComponents) {
  EXPECT_LT(compare_paths("/a/b", "/a-b"), 0);  // "/" sorts apart from "-" by component
  EXPECT_LT(compare_paths("/a", "/a/b"), 0);
  EXPECT_EQ(compare_paths("/a//b/", "/a/./b"), 0);
  EXPECT_GT(compare_paths("/b", "/a/z"), 0);
  EXPECT_TRUE(path_within("/a/b", "/a"));
  EXPECT_TRUE(path_within("/a", "/a/"));
  EXPECT_FALSE(path_within("/ab", "/a"));
  EXPECT_FALSE(path_within("/a", "/a/b"));
  EXPECT_TRUE(path_within("/x/y", "/"));
  EXPECT_FALSE(path_within("x/y", "/x"));
  std::vector<std::filesystem::path> skip{"/h/data", "/other"};
  EXPECT_TRUE(path_within_any("/h/data/vault/x", skip));
  EXPECT_TRUE(path_within_any("/other", skip));
  EXPECT_FALSE(path_within_any("/h/database", skip));
  EXPECT_FALSE(path_within_any("/h/data", {}));
}

TEST(Paths, OrderIsSymmetricAndByUnsignedBytes) {
  const char* sorted[] = {"", "/", "/a", "/a/b", "/a-b", "/b", "/\x7F", "/\xFF", "a"};
  for (size_t i = 0; i < std::size(sorted); ++i)
    for (size_t j = 0; j < std::size(sorted); ++j) {
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare_paths(std::string_view(sorted[i]), std::string_view(sorted[j])), expected)
          << sorted[i] << " vs " << sorted[j];
    }
}

TEST(Paths, SamePathIgnoresDoubledTrailingAndDot) {
  EXPECT_TRUE(same_path("/home//u/", "/home/u"));
  EXPECT_TRUE(same_path("/home/./u", "/home/u"));
  EXPECT_FALSE(same_path("/home/u/..", "/home"));  // ".." is kept: no disk access here
  EXPECT_FALSE(same_path("/home/u", "/home/U"));
  EXPECT_EQ(normalize("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(normalize("//"), "/");
}

// ClamAV matches database suffixes without regard to case and loads a file named ".hdb"
// (clamscan -d on a folder holding only "X.HDB" or ".hdb" uses it; "x.hdb.tmp" it ignores).
TEST(Paths, DatabaseKind) {
  struct Case {
    std::string_view name, kind;
  } cases[] = {
      {"main.cvd", "cvd"},
      {"MAIN.HDB", "hdb"},
      {"a/b.HDB", "hdb"},
      {"x.Hdb", "hdb"},
      {"a/b/daily.NDB", "ndb"},
      {"a.b.Ndb", "ndb"},
      {"a.b.ign2", "ign2"},
      {".hdb", "hdb"},
      {".HDB", "hdb"},
      {"dir/.cvd", "cvd"},
      {"x.hdb.tmp", "tmp"},
      {"x.hdb/", "hdb"},
      {"x.\xC3\x84"
       "B",
       "\xC3\x84"
       "b"},  // only ASCII letters change case
      {"daily.", ""},
      {".", ""},
      {"..", ""},
      {"noext", ""},
      {"hdb", ""},
      {"dir.d/file", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(db_kind(c.name), c.kind) << c.name;
}

}  // namespace
}  // namespace quorlith::util
