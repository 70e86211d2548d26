#include "commands/dispatch.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "commands/scan.h"
#include "commands/update.h"
#include "jobs/app.h"
#include "jobs/schedule_job.h"
#include "jobs/update_job.h"
#include "jobs/watch_job.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/utf8.h"
#include "support.h"
#include "support/app_home.h"

namespace quorlith_app {
namespace {

namespace fs = std::filesystem;
using jobs::App;
using quorlith::test::write;
using quorlith::util::Json;
using quorlith::test::TempDir;

// Starts a call and hands back its answer's future, or none when the call was not handled.
std::optional<std::future<Answer>> start(std::string_view name, Json args, std::shared_ptr<App> app,
                                         FolderPicker picker = {}) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  CommandCall call{std::move(args), [promise](Answer a) { promise->set_value(std::move(a)); }, std::move(picker)};
  if (!dispatch_command(name, std::move(call), std::move(app))) return std::nullopt;
  return future;
}

Answer call(std::string_view name, Json args, std::shared_ptr<App> app, FolderPicker picker = {}) {
  auto future = start(name, std::move(args), std::move(app), std::move(picker));
  if (!future) return std::unexpected(std::string("not handled"));
  return future->get();
}

std::string refusal(std::string_view name, Json args, std::shared_ptr<App> app) {
  auto answer = call(name, std::move(args), std::move(app));
  return answer ? "answered " + answer->dump() : answer.error();
}

// A data home whose hash list flags "evil\n", loaded.
std::shared_ptr<App> loaded_app(const fs::path& home) { return quorlith::test::loaded_app(home, "evil\n"); }

TEST(Dispatch, OnlyExactNamesAreHandled) {
  const char* handled[] = {"overview",      "scan_plan",     "pick_folder",      "scan_start",          "scan_status",
                           "scan_cancel",   "watch_set",     "watch_add_folder", "watch_remove_folder", "watch_status",
                           "vault_list",    "vault_restore", "vault_delete",     "quarantine_file",     "update_start",
                           "update_status", "eicar_folder",  "schedule_status",  "schedule_set",        "models",
                           "ai_start",      "ai_stop",       "ai_get_model",     "ai_explain",          "ai_status"};
  for (std::string_view name : handled) {
    auto future = start(name, Json::object(), nullptr);
    ASSERT_TRUE(future) << name;
    future->get();
  }
  const char* unknown[] = {"Scan_plan", "scan_plan ", "scan_pla",      "scan_plans",  "SCAN_STATUS", "",
                           "scan",      "overviews",  "pick_folder\n", " vault_list", "models_"};
  for (std::string_view name : unknown) EXPECT_FALSE(start(name, Json::object(), nullptr)) << name;
  EXPECT_FALSE(start(std::string_view("scan_plan\0", 10), Json::object(), nullptr));
}

TEST(Dispatch, UnregisteredAppIsRefusedButPickFolderWorks) {
  EXPECT_EQ(refusal("scan_status", Json::object(), nullptr),
            "state not managed for field `app` on command `scan_status`");
  // The state is looked up before any argument.
  EXPECT_EQ(refusal("scan_start", Json::object(), nullptr),
            "state not managed for field `app` on command `scan_start`");
  auto picked = call("pick_folder", Json::object(), nullptr, [] { return std::optional<std::string>("/a/b\xFF/"); });
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, Json("/a/b\xEF\xBF\xBD/"));
  auto cancelled = call("pick_folder", Json::object(), nullptr, [] { return std::optional<std::string>(); });
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  auto windowless = call("pick_folder", Json::object(), nullptr);
  ASSERT_TRUE(windowless);
  EXPECT_TRUE(windowless->is_null());
}

TEST(Dispatch, AWaitingCommandHoldsUpNoOther) {
  TempDir dir;
  auto app = App::open(dir.path() / "home");
  // Pickers left open: each holds its task until the user answers.
  std::promise<void> close;
  std::shared_future<void> closed = close.get_future().share();
  std::vector<std::future<Answer>> open;
  for (int i = 0; i < 12; ++i)
    open.push_back(*start("pick_folder", Json::object(), app, [closed] {
      closed.wait();
      return std::optional<std::string>("/picked");
    }));
  EXPECT_EQ(call("scan_status", Json::object(), app), Answer(scan_status(*app)));
  close.set_value();
  for (auto& answer : open) EXPECT_EQ(answer.get(), Answer(Json("/picked")));
}

