/*
 * Checks how load turns a data home on disk (db/clamav, db/yara, db/hashes) and a LoadOptions into
 * engines plus warnings, or into a single error. The tests build temporary homes, load them and
 * inspect the engines, the warning texts or the error chain; one runs the whole program instead,
 * to measure its peak memory. They pin down a split: a ClamAV container or hash list that cannot
 * be read fails the entire load, while a rule file that does not compile, lines that are not
 * hashes and signatures left unread only add a warning. Where a test loads one home repeatedly,
 * the order matters, because files left by earlier steps are part of the next check.
 */
#include "quorlith/scan/loader.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "quorlith/layout.h"
#include "quorlith/util/digest.h"
#include "support/clamav_files.h"
#include "support/support.h"

namespace quorlith::loader {
namespace {

namespace fs = std::filesystem;
using test::write;

// Each line hashes a different number, so n lines give n distinct entries and the loaded count can
// be compared with n exactly. The text ends in a newline, so a caller can append further lines
// directly.
std::string hash_lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += util::sha256_hex(std::to_string(i)) + " Entry" + std::to_string(i) + "\n";
  return out;
}

// The home is never created on disk: a missing data home must load as an empty set, not as an
// error.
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
  // The extension decides, whatever its case: MAIN.CVD and x.Hdb count. A bare "hdb" has no
  // extension and does not, and neither do .cud, .fp, .ign2 or .hdu.
  for (const auto& c : std::vector<Case>{{"MAIN.CVD", true},
                                         {"daily.cld", true},
                                         {"x.Hdb", true},
                                         {"y.msb", true},
                                         {"daily.cud", false},
                                         {"local.fp", false},
                                         {"local.ign2", false},
                                         {"main.hdu", false},
                                         {"hdb", false}}) {
    // Every case gets a home of its own, so a file that counts cannot make the folder of a later
    // case count.
    const auto home = dir.path() / c.name;
    write(layout::clamav_dir(home) / c.name, "");
    // A counted folder is read: the empty container fails, the empty list loads.
    auto loaded = load(home, {.no_index = true});
    // Either a failed load or a ClamAV engine proves that the folder was read. For a name that
    // does not count, the load has to succeed and leave that engine unset.
    EXPECT_EQ(!loaded || loaded->engines.clamav(), c.counts) << c.name;
  }
  const auto home = dir.path() / "d";
  quorlith::test::make_dirs(layout::clamav_dir(home) / "x.cvd");  // a folder by that name counts too
  auto loaded = load(home, {.no_index = true});
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_TRUE(loaded->engines.clamav());
}

// The two loads share one home and must run in this order: the first finds no index and builds it,
// the second finds that index and uses it. The scan goes through the second result, which shows
// that signatures still match when they come from the index. The .cud file beside the container
// must not disturb either load.
TEST(Loader, ClamavThroughTheIndexThenFromIt) {
  test::TempDir dir;
  auto home = dir.path();
  // The signature reads digest:size:name, and 4 is the length of "evil", so scanning exactly those
  // four bytes has to hit.
  std::string container = test::container(test::cvd_header("01 Jan 2024 00-00 +0000", "7"),
                                          {{"main.hdb", util::md5_hex("evil") + ":4:Evil.Sig\n"}}, true);
  write(home / "db/clamav/MAIN.CVD", container);
  write(home / "db/clamav/daily.cud", "not read");

  auto first = load(home, {});
  ASSERT_TRUE(first) << first.error().chain();
  ASSERT_TRUE(first->engines.clamav());
  ASSERT_TRUE(first->engines.clamav()->index_status());
  EXPECT_TRUE(first->engines.clamav()->index_status()->text().starts_with("built"))
      << first->engines.clamav()->index_status()->text();
  auto second = load(home, {});
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->engines.clamav()->index_status()->text().starts_with("used "))
      << second->engines.clamav()->index_status()->text();
  auto hits = second->engines.scan_bytes("evil", nullptr).detections;
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].name, "Evil.Sig");

  // A fresh home is needed here, since the first one already holds an index. With no_index set,
  // the load must not leave a db/index folder behind.
  test::TempDir other;
  write(other.path() / "db/clamav/main.hdb", util::md5_hex("evil") + ":4:Evil.Sig\n");
  LoadOptions no_index;
  no_index.no_index = true;
  auto direct = load(other.path(), no_index);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->engines.clamav()->index_status()->text(), "off; signatures held in memory");
  EXPECT_FALSE(fs::exists(other.path() / "db/index"));
}

