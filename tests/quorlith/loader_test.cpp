#include "quorlith/loader.h"

#include <gtest/gtest.h>

#include "quorlith/util/digest.h"
#include "support/clamav_files.h"
#include "support/support.h"

namespace quorlith::loader {
namespace {

namespace fs = std::filesystem;
using test::write;

std::string hash_lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += util::sha256_hex(std::to_string(i)) + " Entry" + std::to_string(i) + "\n";
  return out;
}

TEST(Loader, EmptyDataHomeIsAnEmptySetWithoutWarnings) {
  test::TempDir dir;
  auto loaded = load(dir.path() / "never-made", {});
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_TRUE(loaded->engines.empty());
  EXPECT_TRUE(loaded->warnings.empty());
}

TEST(Loader, WhichClamavFoldersCount) {
  test::TempDir dir;
  struct Case {
    const char* name;
    bool counts;
  };
  for (const auto& c : std::vector<Case>{{"MAIN.CVD", true},
                                         {"daily.cld", true},
                                         {"x.Hdb", true},
                                         {"y.msb", true},
                                         {"daily.cud", false},
                                         {"local.fp", false},
                                         {"local.ign2", false},
                                         {"main.hdu", false},
                                         {"hdb", false}}) {
    auto folder = dir.path() / c.name / "clamav";
    write(folder / c.name, "");
    EXPECT_EQ(has_clam_files(folder), c.counts) << c.name;
  }
  fs::create_directories(dir.path() / "d" / "x.cvd");  // a folder by that name counts too
  EXPECT_TRUE(has_clam_files(dir.path() / "d"));
  EXPECT_FALSE(has_clam_files(dir.path() / "missing"));
}

TEST(Loader, ClamavThroughTheIndexThenFromIt) {
  test::TempDir dir;
  auto home = dir.path();
  std::string container = test::container(test::cvd_header("01 Jan 2024 00-00 +0000", "7"),
                                          {{"main.hdb", util::md5_hex("evil") + ":4:Evil.Sig\n"}}, true);
  write(home / "db/clamav/MAIN.CVD", container);
  write(home / "db/clamav/daily.cud", "not read");

  auto first = load(home, {});
  ASSERT_TRUE(first) << first.error().chain();
  ASSERT_TRUE(first->engines.clamav);
  ASSERT_TRUE(first->engines.clamav->index_status);
  EXPECT_TRUE(first->engines.clamav->index_status->text().starts_with("built")) << first->engines.clamav->index_status->text();
  auto second = load(home, {});
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->engines.clamav->index_status->text().starts_with("used "))
      << second->engines.clamav->index_status->text();
  auto hits = second->engines.scan_bytes("evil", nullptr).detections;
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].name, "Evil.Sig");

  test::TempDir other;
  write(other.path() / "db/clamav/main.hdb", util::md5_hex("evil") + ":4:Evil.Sig\n");
  LoadOptions no_index;
  no_index.no_index = true;
  auto direct = load(other.path(), no_index);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->engines.clamav->index_status->text(), "off; signatures held in memory");
  EXPECT_FALSE(fs::exists(other.path() / "db/index"));
}

TEST(Loader, ClamavFolderThatFailsFailsTheLoad) {
  test::TempDir dir;
  write(dir.path() / "db/clamav/main.cvd", "this is not a container");
  auto loaded = load(dir.path(), {});
  ASSERT_FALSE(loaded);
}

TEST(Loader, YaraFolderAndItsWarnings) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "db/yara");
  auto empty = load(dir.path(), {});
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->engines.yara);
  EXPECT_EQ(empty->engines.yara->rule_count, 0u);
  EXPECT_FALSE(empty->engines.empty());

  auto bad = write(dir.path() / "db/yara/bad.yar", "rule {");
  auto loaded = load(dir.path(), {});
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->warnings.size(), 1u);
  EXPECT_TRUE(loaded->warnings[0].starts_with("yara: skipped " + bad.native() + ": ")) << loaded->warnings[0];
  EXPECT_FALSE(loaded->engines.yara->compiled);

  test::TempDir file_home;
  write(file_home.path() / "db/yara", "a file, not a folder");
  auto as_file = load(file_home.path(), {});
  ASSERT_TRUE(as_file);
  EXPECT_FALSE(as_file->engines.yara);
  EXPECT_TRUE(as_file->warnings.empty());
}

TEST(Loader, HashListsWarnAboutBadLinesAndFailOnBadText) {
  test::TempDir dir;
  auto list = write(dir.path() / "db/hashes/mine.txt", hash_lines(10) + "two words\nmore words\n");
  fs::create_directories(dir.path() / "db/hashes/a-folder");
  auto loaded = load(dir.path(), {});
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(loaded->warnings,
            (std::vector<std::string>{"hashes: " + list.native() + ": 10 loaded, 2 lines not a hash"}));
  EXPECT_EQ(loaded->engines.hash_list_files, (std::vector<std::string>{"mine.txt"}));
  EXPECT_EQ(loaded->engines.describe(), (std::vector<std::string>{"hash lists: 10 hashes from 1 file(s)"}));

  write(dir.path() / "db/hashes/latin1.txt", util::sha256_hex("x") + " caf\xE9\n");
  auto failed = load(dir.path(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "stream did not contain valid UTF-8");
}

TEST(Loader, OptionsReplaceOrLeaveOutTheDataHomeFolders) {
  test::TempDir dir;
  write(dir.path() / "db/hashes/home.txt", hash_lines(3));
  write(dir.path() / "db/clamav/main.hdb", util::md5_hex("evil") + ":4:Evil.Sig\n");
  write(dir.path() / "db/yara/home.yar", "rule Home { condition: true }\n");
  auto given_list = write(dir.path() / "elsewhere/given.txt", hash_lines(5));
  auto given_rules = write(dir.path() / "elsewhere/given.yar", "rule Given { condition: true }\nrule G2 { condition: true }\n");

  LoadOptions nothing;
  nothing.no_defaults = true;
  auto none = load(dir.path(), nothing);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->engines.empty());

  LoadOptions given;
  given.hash_files = {given_list};
  given.yara_files = {given_rules};
  given.clam_dir = dir.path() / "elsewhere";  // read whatever it holds
  auto replaced = load(dir.path(), given);
  ASSERT_TRUE(replaced) << replaced.error().chain();
  EXPECT_EQ(replaced->engines.hash_list_files, (std::vector<std::string>{"given.txt"}));
  EXPECT_EQ(replaced->engines.yara->rule_count, 2u);
  ASSERT_TRUE(replaced->engines.clamav);
  EXPECT_TRUE(replaced->engines.scan_bytes("evil", nullptr).detections.empty());
}

}  // namespace
}  // namespace quorlith::loader
