#include "jobs/app.h"

#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <grp.h>
#include <pwd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "quorlith/layout.h"
#include "quorlith/scan/loader.h"

#include "jobs/last_report.h"
#include "quorlith/layout.h"
#include "quorlith/util/clock.h"
#include "quorlith/util/daemon.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"
#include "support.h"
#include "support/model_server.h"

namespace quorlith_app::jobs {
namespace {

namespace fs = std::filesystem;
using quorlith::test::write;
using quorlith::test::write_executable;
using quorlith::test::keys;
using quorlith::util::Json;
using quorlith::test::TempDir;

// Saves and model copies write through temporary siblings; those of writers killed midway are
// removed at the next start, and nothing else is.
TEST(AppStart, RemovesTemporaryFilesOfCutWrites) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const std::string gone = std::to_string(quorlith::test::gone_pid());
  const std::string tmp = ".tmp-" + gone + "-7";
  const std::vector<fs::path> cut = {
      write(home / ("app-settings.json" + tmp), "{\"watch_on\": tr"),
      write(home / ("reports/last-scan.json" + tmp), "{"),
      write(home / ("reports/scheduled.json" + tmp), "["),
      write(home / ("models/blobs/sha256-" + std::string(64, 'a') + tmp), "part of a blob"),
      write(home / ("models/.manifest" + tmp), "{}"),
      write(home / ("ollama.pid" + tmp), "12"),
      write(home / ("engine/freshclam.conf" + tmp), "DatabaseMirror"),
      write(home / ("engine/last-update.json" + tmp), "{"),
      write(home / ("engine/clamd.conf" + tmp), "LocalSocket"),
      write(home / ("engine/clamd.pid" + tmp), "12"),
      write(home / ("db/yara/yara-forge-core.yar" + tmp), "rule"),
      write(home / ("db/yara/yara-forge.json" + tmp), "{"),
  };
  const std::vector<fs::path> kept = {
      write(home / "app-settings.json.tmp-1-7", "a live writer's (pid 1 runs)"),
      write(home / ("reports/other.json" + tmp), "not our file"),
      write(home / ("app-settings.json.tmp-" + gone), "not the temporary form"),
      write(home / ("app-settings.json.tmp-" + gone + "-7x"), "not the temporary form"),
      write(home / ("db/hashes/list.txt" + tmp), "not beside our files"),
      write(home / ("db/yara/mine.yar" + tmp), "not one of the files we write there"),
  };
  auto app = App::open(home);
  for (const auto& p : cut) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST(AppLoad, StartsLoadingAndPublishesEachOutcome) {
  TempDir dir;
  const auto before = quorlith::util::unix_now();
  auto app = App::open(dir.path() / "home");
  EXPECT_TRUE(fs::is_directory(dir.path() / "home"));
  auto first = app->load.copy().to_json();
  EXPECT_EQ(first["state"], "loading");
  EXPECT_GE(first["since_unix"].get<uint64_t>(), before);
  EXPECT_EQ(app->engines(), nullptr);

  // Nothing installed: no signatures, no engine set.
  app->load_now();
  EXPECT_EQ(app->load.copy().to_json(), Json::parse(R"({"state":"no-signatures"})"));
  EXPECT_EQ(app->engines(), nullptr);

  // A rule folder whose only file fails holds no signature either: never a set that scans clean.
  write(app->home / "db/yara/broken.yar", "rule {");
  app->load_now();
  EXPECT_EQ(app->load.copy().to_json(), Json::parse(R"({"state":"no-signatures"})"));
  EXPECT_EQ(app->engines(), nullptr);
  fs::remove(app->home / "db/yara/broken.yar");

  // Rules but no ClamAV database: ready, index null.
  write(app->home / "db/yara/home.yar", "rule Home { condition: false }\n");
  app->load_now();
  auto ready = app->load.copy().to_json();
  EXPECT_EQ(keys(ready), (std::vector<std::string>{"state", "lines", "index", "seconds", "warnings"}));
  EXPECT_EQ(ready["state"], "ready");
  EXPECT_TRUE(ready["index"].is_null());
  auto in_use = app->engines();
  ASSERT_NE(in_use, nullptr);
  EXPECT_TRUE(in_use->yara().has_value());

  // A failed reload keeps the set in use and stores the whole chain.
  write(app->home / "db/hashes/latin1.txt", quorlith::util::sha256_hex("x") + " caf\xE9\n");
  app->load_now();
  auto failed = app->load.copy().to_json();
  EXPECT_EQ(keys(failed), (std::vector<std::string>{"state", "error"}));
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["error"], (app->home / "db/hashes/latin1.txt").native() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(app->engines(), in_use);

  // A reload that finds nothing drops the set; a holder keeps its own copy.
  fs::remove_all(app->home / "db");
  app->load_now();
  EXPECT_EQ(app->load.copy().to_json()["state"], "no-signatures");
  EXPECT_EQ(app->engines(), nullptr);
  EXPECT_TRUE(in_use->yara().has_value());
}

TEST(AppLoad, ClamavIndexOutcomeIsShown) {
  TempDir dir;
  write(dir.path() / "db/clamav/main.hdb", quorlith::util::md5_hex("evil") + ":4:Evil.Sig\n");
  auto app = App::open(dir.path());
  app->load_in_background();
  Json state;
  for (int i = 0; i < 600; ++i) {
    state = app->load.copy().to_json();
    if (state["state"] != "loading") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(state["state"], "ready") << state;
  EXPECT_TRUE(state["index"].get<std::string>().starts_with("built (")) << state;
  EXPECT_TRUE(state["warnings"].empty());
}

// Two loads at once while the databases change between them: the older load (paused after it
// has read the old databases, until the newer one was asked for) must not publish after the
// newer one, nor remove the index built for the newer databases.
TEST(AppLoad, NewestLoadWinsWhenTwoRunAtOnce) {
  TempDir dir;
  auto app = App::open(dir.path());
  std::mutex m;
  std::condition_variable changed;
  int loaded = 0;  // loads of this round that have read the databases
  bool newer_asked = false;
  bool newer_done = false;
  app->checkpoint = [&](std::string_view point) {
    std::unique_lock lock(m);
    if (point == kPointLoadRequested && loaded == 1) {
      newer_asked = true;
      changed.notify_all();
    }
    if (point != kPointLoadDone || ++loaded != 1) return;
    changed.notify_all();
    changed.wait(lock, [&] { return newer_asked; });
    // Give the newer load the time to finish first, unless it has to wait for this one.
    changed.wait_for(lock, std::chrono::milliseconds(30), [&] { return newer_done; });
  };
  auto database = [&](int round, std::string_view version, int signatures) {
    std::string lines;
    for (int i = 0; i < signatures; ++i) {
      std::string body = fmt::format("{} {} {}", version, round, i);
      lines += fmt::format("{}:{}:Sig.{}.{}.{}\n", quorlith::util::md5_hex(body), body.size(), version, round, i);
    }
    write(app->home / "db/clamav/main.hdb", lines);
  };
  for (int round = 0; round < 100; ++round) {
    {
      std::lock_guard lock(m);
      loaded = 0;
      newer_asked = newer_done = false;
    }
    database(round, "old", 1);
    std::thread older([&] { app->load_now(); });
    {
      std::unique_lock lock(m);
      changed.wait(lock, [&] { return loaded >= 1; });
    }
    database(round, "new", 2);
    std::thread newer([&] {
      app->load_now();
      std::lock_guard lock(m);
      newer_done = true;
      changed.notify_all();
    });
    older.join();
    newer.join();

    auto expected = quorlith::loader::load(app->home, {});
    ASSERT_TRUE(expected) << expected.error().chain();
    const auto want = expected->engines.describe();
    auto state = app->load.copy();
    auto* ready = std::get_if<LoadState::Ready>(&state.value);
    ASSERT_NE(ready, nullptr) << state.to_json();
    ASSERT_EQ(ready->lines, want) << "round " << round;
    ASSERT_NE(app->engines(), nullptr);
    ASSERT_EQ(app->engines()->describe(), want) << "round " << round;
    // The state's index is the one the fresh load found in place, and it is still there.
    ASSERT_TRUE(ready->index && expected->engines.clamav() && expected->engines.clamav()->index_status());
    ASSERT_TRUE(expected->engines.clamav()->index_status()->text().starts_with("used ")) << "round " << round;
    ASSERT_TRUE(ready->index->ends_with(expected->engines.clamav()->index_status()->path.native())) << *ready->index;
  }
}

TEST(AppLastReport, PublishedWithItsFileAndReadAtTheNextStart) {
  TempDir dir;
  auto app = App::open(dir.path());
  EXPECT_FALSE(app->last_report->copy());

  quorlith::scan::ScanReport report;
  report.files_scanned = 3;
  report.results.push_back({.path = "/data/b\xFFname", .size = 4, .error = "reading failed"});
  app->last_report->publish(report);
  EXPECT_EQ(app->last_report->copy(), report);
  auto text = quorlith::util::read_file(dir.path() / "reports/last-scan.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, quorlith::scan::to_pretty(report));

  auto again = App::open(dir.path());
  auto read = again->last_report->copy();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->files_scanned, 3u);
  EXPECT_EQ(read->results.at(0).path, "/data/b\xEF\xBF\xBDname");  // the file holds text
}

TEST(AppLastReport, BadFileMeansNoReportAndUnwritableFolderKeepsItInMemory) {
  TempDir dir;
  write(dir.path() / "reports/last-scan.json", "{\"tool\": \"quorlith\"");
  EXPECT_FALSE(App::open(dir.path())->last_report->copy());

  TempDir other;
  write(other.path() / "reports", "a file where the folder should be");
  auto app = App::open(other.path());
  quorlith::scan::ScanReport report;
  report.files_scanned = 9;
  app->last_report->publish(report);
  EXPECT_EQ(app->last_report->copy(), report);
}

// A FIFO (or device) where a file of the data home belongs reads as a damaged file: the
// start-up and every command answer without waiting for a writer that never comes.
TEST(AppStart, FifosInPlaceOfTheDataHomesFilesAreDamagedFilesNeverWaitedOn) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const std::vector<fs::path> fifos = {
      quorlith::layout::settings_file(home),
      quorlith::layout::last_report_file(home),
      quorlith::layout::run_log_file(home),
      quorlith::layout::last_update_file(home),
      quorlith::layout::ollama_pid(home),
      quorlith::layout::yara_dir(home) / "yara-forge.json",
      quorlith::layout::clamd_pid(quorlith::layout::work_dir(home)),
  };
  for (const auto& fifo : fifos) {
    quorlith::test::make_dirs(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  }
  const std::vector<std::string> commands = {
      "overview",        "{}",
      "scan_status",     "{}",
      "scan_plan",       R"({"kind":"quick"})",
      "watch_status",    "{}",
      "vault_list",      "{}",
      "update_status",   "{}",
      "schedule_status", "{}",
      "models",          "{}",
      "ai_status",       "{}",
      "ai_stop",         "{}",
      "ai_explain",      R"({"path":"/nowhere"})",
      "schedule_set",    R"({"schedule":{"on":false,"every":"day","hour":3,"minute":0,"kind":"quick"}})",
      "schedule_status", "{}"};
  quorlith::util::Command probe{fs::path(QUORLITH_TEST_TOOLS) / "command_probe", {home.string()}};
  probe.args.insert(probe.args.end(), commands.begin(), commands.end());
  auto ran = quorlith::util::run_capture(probe, {.time = std::chrono::seconds(60)});
  ASSERT_TRUE(ran) << ran.error().chain();
  EXPECT_TRUE(ran->status.success()) << ran->status.describe() << "\n" << ran->out << ran->err;
  EXPECT_TRUE(ran->out.starts_with("started\n")) << ran->out;
  EXPECT_EQ(ran->out.find("no answer"), std::string::npos) << ran->out;
  for (size_t i = 0; i < commands.size(); i += 2)
    EXPECT_NE(ran->out.find(commands[i] + " "), std::string::npos) << commands[i] << "\n" << ran->out;
  // The start-up's note names the settings file and where it is kept.
  EXPECT_NE(ran->err.find("not a regular file"), std::string::npos) << ran->err;
  EXPECT_NE(ran->err.find("app-settings.json.rejected"), std::string::npos) << ran->err;
  // The schedule was saved: the FIFO is kept beside, a real file took its place.
  EXPECT_TRUE(fs::is_fifo(quorlith::layout::settings_file(home).string() + ".rejected"));
  EXPECT_TRUE(fs::is_regular_file(quorlith::layout::settings_file(home)));
}

// Whether the process runs (a zombie that nobody reaped has ended).
bool alive(pid_t pid) {
  auto stat = quorlith::util::read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z' &&
         (*stat)[close + 2] != 'X';
}

bool ends_within(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (alive(pid) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !alive(pid);
}

// The ClamAV daemon and the model server of a program killed with SIGKILL outlive it; the next
// start stops both and removes their pid files.
TEST(AppStart, StopsTheServersOfAKilledRun) {
  TempDir dir;
  const fs::path home = dir.path() / "home", db = dir.path() / "db", ready = dir.path() / "ready";
  write(db / "test.hdb", quorlith::util::md5_hex("bytes listed by digest\n") + ":23:Quorlith.Test.Hash\n");
  quorlith::util::Command step{
      fs::path(QUORLITH_TEST_TOOLS) / "servers_step",
      {home.native(), db.native(), std::to_string(quorlith::test::free_port()), ready.native()}};
  step.env_set = {{"QUORLITH_CLAMD", "/usr/sbin/clamd"}, {"QUORLITH_OLLAMA", quorlith::test::standin().native()}};
  step.err = quorlith::util::Output::pipe();
  auto child = quorlith::util::Child::spawn(step);
  ASSERT_TRUE(child) << child.error().chain();
  for (int i = 0; i < 1200 && !fs::exists(ready) && !child->try_wait(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(ready)) << "the servers did not start";
  pid_t clamd = 0, model = 0;
  ASSERT_EQ(std::sscanf(quorlith::util::read_file(ready)->c_str(), "clamd %d\nmodel %d", &clamd, &model), 2);
  child->kill(SIGKILL);
  (void)child->wait();
  ASSERT_TRUE(alive(clamd));
  ASSERT_TRUE(alive(model));

  auto app = App::open(home);
  app->stop_left_servers();
  EXPECT_TRUE(ends_within(clamd, std::chrono::seconds(10)));
  EXPECT_TRUE(ends_within(model, std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(quorlith::layout::clamd_pid(quorlith::layout::work_dir(home))));
  EXPECT_FALSE(fs::exists(quorlith::layout::ollama_pid(home)));
  app->on_exit();
}

// A pid file that names another user's process, a process that took over a recorded pid, or a
// bare pid names nothing of ours: the start-up sends it nothing.
TEST(AppStart, LeavesAloneWhatAPidFileDoesNotNameForCertain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  TempDir dir;
  const fs::path home = dir.path() / "home";
  quorlith::test::StandIn theirs(dir.path() / "their-store", {}, "nobody");
  quorlith::util::Command sleeper{"/bin/sleep", {"60"}};
  auto mine = quorlith::util::Child::spawn(sleeper);
  ASSERT_TRUE(mine);
  const auto their_start = quorlith::util::process_start_time(theirs.pid());
  const auto my_start = quorlith::util::process_start_time(mine->pid());
  ASSERT_TRUE(their_start && my_start);
  struct Case {
    const char* what;
    std::string record;
    pid_t pid;
  };
  const Case cases[] = {
      {"another user's process", fmt::format("{} {}", theirs.pid(), *their_start), theirs.pid()},
      {"a pid taken over by another process", fmt::format("{} {}", mine->pid(), *my_start + 1), mine->pid()},
      {"a bare pid", std::to_string(mine->pid()), mine->pid()},
  };
  for (const Case& c : cases) {
    write(quorlith::layout::ollama_pid(home), c.record);
    write(quorlith::layout::clamd_pid(quorlith::layout::work_dir(home)), c.record);
    App::open(home)->stop_left_servers();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(alive(c.pid)) << c.what;
  }
  EXPECT_FALSE(theirs.ended());
  EXPECT_FALSE(mine->try_wait());
  mine->kill(SIGKILL);
  (void)mine->wait();
}

// Every command the page may call, with arguments it accepts.
const std::vector<std::string> kAllCommands = {
    "overview",
    "{}",
    "scan_plan",
    R"({"kind":"quick"})",
    "scan_start",
    R"({"kind":"quick","quarantine":false,"official":false})",
    "scan_status",
    "{}",
    "scan_cancel",
    "{}",
    "watch_set",
    R"({"on":true})",
    "watch_add_folder",
    R"({"folder":"/tmp"})",
    "watch_remove_folder",
    R"({"folder":"/tmp"})",
    "watch_status",
    "{}",
    "vault_list",
    "{}",
    "vault_restore",
    R"({"id":"x"})",
    "vault_delete",
    R"({"id":"x"})",
    "quarantine_file",
    R"({"path":"/nowhere"})",
    "update_start",
    "{}",
    "update_status",
    "{}",
    "eicar_folder",
    "{}",
    "schedule_status",
    "{}",
    "schedule_set",
    R"({"schedule":{"on":true,"every":"day","hour":3,"minute":0,"kind":"quick"}})",
    "models",
    "{}",
    "ai_start",
    "{}",
    "ai_stop",
    "{}",
    "ai_get_model",
    R"({"name":"x"})",
    "ai_explain",
    R"({"path":"/nowhere"})",
    "ai_status",
    "{}"};

// Every file and folder under `root` with its size (links not followed).
std::map<std::string, uintmax_t> listing(const fs::path& root) {
  std::map<std::string, uintmax_t> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out[it->path().native()] = it->is_regular_file() && !it->is_symlink() ? it->file_size() : 0;
  return out;
}

struct Nobody {
  uid_t uid;
  gid_t gid;
};
Nobody nobody() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? Nobody{pw->pw_uid, pw->pw_gid} : Nobody{0, 0};
}

// Runs the start-up and `commands` as the desktop does, in a process of its own.
quorlith::util::Captured probe_start(const fs::path& home, const fs::path& freshclam,
                                     const std::vector<std::string>& commands) {
  quorlith::util::Command probe{fs::path(QUORLITH_TEST_TOOLS) / "command_probe", {home.string()}};
  probe.args.insert(probe.args.end(), commands.begin(), commands.end());
  probe.env_set = {{"QUORLITH_FRESHCLAM", freshclam.native()}, {"QUORLITH_CLAMD", "/nowhere/clamd"}};
  auto ran = quorlith::util::run_capture(probe, {.time = std::chrono::seconds(240)});
  EXPECT_TRUE(ran) << ran.error().chain();
  return ran ? std::move(*ran) : quorlith::util::Captured{};
}

// A data home another user made, or reached through a folder another user may change, runs
// nothing: no sweep signals what its pid files name, no lock, no update, and every command
// answers the refusal.
TEST(AppStart, DataHomeNotOursRunsNothingAndEveryCommandAnswersTheRefusal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another user";
  const Nobody them = nobody();
  ASSERT_NE(them.uid, 0u);
  const group* other_group = ::getgrnam("nogroup");
  ASSERT_NE(other_group, nullptr);
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> make;  // the data home to use, made under the folder
    const char* says;
  };
  const Case cases[] = {
      {"a folder of nobody's, mode 0777",
       [&](const fs::path& dir) {
         const fs::path home = dir / "home";
         fs::create_directory(home);
         EXPECT_EQ(::chown(home.c_str(), them.uid, them.gid), 0);
         EXPECT_EQ(::chmod(home.c_str(), 0777), 0);
         return home;
       },
       "belongs to another user"},
      {"a folder of nobody's, mode 0755, in a group-writable folder",
       [&](const fs::path& dir) {
         const fs::path shared = dir / "shared", home = shared / "home";
         fs::create_directories(home);
         EXPECT_EQ(::chown(shared.c_str(), 0, other_group->gr_gid), 0);
         EXPECT_EQ(::chmod(shared.c_str(), 0775), 0);
         EXPECT_EQ(::chown(home.c_str(), them.uid, them.gid), 0);
         EXPECT_EQ(::chmod(home.c_str(), 0755), 0);
         return home;
       },
       "chmod go-w"},
      {"a link of nobody's to a folder of ours",
       [&](const fs::path& dir) {
         const fs::path ours = dir / "ours", link = dir / "link";
         fs::create_directory(ours);
         EXPECT_EQ(::chmod(ours.c_str(), 0700), 0);
         fs::create_directory_symlink(ours, link);
         EXPECT_EQ(::lchown(link.c_str(), them.uid, them.gid), 0);
         return link;
       },
       "link owned by another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path home = c.make(dir.path());
    const fs::path ran_marker = dir.path() / "updater-ran";
    const fs::path freshclam =
        write_executable(dir.path() / "freshclam", "#!/bin/sh\ntouch '" + ran_marker.native() + "'\n");
    // Pid records of our own processes, with their right start times.
    std::vector<quorlith::util::Child> ours;
    for (int i = 0; i < 3; ++i) {
      auto child = quorlith::util::Child::spawn({"/bin/sleep", {"120"}});
      ASSERT_TRUE(child);
      ours.push_back(std::move(*child));
    }
    auto record = [](const quorlith::util::Child& child) {
      return fmt::format("{} {}\n", child.pid(), *quorlith::util::process_start_time(child.pid()));
    };
    write(quorlith::layout::clamd_pid(quorlith::layout::work_dir(home)), record(ours[0]));
    write(quorlith::layout::ollama_pid(home), record(ours[1]));
    write(quorlith::layout::instance_lock(home), record(ours[2]));
    const auto before = listing(dir.path() / "");

    auto ran = probe_start(home, freshclam, kAllCommands);
    EXPECT_TRUE(ran.out.starts_with("started\n")) << ran.out << ran.err;
    for (size_t i = 0; i < kAllCommands.size(); i += 2) {
      const size_t at = ran.out.find("\n" + kAllCommands[i] + " ");
      ASSERT_NE(at, std::string::npos) << kAllCommands[i] << "\n" << ran.out;
      const std::string line = ran.out.substr(at + 1, ran.out.find('\n', at + 1) - at - 1);
      EXPECT_TRUE(line.starts_with(kAllCommands[i] + " error ")) << line;
      EXPECT_NE(line.find(c.says), std::string::npos) << line;
    }
    EXPECT_FALSE(fs::exists(ran_marker)) << "the updater ran";
    EXPECT_EQ(listing(dir.path() / ""), before) << "something was written";
    for (auto& child : ours) {
      EXPECT_FALSE(child.try_wait()) << "a recorded process was signalled";
      child.kill(SIGKILL);
      (void)child.wait();
    }
  }
}

// An instance lock that cannot be opened or locked is no lock: the start is refused with its
// name, and nothing else runs (no sweep of the servers its pid files name).
TEST(AppStart, InstanceLockThatCannotBeTakenRefusesTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  const Nobody them = nobody();
  struct Case {
    const char* what;
    std::function<void(const fs::path& lock)> plant;
  };
  const Case cases[] = {
      {"a folder", [](const fs::path& lock) { fs::create_directory(lock); }},
      {"a file of nobody's",
       [&](const fs::path& lock) {
         write(lock, "");
         EXPECT_EQ(::chown(lock.c_str(), them.uid, them.gid), 0);
         EXPECT_EQ(::chmod(lock.c_str(), 0666), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path home = dir.path() / "home";
    ASSERT_TRUE(quorlith::util::make_our_folder(home));
    auto server = quorlith::util::Child::spawn({"/bin/sleep", {"120"}});
    ASSERT_TRUE(server);
    write(quorlith::layout::ollama_pid(home),
          fmt::format("{} {}\n", server->pid(), *quorlith::util::process_start_time(server->pid())));
    c.plant(quorlith::layout::instance_lock(home));
    const fs::path freshclam = write_executable(dir.path() / "freshclam", "#!/bin/sh\nexit 1\n");

    auto ran = probe_start(home, freshclam, {"overview", "{}"});
    EXPECT_FALSE(ran.status.success()) << ran.out;
    EXPECT_EQ(ran.out.find("started"), std::string::npos) << ran.out;
    EXPECT_NE(ran.err.find(quorlith::layout::instance_lock(home).native()), std::string::npos) << ran.err;
    EXPECT_FALSE(server->try_wait()) << "the sweep ran";
    server->kill(SIGKILL);
    (void)server->wait();
  }
}

// A data home writable by our own private group (a umask of 002 makes such folders) is ours;
// a folder writable by a group of others is refused with the fix named.
TEST(AppStart, GroupWritableHomeIsOursOnlyWhenTheGroupIsOurPrivateGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another group";
  // Root's private group is "root", with no other member.
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directory(home);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0775), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0775), 0);
  const fs::path freshclam = write_executable(dir.path() / "freshclam", "#!/bin/sh\nexit 1\n");
  auto ran = probe_start(home, freshclam, {"overview", "{}"});
  EXPECT_NE(ran.out.find("\noverview ok "), std::string::npos) << ran.out << ran.err;

  const group* other_group = ::getgrnam("nogroup");
  ASSERT_NE(other_group, nullptr);
  ASSERT_EQ(::chown(home.c_str(), 0, other_group->gr_gid), 0);
  ran = probe_start(home, freshclam, {"overview", "{}"});
  EXPECT_NE(ran.out.find("\noverview error "), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("chmod go-w " + home.native()), std::string::npos) << ran.out;
}

}  // namespace
}  // namespace quorlith_app::jobs
