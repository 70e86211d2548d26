#include <atomic>
#include <chrono>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/scan.h"
#include "commands/schedule.h"
#include "jobs/app.h"
#include "jobs/runs.h"
#include "jobs/scan_job.h"
#include "jobs/schedule_job.h"
#include "jobs/update_job.h"
#include "quorlith/util/clock.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/utf8.h"
#include "support.h"
#include "support/app_home.h"

namespace quorlith_app {
namespace {

namespace fs = std::filesystem;
using jobs::App;
using quorlith::schedule::Schedule;
using quorlith::util::Json;
using quorlith::test::TempDir;
using namespace std::chrono_literals;

// 2026-12-16 03:05 UTC; the schedule below is daily at 03:00, so that day's slot is due.
const auto kSlot = date::sys_days{date::year{2026} / 12 / 16} + 3h;
const quorlith::schedule::Now kNow{quorlith::schedule::Zone::utc(), kSlot + 5min};
const int64_t kSlotUnix = std::chrono::duration_cast<std::chrono::seconds>(kSlot.time_since_epoch()).count();

Schedule daily(std::string kind = "quick") {
  Schedule s;
  s.on = true;
  s.hour = 3;
  s.minute = 0;
  s.kind = std::move(kind);
  return s;
}

// A data home with a hash list, loaded, whose quick scan covers only empty temporary folders.
struct Fixture : quorlith::test::UserHome {
  quorlith::test::ScopedEnv tmp_env{"TMPDIR", (dir.path() / "tmp").string()};
  std::shared_ptr<App> app;

