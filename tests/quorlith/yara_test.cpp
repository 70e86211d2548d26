/*
 * Exercises rule loading and scanning end to end: each test writes small rule files into a
 * temporary folder, loads them through YaraRules::load, then checks which files loaded or were
 * rejected and what a scan of a short text reports. The helper rule() builds the rule texts, and
 * scan() turns loaded rules into a list of hits. Many checks rest on the namespace in each hit,
 * which ties it to the file its rule came from. One test compiles texts directly with Compiler,
 * and the last runs the real program and reads its JSON report.
 */
#include "quorlith/scan/yara.h"

#include <gtest/gtest.h>

#include "quorlith/util/json.h"
#include "quorlith/util/process.h"
#include "support/support.h"

namespace quorlith::yara {
namespace {

using test::write;

// The meta text goes in after the fixed entry x = 1, so it must be whole lines with their own
// indent and newline. The fixed entry keeps the meta section from being empty when none is given.
// The needle is placed between quotes unescaped.
std::string rule(std::string_view name, std::string_view needle, std::string_view meta = "") {
  return fmt::format("rule {} {{\n  meta:\n    x = 1\n{}  strings:\n    $a = \"{}\"\n  condition:\n    $a\n}}\n", name,
                     meta, needle);
}

// The result has two levels: the outer one fails on an error, the inner one is empty when there
// are no rules. A function that returns a value cannot use ASSERT, so a failure is recorded and an
// empty list returned.
std::vector<YaraHit> scan(const YaraRules& rules, std::string_view bytes) {
  auto scanner = rules.scanner();
  EXPECT_TRUE(scanner && *scanner);
  if (!scanner || !*scanner) return {};
  auto hits = scan_with(**scanner, bytes);
  EXPECT_TRUE(hits) << hits.error().chain();
  return hits ? *hits : std::vector<YaraHit>{};
}

TEST(Yara, FolderTakesYarAndYaraInPathOrder) {
  test::TempDir dir;
  auto root = dir.path() / "rules";
  write(root / "c.yara", rule("C", "ccc"));
  write(root / "a.yar", rule("A", "aaa"));
  // The extension is matched by case: .YAR is not taken, so bbb in the scanned text gives no hit.
  write(root / "b.YAR", rule("B", "bbb"));
  write(root / "notes.txt", "not rules");
  write(root / "x" / "d.yar", rule("D", "ddd"));
  write(root / ".yar", rule("E", "eee"));  // no extension by the name rule
  // If the link were followed, d.yar would load a second time as linked/d.yar.
  std::filesystem::create_directory_symlink(root / "x", root / "linked");

  auto rules = YaraRules::load({root});
  EXPECT_EQ(rules.loaded_files,
            (std::vector<std::filesystem::path>{root / "a.yar", root / "c.yara", root / "x/d.yar"}));
  EXPECT_TRUE(rules.failed_files.empty());
  EXPECT_EQ(rules.rule_count, 3u);
  auto hits = scan(rules, "aaa ccc ddd bbb eee");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].rule, "A");
  // A namespace is "f", the file's place in the load order, "_" and the file name without its
  // extension.
  EXPECT_EQ(hits[0].ns, "f0_a");
  EXPECT_EQ(hits[1].ns, "f1_c");
  EXPECT_EQ(hits[2].ns, "f2_d");
}

TEST(Yara, FileGivenDirectlyLoadsWhateverItsName) {
  test::TempDir dir;
  auto file = write(dir.path() / "APT-28.rules.txt", rule("R", "zzz"));
  // The missing path takes up no number, so the file after it is still f0.
  auto rules = YaraRules::load({dir.path() / "missing", file});
  ASSERT_EQ(rules.loaded_files.size(), 1u);
  auto hits = scan(rules, "zzz");
  ASSERT_EQ(hits.size(), 1u);
  // Only the last extension is dropped, leaving APT-28.rules; the dash and the dot then become
  // underscores.
  EXPECT_EQ(hits[0].ns, "f0_APT_28_rules");
}