// Unlike a bad rule file, which is skipped with a warning, an unusable container gives no engines
// at all.
TEST(Loader, ClamavFolderThatFailsFailsTheLoad) {
  test::TempDir dir;
  write(dir.path() / "db/clamav/main.cvd", "this is not a container");
  auto loaded = load(dir.path(), {});
  ASSERT_FALSE(loaded);
}

TEST(Loader, YaraFolderAndItsWarnings) {
  test::TempDir dir;
  quorlith::test::make_dirs(dir.path() / "db/yara");
  // An existing but empty folder still yields a rule set, with zero rules, and the engines as a
  // whole still report themselves empty.
  auto empty = load(dir.path(), {});
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->engines.yara());
  EXPECT_EQ(empty->engines.yara()->rule_count, 0u);
  EXPECT_TRUE(empty->engines.empty());  // a rule set without a rule is no signature

  auto bad = write(dir.path() / "db/yara/bad.yar", "rule {");
  auto loaded = load(dir.path(), {});
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->warnings.size(), 1u);
  EXPECT_TRUE(loaded->warnings[0].starts_with("yara: skipped " + bad.native() + ": ")) << loaded->warnings[0];
  // The only rule file was skipped, so the rule set exists but has nothing compiled in it.
  EXPECT_FALSE(loaded->engines.yara()->compiled);

  // A plain file in the place of the rules folder is passed over silently: no rule set, no
  // warning, no error.
  test::TempDir file_home;
  write(file_home.path() / "db/yara", "a file, not a folder");
  auto as_file = load(file_home.path(), {});
  ASSERT_TRUE(as_file);
  EXPECT_FALSE(as_file->engines.yara());
  EXPECT_TRUE(as_file->warnings.empty());
}

TEST(Loader, HashListsWarnAboutBadLinesAndFailOnBadText) {
  test::TempDir dir;
  auto list = write(dir.path() / "db/hashes/mine.txt", hash_lines(10) + "two words\nmore words\n");
  quorlith::test::make_dirs(dir.path() / "db/hashes/a-folder");
  auto loaded = load(dir.path(), {});
  ASSERT_TRUE(loaded) << loaded.error().chain();
  // Ten good lines and the two worded ones give "10 loaded, 2 lines not a hash" in a single
  // warning for the file, not one per line. The comparison covers the whole vector, so the
  // subfolder a-folder must not add a warning of its own.
  EXPECT_EQ(loaded->warnings,
            (std::vector<std::string>{"hashes: " + list.native() + ": 10 loaded, 2 lines not a hash"}));
  EXPECT_EQ(loaded->engines.hash_list_files(), (std::vector<std::string>{"mine.txt"}));
  EXPECT_EQ(loaded->engines.describe(), (std::vector<std::string>{"hash lists: 10 hashes from 1 file(s)"}));

  // In UTF-8 the byte E9 opens a three-byte character, but a newline follows it, so the text is
  // invalid. This one file fails the load even though mine.txt still stands beside it and loaded
  // before.
  auto latin1 = write(dir.path() / "db/hashes/latin1.txt", util::sha256_hex("x") + " caf\xE9\n");
  auto failed = load(dir.path(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), latin1.native() + ": stream did not contain valid UTF-8");
}

