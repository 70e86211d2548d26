/*
 * Checks the JSON form of scan reports, both what is written and what the reader accepts. Fixtures
 * build filled structures by hand; the tests turn them into Json, sometimes change or remove a
 * key, and read the text back with read_report or the list with detections_from_json. Equality of
 * whole structures after the round trip catches a field that is written but not read. The key
 * names, their order and the layout are pinned as literal text.
 */
#include "quorlith/scan/report.h"

#include <gtest/gtest.h>

#include "support.h"

namespace quorlith::scan {
namespace {

using test::keys;
using util::Json;

// The second detail holds a middle dot as two UTF-8 bytes, so round trips through this fixture
// also cover text outside ASCII. The optional fields stay unset for the tests to fill.
FileResult infected_file() {
  FileResult r;
  r.path = "/data/a.exe";
  r.size = 68;
  r.sha256 = std::string(64, 'a');
  r.detections = {{Engine::Clamav, "Win.Test.EICAR_HDB-1", "ClamAV main.hdb"},
                  {Engine::Yara, "Rule_X", "yara f0_x \xC2\xB7 author: Ann"}};
  return r;
}

// The counters are set by hand and need not agree with the two entries in results. cancelled,
// cloud_only and scheduled_slot keep their defaults.
ScanReport sample_report() {
  ScanReport r;
  r.started_unix = 1700000000;
  r.seconds = 2.0;
  r.files_scanned = 3;
  r.files_skipped = 1;
  r.bytes_scanned = 200;
  r.infected = 1;
  r.errors = 1;
  r.engines = {"hash lists: 2 hashes from 1 file(s)"};
  r.results.push_back(infected_file());
  FileResult big;
  big.path = "/data/big";
  big.size = 300;
  big.error = "skipped: larger than 256 MB";
  r.results.push_back(big);
  r.unreadable_folders = 1;
  r.unreadable_samples = {"/data/locked: Permission denied (os error 13)"};
  r.left_out = {"/home/u/qh"};
  return r;
}

TEST(Report, EngineTextsRoundTrip) {
  for (auto e : {Engine::HashList, Engine::Clamav, Engine::ClamavSection, Engine::ClamavBody, Engine::Yara,
                 Engine::ClamavOfficial}) {
    const std::vector<Detection> list{{e, "n", "d"}};
    auto back = detections_from_json(to_json(list));
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, list);
  }
  EXPECT_EQ(to_json(Engine::ClamavSection), "clamav-section");
  EXPECT_EQ(to_json(Engine::ClamavOfficial), "clamav-official");
  Json bad_list = to_json(std::vector<Detection>{{Engine::ClamavSection, "n", "d"}});
  // One letter too many must fail: engine texts are matched whole, so a longer text does not pass
  // for the engine it starts with.
  bad_list[0]["engine"] = "clamav-sections";
  auto bad = detections_from_json(bad_list);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("clamav-sections"), std::string::npos);
}

// A file result read back the way every reader meets one: inside a report.
Result<FileResult> file_result_back(const Json& result) {
  // An empty report supplies the other required keys, so a failure here comes from the file result
  // itself.
  Json report = to_json(ScanReport{});
  report["results"] = Json::array({result});
  QUORLITH_ASSIGN_OR_RETURN(auto back, read_report(util::to_compact(report)));
  return back.results.at(0);
}

TEST(Report, FileResultWritesOnlySetOptionalKeys) {
  FileResult plain;
  plain.path = "/x";
  Json j = to_json(plain);
  // sha256 is written even when unset, as null, while the other optional keys are left out.
  EXPECT_EQ(keys(j), (std::vector<std::string>{"path", "size", "sha256", "detections"}));
  EXPECT_TRUE(j["sha256"].is_null());

  FileResult full = infected_file();
  full.allowlisted = "a (b)";
  full.error = "e";
  full.quarantined = "1-abc";
  EXPECT_EQ(keys(to_json(full)),
            (std::vector<std::string>{"path", "size", "sha256", "detections", "allowlisted", "error", "quarantined"}));
  // One optional field yields two keys, device and inode. The inode needs more than 32 bits, so
  // the comparison below would fail if it were narrowed.
  full.scanned_as = FileIdentity{.device = 2049, .inode = 1ull << 40};
  EXPECT_EQ(keys(to_json(full)), (std::vector<std::string>{"path", "size", "sha256", "detections", "allowlisted",
                                                           "error", "quarantined", "device", "inode"}));
  auto back = file_result_back(to_json(full));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, full);
}

TEST(Report, ReportKeysInOrderAndSlotLast) {
  ScanReport r = sample_report();
  std::vector<std::string> expected{
      "tool",       "version", "started_unix", "seconds", "files_scanned", "files_skipped",      "bytes_scanned",
      "infected",   "errors",  "engines",      "results", "cancelled",     "unreadable_folders", "unreadable_samples",
      "cloud_only", "left_out"};
  EXPECT_EQ(keys(to_json(r)), expected);
  // An unset slot writes no key at all; a set one goes after left_out, and a negative value is
  // written like any other.
  r.scheduled_slot = -5;
  expected.push_back("scheduled_slot");
  EXPECT_EQ(keys(to_json(r)), expected);
}