TEST(Yara, BadFilesAreSkippedWithOneLineAndOthersLoad) {
  test::TempDir dir;
  auto a = write(dir.path() / "1.yar", rule("A", "aaa"));
  auto bad = write(dir.path() / "2.yar", "rule Broken {\n  condition:\n    nonsense and\n}\n");
  // E9 is a whole character in Latin-1, but in UTF-8 it starts a longer sequence that the newline
  // breaks off.
  auto latin1 = write(dir.path() / "3.yar", "// caf\xE9\n" + rule("L", "lll"));
  // Rules see only their own namespace: A of 1.yar is unknown here.
  auto clash = write(dir.path() / "4.yar", "rule A2 { condition: A }\n");
  auto c = write(dir.path() / "5.yar", rule("C", "ccc"));
  auto rules = YaraRules::load({a, bad, latin1, clash, c});
  EXPECT_EQ(rules.loaded_files, (std::vector<std::filesystem::path>{a, c}));
  ASSERT_EQ(rules.failed_files.size(), 3u);
  EXPECT_EQ(rules.failed_files[0].first, bad);
  EXPECT_EQ(rules.failed_files[0].second.find('\n'), std::string::npos);
  EXPECT_FALSE(rules.failed_files[0].second.empty());
  EXPECT_EQ(rules.failed_files[1].first, latin1);
  EXPECT_EQ(rules.failed_files[1].second, "stream did not contain valid UTF-8");
  EXPECT_EQ(rules.failed_files[2].first, clash);
  auto hits = scan(rules, "aaa ccc");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].ns, "f0_1");
  // Rejected files keep their numbers: 5.yar is fifth in the list, so it is f4 although only one
  // file loaded before it.
  EXPECT_EQ(hits[1].ns, "f4_5");
}

TEST(Yara, RejectedFilesInTheMiddleLeaveTheOthersLoadedWithTheSameReasonAsAlone) {
  // Every file is compiled once into the shared set; a rejection must neither lose the files
  // before it nor those after it, and its reason is what compiling it alone says.
  test::TempDir dir;
  std::vector<std::filesystem::path> files;
  std::vector<std::string> bad_texts = {
      "rule Dup { condition: true }\nrule Dup { condition: false }\n",
      "import \"no_such_module\"\nrule M { condition: true }\n",
  };
  files.push_back(write(dir.path() / "a.yar", rule("A", "aaa")));
  files.push_back(write(dir.path() / "b.yar", rule("B", "bbb")));
  files.push_back(write(dir.path() / "bad1.yar", bad_texts[0]));
  files.push_back(write(dir.path() / "c.yar", rule("C", "ccc") + rule("C2", "ccc")));
  files.push_back(write(dir.path() / "bad2.yar", bad_texts[1]));
  files.push_back(write(dir.path() / "d.yar", rule("D", "ddd")));
  auto rules = YaraRules::load(files);
  EXPECT_EQ(rules.loaded_files, (std::vector<std::filesystem::path>{files[0], files[1], files[3], files[5]}));
  // Four files give five rules, because c.yar holds two.
  EXPECT_EQ(rules.rule_count, 5u);
  ASSERT_EQ(rules.failed_files.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    auto alone = Compiler::create();
    ASSERT_TRUE(alone);
    // Compiled under the same path as in the load, so that the two messages can be compared as
    // they are.
    auto added = alone->add(bad_texts[k], {}, files[k == 0 ? 2 : 4]);
    ASSERT_FALSE(added);
    EXPECT_EQ(rules.failed_files[k].first, files[k == 0 ? 2 : 4]);
    EXPECT_EQ(rules.failed_files[k].second, first_line(added.error().message()));
  }
  auto hits = scan(rules, "aaa bbb ccc ddd");
  std::vector<std::string> got;
  for (const auto& h : hits) got.push_back(h.ns + ":" + h.rule);
  EXPECT_EQ(got, (std::vector<std::string>{"f0_a:A", "f1_b:B", "f3_c:C", "f3_c:C2", "f5_d:D"}));
}

TEST(Yara, CompileErrorCarriesTheLine) {
  auto compiler = Compiler::create();
  ASSERT_TRUE(compiler);
  auto added = compiler->add("rule ok { condition: true }\n\nrule bad { condition: x }\n");
  ASSERT_FALSE(added);
  // The position stands on the message's second line, so first_line() leaves it out of the reasons
  // in failed_files.
  EXPECT_NE(added.error().message().find("\n  --> line:3"), std::string::npos) << added.error().message();
  // A rejected compiler refuses further work instead of aborting.
  EXPECT_FALSE(compiler->add("rule later { condition: true }"));
  EXPECT_EQ(first_line("one\r\ntwo"), "one");
  EXPECT_EQ(first_line(""), "");
}

