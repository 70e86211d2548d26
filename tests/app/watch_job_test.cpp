#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "commands/dispatch.h"
#include "commands/watch.h"
#include "jobs/app.h"
#include "jobs/watch_job.h"
#include "quorlith/util/digest.h"
#include "quorlith/watch/internal/watch_inotify.h"
#include "support.h"
#include "support/app_home.h"

namespace quorlith_app {
namespace {

namespace fs = std::filesystem;
using jobs::App;
using quorlith::test::write;
using quorlith::util::Json;
using quorlith::test::TempDir;
using namespace std::chrono_literals;

const std::string kEvil = "these bytes are listed as evil\n";

struct Fixture : quorlith::test::UserHome {
  const fs::path downloads = dir.path() / "user/Downloads";
  std::shared_ptr<App> app;

  explicit Fixture(bool signatures = true) {
    quorlith::test::make_dirs(downloads);
    if (signatures) quorlith::test::flag_by_hash(dir.path() / "home", kEvil, "Evil.Listed");
    app = App::open(dir.path() / "home");
    app->load_now();
  }
  Json status() { return app->watch->status(); }
};

bool listed_in(const std::vector<fs::path>& list, const fs::path& path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

// Polls the status until `done` holds (or a generous deadline passes).
template <class Done>
Json wait_for(App& app, Done done, int looks = 400) {
  Json status = app.watch->status();
  for (int i = 0; i < looks && !done(status); ++i) {
    std::this_thread::sleep_for(50ms);
    status = app.watch->status();
  }
  return status;
}

TEST(WatchJob, SwitchWithoutSignaturesStaysOnButStopped) {
  Fixture f(false);
  EXPECT_EQ(watch_set(f.app, true, false).error(), "signatures are not loaded yet");
  Json status = f.status();
  EXPECT_EQ(status["on"], true);
  EXPECT_EQ(status["running"], false);
  EXPECT_TRUE(jobs::load_settings(f.app->home).watch_on);

  // At the next start the resume fails the same way and says so.
  auto again = App::open(f.app->home);
  again->load_now();
  again->watch->resume();
  status = wait_for(*again, [](const Json& s) { return !s["error"].is_null(); });
  EXPECT_EQ(status["error"], "signatures are not loaded yet");
}

TEST(WatchJob, ScansSettledFilesAndKeepsItsCountsAcrossRestarts) {
  Fixture f;
  auto on = watch_set(f.app, true, true);
  ASSERT_TRUE(on) << on.error();
  std::vector<std::string> keys;
  for (const auto& item : on->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"on", "running", "quarantine", "folders", "extra", "since_unix",
                                            "quarantine_running", "scanned", "error", "events"}));
  EXPECT_EQ((*on)["running"], true);
  EXPECT_EQ((*on)["quarantine_running"], true);
  EXPECT_EQ((*on)["folders"], Json::array({f.downloads.string()}));

  // The watcher sets itself up on its own thread: write until it has seen the file.
  Json status = f.status();
  for (int i = 0; i < 40 && status["events"].empty(); ++i) {
    if (i % 4 == 0) write(f.downloads / "evil.bin", kEvil);
    status = wait_for(
        *f.app, [](const Json& s) { return !s["events"].empty(); }, 10);
  }
  ASSERT_FALSE(status["events"].empty()) << status.dump();
  const Json& result = status["events"][0]["result"];
  EXPECT_EQ(result["detections"][0]["name"], "Evil.Listed");
  EXPECT_TRUE(result["quarantined"].is_string()) << result;
  EXPECT_FALSE(fs::exists(f.downloads / "evil.bin"));
  EXPECT_GE(status["scanned"].get<uint64_t>(), 1u);

  auto off = watch_set(f.app, false, false);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["running"], false);
  EXPECT_TRUE((*off)["since_unix"].is_null());
  const auto events = status["events"].size();
  EXPECT_EQ((*off)["events"].size(), events);
  auto again = watch_set(f.app, true, false);
  ASSERT_TRUE(again);
  EXPECT_GE((*again)["events"].size(), events);
  EXPECT_GE((*again)["scanned"], status["scanned"]);
}

TEST(WatchJob, FolderEdits) {
  Fixture f;
  const auto missing = (f.dir.path() / "not-a-folder").string();
  auto added = watch_add_folder(f.app, missing);
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["extra"], Json::array({missing}));
  EXPECT_EQ((*added)["folders"], Json::array({f.downloads.string()}));

  const auto extra = f.dir.path() / "extra";
  quorlith::test::make_dirs(extra);
  ASSERT_TRUE(watch_add_folder(f.app, extra.string()));
  auto twice = watch_add_folder(f.app, extra.string() + "/");
  ASSERT_TRUE(twice);
  EXPECT_EQ((*twice)["extra"].size(), 2u);
  EXPECT_EQ((*twice)["folders"], Json::array({f.downloads.string(), extra.string()}));

  // A standard folder taken away and added back is listed once, now as an added folder.
  auto removed = watch_remove_folder(f.app, f.downloads.string());
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["folders"], Json::array({extra.string()}));
  EXPECT_EQ(f.app->settings.copy().watch_removed, std::vector<fs::path>{f.downloads});
  auto back = watch_add_folder(f.app, f.downloads.string());
  ASSERT_TRUE(back);
  EXPECT_TRUE(f.app->settings.copy().watch_removed.empty());
  EXPECT_EQ((*back)["folders"], Json::array({f.downloads.string(), extra.string()}));

  // Removing an added folder also takes it away.
  ASSERT_TRUE(watch_remove_folder(f.app, extra.string()));
  EXPECT_TRUE(listed_in(f.app->settings.copy().watch_removed, extra));
}

