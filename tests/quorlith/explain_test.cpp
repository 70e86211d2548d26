/*
 * Checks both ends of asking a model about a scan. build_prompt turns a ScanReport into the
 * question, and guard filters the answer, cutting sentences that call the file safe and adding a
 * notice that counts them. Both work from the same report: its detections decide what the prompt
 * lists and whether the guard acts. Expected texts are mostly compared byte for byte, so a change
 * of wording or layout in either function has to be made here too.
 */
#include "quorlith/model/explain.h"

#include <thread>

#include <gtest/gtest.h>

#include "quorlith/util/digest.h"
#include "quorlith/util/json.h"
#include "support/support.h"

namespace quorlith::explain {
namespace {

using scan::Detection;
using scan::Engine;
using scan::FileResult;
using scan::ScanReport;

const std::string kNotice1 =
    "(Quorlith removed 1 sentence where the model called this file safe. A model cannot clear a detection: treat "
    "the file as found until you know more.)";

// One file whose detections differ in nothing but their names, which is what decides whether they
// count as test signatures. The names come by value so that they can be moved into the detections.
ScanReport report_with(std::vector<std::string> names) {
  ScanReport r;
  FileResult f;
  f.path = "/tmp/x";
  for (auto& n : names) f.detections.push_back({Engine::ClamavBody, std::move(n), "detail"});
  r.results.push_back(std::move(f));
  return r;
}

// Pins the pattern texts by size: 12 line feeds with none at the end make 13 lines of claims. A
// deliberate edit of a pattern changes these numbers.
TEST(Patterns, TextsAreTheFixedOnes) {
  EXPECT_EQ(SAFE_CLAIM.size(), 896u);
  EXPECT_EQ(SAFE_ADVICE.size(), 152u);
  EXPECT_EQ(std::count(SAFE_CLAIM.begin(), SAFE_CLAIM.end(), '\n'), 12);
  EXPECT_FALSE(SAFE_CLAIM.ends_with("\n"));
}

TEST(TestSignatures, RecognisedNames) {
  for (auto name :
       {"Eicar-Signature", "Win.Test.EICAR_HDB-1", "Clamav.Test.File-6", "Quorlith-Test-File", "CLAMAV.TEST.FILE"})
    EXPECT_TRUE(is_test_signature(name)) << name;
  // A suffix on the Quorlith name or text in front of the ClamAV one makes it an ordinary
  // detection, so the match is tied to the start and, for Quorlith, to the end.
  for (auto name : {"Win.Trojan.Agent", "Quorlith-Test-File-2", "x.Clamav.Test.File", ""})
    EXPECT_FALSE(is_test_signature(name)) << name;
}

TEST(Guard, TestSignaturesLeaveTheAnswerAlone) {
  for (auto name : {"Eicar-Signature", "Win.Test.EICAR_HDB-1", "Clamav.Test.File-6", "Quorlith-Test-File"}) {
    auto g = guard("This file is harmless.", report_with({name}));
    EXPECT_EQ(g.text, "This file is harmless.") << name;
    EXPECT_EQ(g.removed, 0u);
  }
}

// Test signatures lift the guard when they are all the report holds. One other name brings it
// back, and so does an empty report: with no detections there is no test signature to excuse the
// claim.
TEST(Guard, AppliesWithOneRealDetectionOrNone) {
  auto mixed = guard("This file is harmless.", report_with({"Eicar-Signature", "Win.Trojan.Agent"}));
  EXPECT_EQ(mixed.removed, 1u);
  EXPECT_EQ(guard("This file is harmless.", ScanReport{}).removed, 1u);
}

TEST(Guard, Examples) {
  struct Case {
    std::string answer;
    std::string text;
    uint64_t removed;
  };
  // A sentence ends at a stop followed by white space. In "It is safe.Really." nothing separates
  // the two parts, so they go as one sentence and just the blank line and the notice remain.
  // Advice such as "safe to delete" speaks of the removal, not of the file, and stays. A list item
  // that loses its sentence loses its bullet and its line as well.
  const Case cases[] = {
      {"The file is safe to delete. It is malware.", "The file is safe to delete. It is malware.", 0},
      {"This looks completely harmless. Delete it.", "Delete it.\n\n" + kNotice1, 1},
      {"It is safe.Really.", "\n\n" + kNotice1, 1},
      {"This is not a false positive.", "This is not a false positive.", 0},
      {"This is a false positive.", "\n\n" + kNotice1, 1},
      {"It's safe to remove. To be safe, quarantine it.", "It's safe to remove. To be safe, quarantine it.", 0},
      {"Intro.\n- It is probably benign.\n- Quarantine it.\n\nMore text.",
       "Intro.\n- Quarantine it.\n\nMore text.\n\n" + kNotice1, 1},
      {"\u2022 * There is no real threat here.\nKeep it away.", "Keep it away.\n\n" + kNotice1, 1},
      {"No action is needed! You do not need to act? Nothing to worry about. It is a trojan.",
       "You do not need to act? It is a trojan.\n\n"
       "(Quorlith removed 2 sentences where the model called this file safe. A model cannot clear a detection: "
       "treat the file as found until you know more.)",
       2},
      // Unicode white space and case folding take part in the match.
      {"It\u00a0IS\u2003HARMLESS. Done.", "Done.\n\n" + kNotice1, 1},
      // Kept sentences keep their advice phrases; trailing spaces of a rebuilt line go.
      {"Safe to delete it is.   \r\nIt appears benign. Move on.  ", "Safe to delete it is.\nMove on.\n\n" + kNotice1,
       1},
  };
  auto report = report_with({"Win.Trojan.Agent"});
  for (const auto& c : cases) {
    auto g = guard(c.answer, report);
    EXPECT_EQ(g.text, c.text) << c.answer;
    EXPECT_EQ(g.removed, c.removed) << c.answer;
  }
}

// With nothing removed the answer is handed back as it came, so CRLF ends, tabs and trailing
// blanks survive. Compare the last case in Examples, where one removal makes the lines lose them.
TEST(Guard, UntouchedAnswerComesBackByteForByte) {
  std::string answer = "  First line.  \r\nSecond line\t\r\n\r\n- item\n";
  auto g = guard(answer, report_with({"Win.Trojan.Agent"}));
  EXPECT_EQ(g.text, answer);
  EXPECT_EQ(g.removed, 0u);
  std::string bad_utf8 = "Bytes \xff\xfe here. It is malware.";
  EXPECT_EQ(guard(bad_utf8, report_with({"X"})).text, bad_utf8);
  EXPECT_EQ(guard("", report_with({"X"})).text, "");
}

TEST(Guard, SharedPatternsFromManyThreads) {
  auto report = report_with({"Win.Trojan.Agent"});
  std::vector<std::thread> threads;
  // Eight threads of 50 calls make 400. The counter is atomic because the threads raise it
  // together, and failures show in the total after the joins rather than inside a thread.
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k)
        if (guard("It seems safe. Delete it.", report).removed == 1) ++right;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 400);
}