TEST(Yara, SameRuleNameInTwoFilesGivesTwoHits) {
  test::TempDir dir;
  auto a = write(dir.path() / "a.yar", rule("Same", "qqq"));
  auto b = write(dir.path() / "b.yar", rule("Same", "qqq"));
  // The number in the namespace keeps the two loads of a.yar apart, so their equal rule names do
  // not clash.
  auto rules = YaraRules::load({a, b, a});  // a third time through another path: no de-duplication
  EXPECT_EQ(rules.loaded_files.size(), 3u);
  EXPECT_EQ(scan(rules, "qqq").size(), 3u);
}

TEST(Yara, EmptyFolderGivesNoRules) {
  test::TempDir dir;
  auto rules = YaraRules::load({dir.path()});
  EXPECT_FALSE(rules.compiled);
  EXPECT_EQ(rules.rule_count, 0u);
  EXPECT_TRUE(rules.failed_files.empty());
  auto scanner = rules.scanner();
  // Having no rules is not an error: the call succeeds and holds no scanner.
  ASSERT_TRUE(scanner);
  EXPECT_FALSE(*scanner);
}

TEST(Yara, MetadataFirstEntryByCaseInsensitiveKey) {
  test::TempDir dir;
  std::string text =
      rule("Upper", "uuu", "    AUTHOR = \"Ann\"\n    License = \"MIT\"\n    REFERENCE = \"https://x\"\n") +
      rule("NumberFirst", "nnn", "    author = 5\n    author = \"Bob\"\n    ref = \"r\"\n") +
      "private rule Hidden { strings: $h = \"hhh\" condition: $h }\n"
      "rule UsesHidden { condition: Hidden }\n";
  auto rules = YaraRules::load({write(dir.path() / "m.yar", text)});
  ASSERT_EQ(rules.rule_count, 4u);
  auto hits = scan(rules, "uuu nnn hhh");
  // The private rule counts towards rule_count but is not reported, even though UsesHidden matches
  // through it.
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], (YaraHit{"Upper", "f0_m", "Ann", "MIT", "https://x"}));
  // The first author entry decides even when it is a number, so the later "Bob" is not used; the
  // key ref does not count as a reference.
  EXPECT_EQ(hits[1], (YaraHit{"NumberFirst", "f0_m", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(hits[2].rule, "UsesHidden");
}

TEST(Yara, IncludesAreFoundNextToTheIncludingFileNotInTheCurrentFolder) {
  // As the real program, run from a folder that holds a different file of the included name.
  test::TempDir dir;
  const auto home = dir.path() / "home";
  write(home / "db/yara/main.yar", "include \"other.yar\"\n\nrule Uses_Include { condition: Included_Part }\n");
  write(home / "db/yara/other.yar", rule("Included_Part", "QRL-INCLUDED"));
  const auto cwd = dir.path() / "elsewhere";
  // Were this file included instead, Included_Part would be unknown and main.yar could not
  // compile.
  write(cwd / "other.yar", rule("Decoy_From_Cwd", "QRL-INCLUDED"));
  const auto sample = write(dir.path() / "files/sample.bin", "head QRL-INCLUDED tail");

  util::Command command;
  command.program = test::binary();
  command.args = {"--scan-json", sample.string()};
  command.env_set = {{"QUORLITH_HOME", home.native()}};
  command.cwd = cwd;
  command.out = util::Output::pipe();
  auto run = util::run_capture(command);
  ASSERT_TRUE(run) << run.error().chain();
  // A scan with detections ends with status 1, so a non-zero status is the expected outcome here.
  EXPECT_EQ(run->status.describe(), "exit status: 1") << run->out;
  auto line = util::parse_json(run->out);
  ASSERT_TRUE(line) << run->out;
  std::vector<std::string> found;
  for (const auto& result : (*line)["report"]["results"])
    for (const auto& hit : result["detections"])
      found.push_back(hit["name"].get<std::string>() + " " + hit["detail"].get<std::string>());
  // Sorted so that the check does not depend on the order of detections in the report.
  std::sort(found.begin(), found.end());
  // main.yar's namespace holds the included rule and the one built on it; other.yar loads on its own too.
  EXPECT_EQ(found, (std::vector<std::string>{"Included_Part yara f0_main", "Included_Part yara f1_other",
                                             "Uses_Include yara f0_main"}))
      << run->out;
}

}  // namespace
}  // namespace quorlith::yara