TEST(Report, PrettyTextRoundTrips) {
  for (auto slot : {std::optional<int64_t>(), std::optional<int64_t>(1700003600)}) {
    ScanReport r = sample_report();
    r.scheduled_slot = slot;
    std::string text = to_pretty(r);
    EXPECT_EQ(text.back(), '}');
    // A whole number of seconds keeps its decimal part, so 2.0 must not turn into 2.
    EXPECT_NE(text.find("\n  \"seconds\": 2.0,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\xC2\xB7 author"), std::string::npos);  // middle dot kept as UTF-8
    auto back = read_report(text);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, r);
  }
}

TEST(Report, EmptyResultsWriteEmptyArrayOnTheKeyLine) {
  ScanReport r;
  r.seconds = 0.25;
  std::string text = to_pretty(r);
  EXPECT_NE(text.find("\n  \"results\": [],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"seconds\": 0.25"), std::string::npos);
}

TEST(Report, InvalidUtf8PathIsWrittenWithReplacement) {
  ScanReport r;
  FileResult f;
  // The byte E9 would start a longer UTF-8 sequence, but a dot follows. Only that byte becomes
  // U+FFFD, written as EF BF BD, and the rest of the name survives.
  f.path = std::string("/d/caf\xE9.txt");
  f.error = "x";
  r.results.push_back(f);
  r.left_out = {std::string("/h\xFF")};
  std::string compact = util::to_compact(to_json(r));
  EXPECT_NE(compact.find("/d/caf\xEF\xBF\xBD.txt"), std::string::npos);
  EXPECT_NE(compact.find("/h\xEF\xBF\xBD"), std::string::npos);
}

TEST(Report, MissingOptionalReportKeysReadAsDefaults) {
  Json j = to_json(sample_report());
  for (auto key : {"cancelled", "unreadable_folders", "unreadable_samples", "cloud_only", "left_out"}) j.erase(key);
  // Unknown keys are skipped, so a report with additional keys still reads.
  j["unknown_key"] = 1;
  auto r = read_report(util::to_compact(j));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(r->unreadable_folders, 0u);
  EXPECT_TRUE(r->unreadable_samples.empty());
  EXPECT_EQ(r->cloud_only, 0u);
  EXPECT_TRUE(r->left_out.empty());
  EXPECT_FALSE(r->scheduled_slot);
}

struct BadReport {
  const char* name;
  std::string text;
  // Looked for anywhere in the error chain. An empty string is found in any text, so those cases
  // check only that reading fails.
  const char* error_part;
};

TEST(Report, ReaderRejectsBadInput) {
  std::string good = util::to_compact(to_json(sample_report()));
  auto without = [&](const char* key) {
    Json j = to_json(sample_report());
    j.erase(key);
    return util::to_compact(j);
  };
  Json bad_engine = to_json(sample_report());
  bad_engine["results"][0]["detections"][0]["engine"] = "clamav-extra";
  Json bad_type = to_json(sample_report());
  bad_type["infected"] = "1";
  Json negative = to_json(sample_report());
  negative["files_scanned"] = -1;
  Json result_without_detections = to_json(sample_report());
  result_without_detections["results"][0].erase("detections");
  std::vector<BadReport> cases{
      {"missing results", without("results"), "`results`"},
      {"missing tool", without("tool"), "`tool`"},
      {"duplicate key", "{\"tool\":\"quorlith\",\"tool\":\"x\"}", "duplicate field `tool`"},
      {"unknown engine", util::to_compact(bad_engine), "clamav-extra"},
      {"wrong type", util::to_compact(bad_type), "invalid type"},
      {"negative count", util::to_compact(negative), "-1"},
      {"result without detections", util::to_compact(result_without_detections), "`detections`"},
      {"trailing text", good + " x", ""},
      {"two values", good + good, ""},
  };
  for (const auto& c : cases) {
    auto r = read_report(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().chain().find(c.error_part), std::string::npos) << c.name << ": " << r.error().chain();
  }
  // White space around the single value is allowed, in contrast to the trailing text refused
  // above.
  EXPECT_TRUE(read_report("  \n" + good + "\n\t "));
}

TEST(Report, FileResultShaMissingEqualsNull) {
  FileResult plain;
  plain.path = "/a";
  plain.size = 1;
  Json with_null = to_json(plain);
  Json missing = with_null;
  // Leaving the key out and writing null must both give an unset sha256, unlike detections, whose
  // absence is an error.
  missing.erase("sha256");
  auto a = file_result_back(with_null);
  auto b = file_result_back(missing);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(a->sha256);
}

TEST(Report, DetectionListRoundTripAndMissingKey) {
  std::vector<Detection> list = infected_file().detections;
  auto back = detections_from_json(to_json(list));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
  Json j = to_json(list[0]);
  // Unlike sha256, detail is required in a detection, and the message must name the missing key
  // exactly.
  j.erase("detail");
  auto bad = detections_from_json(Json::array({j}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "missing field `detail`");
}

}  // namespace
}  // namespace quorlith::scan