TEST(Dispatch, ArgumentRefusalsNameTheFirstBadKey) {
  TempDir dir;
  auto app = App::open(dir.path() / "home");
  struct Case {
    std::string name;
    Json args;
    std::string refusal;
  };
  const Case cases[] = {
      {"scan_start", Json::object(),
       "invalid args `kind` for command `scan_start`: command scan_start missing required key kind"},
      // kind missing: folder, quarantine and official are never looked at, bad as they are.
      {"scan_start",
       {{"folder", 3}, {"quarantine", "x"}},
       "invalid args `kind` for command `scan_start`: command scan_start missing required key kind"},
      {"scan_start",
       {{"kind", nullptr}},
       "invalid args `kind` for command `scan_start`: invalid type: null, expected a string"},
      {"scan_start",
       {{"kind", "quick"}, {"folder", 3}},
       "invalid args `folder` for command `scan_start`: invalid type: integer `3`, expected a string"},
      {"scan_start",
       {{"kind", "quick"}, {"quarantine", 1}, {"official", "no"}},
       "invalid args `quarantine` for command `scan_start`: invalid type: integer `1`, expected a boolean"},
      {"scan_start",
       {{"kind", "quick"}, {"quarantine", "true"}},
       "invalid args `quarantine` for command `scan_start`: invalid type: string \"true\", expected a boolean"},
      {"scan_start",
       {{"kind", "quick"}, {"quarantine", nullptr}},
       "invalid args `quarantine` for command `scan_start`: invalid type: null, expected a boolean"},
      {"scan_start",
       {{"kind", "quick"}, {"quarantine", false}},
       "invalid args `official` for command `scan_start`: command scan_start missing required key official"},
      {"scan_plan",
       {{"kind", Json::array()}},
       "invalid args `kind` for command `scan_plan`: invalid type: sequence, expected a string"},
      {"vault_restore",
       {{"id", Json::object()}},
       "invalid args `id` for command `vault_restore`: invalid type: map, expected a string"},
      {"vault_delete", Json::array({"x"}),
       "invalid args `id` for command `vault_delete`: command vault_delete missing required key id"},
      {"quarantine_file",
       {{"path", true}},
       "invalid args `path` for command `quarantine_file`: invalid type: boolean `true`, expected a string"},
      {"schedule_set", Json::object(),
       "invalid args `schedule` for command `schedule_set`: command schedule_set missing required key schedule"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.name, c.args, app), c.refusal) << c.name << " " << c.args.dump();
}

TEST(Dispatch, ScheduleReaderRefusalStoresNothing) {
  TempDir dir;
  auto app = App::open(dir.path() / "home");
  auto refused = refusal("schedule_set", {{"schedule", {{"on", true}}}}, app);
  EXPECT_TRUE(refused.starts_with("invalid args `schedule` for command `schedule_set`: ")) << refused;
  EXPECT_FALSE(fs::exists(dir.path() / "home/app-settings.json"));

  // Read, but rejected by the rules: the rules' own text.
  // Numbers as the page sends them (parsed, so unsigned).
  Json bad = Json::parse(R"({"on": true, "every": "day", "hour": 25, "minute": 0, "kind": "quick"})");
  auto answer = call("schedule_set", {{"schedule", bad}}, app);
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().starts_with("invalid args")) << answer.error();
  EXPECT_FALSE(fs::exists(dir.path() / "home/app-settings.json"));

  Json good = Json::parse(R"({"on": true, "every": "day", "hour": 3, "minute": 30, "kind": "quick"})");
  auto stored = call("schedule_set", {{"schedule", good}, {"extra", 1}}, app);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ((*stored)["schedule"]["hour"], 3);
  EXPECT_TRUE(fs::exists(dir.path() / "home/app-settings.json"));
}