// A list is read in pieces of 64 KiB: a character cut between two pieces is whole text, and a
// text that is not UTF-8 fails wherever the cut falls, the list's last byte included.
TEST(Loader, HashListsAreCheckedAsUtf8AcrossReads) {
  constexpr size_t kPiece = 64 * 1024;
  const std::string hash_line = util::sha256_hex("x") + " Listed\n";
  for (const std::string character : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    // Tries every split that leaves at least one byte on each side of the cut: one for the
    // two-byte character, two for the three-byte one and three for the four-byte one.
    for (size_t before_cut = 1; before_cut < character.size(); ++before_cut) {
      SCOPED_TRACE(fmt::format("{} bytes, {} before the cut", character.size(), before_cut));
      // The head is kPiece - before_cut bytes long, counting the "#", so the first before_cut
      // bytes of the character end the first piece. For the three-byte character with before_cut
      // 1, the head takes 65535 bytes, one byte of the character fills the piece and two open the
      // next.
      const std::string head = "#" + std::string(kPiece - before_cut - 1, 'c');
      test::TempDir dir;
      const auto list = dir.path() / "db/hashes/list.txt";
      write(list, head + character + "\n" + hash_line);
      auto loaded = load(dir.path(), {});
      ASSERT_TRUE(loaded) << loaded.error().chain();
      EXPECT_EQ(loaded->engines.describe(), (std::vector<std::string>{"hash lists: 1 hashes from 1 file(s)"}));
      // Puts an ASCII "x" where the first byte after the cut should continue the character, so the
      // error shows only if the state carries over from one piece to the next.
      const std::string broken = character.substr(0, before_cut) + "x" + character.substr(before_cut + 1);
      // The second text simply ends inside a character. No later byte reveals the fault, so it has
      // to be noticed at the end of the file.
      for (const std::string& text : {head + broken + "\n" + hash_line, hash_line + character.substr(0, before_cut)}) {
        write(list, text);
        auto failed = load(dir.path(), {});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().chain(), list.native() + ": stream did not contain valid UTF-8");
      }
    }
  }
}

TEST(Loader, SparseHashListLoadsInBoundedMemory) {
  // 1 GiB of holes, one line the program cuts at the line cap, then a good line: the list is
  // streamed line by line, never read whole.
  test::TempDir dir;
  const auto list = dir.path() / "home/db/hashes/sparse.txt";
  write(list, "");
  // truncate needs an existing file, hence the empty write before it. Growing it to 1 << 30 bytes
  // leaves a hole that reads as zero bytes, which are valid UTF-8 and contain no line break.
  ASSERT_EQ(::truncate(list.c_str(), off_t{1} << 30), 0);
  const std::string listed = "a file named in a sparse list\n";
  {
    // Appending keeps the hole in front. The leading newline ends the line of zeros, so the entry
    // after it stands on a line of its own.
    std::ofstream out(list, std::ios::app | std::ios::binary);
    out << "\n" << util::sha256_hex(listed) << " Sparse.Listed\n";
  }
  const auto scanned = write(dir.path() / "files/x.txt", listed);
  // The scan runs as a separate process, so the peak measured is that of the program and not of
  // this test binary.
  const auto run = test::run_measured({"--scan-json", scanned.string()}, dir.path() / "home", dir.path());
  std::printf("sparse hash list of 1 GiB: peak %.1f MB\n", run.max_rss_bytes / 1e6);
  EXPECT_NE(run.out.find("Sparse.Listed"), std::string::npos) << run.out << run.err;
  // The whole hole counts as one bad line, and the entry after it still loads.
  EXPECT_NE(run.err.find("1 loaded, 1 lines not a hash"), std::string::npos) << run.err;
  // The limit is 200 MiB, well under the 1 GiB that holding the list in memory would take.
  if (test::kMemoryIsOurs) EXPECT_LT(run.max_rss_bytes, uint64_t{200} << 20);
}

// Whatever did not load is said with the path of its file: the load's error, or a warning.
struct NamedCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // under the data home; "->" links
  std::string file;                                        // the one to be named
  std::string says;                                        // also in the text
  bool fails;                                              // an error, not a warning
  friend void PrintTo(const NamedCase& c, std::ostream* os) { *os << c.name; }
};

class LoaderNames : public ::testing::TestWithParam<NamedCase> {};

TEST_P(LoaderNames, EveryFailureAndWarningNamesItsFile) {
  const auto& c = GetParam();
  test::TempDir dir;
  for (const auto& [name, text] : c.files) {
    if (text.starts_with("->")) {
      // create_symlink does not make parent folders, so they are made first. The link target is
      // the text after the two characters "->".
      quorlith::test::make_dirs((dir.path() / name).parent_path());
      fs::create_symlink(text.substr(2), dir.path() / name);
    } else {
      write(dir.path() / name, text);
    }
  }
  auto loaded = load(dir.path(), {});
  std::string text;
  if (c.fails) {
    ASSERT_FALSE(loaded);
    text = loaded.error().chain();
  } else {
    ASSERT_TRUE(loaded) << loaded.error().chain();
    // Exactly one warning is allowed, so good files placed next to the bad one must load without a
    // remark.
    ASSERT_EQ(loaded->warnings.size(), 1u);
    text = loaded->warnings[0];
  }
  // The ": " after the path makes the match exact: for "db/clamav" the folder itself has to be
  // named, as a longer path inside it would continue with a slash.
  EXPECT_NE(text.find((dir.path() / c.file).native() + ": "), std::string::npos) << text;
  EXPECT_NE(text.find(c.says), std::string::npos) << text;
}