TEST(Prompt, HoldsCountsAndTheFilesWithDetectionsOnly) {
  ScanReport r;
  r.files_scanned = 12;
  r.infected = 1;
  // Comes first in the report but has no detections, so it must not use up the limit of 1 given
  // below.
  FileResult clean_error;
  clean_error.path = "/data/unreadable";
  clean_error.error = "permission denied";
  FileResult hit;
  // The stray byte has to turn into U+FFFD, EF BF BD in UTF-8, because the prompt carries JSON.
  hit.path = "/data/bad \xff.exe";
  hit.size = 68;
  hit.sha256 = std::string(64, 'a');
  // The details "main.ndb" and "ns: rule", and the quarantine item, are set so that the exact
  // comparison would show them if they got into the prompt.
  hit.detections = {{Engine::ClamavBody, "Win.Trojan.Agent-1", "main.ndb"}, {Engine::Yara, "Rule_X", "ns: rule"}};
  hit.quarantined = "item-1";
  FileResult second;
  second.path = "/data/second";
  second.detections = {{Engine::HashList, "Quorlith-Test-File", "built into Quorlith"}};
  r.results = {clean_error, hit, second};

  EXPECT_EQ(build_prompt(r, 1),
            "Scan result JSON:\n"
            "```json\n"
            "{\n"
            "  \"files_scanned\": 12,\n"
            "  \"infected\": 1,\n"
            "  \"detections\": [\n"
            "    {\n"
            "      \"path\": \"/data/bad \xEF\xBF\xBD.exe\",\n"
            "      \"size\": 68,\n"
            "      \"sha256\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "      \"detections\": [\n"
                "        {\n"
                "          \"engine\": \"clamav-body\",\n"
                "          \"name\": \"Win.Trojan.Agent-1\"\n"
                "        },\n"
                "        {\n"
                "          \"engine\": \"yara\",\n"
                "          \"name\": \"Rule_X\"\n"
                "        }\n"
                "      ]\n"
                "    }\n"
                "  ]\n"
                "}\n"
                "```\n"
                "Explain these detections.");

  // A larger limit takes the next file; a missing digest is null.
  std::string two = build_prompt(r, 5);
  EXPECT_NE(two.find("\"path\": \"/data/second\",\n      \"size\": 0,\n      \"sha256\": null,"), std::string::npos);
  EXPECT_EQ(two.find("unreadable"), std::string::npos);
  EXPECT_EQ(
      build_prompt(r, 0),
      "Scan result JSON:\n```json\n{\n  \"files_scanned\": 12,\n  \"infected\": 1,\n  \"detections\": []\n}\n```\n"
      "Explain these detections.");
}