TEST(Dispatch, AnswersMatchTheHostOperations) {
  TempDir dir;
  auto app = App::open(dir.path() / "home");
  const auto folder = write(dir.path() / "f/one.txt", "x").parent_path().string();

  // folder left out and null are the same; extra keys are ignored.
  auto absent = call("scan_plan", {{"kind", "folder"}}, app);
  auto null = call("scan_plan", {{"kind", "folder"}, {"folder", nullptr}, {"other", 5}}, app);
  EXPECT_EQ(absent, null);
  EXPECT_EQ(absent, scan_plan(*app, "folder", std::nullopt));
  ASSERT_FALSE(absent);
  // An empty text reaches the host operation unchanged.
  EXPECT_EQ(call("scan_plan", {{"kind", "folder"}, {"folder", ""}}, app), scan_plan(*app, "folder", ""));
  EXPECT_EQ(call("scan_plan", {{"kind", "folder"}, {"folder", folder}}, app), scan_plan(*app, "folder", folder));

  // Commands without arguments ignore whatever object comes.
  EXPECT_EQ(call("scan_status", {{"x", 1}}, app), Answer(scan_status(*app)));
  EXPECT_EQ(call("scan_status", Json::array({1}), app), Answer(scan_status(*app)));
  EXPECT_EQ(call("scan_cancel", Json::object(), app), Answer(Json(nullptr)));
  EXPECT_EQ(call("schedule_status", Json::object(), app), Answer(app->schedule->status()));
  EXPECT_EQ(call("update_status", {{"x", 1}}, app), Answer(update_status(*app)));
  EXPECT_EQ(call("watch_status", Json::object(), app), Answer(app->watch->status()));
  EXPECT_EQ(refusal("ai_get_model", {{"model", "x"}, {"copy", "true"}}, app),
            "invalid args `copy` for command `ai_get_model`: invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(call("ai_explain", {{"path", "/nowhere"}}, app).error(), "no scan report");
  auto over = call("overview", {{"x", 1}}, app);
  ASSERT_TRUE(over);
  EXPECT_EQ((*over)["home"], (dir.path() / "home").string());
  EXPECT_EQ(refusal("watch_set", {{"on", 1}, {"quarantine", true}}, app),
            "invalid args `on` for command `watch_set`: invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(call("watch_set", {{"on", true}, {"quarantine", false}, {"extra", "x"}}, app).error(),
            "signatures are not loaded yet");
  auto vault = call("vault_list", Json::object(), app);
  ASSERT_TRUE(vault) << vault.error();
  EXPECT_EQ((*vault)["items"], Json::array());
  EXPECT_FALSE(call("vault_restore", {{"id", "no-such-item"}}, app));
}

TEST(Dispatch, TwoScanStartsAtOnceStartOne) {
  TempDir dir;
  auto app = loaded_app(dir.path() / "home");
  for (int i = 0; i < 1000; ++i) write(dir.path() / "tree" / fmt::format("f{}.txt", i), "clean\n");
  const Json args = {
      {"kind", "folder"}, {"folder", (dir.path() / "tree").string()}, {"quarantine", false}, {"official", false}};

  auto first = start("scan_start", args, app);
  auto second = start("scan_start", args, app);
  ASSERT_TRUE(first && second);
  Answer answers[] = {first->get(), second->get()};
  const int started = (answers[0] ? 1 : 0) + (answers[1] ? 1 : 0);
  EXPECT_EQ(started, 1);
  for (const auto& a : answers) {
    if (a) {
      EXPECT_TRUE(a->is_null());
    }
  }
  for (int i = 0; i < 1200 && scan_status(*app)["running"].get<bool>(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// A folder path with a NUL byte would name another folder once handed to the system (the part
// before the NUL), so the commands refuse it and start or store nothing.
// Threads of this process now.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Six clients call status commands at once, each waiting for its answer before the next call,
// for ten seconds: every call is answered and the command workers never pass their number.
TEST(Dispatch, SixClientsAtOnceKeepTheThreadCountBounded) {
  TempDir dir;
  auto app = App::open(dir.path() / "home");
  const char* names[] = {"overview",   "scan_status",     "watch_status", "update_status",
                         "vault_list", "schedule_status", "ai_status"};
  constexpr int kClients = 6;
  const size_t before = thread_count();
  std::atomic<bool> going{true};
  std::atomic<int> failures{0}, answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (size_t i = c; going; ++i) {
        auto answer = call(names[i % std::size(names)], Json::object(), app);
        if (!answer) ++failures;
        ++answered;
      }
    });
  size_t most = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    most = std::max(most, thread_count());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  going = false;
  for (auto& client : clients) client.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(answered, kClients);
  EXPECT_LE(most, before + kClients + kCommandWorkers);
}

// The threads of every process whose real user is `uid`, as the per-user limit counts them.
size_t threads_of(uid_t uid) {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    if (entry.path().filename().native()[0] > '9') continue;
    auto status = quorlith::util::read_file(entry.path() / "status");
    if (!status) continue;
    unsigned real = 0, threads = 0;
    auto uid_at = status->find("\nUid:"), threads_at = status->find("\nThreads:");
    if (uid_at == std::string::npos || threads_at == std::string::npos) continue;
    if (std::sscanf(status->c_str() + uid_at, "\nUid: %u", &real) == 1 && real == uid &&
        std::sscanf(status->c_str() + threads_at, "\nThreads: %u", &threads) == 1)
      count += threads;
  }
  return count;
}

// A user id with no thread on the machine, so no other process counts against a limit of its
// threads; from a start that differs between test processes run side by side.
uid_t unused_uid() {
  uid_t uid = 47000 + static_cast<uid_t>(::getpid() % 2000);
  while (threads_of(uid) != 0) ++uid;
  return uid;
}

// Reads `fd` into `out` until it holds `text` or the stream ends; bounded.
bool read_until(int fd, std::string& out, std::string_view text) {
  for (int i = 0; i < 1200 && out.find(text) == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out.find(text) != std::string::npos;
}

// A folder scan started when the user may start only two more threads (the scan's own and one
// more) still ends, on fewer workers, and the program answers: the pool is never left to fail
// inside. In a child under a user id of its own, so no other process counts against its limit.
TEST(Dispatch, ScanNearTheThreadLimitEndsOnFewerWorkers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
  const uid_t uid = unused_uid();
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const fs::path home = dir.path() / "home", folder = dir.path() / "files", go = dir.path() / "go";
  quorlith::test::flag_by_hash(home, "evil bytes", "Evil.Listed");
  for (int d = 0; d < 40; ++d)
    for (int f = 0; f < 10; ++f)
      write(folder / fmt::format("d{}/f{}", d, f), d == 7 && f == 3 ? "evil bytes" : fmt::format("clean {} {}", d, f));
  // The test's folders are private to root: the child's user is given both trees.
  for (const fs::path& tree : {home, folder}) {
    for (const auto& entry : fs::recursive_directory_iterator(tree))
      ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0);
    ASSERT_EQ(::chown(tree.c_str(), uid, uid), 0);
  }

  quorlith::util::Command command;
  command.program = "/usr/bin/setpriv";
  command.args = {fmt::format("--reuid={}", uid),
                  fmt::format("--regid={}", uid),
                  "--clear-groups",
                  fs::path(QUORLITH_TEST_TOOLS "/thread_limit_step").native(),
                  home.native(),
                  folder.native(),
                  go.native()};
  command.env_set = {{"HOME", home.native()}};
  command.out = quorlith::util::Output::pipe();
  command.err = quorlith::util::Output::append_to(dir.path() / "err.log");
  auto child = quorlith::util::Child::spawn(command);
  ASSERT_TRUE(child) << child.error().chain();
  std::string out;
  ASSERT_TRUE(read_until(child->stdout_fd(), out, "ready\n")) << out;
  quorlith::util::Command limit;
  // Set by the same user: a root without CAP_SYS_RESOURCE (a container's) may not.
  limit.program = "/usr/bin/setpriv";
  const size_t room = threads_of(uid) + 2;
  limit.args = {fmt::format("--reuid={}", uid),
                fmt::format("--regid={}", uid),
                "--clear-groups",
                "/usr/bin/prlimit",
                fmt::format("--pid={}", child->pid()),
                fmt::format("--nproc={}:{}", room, room)};
  limit.out = quorlith::util::Output::pipe();
  limit.err = quorlith::util::Output::pipe();
  auto limited = quorlith::util::run_capture(limit);
  ASSERT_TRUE(limited) << limited.error().chain();
  ASSERT_TRUE(limited->status.success()) << limited->status.describe() << limited->out << limited->err;
  write(go, "");
  read_until(child->stdout_fd(), out, "scan_status ");
  read_until(child->stdout_fd(), out, "}\n");
  auto ended = child->wait();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success()) << ended->describe() << "\n"
                                << out << *quorlith::util::read_file(dir.path() / "err.log");
  EXPECT_NE(out.find("scan_start ok"), std::string::npos) << out;
  EXPECT_NE(out.find("\"running\":false"), std::string::npos) << out;
  EXPECT_NE(out.find("\"files_scanned\":400"), std::string::npos) << out;
  EXPECT_NE(out.find("\"infected\":1"), std::string::npos) << out;
}

