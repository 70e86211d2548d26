/*
 * Feeds hand-made scan results to a WatchResultSink and checks the counter, the event list and the
 * vault afterwards. Each result given before the stop flag is set raises the count, while only one
 * with detections becomes an event. With a vault and the quarantine choice on, a detected file is
 * also moved, and its event carries either the vault item's id or the reason the move failed. No
 * watcher or scan engine runs here; the sink is called directly.
 */
#include "jobs/watch_events.h"

#include <gtest/gtest.h>

#include "quorlith/util/clock.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"
#include "support.h"

namespace quorlith_app::jobs {
namespace {

namespace fs = std::filesystem;
using quorlith::scan::Detection;
using quorlith::scan::Engine;
using quorlith::scan::FileResult;
using quorlith::util::Json;
using quorlith::test::TempDir;

// The digest is a placeholder of 64 'a' characters, not the hash of any file written here. A test
// that expects a successful move must put in the real digest first.
FileResult detected(fs::path path) {
  FileResult r;
  r.path = std::move(path);
  r.size = 4;
  r.sha256 = std::string(64, 'a');
  r.detections = {{Engine::Yara, "WatchEvil", "yara f0_rules"}};
  return r;
}

// The initialisers are positional: stop flag (not set), count (zero), empty event list, no vault.
// A detection given to this sink is therefore recorded without any move.
WatchResultSink fresh_sink() {
  return WatchResultSink{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<uint64_t>>(0),
                         std::make_shared<WatchEvents>(), std::nullopt};
}

// A sink that moves detected files into a vault in `dir`.
WatchResultSink quarantining_sink(const fs::path& dir) {
  auto vault = quorlith::quarantine::Vault::open(dir / "home");
  if (!vault) throw std::runtime_error(vault.error().chain());
  auto sink = fresh_sink();
  sink.vault = *vault;
  sink.choice = std::make_shared<QuarantineChoice>();
  sink.choice->set(true);
  return sink;
}

TEST(WatchEvents, EveryResultCountsOnlyDetectionsAreRecorded) {
  auto sink = fresh_sink();
  FileResult clean;
  clean.path = "/w/clean";
  FileResult too_large;
  too_large.path = "/w/big";
  too_large.error = "skipped: larger than 256 MB";
  // The clock is read on both sides of the calls, so the event's time can be checked as a range
  // instead of an exact second.
  const uint64_t before = quorlith::util::unix_now();
  sink(clean);
  sink(too_large);
  sink(detected("/w/evil"));
  const uint64_t after = quorlith::util::unix_now();

  EXPECT_EQ(sink.scanned->load(), 3u);
  Json events = sink.events->to_json();
  ASSERT_EQ(events.size(), 1u);
  const Json& event = events[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : event.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"unix", "result"}));
  EXPECT_GE(event["unix"].get<uint64_t>(), before);
  EXPECT_LE(event["unix"].get<uint64_t>(), after);
  EXPECT_EQ(event["result"], quorlith::scan::to_json(detected("/w/evil")));
}

TEST(WatchEvents, KeepsTheNewest200NewestFirst) {
  auto sink = fresh_sink();
  // With 201 detections and room for 200, the list runs from /w/201 down to /w/2, while the count
  // still reaches 201.
  for (int i = 1; i <= 201; ++i) sink(detected("/w/" + std::to_string(i)));
  EXPECT_EQ(sink.scanned->load(), 201u);
  Json events = sink.events->to_json();
  ASSERT_EQ(events.size(), WatchEvents::kMax);
  EXPECT_EQ(events.front()["result"]["path"], "/w/201");
  EXPECT_EQ(events.back()["result"]["path"], "/w/2");  // the first one was pushed out
}

TEST(WatchEvents, CopiesShareTheCountAndTheEvents) {
  auto sink = fresh_sink();
  // Copying the sink copies its shared pointers, so a result given to either one shows up in both.
  auto copy = sink;
  sink(detected("/w/a"));
  copy(detected("/w/b"));
  EXPECT_EQ(sink.scanned->load(), 2u);
  EXPECT_EQ(sink.events->to_json().size(), 2u);
}

TEST(WatchEvents, DetectedFilesMoveIntoTheVault) {
  TempDir dir;
  auto sink = quarantining_sink(dir.path());
  auto file = quorlith::test::write(dir.path() / "watched/evil.txt", "evil");

  FileResult seen = detected(file);
  // The vault compares the file's bytes with this digest, so it must be the hash of what was
  // written above; with the placeholder the move would be refused as a changed file.
  seen.sha256 = quorlith::util::sha256_hex("evil");
  sink(seen);
  EXPECT_FALSE(fs::exists(file));
  auto items = sink.vault->list();
  ASSERT_TRUE(items) << items.error().chain();
  ASSERT_EQ(items->size(), 1u);
  Json result = sink.events->to_json().at(0)["result"];
  EXPECT_EQ(result["quarantined"], (*items)[0].id);
  EXPECT_FALSE(result.contains("error"));
  EXPECT_EQ((*items)[0].detections, detected(file).detections);
}

TEST(WatchEvents, FailedMoveLeavesTheFileAndSaysWhy) {
  TempDir dir;
  auto sink = quarantining_sink(dir.path());
  quorlith::test::make_dirs(dir.path() / "watched/a-folder");
  // Written again after the watch read it: other bytes than the detected ones.
  auto rewritten = quorlith::test::write(dir.path() / "watched/rewritten.txt", "not what was scanned");
  // Three failures in turn: no such file, a folder, and changed contents. Events are newest first,
  // so index 0 is the result just sent. The rewritten file must stay last, because the exact
  // message checked after the loop is read from index 0 too.
  for (const fs::path& path : {dir.path() / "watched/gone.txt", dir.path() / "watched/a-folder", rewritten}) {
    FileResult r = detected(path);
    r.error = "yara: scan timed out";  // replaced by the vault's failure
    sink(r);
    Json result = sink.events->to_json().at(0)["result"];
    EXPECT_EQ(result["path"], path.string());
    EXPECT_FALSE(result.contains("quarantined"));
    std::string error = result.value("error", "");
    EXPECT_TRUE(error.starts_with("not quarantined: ")) << error;
    EXPECT_NE(error.find(path.string()), std::string::npos) << error;  // the whole chain
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "watched/a-folder"));
  EXPECT_EQ(sink.events->to_json().at(0)["result"]["error"],
            "not quarantined: " + rewritten.string() + " changed since it was scanned");
  EXPECT_EQ(*quorlith::util::read_file(rewritten), "not what was scanned");
  EXPECT_EQ(sink.vault->list()->size(), 0u);
}

TEST(WatchEvents, ResultsAfterTheStopAreDropped) {
  TempDir dir;
  auto sink = quarantining_sink(dir.path());
  // Set before the first call, so the result is neither counted nor recorded, even though it has a
  // detection.
  sink.stop = std::make_shared<std::atomic<bool>>(true);
  auto file = quorlith::test::write(dir.path() / "watched/evil.txt", "evil");
  sink(detected(file));
  EXPECT_EQ(sink.scanned->load(), 0u);
  EXPECT_TRUE(sink.events->to_json().empty());
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace quorlith_app::jobs