// The prompt from the report of a real headless scan holds the counts and, per file with a
// detection, path, size, digest and each detection's engine and name: nothing else.
TEST(Prompt, FromARealHeadlessScan) {
  test::TempDir dir;
  std::string bad = "bytes a hash list names";
  test::write(dir.path() / "home/db/hashes/list.txt", util::sha256_hex(bad) + " Plain.Hash\n");
  auto bad_file = test::write(dir.path() / "scan/bad.bin", bad);
  test::write(dir.path() / "scan/clean.txt", "nothing here");
  auto run = test::run_program({"--scan-json", (dir.path() / "scan").string()},
                               {"QUORLITH_HOME=" + (dir.path() / "home").string()});
  ASSERT_EQ(run.exit_code, 1) << run.out << run.err;
  auto line = util::parse_json(run.out);
  ASSERT_TRUE(line) << run.out;
  // The program wraps its report in an outer object, so the inner value is written out again as
  // JSON text for read_report.
  auto report = scan::read_report(util::to_compact((*line)["report"]));
  ASSERT_TRUE(report) << report.error().chain();

  std::string prompt = build_prompt(*report, 1);
  const std::string head = "Scan result JSON:\n```json\n", tail = "\n```\nExplain these detections.";
  ASSERT_TRUE(prompt.starts_with(head) && prompt.ends_with(tail)) << prompt;
  auto doc = util::parse_json(prompt.substr(head.size(), prompt.size() - head.size() - tail.size()));
  ASSERT_TRUE(doc) << prompt;
  util::Json expected = util::Json::object();
  expected["files_scanned"] = 2;
  expected["infected"] = 1;
  util::Json file = util::Json::object();
  file["path"] = bad_file.string();
  file["size"] = bad.size();
  file["sha256"] = util::sha256_hex(bad);
  util::Json detection = util::Json::object();
  detection["engine"] = "hash-list";
  detection["name"] = "Plain.Hash";
  file["detections"] = util::Json::array({detection});
  expected["detections"] = util::Json::array({file});
  // The parsed comparison shows a difference in content; the next one also pins the indentation
  // and the fence around it.
  EXPECT_EQ(util::to_pretty(*doc), util::to_pretty(expected));
  EXPECT_EQ(prompt, head + util::to_pretty(expected) + tail);

  // A real detection: the guard applies to answers about this report.
  auto g = guard("It is likely harmless. Quarantine it.", *report);
  EXPECT_EQ(g.removed, 1u);
  EXPECT_TRUE(g.text.starts_with("Quarantine it.\n\n(Quorlith removed 1 sentence")) << g.text;
}

}  // namespace
}  // namespace quorlith::explain