const std::string kHeader = test::cvd_header("01 Jan 2024 00-00 +0000", "7");
const std::string kGoodList = util::sha256_hex("x") + " X\n";

// CutContainer keeps 600 bytes of an archive whose first header takes 512, so it ends inside the
// first data block. Its expected text is empty, which any message contains, so there only the path
// is checked. In UnusedClamavSignatures the two .ldb lines are the 2 in "ldb 2 not read".
INSTANTIATE_TEST_SUITE_P(
    Loader, LoaderNames,
    ::testing::Values(
        NamedCase{"HashListNotUtf8",
                  {{"db/hashes/latin1.txt", "caf\xE9\n"}},
                  "db/hashes/latin1.txt",
                  "stream did not contain valid UTF-8",
                  true},
        // A regular file whose every read fails, even for root.
        NamedCase{"HashListUnreadable",
                  {{"db/hashes/mem.txt", "->/proc/self/mem"}},
                  "db/hashes/mem.txt",
                  "Input/output error",
                  true},
        NamedCase{"DamagedContainer",
                  {{"db/clamav/daily.cvd", kHeader + std::string(2000, 'x')}, {"db/hashes/l.txt", kGoodList}},
                  "db/clamav/daily.cvd",
                  "Unrecognized archive format",
                  true},
        NamedCase{"CutContainer",
                  {{"db/clamav/daily.cld",
                    kHeader + test::tar({{"daily.hdb", util::md5_hex("a") + ":1:A\n"}}).substr(0, 600)}},
                  "db/clamav/daily.cld",
                  "",
                  true},
        NamedCase{"UnreadableContainer",
                  {{"db/clamav/main.cvd", "->/proc/self/mem"}},
                  "db/clamav/main.cvd",
                  "Input/output error",
                  true},
        NamedCase{
            "RuleFileThatFails",
            {{"db/yara/bad.yar", "rule Bad {\n  condition: nothing_like_this\n}\n"}, {"db/hashes/l.txt", kGoodList}},
            "db/yara/bad.yar",
            "nothing_like_this",
            false},
        NamedCase{
            "UnusedClamavSignatures",
            {{"db/clamav/daily.cld",
              test::container(kHeader, {{"daily.hdb", util::md5_hex("a") + ":1:A\n"}, {"daily.ldb", "L1;x\nL2;y\n"}},
                              false)}},
            "db/clamav",
            "ldb 2 not read",
            false}),
    [](const auto& info) { return info.param.name; });

// The home's lists differ from the given ones in file name and rule count, so the results show
// which source was read: one rule at home against two given, home.txt against given.txt.
TEST(Loader, OptionsReplaceOrLeaveOutTheDataHomeFolders) {
  test::TempDir dir;
  write(dir.path() / "db/hashes/home.txt", hash_lines(3));
  write(dir.path() / "db/clamav/main.hdb", util::md5_hex("evil") + ":4:Evil.Sig\n");
  write(dir.path() / "db/yara/home.yar", "rule Home { condition: true }\n");
  auto given_list = write(dir.path() / "elsewhere/given.txt", hash_lines(5));
  auto given_rules =
      write(dir.path() / "elsewhere/given.yar", "rule Given { condition: true }\nrule G2 { condition: true }\n");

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
  EXPECT_EQ(replaced->engines.hash_list_files(), (std::vector<std::string>{"given.txt"}));
  EXPECT_EQ(replaced->engines.yara()->rule_count, 2u);
  ASSERT_TRUE(replaced->engines.clamav());
  // The given folder has no ClamAV file, yet naming it explicitly is enough to get an engine.
  // Evil.Sig exists only in the home's main.hdb, so a hit on "evil" would mean the default folder
  // had been read as well.
  EXPECT_TRUE(replaced->engines.scan_bytes("evil", nullptr).detections.empty());
}

}  // namespace
}  // namespace quorlith::loader