TEST(WatchJob, RemovingTheLastFolderWhileOnStopsTheWatch) {
  Fixture f;
  ASSERT_TRUE(watch_set(f.app, true, false));
  EXPECT_EQ(watch_remove_folder(f.app, f.downloads.string()).error(), "no folders to watch");
  Json status = f.status();
  EXPECT_EQ(status["on"], true);
  EXPECT_EQ(status["running"], false);
  auto saved = jobs::load_settings(f.app->home);
  EXPECT_TRUE(saved.watch_on);
  EXPECT_EQ(saved.watch_removed, std::vector<fs::path>{f.downloads});
}

// Every path in the events, with how many events name it.
std::map<std::string, int> event_counts(const Json& status) {
  std::map<std::string, int> counts;
  for (const auto& event : status["events"]) ++counts[event["result"]["path"].get<std::string>()];
  return counts;
}

// Files keep arriving while the watch takes new signatures and folders ten times: each is
// scanned once, none is lost in a change and none is scanned twice.
TEST(WatchJob, ChangesWhileFilesArriveLoseAndRepeatNothing) {
  Fixture f;
  const fs::path extra = f.dir.path() / "extra";
  quorlith::test::make_dirs(extra);
  ASSERT_TRUE(watch_set(f.app, true, false));

  constexpr int kFiles = 150;  // below the 200 events kept
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < kFiles; ++i) {
      write(f.downloads / fmt::format("file-{:03}.bin", i), kEvil);
      std::this_thread::sleep_for(10ms);
    }
    writing = false;
  });
  for (int i = 0; i < 10; ++i) {
    if (i % 2 == 0) {
      f.app->load_now();  // what an update's reload does
    } else {
      auto changed = i % 4 == 1 ? watch_add_folder(f.app, extra.string()) : watch_remove_folder(f.app, extra.string());
      ASSERT_TRUE(changed) << changed.error();
    }
    std::this_thread::sleep_for(20ms);
  }
  writer.join();

  Json status = wait_for(
      *f.app, [&](const Json& s) { return s["events"].size() >= kFiles; }, 1200);
  ASSERT_EQ(status["events"].size(), kFiles) << status["error"];
  // Long enough for a second scan of any of them to show.
  std::this_thread::sleep_for(3s);
  status = f.status();
  auto counts = event_counts(status);
  EXPECT_EQ(counts.size(), size_t{kFiles});
  for (const auto& [path, n] : counts) EXPECT_EQ(n, 1) << path;
  EXPECT_EQ(status["scanned"], kFiles);
  EXPECT_EQ(status["running"], true);
  EXPECT_TRUE(status["error"].is_null()) << status["error"];
}

// Switched on before there were signatures: the first load that gives some starts the watch and
// clears the old error, and a file written at once afterwards is scanned.
TEST(WatchJob, SwitchedOnWithoutSignaturesStartsWithTheFirstLoad) {
  Fixture f(false);
  EXPECT_EQ(watch_set(f.app, true, false).error(), "signatures are not loaded yet");
  f.app->watch->resume();
  Json status = wait_for(*f.app, [](const Json& s) { return !s["error"].is_null(); });
  ASSERT_EQ(status["error"], "signatures are not loaded yet");

  quorlith::test::flag_by_hash(f.app->home, kEvil, "Evil.Listed");
  f.app->load_now();
  status = f.status();
  EXPECT_EQ(status["running"], true);
  EXPECT_TRUE(status["error"].is_null()) << status["error"];
  write(f.downloads / "at-once.bin", kEvil);
  status = wait_for(
      *f.app, [](const Json& s) { return !s["events"].empty(); }, 1200);
  ASSERT_EQ(status["events"].size(), 1u);
  EXPECT_EQ(status["events"][0]["result"]["path"], (f.downloads / "at-once.bin").string());
}

// Sends two command calls through the dispatch at the same moment and waits for both answers.
void send_together(const std::shared_ptr<App>& app, std::pair<std::string, Json> a, std::pair<std::string, Json> b) {
  std::promise<void> done_a, done_b;
  auto call = [&](std::pair<std::string, Json>& c, std::promise<void>& done) {
    CommandCall call{std::move(c.second), [&done](Answer) { done.set_value(); }, {}};
    ASSERT_TRUE(dispatch_command(c.first, std::move(call), app));
  };
  call(a, done_a);
  call(b, done_b);
  done_a.get_future().wait();
  done_b.get_future().wait();
}

