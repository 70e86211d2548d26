#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "commands/overview.h"
#include "commands/update.h"
#include "commands/watch.h"
#include "jobs/app.h"
#include "jobs/update_job.h"
#include "jobs/watch_job.h"
#include "quorlith/util/digest.h"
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

const std::string kAsk = "YARA rules: asking YARA Forge for its latest package";
const std::string kReload = "loading the new signatures and building the index";

struct Fixture : quorlith::test::UserHome {
  // Nothing answers there: the rule step fails at once.
  quorlith::test::ScopedEnv rules_api{"QUORLITH_RULES_API", "http://127.0.0.1:1"};
  std::optional<quorlith::test::ScopedEnv> updater;
  std::shared_ptr<App> app = App::open(dir.path() / "home");

  void stand_in(std::string_view body) {
    auto tool = quorlith::test::write_executable(dir.path() / "tools/freshclam", "#!/bin/sh\n" + std::string(body));
    updater.emplace("QUORLITH_FRESHCLAM", tool.string());
  }
  void signatures() {
    quorlith::test::flag_by_hash(app->home, "x", "X");
    app->load_now();
  }
  Json wait_for_end() {
    for (int i = 0; i < 600 && update_status(*app)["running"].get<bool>(); ++i) std::this_thread::sleep_for(50ms);
    return update_status(*app);
  }
};

std::vector<std::string> lines_of(const Json& status) { return status["lines"].get<std::vector<std::string>>(); }

TEST(UpdateJob, StatusBeforeAnyJob) {
  Fixture f;
  Json status = update_status(*f.app);
  std::vector<std::string> keys;
  for (const auto& item : status.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"running", "lines", "last", "signatures", "rules", "load", "updater", "mirror"}));
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["lines"], Json::array());
  EXPECT_TRUE(status["last"].is_null());
  EXPECT_TRUE(status["rules"].is_null());
  EXPECT_EQ(status["load"]["state"], "loading");
}

// Debian's freshclam, found on the search path, is the system's package: the normal source.
TEST(UpdateJob, StatusNamesTheSystemPackageUpdater) {
  Fixture f;
  quorlith::test::ScopedEnv var("QUORLITH_FRESHCLAM", std::nullopt), path("PATH", "/usr/bin");
  EXPECT_EQ(update_status(*f.app)["updater"],
            Json::parse(R"({"path": "/usr/bin/freshclam", "source": "system package"})"));
}

TEST(UpdateJob, WithoutAnEngineSetEveryJobReloads) {
  Fixture f;
  ASSERT_TRUE(f.app->update->start(false));
  Json status = f.wait_for_end();
  auto lines = lines_of(status);
  ASSERT_EQ(lines.size(), 3u) << status;
  EXPECT_EQ(lines[0], kAsk);
  EXPECT_TRUE(lines[1].starts_with("YARA rules: not updated: ")) << lines[1];
  EXPECT_EQ(lines[2], kReload);
  EXPECT_EQ(status["load"]["state"], "no-signatures");
}

TEST(UpdateJob, NothingNewMeansNoReloadAndASecondStartIsRefused) {
  Fixture f;
  f.signatures();
  f.stand_in("echo 'daily.cvd database is up-to-date (version: 27001)'\nsleep 1\nexit 1\n");
  ASSERT_TRUE(update_start(f.app));
  EXPECT_EQ(update_start(f.app).error(), "an update is already running");
  Json status = f.wait_for_end();
  auto lines = lines_of(status);
  EXPECT_EQ(lines.front(), "daily.cvd database is up-to-date (version: 27001)");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kReload), 0) << status;
  EXPECT_EQ(status["last"]["outcome"], "up-to-date");
  EXPECT_EQ(status["updater"]["source"], "QUORLITH_FRESHCLAM");
}

// The page asks for every progress line on each poll: of a chatty updater, the last 1,000 are
// kept, the newest last.
TEST(UpdateJob, ProgressLinesAreTheLastThousand) {
  Fixture f;
  f.signatures();
  f.stand_in("i=1; while [ $i -le 5000 ]; do echo \"line $i\"; i=$((i+1)); done\nexit 1\n");
  ASSERT_TRUE(update_start(f.app));
  auto lines = lines_of(f.wait_for_end());
  ASSERT_EQ(lines.size(), 1000u);
  // The updater's last 998 lines, then the rule step's two.
  EXPECT_EQ(lines.front(), "line 4003");
  EXPECT_EQ(lines[997], "line 5000");
  EXPECT_EQ(lines[998], kAsk);
}