  Fixture() {
    quorlith::test::make_dirs(dir.path() / "user/Downloads");
    quorlith::test::make_dirs(dir.path() / "tmp");
    quorlith::test::flag_by_hash(dir.path() / "home", "x", "X");
    app = App::open(dir.path() / "home");
  }
  // A runner a test started ends with it: nothing of the test is touched after it returns.
  ~Fixture() { app->schedule->stop(); }
  std::optional<std::string> note() { return app->schedule->note(); }
  std::optional<int64_t> handled() { return app->settings.copy().schedule_handled; }
};

TEST(ScheduleRunner, WaitsForEachConditionThenStartsOnce) {
  Fixture f;
  f.app->settings.with([](jobs::Settings& s) { s.schedule = daily(); });

  f.app->schedule->cycle_at(kNow);  // the first load has not ended
  EXPECT_EQ(f.note(), "waiting for the signatures to load");
  f.app->load.with([](jobs::LoadState& s) { s.value = jobs::LoadState::NoSignatures{}; });
  f.app->schedule->cycle_at(kNow);
  EXPECT_EQ(f.note(), "waiting for signatures: there are none yet");
  f.app->load_now();
  {
    // An update whose updater waits until the test lets it end; nothing new, so no reload.
    const fs::path go = f.dir.path() / "updater-may-end";
    quorlith::test::ScopedEnv rules_api("QUORLITH_RULES_API", "http://127.0.0.1:1");
    quorlith::test::ScopedEnv updater(
        "QUORLITH_FRESHCLAM",
        quorlith::test::write_executable(f.dir.path() / "tools/freshclam",
                                         fmt::format("#!/bin/sh\nwhile [ ! -e '{}' ]; do sleep 0.05; done\n"
                                                     "echo 'daily.cvd database is up-to-date (version: 27001)'\n"
                                                     "exit 1\n",
                                                     go.string()))
            .string());
    ASSERT_TRUE(f.app->update->start(true));
    f.app->schedule->cycle_at(kNow);
    EXPECT_EQ(f.note(), "waiting for the signature update to finish");
    quorlith::test::write(go, "");
    for (int i = 0; i < 1200 && f.app->update->running(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(f.app->update->running());
  }
  quorlith::test::make_dirs(f.dir.path() / "files");
  std::optional<quorlith::test::HeldScan> manual;
  manual.emplace(f.app, jobs::ScanRequest{.kind = "folder", .folder = (f.dir.path() / "files").string()});
  f.app->schedule->cycle_at(kNow);
  EXPECT_EQ(f.note(), "waiting for the scan that is running");
  EXPECT_EQ(f.handled(), std::nullopt);
  // A daily schedule always has a slot due at the real time too (since_unix 0), so the note shows.
  EXPECT_EQ(f.app->schedule->status()["waiting"], "waiting for the scan that is running");

  manual->release();
  f.app->schedule->cycle_at(kNow);
  EXPECT_EQ(f.note(), std::nullopt);
  EXPECT_EQ(f.handled(), kSlotUnix);
  EXPECT_EQ(jobs::load_settings(f.app->home).schedule_handled, kSlotUnix);
  auto status = scan_status(*f.app);
  EXPECT_EQ(status["scheduled_slot"], kSlotUnix);
  EXPECT_EQ(status["kind"], "quick");
  quorlith::test::wait_for_scan_end(*f.app);

  // Handled: the next cycle starts nothing and clears the note (here one left by the next day's
  // slot, which waits for a load).
  f.app->load.with([](jobs::LoadState& s) { s.value = jobs::LoadState::Loading{0}; });
  f.app->schedule->cycle_at({kNow.get_time_zone(), kNow.get_sys_time() + 24h});
  EXPECT_EQ(f.note(), "waiting for the signatures to load");
  f.app->schedule->cycle_at(kNow);
  EXPECT_EQ(f.note(), std::nullopt);
  auto runs = jobs::scheduled_runs(f.app->home);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].finished);
  EXPECT_EQ(runs[0].slot_unix, kSlotUnix);
}

TEST(ScheduleRunner, RefusedStartRestoresTheHandledSlot) {
  Fixture f;
  f.app->load_now();
  // Only an edited settings file can hold a kind the rules refuse.
  f.app->settings.with([](jobs::Settings& s) {
    s.schedule = daily("deep");
    s.schedule_handled = 42;
  });
  f.app->schedule->cycle_at(kNow);
  EXPECT_EQ(f.note(), "not started yet: unknown scan kind deep");
  EXPECT_EQ(f.handled(), 42);
  EXPECT_EQ(jobs::load_settings(f.app->home).schedule_handled, 42);
  EXPECT_TRUE(jobs::scheduled_runs(f.app->home).empty());

  // No schedule: the note is left alone.
  f.app->settings.with([](jobs::Settings& s) { s.schedule.reset(); });
  f.app->schedule->cycle_at(kNow);
  EXPECT_EQ(f.note(), "not started yet: unknown scan kind deep");
}

TEST(ScheduleStatus, KeysRunsAndZone) {
  Fixture f;
  Json status = f.app->schedule->status();
  std::vector<std::string> keys;
  for (const auto& item : status.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schedule", "next_unix", "due_slot", "waiting", "runs", "zone"}));
  EXPECT_TRUE(status["schedule"].is_null());
  EXPECT_TRUE(status["next_unix"].is_null());
  EXPECT_TRUE(status["due_slot"].is_null());
  EXPECT_TRUE(status["zone"].get<std::string>().starts_with("UTC"));

  std::vector<jobs::ScheduledRun> runs;
  for (int i = 0; i < 12; ++i) runs.push_back({.slot_unix = i, .kind = "quick", .finished = i % 2 == 0});
  jobs::save_runs(f.app->home, runs);
  f.app->load_now();
  quorlith::test::HeldScan running(f.app, {.kind = "folder", .folder = (f.dir.path() / "user").string(), .slot = 11});
  status = f.app->schedule->status();
  ASSERT_EQ(status["runs"].size(), 10u);
  EXPECT_EQ(status["runs"][0]["slot_unix"], 11);
  EXPECT_EQ(status["runs"][0]["state"], "running");
  EXPECT_EQ(status["runs"][1]["state"], "done");
  EXPECT_EQ(status["runs"][2]["state"], "interrupted");
  EXPECT_EQ(status["runs"][9]["slot_unix"], 2);
}

TEST(ScheduleSet, ChecksStampsAndStores) {
  Fixture f;
  Schedule bad = daily();
  bad.hour = 24;
  EXPECT_EQ(schedule_set(*f.app, bad).error(), "the time must be between 00:00 and 23:59");
  EXPECT_FALSE(f.app->settings.copy().schedule);

  Schedule good = daily();
  good.since_unix = 5;
  const auto before = static_cast<int64_t>(quorlith::util::unix_now());
  auto status = schedule_set(*f.app, good);
  ASSERT_TRUE(status) << status.error();
  const auto stored = jobs::load_settings(f.app->home).schedule;
  ASSERT_TRUE(stored);
  EXPECT_GE(stored->since_unix, before);
  EXPECT_EQ((*status)["schedule"], quorlith::schedule::to_json(*stored));
  // Every slot up to the moment of saving is left behind.
  EXPECT_TRUE((*status)["due_slot"].is_null());
  EXPECT_TRUE((*status)["next_unix"].is_number());
}

// The latest 03:00 of `zone`'s wall clock at or before now, in Unix seconds.
int64_t latest_three_oclock(const date::time_zone* zone) {
  const date::zoned_time<std::chrono::system_clock::duration> now{zone, std::chrono::system_clock::now()};
  auto day = date::floor<date::days>(now.get_local_time());
  for (;; day -= date::days(1)) {
    auto slot = zone->to_sys(date::local_seconds(day) + 3h);
    if (slot <= now.get_sys_time()) return slot.time_since_epoch().count();
  }
}

// The runner starts a due slot wherever the computer's zone comes from: TZ, a zone file that is
// a plain copy (not a link), or nowhere (UTC, with a note in the status).
TEST(ScheduleRunner, StartsTheDueSlotInTheComputersZone) {
  struct Case {
    std::string name;
    std::optional<std::string> tz;
    std::string localtime;  // "copy": a plain copy of the zone's file; else a path that does not exist
    std::string zone_text;
    bool note;
  };
  const std::vector<Case> cases = {
      {"TZ", "Asia/Kolkata", "missing", "UTC+05:30", false},
      {"plain zone file", std::nullopt, "copy", "UTC+05:30", false},
      {"no zone", std::nullopt, "missing", "UTC+00:00", true},
  };
  quorlith::test::ScopedEnv tick("QUORLITH_SCHEDULE_TICK", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    fs::path localtime = f.dir.path() / "no-localtime";
    if (c.localtime == "copy") {
      localtime = f.dir.path() / "localtime";
      fs::copy_file("/usr/share/zoneinfo/Asia/Kolkata", localtime);
    }
    quorlith::test::ScopedEnv tz("TZ", c.tz);
    quorlith::test::ScopedEnv file("QUORLITH_LOCALTIME", localtime.string());
    f.app->load_now();
    f.app->settings.with([](jobs::Settings& s) { s.schedule = daily(); });
    const int64_t expected = latest_three_oclock(date::locate_zone(c.note ? "UTC" : "Asia/Kolkata"));

    Json status = f.app->schedule->status();
    const auto zone = status["zone"].get<std::string>();
    if (c.note)
      EXPECT_TRUE(zone.starts_with(c.zone_text + " (no time zone is set")) << zone;
    else
      EXPECT_EQ(zone, c.zone_text);
    EXPECT_EQ(status["due_slot"], expected);
    f.app->schedule->run();
    auto finished = [&] {
      auto runs = jobs::scheduled_runs(f.app->home);
      return !runs.empty() && runs.back().finished;
    };
    for (int i = 0; i < 1200 && !finished(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.handled(), expected);
    auto runs = jobs::scheduled_runs(f.app->home);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].slot_unix, expected);
    EXPECT_TRUE(runs[0].finished);
    // From now on nothing is due; the runner goes on without starting anything.
    f.app->settings.with([](jobs::Settings& s) { s.schedule->on = false; });
  }
}

TEST(ScheduleRunner, AFailedCycleIsNotedAndTheNextOneRuns) {
  quorlith::test::ScopedEnv tick("QUORLITH_SCHEDULE_TICK", "0");
  Fixture f;
  std::atomic<int> cycles{0};
  f.app->schedule->run([&cycles](const std::shared_ptr<App>& app) {
    int n = ++cycles;
    if (n == 1) throw std::runtime_error("the clock is gone");
    if (n == 2) {
      EXPECT_EQ(app->schedule->note(), "the last check failed: the clock is gone");
      throw 7;  // not even an exception
    }
    if (n == 3) EXPECT_EQ(app->schedule->note(), "the last check failed: unknown failure");
    // Slow down from here: the test is over once the third cycle has run.
    if (n >= 3) std::this_thread::sleep_for(1s);
  });
  for (int i = 0; i < 1200 && cycles < 3; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(cycles.load(), 3);
}

// stop() ends the runner whether it is in its pause (a day long here) or between cycles that
// follow one another at once: once it returns the runner holds the cycle no more, so nothing
// of the cycle runs later.
TEST(ScheduleRunner, StopEndsTheRunnerAndLetsGoOfItsCycle) {
  for (const char* tick : {"0", "86400"}) {
    SCOPED_TRACE(tick);
    quorlith::test::ScopedEnv env("QUORLITH_SCHEDULE_TICK", tick);
    Fixture f;
    auto cycles = std::make_shared<std::atomic<int>>(0);
    f.app->schedule->run([cycles](const std::shared_ptr<App>&) { ++*cycles; });
    if (std::string_view(tick) == "0")
      for (int i = 0; i < 1200 && *cycles < 3; ++i) std::this_thread::sleep_for(50ms);
    f.app->schedule->stop();
    EXPECT_EQ(cycles.use_count(), 1);
    const int seen = *cycles;
    // A second stop and a stop with no runner return at once.
    f.app->schedule->stop();
    EXPECT_EQ(*cycles, seen);
  }
}

TEST(ScheduleRunner, TickOutOfRangeIsRefused) {
  using std::chrono::seconds;
  EXPECT_EQ(jobs::schedule_tick(nullptr), seconds(30));
  for (const char* bad : {"", "abc", "-5", "+", "1.5", " 5", "86401", "18446744073709551615"})
    EXPECT_EQ(jobs::schedule_tick(bad), seconds(30)) << bad;
  EXPECT_EQ(jobs::schedule_tick("+5"), seconds(5));
  EXPECT_EQ(jobs::schedule_tick("0"), seconds(0));
  EXPECT_EQ(jobs::schedule_tick("86400"), seconds(86400));
}

// Runs the start-up and the given commands in a process of their own (the command probe) inside
// a private mount namespace, after `setup` (shell) has mounted what the case needs.
quorlith::util::Captured in_private_mounts(const std::string& setup, const fs::path& home,
                                           const std::vector<std::string>& commands) {
  quorlith::util::Command command;
  command.program = "/usr/bin/unshare";
  command.args = {"-m",
                  "sh",
                  "-c",
                  "set -e\n" + setup + "\nexec \"$0\" \"$@\"",
                  (fs::path(QUORLITH_TEST_TOOLS) / "command_probe").string(),
                  home.string()};
  command.args.insert(command.args.end(), commands.begin(), commands.end());
  command.env_remove = {"TZ", "QUORLITH_LOCALTIME"};
  auto ran = quorlith::util::run_capture(command, {.time = 60s});
  if (!ran) throw std::runtime_error(ran.error().chain());
  return *ran;
}

// The answer a command probe printed for a command: "ok …" or "error …".
std::string answer_of(const std::string& out, const std::string& name) {
  for (auto line : quorlith::util::lines(out))
    if (line.starts_with(name + " ")) return std::string(line.substr(name.size() + 1));
  return "no answer";
}

// The computer's zone comes from the system's own files, whatever state they are in: nothing
// usable gives UTC with a note, and nothing ever ends the program.
TEST(ScheduleStatus, ZoneFromTheSystemsFilesInEveryState) {
  if (::geteuid() != 0) GTEST_SKIP() << "private mount namespaces need root";
  struct Case {
    std::string name;
    std::string localtime;  // shell that makes $ETC/localtime
    bool no_database;
    std::string zone;  // the status's zone, up to the note
    bool note;
  };
  const std::vector<Case> cases = {
      {"missing", "", false, "UTC+00:00", true},
      {"empty", ": > \"$ETC/localtime\"", false, "UTC+00:00", true},
      {"garbage", "printf 'not a zone file at all\\n' > \"$ETC/localtime\"", false, "UTC+00:00", true},
      {"damaged zone file", "head -c 60 /usr/share/zoneinfo/Asia/Kolkata > \"$ETC/localtime\"", false, "UTC+00:00",
       true},
      {"link to a real zone", "ln -s /usr/share/zoneinfo/Asia/Kolkata \"$ETC/localtime\"", false, "UTC+05:30", false},
      {"plain copy of a zone", "cp /usr/share/zoneinfo/Asia/Kolkata \"$ETC/localtime\"", false, "UTC+05:30", false},
      {"no zone database", "ln -s /usr/share/zoneinfo/Asia/Kolkata \"$ETC/localtime\"", true, "UTC+00:00", true},
  };
  const std::string set = quorlith::util::to_compact(Json{{"schedule", quorlith::schedule::to_json(daily())}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path etc = dir.path() / "etc", empty = dir.path() / "empty";
    quorlith::test::make_dirs(empty);
    std::string setup =
        fmt::format("ETC='{}'\ncp -a /etc/. \"$ETC\"\nrm -f \"$ETC/localtime\"\n{}\n", etc.string(), c.localtime);
    setup += "mount --bind \"$ETC\" /etc\n";
    if (c.no_database) setup += fmt::format("mount --bind '{}' /usr/share/zoneinfo\n", empty.string());
    const auto ran = in_private_mounts(setup, dir.path() / "home",
                                       {"schedule_status", "{}", "schedule_set", set, "schedule_status", "{}"});
    EXPECT_TRUE(ran.status.success()) << ran.status.describe() << "\n" << ran.out << ran.err;
    const std::string status = answer_of(ran.out, "schedule_status");
    ASSERT_TRUE(status.starts_with("ok ")) << status << "\n" << ran.err;
    const auto zone = (*quorlith::util::parse_json(status.substr(3)))["zone"].get<std::string>();
    if (c.note)
      EXPECT_TRUE(zone.starts_with(c.zone + " (")) << zone;
    else
      EXPECT_EQ(zone, c.zone);
    // Storing a schedule answers as a success does, with the schedule in the answer.
    const std::string stored = answer_of(ran.out, "schedule_set");
    ASSERT_TRUE(stored.starts_with("ok ")) << stored;
    EXPECT_EQ((*quorlith::util::parse_json(stored.substr(3)))["schedule"]["hour"], 3);
  }
}

}  // namespace
}  // namespace quorlith_app