// Calls that arrive together ("on" and "off", the page's switch and quarantine box clicked at
// once, a folder edit beside an "off"): whatever order they take, once both have answered the
// watch runs exactly when the stored switch says on, and after the last "off" nothing is
// scanned or moved.
TEST(WatchJob, ConcurrentSwitchCallsEndWithTheWatchAsStored) {
  Fixture f;
  const fs::path extra = f.dir.path() / "extra";
  quorlith::test::make_dirs(extra);
  auto on = [](bool q) { return std::pair<std::string, Json>("watch_set", Json{{"on", true}, {"quarantine", q}}); };
  auto off = [](bool q) { return std::pair<std::string, Json>("watch_set", Json{{"on", false}, {"quarantine", q}}); };
  auto folder = [&](const char* name) { return std::pair<std::string, Json>(name, Json{{"folder", extra.string()}}); };
  struct Round {
    const char* what;
    int times;
    std::function<void()> send;
  };
  const Round rounds[] = {
      {"on and off", 300, [&] { send_together(f.app, on(true), off(true)); }},
      // The page: the switch turned off while the quarantine box is clicked on a switched-on watch.
      {"switch and quarantine box", 100, [&] { send_together(f.app, off(false), on(true)); }},
      {"folder added beside an off", 100,
       [&] {
         ASSERT_TRUE(watch_set(f.app, true, true));
         send_together(f.app, folder("watch_add_folder"), off(true));
       }},
      {"folder removed beside an off", 100,
       [&] {
         ASSERT_TRUE(watch_set(f.app, true, true));
         send_together(f.app, folder("watch_remove_folder"), off(true));
       }},
  };
  for (const Round& round : rounds) {
    int mismatches = 0;
    for (int i = 0; i < round.times; ++i) {
      round.send();
      const Json status = f.status();
      if (status["running"] != status["on"] || status["on"] != jobs::load_settings(f.app->home).watch_on) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0) << round.what;
  }

  // The last calls left the switch off: a file written now stays where it is, unscanned.
  ASSERT_EQ(f.status()["on"], false);
  const Json before = f.status();
  write(f.downloads / "after-off.bin", kEvil);
  std::this_thread::sleep_for(3s);  // well past the watch's settle time
  const Json after = f.status();
  EXPECT_TRUE(fs::exists(f.downloads / "after-off.bin"));
  EXPECT_EQ(after["scanned"], before["scanned"]);
  EXPECT_EQ(after["events"].size(), before["events"].size());
  EXPECT_EQ(after["running"], false);
}

// Sends one command call through the dispatch and waits for its answer; `on_answer` runs the
// moment the answer is given, before anything else can happen.
Answer send(const std::shared_ptr<App>& app, std::string name, Json args, std::function<void()> on_answer) {
  std::promise<Answer> answered;
  CommandCall call{std::move(args),
                   [&](Answer answer) {
                     on_answer();
                     answered.set_value(std::move(answer));
                   },
                   {}};
  EXPECT_TRUE(dispatch_command(name, std::move(call), app));
  return answered.get_future().get();
}

// Unticking "quarantine" while a file settles: once the call has answered, that file is never
// moved, even by a scan that was already under way with the old choice. Sent at points spread
// around the file's settling, so some calls meet its scan.
TEST(WatchJob, QuarantineOffStopsEveryMoveOnceItHasAnswered) {
  Fixture f;
  int moved_before = 0;
  for (int round = 0; round < 30; ++round) {
    ASSERT_TRUE(watch_set(f.app, true, true));
    const fs::path file = f.downloads / fmt::format("settling-{:02}.bin", round);
    write(file, kEvil);
    std::this_thread::sleep_for(std::chrono::milliseconds(650 + (round % 10) * 30));
    bool there_at_answer = false;
    auto off = send(f.app, "watch_set", Json{{"on", true}, {"quarantine", false}},
                    [&] { there_at_answer = fs::exists(file); });
    ASSERT_TRUE(off) << off.error();
    // Until the watch has scanned it (it does once it has settled).
    const Json status = wait_for(*f.app, [&](const Json& s) {
      for (const auto& event : s["events"])
        if (event["result"]["path"] == file.string()) return true;
      return false;
    });
    EXPECT_EQ(fs::exists(file), there_at_answer) << "round " << round << ": " << status["events"][0];
    moved_before += !there_at_answer;
  }
  // How many files the watch had moved before the call answered (not a condition of the test).
  std::printf("moved before the call answered: %d of 30\n", moved_before);
}

TEST(WatchJob, LimitOfWatchesReachedWhileRunningIsTheError) {
  quorlith::test::ScopedEnv cap(quorlith::watch::kMaxWatchesVariable, "2");
  Fixture f;
  ASSERT_TRUE(watch_set(f.app, true, false));
  quorlith::test::make_dirs(f.downloads / "a");
  quorlith::test::make_dirs(f.downloads / "b");
  Json status = wait_for(
      *f.app, [](const Json& s) { return !s["error"].is_null(); }, 1200);
  EXPECT_EQ(status["error"], "watching " + (f.downloads / "b").string() +
                                 ": the system's limit of folder watches is reached (fs.inotify.max_user_watches)");
  EXPECT_EQ(status["running"], true);
}

}  // namespace
}  // namespace quorlith_app