// An updater that prints without measure leaves a small record and a small answer: the page
// polls the answer every half second, and the record is read by every status.
TEST(UpdateJob, AnUpdaterThatPrintsWithoutMeasureLeavesSmallRecords) {
  Fixture f;
  f.signatures();
  // 1,000 lines of 70,000 bytes on each stream, control characters that JSON writes six bytes
  // wide for each; the error lines all say ERROR.
  f.stand_in(
      "long=$(head -c 70000 /dev/zero | tr '\\0' '\\001')\n"
      "i=0; while [ $i -lt 1000 ]; do printf 'progress %s\\n' \"$long\"; printf 'ERROR %s\\n' \"$long\" >&2; "
      "i=$((i+1)); done\n"
      "exit 2\n");
  ASSERT_TRUE(update_start(f.app));
  const Json status = f.wait_for_end();
  ASSERT_EQ(status["running"], false);
  constexpr size_t kLimit = size_t{256} << 10;
  EXPECT_LT(quorlith::util::to_compact(status).size(), kLimit);
  EXPECT_LT(fs::file_size(f.app->home / "engine/last-update.json"), kLimit);
  EXPECT_LT(quorlith::util::to_compact(overview(*f.app)).size(), kLimit);

  const std::string summary = status["last"]["summary"].get<std::string>();
  EXPECT_TRUE(summary.starts_with("updater exited with exit status: 2: ERROR ")) << summary.substr(0, 100);
  // The last 20 error lines, each cut short.
  size_t notes = 1, at = 0;
  while ((at = summary.find(" | ", at)) != std::string::npos) ++notes, at += 3;
  EXPECT_EQ(notes, 20u);
  // The newest lines are kept, each cut to 2 KiB.
  const auto lines = lines_of(status);
  ASSERT_GE(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_LE(line.size(), size_t{2048} + std::string_view("…").size());
  EXPECT_TRUE(lines.back().starts_with("YARA rules: not updated: ")) << lines.back();
  EXPECT_EQ(lines[lines.size() - 2], kAsk);
  EXPECT_TRUE(lines[lines.size() - 3].starts_with("ERROR \x01")) << lines[lines.size() - 3].substr(0, 20);
}

// Whatever a job's body throws, the job ends with the failure among its lines: a job left
// "running" would refuse every later update until the program restarts.
TEST(UpdateJob, ABodyThatThrowsAnythingEndsTheJob) {
  Fixture f;
  f.app->checkpoint = [](std::string_view point) {
    if (point == jobs::kPointLoadRequested) throw 7;
  };
  ASSERT_TRUE(f.app->update->start(false));
  Json status = f.wait_for_end();
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(lines_of(status).back(), "the update failed: unknown failure") << status["lines"];
  f.app->checkpoint = nullptr;
  ASSERT_TRUE(f.app->update->start(false));
  status = f.wait_for_end();
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(lines_of(status).back(), kReload);
}

// The reload hands the new set to the running watch, which goes on without a stop (a stop
// would leave files written during the load unscanned) and detects with it from then on.
TEST(UpdateJob, ReloadGivesARunningWatchTheNewSet) {
  Fixture f;
  const fs::path downloads = f.dir.path() / "user/Downloads";
  quorlith::test::make_dirs(downloads);
  f.signatures();
  ASSERT_TRUE(watch_set(f.app, true, false));
  const auto before = f.app->watch->current()->stop;
  const auto old_set = f.app->engines();
  write(f.app->home / "db/hashes/new.txt", quorlith::util::sha256_hex("new bytes") + " New.Listed\n");
  f.stand_in("echo 'daily.cld updated (version: 27001, sigs: 10, f-level: 90, builder: x)'\n");

  ASSERT_TRUE(f.app->update->start(true));
  Json status = f.wait_for_end();
  auto lines = lines_of(status);
  EXPECT_EQ(lines.back(), kReload) << status;
  auto job = f.app->watch->current();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->stop, before);
  EXPECT_FALSE(job->stop->load());
  EXPECT_NE(f.app->engines(), old_set);

  write(downloads / "new.bin", "new bytes");
  Json watch = f.app->watch->status();
  for (int i = 0; i < 1200 && watch["events"].empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    watch = f.app->watch->status();
  }
  ASSERT_EQ(watch["events"].size(), 1u) << watch;
  EXPECT_EQ(watch["events"][0]["result"]["detections"][0]["name"], "New.Listed");
}

TEST(UpdateDue, HourAndDayRules) {
  const uint64_t now = 1'800'000'000;
  auto record = [](uint64_t finished) {
    return quorlith::update::LastUpdate{.finished_unix = finished, .outcome = quorlith::update::Outcome::UpToDate};
  };
  auto manifest = [](uint64_t checked) {
    quorlith::rules::Manifest m;
    m.checked_unix = checked;
    return m;
  };
  struct Case {
    std::optional<quorlith::update::LastUpdate> last;
    std::optional<quorlith::rules::Manifest> rules;
    bool updater, rules_due;
  };
  const Case cases[] = {
      {record(now - 59 * 60), manifest(now - 23 * 3600), false, false},
      {record(now - 60 * 60), manifest(now - 23 * 3600), true, false},
      {record(now - 60), std::nullopt, false, true},
      {std::nullopt, manifest(now - 86400), true, true},
      {record(now + 7200), manifest(now + 7200), false, false},  // in the future: fresh
  };
  for (const auto& c : cases) {
    auto due = jobs::due_parts(now, c.last, c.rules);
    EXPECT_EQ(due.updater, c.updater);
    EXPECT_EQ(due.rules, c.rules_due);
  }
  // A clock before 1970 makes nothing recorded due.
  EXPECT_FALSE(jobs::due_parts(0, record(5), manifest(5)).updater);
}

}  // namespace
}  // namespace quorlith_app