// Under a low limit of threads (in a child, as an unprivileged user, since root is exempt),
// a call that needs a thread of its own answers an error and leaves its job as it was, and
// the program goes on answering.
TEST(Dispatch, NoThreadLeftIsAnErrorAnswerNotAnAbort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  const fs::path home = dir.path() / "home", folder = dir.path() / "files";
  quorlith::test::make_dirs(home);
  quorlith::test::make_dirs(folder);
  // A user id no one else has: the limit counts every thread of the user, and those of a shared
  // user (nobody) come and go while other tests run.
  const uid_t uid = unused_uid();
  ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);
  quorlith::util::Command command;
  command.program = "/usr/bin/prlimit";
  command.args = {"--nproc=64",
                  "/usr/bin/setpriv",
                  fmt::format("--reuid={}", uid),
                  fmt::format("--regid={}", uid),
                  "--clear-groups",
                  fs::path(QUORLITH_TEST_TOOLS "/commands_step").native(),
                  home.native(),
                  folder.native()};
  command.env_set = {{"HOME", home.native()}};
  command.out = quorlith::util::Output::pipe();
  command.err = quorlith::util::Output::pipe();
  auto run = quorlith::util::run_capture(command);
  ASSERT_TRUE(run) << run.error().chain();
  ASSERT_TRUE(run->status.success()) << run->status.describe() << "\n" << run->out << run->err;
  std::map<std::string, std::vector<std::string>> lines;
  std::istringstream out(run->out);
  for (std::string line; std::getline(out, line);) {
    auto space = line.find(' ');
    lines[line.substr(0, space)].push_back(line.substr(space + 1));
  }
  const std::string no_thread = "error cannot start a thread: ";
  ASSERT_EQ(lines["update_start"].size(), 1u) << run->out;
  EXPECT_TRUE(lines["update_start"][0].starts_with(no_thread)) << run->out;
  ASSERT_EQ(lines["update_status"].size(), 1u) << run->out;
  EXPECT_TRUE(lines["update_status"][0].starts_with("ok {\"running\":false")) << run->out;
  ASSERT_EQ(lines["scan_start"].size(), 1u) << run->out;
  EXPECT_TRUE(lines["scan_start"][0].starts_with(no_thread)) << run->out;
  ASSERT_EQ(lines["scan_status"].size(), 2u) << run->out;
  EXPECT_EQ(lines["scan_status"][1], lines["scan_status"][0]) << run->out;  // no scan left "running"
  ASSERT_EQ(lines["ai_start"].size(), 1u) << run->out;
  EXPECT_TRUE(lines["ai_start"][0].starts_with("error starting the model job")) << run->out;
  ASSERT_EQ(lines["ai_status"].size(), 1u) << run->out;
  EXPECT_NE(lines["ai_status"][0].find("\"busy\":null"), std::string::npos) << run->out;
  ASSERT_EQ(lines["overview"].size(), 1u) << run->out;
  EXPECT_TRUE(lines["overview"][0].starts_with("ok {")) << run->out;
}

