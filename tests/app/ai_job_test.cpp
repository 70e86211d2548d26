#include "commands/ai.h"

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "jobs/ai_job.h"
#include "jobs/app.h"
#include "jobs/last_report.h"
#include "quorlith/model/explain.h"
#include "quorlith/model/models.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/json.h"
#include "support/model_server.h"
#include "support/support.h"

namespace quorlith_app {
namespace {

namespace fs = std::filesystem;
using jobs::App;
using quorlith::test::ScopedEnv;
using quorlith::test::keys;
using quorlith::test::write;
using quorlith::util::Json;
using quorlith::test::TempDir;

// libcurl's global set-up belongs before other threads use the library, and the jobs run in the
// background. GoogleTest calls this once, ahead of the first test.
class CurlEnvironment : public testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
// Registered during static initialization, so it is in place before the tests run. GoogleTest
// takes ownership of the object, which must not be deleted here.
const auto* const curl_environment = testing::AddGlobalTestEnvironment(new CurlEnvironment);

// A busy refusal is this prefix followed by the label that ai_status shows under "busy", so the
// whole text tells which job holds the slot.
const std::string kBusyDownloading = "the local model is busy: downloading the model";
const std::string kNoModel = "no local model yet: get one on the MODELS screen";

// Polls the job until it ends (a generous bound, never a timing assertion); the last status.
Json settle(App& app) {
  // 1800 rounds of 100 ms give a job about three minutes.
  for (int i = 0; i < 1800; ++i) {
    Json status = ai_status(app);
    if (status["busy"].is_null()) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A fatal assertion cannot be used in a function that returns a value. The caller goes on with a
  // status that is still busy, so its own checks may fail as well.
  ADD_FAILURE() << "the model job did not end";
  return ai_status(app);
}

// Signal 0 delivers nothing and just tests whether the process can be signalled. Pid 0 would mean
// our own process group and count as alive, which is why callers first assert that the pid is
// above 0. A zombie counts as alive until it is reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits up to 400 times 50 ms, about 20 seconds, and then asks once more, so an exit during the
// last sleep still counts.
bool ends(pid_t pid) {
  for (int i = 0; i < 400 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !alive(pid);
}

// A missing file gives 0, which callers reject. std::stol stops after the leading digits, so text
// behind the pid does no harm.
pid_t pid_in(const fs::path& home) {
  return static_cast<pid_t>(std::stol(quorlith::util::read_file(home / "ollama.pid").value_or("0")));
}

// The catalogue model AiJob::explain_model chooses once it is installed, or none on a machine too
// small for every permissive model.
std::optional<std::string> usable_model() {
  // The table's own pick wins; otherwise the first permissive model that is not too big is taken.
  // The order must match the job's choice, since tests compare this name with the model in the
  // status.
  const auto& table = quorlith::models::fit_table();
  if (const auto* pick = quorlith::models::pick(table.models)) return pick->name;
  for (const auto& m : table.models)
    if (m.permissive && m.fit != quorlith::models::Fit::TooBig) return m.name;
  return std::nullopt;
}

// A made-up manifest in a store, enough for the listings.
void install(const fs::path& store, const std::string& name) {
  // The name splits at the colon into folder and file: "fam:1b" becomes library/fam/1b.
  auto colon = name.find(':');
  write(store / "manifests" / "registry.ollama.ai" / "library" / name.substr(0, colon) / name.substr(colon + 1), "{}");
}

// Shared by the published report and the report from which the expected prompt is built, so the
// two cannot drift apart.
const quorlith::scan::Detection kTrojan{quorlith::scan::Engine::HashList, "Win.Trojan.Agent", "list.txt"};

// Every test runs against its own data home, stand-in executable, free port and user store.
class AiJobs : public testing::Test {
 protected:
  // The order of these members matters. The paths derive from dir, the variables need the port,
  // and app opens last, once the environment is set. Destruction runs backwards, so app goes while
  // its variables and folder are still there.
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path user_store = dir.path() / "user-store";
  uint16_t port = quorlith::test::free_port();
  ScopedEnv binary{"QUORLITH_OLLAMA", quorlith::test::standin().string()};
  ScopedEnv port_env{"QUORLITH_PORT", std::to_string(port)};
  ScopedEnv user_env{"OLLAMA_MODELS", user_store.string()};
  std::shared_ptr<App> app = App::open(home);

  // The entry for clean carries an error and no detection: the report knows the path, yet there is
  // nothing to explain about it. The entry for flagged has the one detection.
  void publish(const fs::path& flagged, const fs::path& clean) {
    quorlith::scan::ScanReport report;
    report.infected = 1;
    report.results = {{.path = clean, .error = "could not read"},
                      {.path = flagged, .size = 5, .detections = {kTrojan}}};
    app->last_report->publish(report);
  }
};

TEST_F(AiJobs, OneJobAtATime) {
  // Claims the slot directly, without a worker behind it, so the busy state holds still until end
  // is called below.
  ASSERT_TRUE(app->ai->begin(jobs::kAiExplaining));
  auto again = app->ai->begin(jobs::kAiStarting);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(), "the local model is busy: explaining");
  EXPECT_EQ(ai_start(app).error(), "the local model is busy: explaining");
  // A name from the catalogue is needed here: an unlisted one would be refused for that reason
  // before the busy test.
  const auto listed = quorlith::models::catalog().models.front().name;
  EXPECT_EQ(ai_get_model(app, listed, false).error(), "the local model is busy: explaining");
  // The catalogue test comes before the busy test.
  EXPECT_EQ(ai_get_model(app, "made-up:1b", true).error(), "made-up:1b is not in our list");
  EXPECT_EQ(ai_status(*app)["busy"], "explaining");

  quorlith::Error failure("connection refused");
  // Context goes in front of the message, so the chain reads "model error: connection refused".
  failure.context("model error");
  app->ai->end(failure);
  Json status = ai_status(*app);
  EXPECT_EQ(keys(status),
            (std::vector<std::string>{"busy", "done", "total", "error", "explained", "model", "runtime_found"}));
  EXPECT_TRUE(status["busy"].is_null());
  EXPECT_EQ(status["error"], "model error: connection refused");
  EXPECT_EQ(status["explained"], Json::object());
  EXPECT_TRUE(status["model"].is_null());
  EXPECT_EQ(status["runtime_found"], true);

  // A new claim clears the error; a release without failure leaves none.
  app->ai->progress(9, 9);
  // The counts reported just before must not show up under the new job, hence the zeros expected
  // below.
  ASSERT_TRUE(app->ai->begin(jobs::kAiCopying));
  status = ai_status(*app);
  EXPECT_EQ(status["busy"], "copying the model");
  EXPECT_TRUE(status["error"].is_null());
  EXPECT_EQ(status["done"], 0);
  EXPECT_EQ(status["total"], 0);
  app->ai->end(std::nullopt);
  EXPECT_TRUE(ai_status(*app)["error"].is_null());
}

// The order is report, detection, model, busy. The slot stays claimed throughout, so an earlier
// refusal shows that its test came first; each step then removes one reason and uncovers the next.
TEST_F(AiJobs, ExplainRefusalsComeInOrder) {
  auto model = usable_model();
  if (!model) GTEST_SKIP() << "no permissive model fits this machine";
  const fs::path flagged = dir.path() / "bad.exe";
  const fs::path clean = dir.path() / "unreadable";
  ASSERT_TRUE(app->ai->begin(jobs::kAiDownloading));

  // No report comes first, even with a model installed and the slot busy.
  install(home / "models", *model);
  EXPECT_EQ(ai_explain(app, flagged.string()).error(), "no scan report");

  publish(flagged, clean);
  // One path is in the report without a detection, the other is not in it at all; both get the
  // same refusal.
  for (const auto& path : {clean.string(), (dir.path() / "elsewhere").string()})
    EXPECT_EQ(ai_explain(app, path).error(), path + " has no detection in the last scan");

  // The model test comes before the busy test.
  fs::remove_all(home / "models");
  EXPECT_EQ(ai_explain(app, flagged.string()).error(), kNoModel);
  install(user_store, *model);  // only in the user's own store: not usable yet
  EXPECT_EQ(ai_explain(app, flagged.string()).error(), kNoModel);

  install(home / "models", *model);
  // The same file with a doubled slash, a dot and a trailing slash. Reaching the busy refusal
  // proves that the detection was found despite the spelling.
  const std::string spelled = dir.path().string() + "//./bad.exe/";
  EXPECT_EQ(ai_explain(app, spelled).error(), kBusyDownloading);

  Json status = ai_status(*app);
  EXPECT_EQ(status["busy"], "downloading the model");
  EXPECT_EQ(status["explained"], Json::object());
  EXPECT_EQ(status["model"], *model);
}

TEST_F(AiJobs, DownloadThenExplainThroughTheLocalModel) {
  auto model = usable_model();
  if (!model) GTEST_SKIP() << "no permissive model fits this machine";
  // The environment is read by the runtime when this program starts it.
  const fs::path record = dir.path() / "requests.jsonl";
  // The answer holds a think block and stray spaces around the text. The explanation expected
  // below has neither, so both must be stripped on the way.
  ScopedEnv answer("OLLAMA_STANDIN_ANSWER", "<think>It is fine.</think>\n  It matched a trojan signature.  ");
  ScopedEnv recorder("OLLAMA_STANDIN_RECORD", record.string());

  // Null means the job was accepted, not that the download is done; settle waits for that.
  ASSERT_EQ(ai_get_model(app, *model, false), Json(nullptr));
  Json status = settle(*app);
  EXPECT_TRUE(status["error"].is_null()) << status["error"];
  EXPECT_EQ(status["model"], *model);
  EXPECT_EQ(status["done"], 0);  // the last line, "success", carries no counts
  EXPECT_EQ(status["total"], 0);
  EXPECT_TRUE(app->ai->started_runtime());
  Json screen = models(*app);
  EXPECT_EQ(screen["installed"], Json::array({*model}));
  EXPECT_EQ(screen["runtime"]["running"], true);

  const fs::path flagged = dir.path() / "bad.exe";
  publish(flagged, dir.path() / "clean");
  ASSERT_EQ(ai_explain(app, flagged.string()), Json(nullptr));
  status = settle(*app);
  EXPECT_TRUE(status["error"].is_null()) << status["error"];
  ASSERT_TRUE(status["explained"].contains(flagged.string())) << status;
  // This refers into status, so status must not be assigned again while made is in use.
  const Json& made = status["explained"][flagged.string()];
  EXPECT_EQ(keys(made), (std::vector<std::string>{"text", "model", "seconds", "banner"}));
  EXPECT_EQ(made["text"], "It matched a trojan signature.");
  EXPECT_EQ(made["model"], *model);
  EXPECT_TRUE(made["seconds"].is_number_float());
  EXPECT_GE(made["seconds"].get<double>(), 0.0);
  EXPECT_EQ(made["banner"],
            "AI ADVICE \u2014 written by a local model from the detection names above. It is not a verdict and "
            "nothing acts on it.");
  // The size counts bytes: the text has 112 characters, and its dash takes three bytes in UTF-8,
  // which makes 114.
  EXPECT_EQ(made["banner"].get<std::string>().size(), 114u);

  // The request: our system text and the prompt over the one-entry report.
  auto lines = quorlith::util::read_file(record).value_or("");
  // Takes the last line of a file that ends in a newline. Searching from size - 2 skips that final
  // newline: in "a\nb\n" the search starts at 2, finds the newline at 1 and yields "b\n". With a
  // single line nothing is found, and npos + 1 wraps to 0, the whole text.
  auto last = lines.substr(lines.rfind('\n', lines.size() - 2) + 1);
  auto line = quorlith::util::parse_json(last);
  ASSERT_TRUE(line) << last;
  EXPECT_EQ((*line)["path"], "/api/chat");
  // The body was recorded as a string inside the JSON line, so it needs a second parse.
  auto request = quorlith::util::parse_json((*line)["body"].get<std::string>());
  ASSERT_TRUE(request) << last;
  EXPECT_EQ((*request)["model"], *model);
  EXPECT_EQ((*request)["messages"][0]["content"], std::string(jobs::kExplainSystem));
  // The comparison above uses the same constant on both sides and would accept a changed text; the
  // fixed length catches an edit that alters it.
  EXPECT_EQ(jobs::kExplainSystem.size(), 744u);
  // The prompt must cover the flagged entry alone, although the published report has two results.
  // The counts are therefore one scanned and one infected, and the tool and version are left
  // empty.
  quorlith::scan::ScanReport one;
  one.tool.clear();
  one.version.clear();
  one.files_scanned = one.infected = 1;
  one.results = {{.path = flagged, .size = 5, .detections = {kTrojan}}};
  // The runtime's chat may add its own switch after the prompt.
  EXPECT_TRUE(
      (*request)["messages"][1]["content"].get<std::string>().starts_with(quorlith::explain::build_prompt(one, 1)));

  // The runtime this program started goes at exit.
  const pid_t pid = pid_in(home);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(alive(pid));
  app->on_exit();
  EXPECT_TRUE(ends(pid));
}

TEST_F(AiJobs, DownloadProgressKeepsTheLatestLineAndTheWholeError) {
  const auto model = quorlith::models::catalog().models.front().name;
  const fs::path script = dir.path() / "pull.jsonl";
  ScopedEnv scripted("OLLAMA_STANDIN_PULL", script.string());
  struct Case {
    std::string lines;
    uint64_t done, total;
    std::string error;
  };
  const std::string counted = "{\"status\":\"pulling a\",\"completed\":40,\"total\":100}\n";
  // Each case first reports 40 of 100, so the next line shows what survives. An error line keeps
  // those counts, and new counts of 7 and 9 replace them. A line without counts, or with -3 and
  // 1.5, which are not unsigned integers, resets both to 0. No script ends in "success", so each
  // case must finish with an error.
  const Case cases[] = {
      {counted + "{\"error\":\"disk full\"}\n", 40, 100, "download failed: disk full"},
      {counted + "{\"status\":\"pulling b\",\"completed\":7,\"total\":9}\n", 7, 9,
       "download stopped before it finished (last word: \"pulling b\")"},
      {counted + "{\"status\":\"verifying\"}\n", 0, 0,
       "download stopped before it finished (last word: \"verifying\")"},
      {counted + "{\"status\":\"pulling c\",\"completed\":-3,\"total\":1.5}\n", 0, 0,
       "download stopped before it finished (last word: \"pulling c\")"},
  };
  for (const auto& c : cases) {
    // The variable set above holds a path, so a case changes the script by rewriting the file.
    write(script, c.lines);
    ASSERT_EQ(ai_get_model(app, model, false), Json(nullptr));
    Json status = settle(*app);
    EXPECT_EQ(status["done"], c.done) << c.lines;
    EXPECT_EQ(status["total"], c.total) << c.lines;
    EXPECT_EQ(status["error"], c.error) << c.lines;
  }
  app->on_exit();
}

TEST_F(AiJobs, ARuntimeThatWillNotStartLeavesTheDownloadsOwnError) {
  ScopedEnv none("QUORLITH_OLLAMA", "/nonexistent/ollama");
  const auto model = quorlith::models::catalog().models.front().name;
  ASSERT_EQ(ai_get_model(app, model, false), Json(nullptr));
  Json status = settle(*app);
  // Repeats the download directly with the same home and port to obtain the expected error. The
  // job must report this one and not the failed launch of the missing executable.
  auto direct = quorlith::runtime::Runtime(home, port).pull_with_progress(model, [](uint64_t, uint64_t) {});
  ASSERT_FALSE(direct);
  EXPECT_EQ(status["error"], direct.error().chain());
  EXPECT_FALSE(app->ai->started_runtime());
}

TEST_F(AiJobs, AFailedCopyKeepsTheWholeChain) {
  const auto model = quorlith::models::catalog().models.front().name;
  ASSERT_EQ(ai_get_model(app, model, true), Json(nullptr));
  Json status = settle(*app);
  // The user's store is empty in this test, so the direct copy fails in the same way as the job's.
  auto direct = quorlith::runtime::Runtime(home, port).adopt(model);
  ASSERT_FALSE(direct);
  // With a single message, an error that had lost its context would pass the comparison below; two
  // or more make it meaningful.
  ASSERT_GT(direct.error().messages().size(), 1u);
  EXPECT_EQ(status["error"], direct.error().chain());
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("no local model at "));
  EXPECT_TRUE(ai_status(*app)["busy"].is_null());
}

TEST_F(AiJobs, CopyFromTheUsersStoreMakesTheModelUsable) {
  auto model = usable_model();
  if (!model) GTEST_SKIP() << "no permissive model fits this machine";
  {
    // The user's own server downloads the model into the user's store.
    quorlith::test::StandIn theirs(user_store);
    // Uses a different data home and the other server's port, so the download puts nothing into
    // the app's own home.
    auto pulled = quorlith::runtime::Runtime(dir.path() / "other", theirs.port())
                      .pull_with_progress(*model, [](uint64_t, uint64_t) {});
    ASSERT_TRUE(pulled) << pulled.error().chain();
  }
  Json screen = models(*app);
  // A model in the user's store is listed but not yet usable; the copy below changes that.
  EXPECT_EQ(screen["in_your_ollama"], Json::array({*model}));
  EXPECT_EQ(screen["installed"], Json::array());
  EXPECT_TRUE(ai_status(*app)["model"].is_null());

  ASSERT_EQ(ai_get_model(app, *model, true), Json(nullptr));
  Json status = settle(*app);
  EXPECT_TRUE(status["error"].is_null()) << status["error"];
  EXPECT_EQ(status["model"], *model);
  EXPECT_FALSE(app->ai->started_runtime());  // a copy needs no runtime
  EXPECT_FALSE(fs::exists(home / "ollama.pid"));
}

TEST_F(AiJobs, ModelsScreen) {
  Json screen = models(*app);
  EXPECT_EQ(keys(screen), (std::vector<std::string>{"hardware", "gpu_budget", "cpu_budget", "pick", "models", "runtime",
                                                    "installed", "in_your_ollama", "busy", "done", "total", "error"}));
  const auto& table = quorlith::models::fit_table();
  EXPECT_EQ(screen["hardware"], quorlith::hw::to_json(table.hardware));
  // Repeats the calculation in double and cuts the fraction: 16000000001 bytes times 0.6 is
  // 9600000000.6, which becomes 9600000000.
  EXPECT_EQ(screen["cpu_budget"], static_cast<uint64_t>(static_cast<double>(table.hardware.ram_bytes) * 0.6));
  EXPECT_EQ(screen["models"], quorlith::models::to_json(table.models));
  EXPECT_EQ(screen["runtime"]["running"], false);
  EXPECT_TRUE(screen["busy"].is_null());
}

TEST_F(AiJobs, ARuntimeSomebodyElseStartedIsLeftRunning) {
  TempDir store;
  quorlith::test::StandIn foreign(store.path());
  // Overrides the fixture's port until the test ends, so the app finds this server already
  // answering. The start then succeeds without launching one, and started_runtime stays false.
  ScopedEnv foreign_port("QUORLITH_PORT", std::to_string(foreign.port()));
  ASSERT_EQ(ai_start(app), Json(nullptr));
  Json status = settle(*app);
  EXPECT_TRUE(status["error"].is_null()) << status["error"];
  EXPECT_FALSE(app->ai->started_runtime());
  app->on_exit();
  // Proving that no signal was sent needs a wait: a server wrongly told to stop gets time to end
  // before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(foreign.ended());
  EXPECT_TRUE(quorlith::test::accepts(foreign.port()));

  // There is no pid file of ours: the stop fails with its whole chain (the data home named as
  // the page sees it).
  auto stopped = ai_stop(*app);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(app->shown_text(stopped.error()), quorlith::runtime::Runtime(home, foreign.port()).stop().error().chain());
  // The separator shows that the message has at least two parts, so context was kept.
  EXPECT_NE(stopped.error().find(": "), std::string::npos);
}

// A server that another user runs on our port is not ours: START fails with the owner message
// and the models screen does not show it as our running runtime.
TEST_F(AiJobs, AnotherUsersServerOnOurPortIsNotOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  TempDir store;
  quorlith::test::StandIn theirs(store.path(), {}, "nobody");
  ScopedEnv their_port("QUORLITH_PORT", std::to_string(theirs.port()));
  // The command itself is accepted; the owner of the port is found out in the job, so the refusal
  // appears as the job's error.
  ASSERT_EQ(ai_start(app), Json(nullptr));
  Json status = settle(*app);
  EXPECT_EQ(status["error"], fmt::format("port {} is held by another user's process", theirs.port()));
  EXPECT_FALSE(app->ai->started_runtime());
  const Json screen = models(*app);
  EXPECT_EQ(screen["runtime"]["running"], false);
  EXPECT_TRUE(screen["runtime"]["version"].is_null());
  EXPECT_FALSE(theirs.ended());
}

TEST_F(AiJobs, StartedThenStoppedIsNotStoppedAgainAtExit) {
  ASSERT_EQ(ai_start(app), Json(nullptr));
  Json status = settle(*app);
  EXPECT_TRUE(status["error"].is_null()) << status["error"];
  EXPECT_TRUE(app->ai->started_runtime());
  const pid_t pid = pid_in(home);
  ASSERT_GT(pid, 0);

  ASSERT_EQ(ai_stop(*app), Json(nullptr));
  // A successful stop clears the mark, so the exit below has no started runtime left to end.
  EXPECT_FALSE(app->ai->started_runtime());
  EXPECT_TRUE(ends(pid));
  app->on_exit();
  EXPECT_FALSE(fs::exists(home / "ollama.pid"));
}

TEST_F(AiJobs, AFailedStartIsTheJobsError) {
  ScopedEnv none("QUORLITH_OLLAMA", "/nonexistent/ollama");
  ASSERT_EQ(ai_start(app), Json(nullptr));
  Json status = settle(*app);
  EXPECT_EQ(status["error"], quorlith::runtime::Runtime(home, port).start().error().chain());
  EXPECT_FALSE(app->ai->started_runtime());
}

// At exit every server we started goes: one whose start timed out, and one started later
// whose pid file replaced the first one's.
TEST_F(AiJobs, ExitStopsEveryServerWeStarted) {
  // exec replaces the shell with sleep, so the recorded pid is the sleeping process itself and no
  // child outlives a signal. It never listens, so the start runs into its time limit.
  const fs::path silent = quorlith::test::write_executable(dir.path() / "bin/ollama", "#!/bin/sh\nexec sleep 120\n");
  pid_t timed_out = 0;
  {
    ScopedEnv never_answers("QUORLITH_OLLAMA", silent.string());
    ASSERT_EQ(ai_start(app), Json(nullptr));
    Json status = settle(*app);
    EXPECT_TRUE(status["error"].get<std::string>().starts_with("Ollama did not answer on ")) << status["error"];
    // Read now, because the second start replaces the pid file and this process could no longer be
    // found through it.
    timed_out = pid_in(home);
    ASSERT_GT(timed_out, 0);
  }
  ASSERT_EQ(ai_start(app), Json(nullptr));
  Json status = settle(*app);
  EXPECT_TRUE(status["error"].is_null()) << status["error"];
  const pid_t answering = pid_in(home);
  ASSERT_GT(answering, 0);
  ASSERT_NE(answering, timed_out);
  ASSERT_TRUE(alive(timed_out));
  ASSERT_TRUE(alive(answering));

  app->on_exit();
  EXPECT_TRUE(ends(timed_out));
  EXPECT_TRUE(ends(answering));
  EXPECT_FALSE(quorlith::runtime::has_spawned_server());
  EXPECT_FALSE(fs::exists(home / "ollama.pid"));
}

// The first ai_status probes the hardware (through the fit table); the job lock is free
// meanwhile, so a job thread that reports progress never waits for the probe.
TEST_F(AiJobs, StatusProbesWithoutHoldingTheJobLock) {
  // The two files form a handshake: the fake probe creates the first when it runs, then waits for
  // the second, for at most 300 rounds of 0.1 seconds, about 30 seconds.
  const fs::path started = dir.path() / "probe-started", release = dir.path() / "probe-release";
  quorlith::test::write_executable(
      dir.path() / "probe/nvidia-smi",
      fmt::format(
          "#!/bin/sh\n: > '{}'\ni=0\nwhile [ ! -e '{}' ] && [ $i -lt 300 ]; do /bin/sleep 0.1; i=$((i+1)); done\n",
          started.string(), release.string()));
  // The folder goes in front of the old PATH, so the fake is found before a real nvidia-smi.
  ScopedEnv path("PATH", (dir.path() / "probe").string() + ":" + std::getenv("PATH"));
  auto status = std::async(std::launch::async, [&] { return ai_status(*app); });
  // The probe runs once per process: when a test before this one ran it, the status answers
  // without it and there is no probe to hold the lock during.
  bool answered = false;
  // Up to 6000 waits of 10 ms, one minute; wait_for also provides the pause between two looks at
  // the file.
  for (int i = 0; i < 6000 && !fs::exists(started) && !answered; ++i)
    answered = status.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
  if (!fs::exists(started)) {
    // The release comes before the test leaves: a future from std::async waits for its task when
    // destroyed, and a probe that starts late would otherwise hold it up.
    write(release, "");
    if (answered) GTEST_SKIP() << "the hardware probe already ran in this process";
    FAIL() << "the status neither probed the hardware nor answered within a minute";
  }
  auto locked = std::async(std::launch::async, [&] { return app->ai->started_runtime(); });
  // The 20 seconds stay below the 30 for which the probe waits, so a lock held during the probe
  // shows as a timeout here instead of being freed in time.
  const bool free = locked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  write(release, "");
  EXPECT_TRUE(free) << "the job lock was held during the hardware probe";
  EXPECT_TRUE(status.get()["busy"].is_null());
}

}  // namespace
}  // namespace quorlith_app