TEST(Dispatch, FolderPathsWithANulByteAreRefused) {
  TempDir dir;
  auto app = loaded_app(dir.path() / "home");
  const fs::path real = write(dir.path() / "real/one.txt", "evil\n").parent_path();
  // The page sends JSON text; "\u0000" inside a string is valid JSON.
  const std::string folder_json = Json(real.string()).dump();
  const std::string with_nul = folder_json.substr(0, folder_json.size() - 1) + "\\u0000/elsewhere\"";
  const std::string refused = "the folder path holds a NUL byte";

  auto scan =
      Json::parse(R"({"kind": "folder", "folder": )" + with_nul + R"(, "quarantine": false, "official": false})");
  ASSERT_EQ(scan["folder"].get<std::string>(), real.string() + std::string(1, '\0') + "/elsewhere");
  EXPECT_EQ(refusal("scan_start", scan, app), refused);
  EXPECT_EQ(scan_status(*app), Json::parse(R"({"running":false,"report":null})"));
  EXPECT_EQ(refusal("scan_plan", {{"kind", "folder"}, {"folder", scan["folder"]}}, app), refused);

  auto watch = Json::parse(R"({"folder": )" + with_nul + "}");
  EXPECT_EQ(refusal("watch_add_folder", watch, app), refused);
  EXPECT_EQ(refusal("watch_remove_folder", watch, app), refused);
  const auto settings = app->settings.copy();
  EXPECT_TRUE(settings.watch_extra.empty());
  EXPECT_TRUE(settings.watch_removed.empty());
}

// The database mirror is a setting: set through its command, kept in app-settings.json, read at
// the next start and written into freshclam.conf by the next update. A value that is not a
// host name is refused, and the stored one stays.
TEST(Dispatch, TheDatabaseMirrorIsASetting) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  quorlith::test::ScopedEnv rules_api("QUORLITH_RULES_API", "http://127.0.0.1:1");
  quorlith::test::ScopedEnv updater(
      "QUORLITH_FRESHCLAM",
      quorlith::test::write_executable(dir.path() / "tools/freshclam", "#!/bin/sh\nexit 1\n").string());
  auto app = App::open(home);
  EXPECT_EQ((*call("update_status", Json::object(), app))["mirror"], "database.clamav.net");
  auto set = call("update_mirror_set", {{"mirror", "db.mirror-1.example:8080"}}, app);
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ((*set)["mirror"], "db.mirror-1.example:8080");

  const std::string bad[] = {"",
                             "db.example\nDatabaseDirectory /etc",
                             "db example",
                             "https://db.example",
                             "db.example:",
                             "db.example:0",
                             "db.example:65536",
                             "-db.example",
                             "db_example",
                             "db.example:80:81",
                             "caf\xC3\xA9.example"};
  for (const auto& value : bad) {
    auto refused = call("update_mirror_set", {{"mirror", value}}, app);
    ASSERT_FALSE(refused) << value;
    EXPECT_EQ(refused.error(), quorlith::util::excerpt(value) +
                                   " is not a host name: use letters, digits, dots and hyphens, then :port if needed");
  }
  EXPECT_EQ(refusal("update_mirror_set", {{"mirror", 8080}}, app),
            "invalid args `mirror` for command `update_mirror_set`: invalid type: integer `8080`, expected a string");

  auto again = App::open(home);
  EXPECT_EQ((*call("update_status", Json::object(), again))["mirror"], "db.mirror-1.example:8080");
  ASSERT_TRUE(call("update_start", Json::object(), again));
  for (int i = 0; i < 600 && again->update->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto conf = quorlith::util::read_file(home / "engine/freshclam.conf");
  ASSERT_TRUE(conf);
  EXPECT_NE(conf->find("\nDatabaseMirror db.mirror-1.example:8080\n"), std::string::npos) << *conf;
}

}  // namespace
}  // namespace quorlith_app
