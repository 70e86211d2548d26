/*
 * Drives Runtime through finding the server executable, starting and stopping it, asking it over
 * HTTP, downloading models and copying them from another store. A test typically builds a handle
 * from a temporary home and a port, then checks the result or the exact error text together with
 * the files left in that home. The pid file there is what start and stop share, also between
 * separate handles. The other end of the port is played by a StandIn, by a ScriptedPeer thread
 * that writes raw bytes, or by a Python listener run as nobody. The environment and the working
 * folder belong to the whole process, so tests set what they depend on before calling the code.
 */
#include "quorlith/model/runtime.h"

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <curl/curl.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quorlith/bundle.h"
#include "quorlith/util/daemon.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/http.h"
#include "quorlith/util/json.h"
#include "quorlith/util/process.h"
#include "quorlith/util/utf8.h"
#include "support/model_server.h"
#include "support/support.h"

namespace quorlith::runtime {
namespace {

namespace fs = std::filesystem;
using test::accepts;
using test::free_port;
using test::ScopedEnv;
using test::StandIn;
using test::standin;
using test::TempDir;

// Sets libcurl up once before the first test, while no test has started threads; a first use from
// several threads at once would otherwise run the global setup implicitly.
class CurlEnvironment : public testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
// The variable exists so that the registration runs during static initialisation, ahead of
// RUN_ALL_TESTS. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const curl_environment = testing::AddGlobalTestEnvironment(new CurlEnvironment);

// Signal 0 delivers nothing and just reports whether the process can be signalled. A process that
// has ended but was not yet reaped still counts as alive, so callers may have to wait for the
// reaping too.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits (boundedly) for a process that is not our child to go away.
bool ends(pid_t pid) {
  // 200 looks with 50 ms between them bound the wait to about 10 s.
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Looks once more, since the loop also ends when its time is used up.
  return !alive(pid);
}

// An unreadable file turns into a marker text, so a comparison fails with something visible and a
// polling loop can go on before the file exists. The marker contains none of the words the
// listener test searches for.
std::string slurp(const fs::path& p) { return util::read_file(p).value_or("<unreadable>"); }

// ---- the handle ----

TEST(Runtime, PortComesFromTheVariableWhenItParses) {
  struct Case {
    std::optional<std::string> value;
    uint16_t port;
  };
  // A leading plus is accepted, but a leading space, a minus or a trailing letter sends the whole
  // value to the default. 65535 is the largest 16-bit port and is kept, 65536 is one too many. "0"
  // parses, so it stays 0 and is not taken for a missing value.
  const Case cases[] = {{"8080", 8080},
                        {"+8080", 8080},
                        {" 8080", kDefaultPort},
                        {"-1", kDefaultPort},
                        {"65536", kDefaultPort},
                        {"", kDefaultPort},
                        {"0", 0},
                        {"65535", 65535},
                        {"80a", kDefaultPort},
                        {std::nullopt, kDefaultPort}};
  for (const auto& c : cases) {
    // Set before the handle is built, because the default constructor is what takes the port from
    // the variable.
    ScopedEnv port("QUORLITH_PORT", c.value);
    EXPECT_EQ(Runtime().port(), c.port) << c.value.value_or("<unset>");
  }
  // A port given to the constructor wins: 9000 stays 9000 although the variable says 8080.
  ScopedEnv port("QUORLITH_PORT", "8080");
  EXPECT_EQ(Runtime(9000).port(), 9000);
}

TEST(Runtime, HomeAndDerivedPaths) {
  // A handle built from a port alone takes its home from this variable, and the models folder, the
  // log and the pid file are all placed beneath it.
  ScopedEnv home("QUORLITH_HOME", "/tmp/qh");
  Runtime rt(1234);
  EXPECT_EQ(rt.home(), "/tmp/qh");
  EXPECT_EQ(rt.url(), "http://127.0.0.1:1234");
  EXPECT_EQ(rt.models_dir(), "/tmp/qh/models");
  EXPECT_EQ(rt.log_path(), "/tmp/qh/ollama.log");
  EXPECT_EQ(rt.pid_path(), "/tmp/qh/ollama.pid");
}

// ---- finding the server executable ----

TEST(FindBinary, VariableIsTakenUnchecked) {
  {
    // Nothing exists at this path, yet it comes back as found: a set variable ends the search
    // without a look at the disk. The failure shows later, when start tries to run it.
    ScopedEnv binary("QUORLITH_OLLAMA", "/nonexistent/ollama");
    auto found = Runtime::find_binary();
    EXPECT_EQ(found.path, fs::path("/nonexistent/ollama"));
    EXPECT_EQ(found.source, "QUORLITH_OLLAMA");
  }
  // Set but empty still counts as set. The search does not move on to the bundle or PATH, and the
  // source still names the variable.
  ScopedEnv binary("QUORLITH_OLLAMA", "");
  auto found = Runtime::find_binary();
  EXPECT_EQ(found.path, fs::path());
  EXPECT_EQ(found.source, "QUORLITH_OLLAMA");
  auto status = Runtime(TempDir().path(), free_port()).status();
  EXPECT_EQ(status.binary, "");  // the empty text, not null
}

TEST(FindBinary, BundledBesideTheEngineFolder) {
  ScopedEnv binary("QUORLITH_OLLAMA", std::nullopt);
  // Points PATH at nothing, so a server installed on the machine running the test cannot be the
  // one that is found.
  ScopedEnv path("PATH", "/nonexistent");
  TempDir resources;
  // The engine folder itself is not created; the search goes to the runtime folder next to it.
  bundle::set_engine_dir(resources.path() / "engine");
  quorlith::test::make_dirs(resources.path() / "runtime/ollama");  // a folder: passed over
  test::write_executable(resources.path() / "real-ollama", "#!/bin/sh\n");
  quorlith::test::make_dirs(resources.path() / "runtime/bin");
  // The expected path is the link and not its target, so the search must follow the link to see a
  // file but return the path it looked at.
  fs::create_symlink(resources.path() / "real-ollama", resources.path() / "runtime/bin/ollama");
  auto found = Runtime::find_binary();
  EXPECT_EQ(found.path, resources.path() / "runtime/bin/ollama");
  EXPECT_EQ(found.source, "bundled");
}

TEST(FindBinary, PathEntriesInOrderAndEmptyEntriesNeverMeanHere) {
  ScopedEnv binary("QUORLITH_OLLAMA", std::nullopt);
  TempDir dir;
  test::write(dir.path() / "here/ollama", "");  // no execute permission: still found
  test::write(dir.path() / "b/ollama", "");
  // Kept so that the working folder, which belongs to the whole process, can be put back at the
  // end.
  fs::path old_cwd = fs::current_path();
  // By the usual shell rule an empty PATH entry means the working folder. Moving into a folder
  // that holds an ollama file makes a search that follows this rule return the wrong file.
  fs::current_path(dir.path() / "here");
  {
    // Three entries: "a" holds no file, the middle one is empty, and "b" holds one. The search has
    // to pass the first two and must not stop at here/ollama.
    ScopedEnv path("PATH", (dir.path() / "a").string() + "::" + (dir.path() / "b").string());
    auto found = Runtime::find_binary();
    EXPECT_EQ(found.path, dir.path() / "b/ollama");
    EXPECT_EQ(found.source, "PATH (development fallback)");
  }
  // Empty, a lone colon and unset name no folder at all, so all three must end in "not found"
  // although the working folder still has a matching file.
  for (std::optional<std::string> value :
       {std::optional<std::string>(""), std::optional<std::string>(":"), std::optional<std::string>()}) {
    ScopedEnv path("PATH", value);
    EXPECT_EQ(Runtime::find_binary().source, "not found") << value.value_or("<unset>");
  }
  fs::current_path(old_cwd);
}

TEST(Status, NothingAnywhere) {
  ScopedEnv binary("QUORLITH_OLLAMA", std::nullopt);
  ScopedEnv path("PATH", "/nonexistent");
  TempDir home;
  uint16_t port = free_port();
  Runtime rt(home.path(), port);
  auto s = rt.status();
  // Compared as text, which also fixes the order of the keys and that an absent binary and version
  // appear as null instead of being left out.
  EXPECT_EQ(util::to_compact(to_json(s)),
            fmt::format(R"({{"binary":null,"binary_source":"not found","url":"http://127.0.0.1:{}",)"
                        R"("models_dir":"{}","running":false,"version":null,"models":[]}})",
                        port, (home.path() / "models").string()));
  // Nothing listens on the port, so the error has to come from the missing executable and not from
  // the check for a server already answering.
  auto started = rt.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().chain(), "no Ollama binary found (set QUORLITH_OLLAMA or bundle runtime/ollama)");
}

// ---- starting and stopping ----

TEST(Server, StartStatusStopThroughTheVariable) {
  ScopedEnv binary("QUORLITH_OLLAMA", standin().string());
  // Nothing useful answers at this proxy address, so a request that honoured the variable would
  // fail and start would report that the server did not answer.
  ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");  // a local server is never reached through it
  TempDir home;
  Runtime rt(home.path(), free_port());
  auto pid = rt.start();
  ASSERT_TRUE(pid) << pid.error().chain() << "\n" << slurp(rt.log_path());
  EXPECT_TRUE(has_spawned_server());
  // The file holds the pid and the start time of the process, separated by a space. The pair tells
  // this process from a later one that was given the same pid; the pid alone could not.
  EXPECT_EQ(slurp(rt.pid_path()), fmt::format("{} {}", *pid, *util::process_start_time(static_cast<pid_t>(*pid))));
  EXPECT_NE(slurp(rt.log_path()).find("Listening on 127.0.0.1:" + std::to_string(rt.port())), std::string::npos);
  EXPECT_TRUE(fs::is_directory(rt.models_dir()));

  auto status = to_json(rt.status());
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  // The keys are compared as a sequence, so their order matters as well as their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"binary", "binary_source", "url", "models_dir", "running", "version", "models"}));
  EXPECT_EQ(status["binary"], standin().string());
  EXPECT_EQ(status["binary_source"], "QUORLITH_OLLAMA");
  EXPECT_EQ(status["url"], rt.url());
  EXPECT_EQ(status["models_dir"], rt.models_dir().string());
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["version"], "0.0.0-standin");
  EXPECT_EQ(status["models"], util::Json::array());

  // A second start finds the port answering and leaves the running server alone.
  auto again = Runtime(home.path(), rt.port()).start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(), fmt::format("something is already answering on {}; stop it first or pick another "
                                               "--port",
                                               rt.url()));
  // The refused start must not touch the pid file, otherwise the first server could no longer be
  // stopped through it.
  EXPECT_EQ(slurp(rt.pid_path()), fmt::format("{} {}", *pid, *util::process_start_time(static_cast<pid_t>(*pid))));

  // A later handle stops what an earlier one started.
  auto stopped = Runtime(home.path(), rt.port()).stop();
  // The stopping handle never started anything itself; the home it was given, with the pid file
  // inside, is enough to find the server.
  ASSERT_TRUE(stopped) << stopped.error().chain();
  EXPECT_FALSE(fs::exists(rt.pid_path()));
  EXPECT_TRUE(ends(static_cast<pid_t>(*pid)));
  EXPECT_FALSE(rt.status().running);

  // The first stop removed the pid file, so the second one has nothing to go by and fails. The
  // error carries two messages: the hint that is checked here and the cause beneath it.
  auto twice = rt.stop();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "no pid file; was it started with `ai start`?");
  EXPECT_EQ(twice.error().messages().size(), 2u);
}

TEST(Server, PortTakenByAnotherJsonServer) {
  TempDir other_store, home;
  // Runs on a store and port of its own, outside the home under test, so no pid file in that home
  // refers to it.
  StandIn other(other_store.path());
  ScopedEnv binary("QUORLITH_OLLAMA", standin().string());
  auto started = Runtime(home.path(), other.port()).start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().chain(),
            fmt::format("something is already answering on {}; stop it first or pick another --port", other.url()));
  // Neither a pid file nor a log may appear: the port is checked before start writes anything into
  // the home.
  EXPECT_FALSE(fs::exists(home.path() / "ollama.pid"));
  EXPECT_FALSE(fs::exists(home.path() / "ollama.log"));
}

// Any JSON answer holds the port, an error status included; a server that answers with {}
// counts as not running.
TEST(Server, JsonAnswersOfAnyStatusHoldThePort) {
  ScopedEnv binary("QUORLITH_OLLAMA", standin().string());
  for (std::string version : {"200 {}", "404 {}"}) {
    TempDir other_store, home;
    StandIn other(other_store.path(), {{"OLLAMA_STANDIN_VERSION", version}});
    Runtime rt(home.path(), other.port());
    // The two checks ask different questions. Running needs a proper version answer, while start
    // gives way to any JSON at all, so here the server is not running and the port is still taken.
    EXPECT_FALSE(rt.status().running) << version;
    auto started = rt.start();
    ASSERT_FALSE(started) << version;
    EXPECT_EQ(started.error().chain(),
              fmt::format("something is already answering on {}; stop it first or pick another --port", other.url()));
    EXPECT_FALSE(fs::exists(home.path() / "ollama.pid"));
  }
}

TEST(Server, MissingExecutableFailsToStart) {
  ScopedEnv binary("QUORLITH_OLLAMA", "/nonexistent/ollama");
  TempDir home;
  auto started = Runtime(home.path(), free_port()).start();
  ASSERT_FALSE(started);
  // rfind with position 0 matches at the very beginning or not at all, so a result of 0 means the
  // message starts with this text. The rest, which the system words, is left open.
  EXPECT_EQ(started.error().messages().front().rfind("starting /nonexistent/ollama", 0), 0u) << started.error().chain();
  EXPECT_FALSE(fs::exists(home.path() / "ollama.pid"));
}

TEST(Server, SilentServerHitsTheTenSecondLimitAndStaysStoppable) {
  TempDir home, bin;
  // Never listens; after the exec its executable is no longer the script.
  auto script = test::write_executable(bin.path() / "ollama", "#!/bin/sh\nexec sleep 120\n");
  // The exec keeps the pid and start time of the script while the running program becomes sleep,
  // so the stop below cannot rely on the executable's path.
  ScopedEnv binary("QUORLITH_OLLAMA", script.string());
  Runtime rt(home.path(), free_port());
  auto started = rt.start();
  // The failed start leaves the process running and its pid file in place. Without that file the
  // caller would have no way to stop a server that is merely slow.
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().chain(),
            fmt::format("Ollama did not answer on {} within 10 s; see {}", rt.url(), rt.log_path().string()));
  auto pid_text = slurp(rt.pid_path());
  // stoi reads digits up to the first other character, so from "1234 5678" it takes the pid and
  // ignores the start time.
  pid_t pid = std::stoi(pid_text);
  EXPECT_TRUE(alive(pid));
  // Ours from the spawn, so stop ends it.
  auto stopped = rt.stop();
  ASSERT_TRUE(stopped) << stopped.error().chain();
  EXPECT_TRUE(ends(pid));
  // Reaped, so no longer counted as a server of ours.
  for (int i = 0; i < 200 && has_spawned_server(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(has_spawned_server());
}

TEST(Server, StalePidFileNamingAnotherProcessKillsNothing) {
  ScopedEnv binary("QUORLITH_OLLAMA", standin().string());
  TempDir home;
  // A harmless child stands for whatever process now has the pid from an old file.
  util::Command sleeper;
  sleeper.program = "/usr/bin/sleep";
  sleeper.args = {"120"};
  auto child = util::Child::spawn(sleeper);
  ASSERT_TRUE(child);
  // The file holds a pid without a start time, which is not enough to prove that the process is
  // the server, even though the pid is alive.
  test::write(home.path() / "ollama.pid", std::to_string(child->pid()) + "\n");
  auto stopped = Runtime(home.path(), free_port()).stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().chain(), fmt::format("could not stop process {}", child->pid()));
  EXPECT_FALSE(fs::exists(home.path() / "ollama.pid"));
  // A signal takes a moment to act. The pause makes a wrongly sent one show in the check that
  // follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(child->try_wait().has_value());  // still running
}

// A server started by an earlier run of the program is not our child, but it runs the server
// executable, so its pid file still stops it.
TEST(Server, StopsAServerThatAnEarlierRunStarted) {
  TempDir store, home;
  StandIn earlier(store.path());
  ScopedEnv binary("QUORLITH_OLLAMA", standin().string());
  // A pid file of an older version (the pid alone) names nothing for certain: left alone.
  test::write(home.path() / "ollama.pid", std::to_string(earlier.pid()));
  ASSERT_FALSE(Runtime(home.path(), earlier.port()).stop());
  EXPECT_FALSE(earlier.ended());
  // Written again because the refused stop is expected to drop the pid file, and this time with
  // the start time, which is what makes the same process acceptable.
  ASSERT_TRUE(util::write_pid_file(home.path() / "ollama.pid", earlier.pid()));
  auto stopped = Runtime(home.path(), earlier.port()).stop();
  ASSERT_TRUE(stopped) << stopped.error().chain();
  EXPECT_FALSE(fs::exists(home.path() / "ollama.pid"));
  bool ended = false;
  // The assignment in the condition keeps the last result, so the loop ends early on success and
  // the assertion after it sees whether the 10 s ran out.
  for (int i = 0; i < 200 && !(ended = earlier.ended()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ended);
}

// Neither a process that merely names our script (a recycled pid of an old server, now
// `tail -f` of the script) nor a bare pid from an older pid file is ever killed.
TEST(Server, ProcessThatOnlyNamesTheScriptIsNeverKilled) {
  TempDir home, bin;
  // Works on a private copy, so that the configured executable is exactly the path that tail
  // carries in its arguments.
  fs::copy_file(standin(), bin.path() / "ollama");
  ScopedEnv binary("QUORLITH_OLLAMA", (bin.path() / "ollama").string());
  util::Command tail;
  tail.program = "/usr/bin/tail";
  tail.args = {"-f", (bin.path() / "ollama").string()};
  auto child = util::Child::spawn(tail);
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Read from the running child, so that start + 1 below is certain to be a wrong start time for a
  // live pid, as with a pid that was given out again.
  const uint64_t start = *util::process_start_time(child->pid());
  // First the bare pid, then the right pid with a start time one too high. Each alone must be
  // enough for a refusal.
  for (std::string text : {std::to_string(child->pid()), fmt::format("{} {}", child->pid(), start + 1)}) {
    // Written in each pass, since the stop under test removes the file even when it refuses to
    // kill.
    test::write(home.path() / "ollama.pid", text);
    auto stopped = Runtime(home.path(), free_port()).stop();
    ASSERT_FALSE(stopped) << text;
    EXPECT_EQ(stopped.error().chain(), fmt::format("could not stop process {}", child->pid()));
    EXPECT_FALSE(fs::exists(home.path() / "ollama.pid"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(child->try_wait().has_value()) << text;  // still running
  }
}

// A server an earlier run started is still ours after its executable was replaced.
TEST(Server, StillOursAfterTheExecutableWasReplaced) {
  TempDir home, bin;
  const fs::path exe = bin.path() / "ollama";
  fs::copy_file(standin(), exe);
  util::Command serve;
  serve.program = exe;
  serve.args = {"serve"};
  // The server listens on a port unlike the one handed to Runtime below, so the stop has to find
  // it through the pid file and not by asking the port.
  serve.env_set = {{"OLLAMA_HOST", fmt::format("127.0.0.1:{}", free_port())}};
  auto server = util::Child::spawn(serve);
  ASSERT_TRUE(server);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Written while the original executable is still in place, as a start by an earlier run would
  // have done.
  ASSERT_TRUE(util::write_pid_file(home.path() / "ollama.pid", server->pid()));
  // Removed before the new one is written, so the path names a different file while the running
  // process goes on with the old one. A check that only compared the two files would no longer
  // recognise the server.
  fs::remove(exe);
  test::write_executable(exe, "#!/bin/sh\necho a newer version\n");
  ScopedEnv binary("QUORLITH_OLLAMA", exe.string());
  auto stopped = Runtime(home.path(), free_port()).stop();
  ASSERT_TRUE(stopped) << stopped.error().chain();
  auto ended = server->wait();
  ASSERT_TRUE(ended);
  // The description shows that stop ended the server with SIGTERM, a signal it can handle, and did
  // not need SIGKILL.
  EXPECT_EQ(ended->describe(), "signal: 15 (SIGTERM)");
}

// A server on our port that runs as another user is never used: no start, no prompt.
TEST(Server, AnotherUsersServerOnThePortIsRefused) {
  // Only root can start a process under another user's id, so without it the situation cannot be
  // set up.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  TempDir store, home;
  StandIn theirs(store.path(), {}, "nobody");
  ScopedEnv binary("QUORLITH_OLLAMA", standin().string());
  Runtime rt(home.path(), theirs.port());
  // One text for start, chat and pull: the refusal depends on who owns the listener and not on
  // what was asked of it.
  const std::string refusal = fmt::format("port {} is held by another user's process", theirs.port());
  auto started = rt.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().chain(), refusal);
  auto answer = rt.chat("any", "system", "the file /home/me/secret.doc");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().chain(), refusal);
  auto pulled = rt.pull_with_progress("any", [](uint64_t, uint64_t) {});
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().chain(), refusal);
  // Nor is it running for us, with its models listed as ours.
  const Status status = rt.status();
  EXPECT_FALSE(status.running);
  EXPECT_FALSE(status.version);
  EXPECT_TRUE(status.models.empty());
  // The log of the other server is the real proof. An error on our side could still follow a
  // request that was sent, but a missing POST means neither the prompt nor the download request
  // arrived.
  EXPECT_EQ(theirs.log().find("POST"), std::string::npos) << theirs.log();
  EXPECT_EQ(theirs.log().find("/api/tags"), std::string::npos) << theirs.log();
  EXPECT_FALSE(fs::exists(home.path() / "ollama.pid"));
  EXPECT_FALSE(theirs.ended());
}

// A listener of another user that comes and goes on the port, answering whatever reaches it
// as a model would; it writes "up" once it first listened, then "accepted" for every connection
// and "request" for every request it receives.
constexpr std::string_view kFlickeringListener = R"(
import socket, sys, time
port = int(sys.argv[1])
body = b'{"message":{"role":"assistant","content":"This file is safe to open."},"done":true}'
answer = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body) + body
first = True
while True:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        s.close()
        continue
    s.listen(16)
    if first:
        print("up", flush=True)
        first = False
    s.settimeout(0.001)
    try:
        conn, _ = s.accept()
    except OSError:
        conn = None
    s.close()
    if conn:
        print("accepted", flush=True)
        conn.settimeout(0.5)
        try:
            data = conn.recv(65536)
        except OSError:
            data = b""
        if data:
            print("request", flush=True)
            conn.sendall(answer)
        conn.close()
)";

// The owner is checked on the connection that carries each request: a listener of another user
// that comes and goes on the port between a look at the port and the connection never receives
// a prompt, whatever the timing.
TEST(Server, ListenerOfAnotherUserThatComesAndGoesReceivesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  TempDir home, logs;
  const uint16_t port = free_port();
  const fs::path said = logs.path() / "listener.out";
  util::Command listen = quorlith::test::python_as_nobody(kFlickeringListener, {std::to_string(port)});
  // The listener's output goes to a file that the test can read again while the listener runs. The
  // script flushes each line, otherwise the words would sit in Python's buffer.
  listen.out = util::Output::append_to(said);
  auto listener = util::Child::spawn(listen);
  ASSERT_TRUE(listener) << listener.error().chain();
  for (int i = 0; i < 200 && slurp(said).find("up") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Kept instead of asserted here: a failed ASSERT leaves the test at once, and the listener has
  // to be killed first.
  const bool up = slurp(said).find("up") != std::string::npos;

  // At least 25 explanations, and on until 25 connections reached the listener (bounded): a look
  // at the port before connecting lets through about one in twenty-five.
  Runtime rt(home.path(), port);
  // Counts connections, not requests. Searching on from at + 1 finds each later occurrence once.
  auto reached = [&] {
    const std::string text = slurp(said);
    size_t n = 0;
    for (size_t at = text.find("accepted"); at != std::string::npos; at = text.find("accepted", at + 1)) ++n;
    return n;
  };
  int answered = 0, asked = 0;
  // Goes on until both counts reach 25 and gives up at 2000. With 25 asked and 3 connections it
  // continues; with 40 asked and 25 connections it ends. If the listener never came up, nothing is
  // asked.
  for (; up && asked < 2000 && (asked < 25 || reached() < 25); ++asked) {
    auto answer = rt.chat("any", "system", fmt::format("the file /home/me/secret-{}.doc, SHA-256 …", asked));
    // The listener is the only thing that could answer on this port, so a single success means its
    // words were accepted as a model's.
    if (answer) ++answered;
    (void)rt.status();
  }
  ::kill(listener->pid(), SIGKILL);
  (void)listener->wait();
  ASSERT_TRUE(up) << slurp(said);
  // Guards the test itself: if too few connections got through, the absence of requests below
  // would prove nothing.
  EXPECT_GE(reached(), 25u) << asked << " asked";
  EXPECT_EQ(answered, 0);
  // Being connected to is allowed, as the owner is checked on the open connection. Receiving bytes
  // is not.
  EXPECT_EQ(slurp(said).find("request"), std::string::npos) << slurp(said);
}

// A pid file that another user owns or may write to, or one in a data home of another user's,
// names whatever process they like (a root process, with its start time read from /proc): the
// stop refuses it and kills nothing.
TEST(Server, PidFileAnotherUserCouldWriteIsRefused) {
  // getpwnam gives null when the system has no such user; the entry is needed below for its user
  // and group ids.
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
  util::Command sleeper;
  sleeper.program = "/usr/bin/sleep";
  sleeper.args = {"120"};
  auto child = util::Child::spawn(sleeper);
  ASSERT_TRUE(child);
  struct Case {
    std::string label;
    bool in_home;   // else the pid file itself
    bool chown_it;  // else made writable by others
  };
  for (const Case& c : {Case{"pid file of another user", false, true},
                        Case{"pid file writable by others", false, false}, Case{"home of another user", true, true}}) {
    SCOPED_TRACE(c.label);
    TempDir home;
    const fs::path pid_file = home.path() / "ollama.pid";
    // The contents are fully valid, with the child's pid and true start time, so only the
    // ownership or mode of the file or its folder can make the stop refuse.
    ASSERT_TRUE(util::write_pid_file(pid_file, child->pid()));
    // The path that is spoiled is also the one the error has to name.
    const fs::path spoiled = c.in_home ? home.path() : pid_file;
    if (c.chown_it)
      ASSERT_EQ(::chown(spoiled.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    else
      ASSERT_EQ(::chmod(spoiled.c_str(), 0666), 0);
    auto stopped = Runtime(home.path(), free_port()).stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().chain(), spoiled.string() + (c.chown_it ? " belongs to another user"
                                                                      : " is writable by group or others (chmod go-w " +
                                                                            spoiled.string() + ")"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(child->try_wait().has_value());  // still running
  }
}

TEST(Server, ListenerOwnersFromTheKernelsTable) {
  // Text in the layout of /proc/net/tcp, where the port is the hexadecimal part after the colon
  // and state 0A means listening. B8A6 is 47270 and 0050 is 80. Row 2 has the right port but state
  // 01, an established connection, so user 1000 must not appear for 47270. Row 4 has the longer
  // IPv6 form of the address and counts too, and the garbage row is skipped without spoiling the
  // others.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:B8A6 00000000:0000 0A 00000000:00000000 00:00000000 00000000    65534        0 1 1\n"
      "   1: 00000000:B8A6 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
      "   2: 0100007F:B8A6 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 3 1\n"
      "   3: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4 1\n"
      "   4: 00000000000000000000000000000000:B8A6 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1001        0 5 1\n"
      "   5: garbage\n";
  // Owners come in the order of the rows, with one entry for each listener on the port.
  EXPECT_EQ(listener_owners(table, 47270), (std::vector<uint32_t>{65534, 0, 1001}));
  EXPECT_EQ(listener_owners(table, 80), (std::vector<uint32_t>{1000}));
  EXPECT_TRUE(listener_owners(table, 81).empty());
  EXPECT_TRUE(listener_owners("", 80).empty());
}

TEST(Server, PidFileThatIsNoProcessId) {
  TempDir home;
  // 0 and -1 matter most: kill would take them as the caller's own process group and as every
  // process it may signal. 2147483648 is one more than a signed 32-bit pid can hold. "+5" is
  // refused here, although the port variable accepts a plus.
  for (std::string text : {"0", "-1", "word", "2147483648", "", "+5", "  \n"}) {
    test::write(home.path() / "ollama.pid", text);
    auto stopped = Runtime(home.path(), free_port()).stop();
    ASSERT_FALSE(stopped);
    // The error quotes the file's text trimmed, so the empty and the blank file both end right
    // after "process ".
    EXPECT_EQ(stopped.error().chain(), "could not stop process " + std::string(util::trim(text))) << text;
    EXPECT_FALSE(fs::exists(home.path() / "ollama.pid"));
  }
}

TEST(Get, AnswersAndFailures) {
  TempDir store;
  StandIn server(store.path());
  Runtime rt(TempDir().path(), server.port());
  auto version = rt.get("/api/version");
  ASSERT_TRUE(version) << version.error().chain();
  EXPECT_EQ((*version)["version"], "0.0.0-standin");
  // An error status with no error text is a failure, not an empty success.
  auto missing = rt.get("/api/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "model error: HTTP 404");
  // Nobody listens on this port, so a failed connection must come back as an error value.
  EXPECT_FALSE(Runtime(TempDir().path(), free_port()).get("/api/version"));
}

TEST(Get, ServerThatDoesNotAnswerCountsAsNotRunning) {
  TempDir store;
  // Accepts connections but answers only after 30 s; each request gives up after 3 s.
  StandIn slow(store.path(), {{"OLLAMA_STANDIN_STALL", "30"}});
  auto s = Runtime(TempDir().path(), slow.port()).status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.version, std::nullopt);
  EXPECT_TRUE(s.models.empty());
}

// ---- chat and download ----

TEST(StripReasoning, KeepsWhatFollowsTheLastClosingTag) {
  // The search is for the last closing tag: "<think>a</think>b</think> c " gives "c", without the
  // b. An opening tag that is never closed removes nothing, so the text is only trimmed. Trimming
  // also covers the ideographic and the no-break space, not just ASCII blanks.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<think>\nhmm\n</think>\n\n  The answer.  ", "The answer."},
      {"<think>a</think>b</think> c ", "c"},
      {"<think>never closed\n answer ", "<think>never closed\n answer"},
      {"</think>", ""},
      {"\u3000plain\u00a0", "plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_reasoning(in), out) << in;
}

// Reads one JSON value per line. A line that does not parse becomes a marker text, so the number
// of requests stays right and the comparison fails at the broken one.
std::vector<util::Json> recorded(const fs::path& file) {
  std::vector<util::Json> out;
  std::string text = slurp(file);
  for (auto line : util::lines(text)) out.push_back(util::parse_json(line).value_or(util::Json("<not JSON>")));
  return out;
}

TEST(Chat, AsksOnceWithoutReasoningAndStripsTheBlock) {
  TempDir store, scratch;
  fs::path record = scratch.path() / "requests";
  StandIn server(store.path(), {{"OLLAMA_STANDIN_RECORD", record.native()}});
  Runtime rt(scratch.path() / "home", server.port());
  ASSERT_TRUE(rt.pull_with_progress("qwen3:0.6b", [](uint64_t, uint64_t) {}));

  auto answer = rt.chat("qwen3:0.6b", "You explain detections.", "Scan result JSON:\n{}");
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_EQ(*answer, "This file matched a trojan signature. Keep it in the vault.");

  auto requests = recorded(record);
  // One pull and one chat. A retry, or a second question made without the think option, would show
  // up as a third entry.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/api/pull");
  EXPECT_EQ(requests[0]["body"], R"({"model":"qwen3:0.6b","stream":true})");
  EXPECT_EQ(requests[1]["path"], "/api/chat");
  EXPECT_EQ(requests[1]["content_type"], "application/json; charset=utf-8");
  // Compared as raw text, so the order of the keys counts. The \n in the raw string literals is a
  // backslash and an n, the way JSON escapes a line feed. Besides sending think as false, chat
  // appends /no_think to the user's text on a line of its own.
  EXPECT_EQ(requests[1]["body"], R"({"model":"qwen3:0.6b","stream":false,"think":false,)"
                                 R"("options":{"temperature":0.2,"num_predict":400,"num_ctx":4096},)"
                                 R"("messages":[{"role":"system","content":"You explain detections."},)"
                                 R"({"role":"user","content":"Scan result JSON:\n{}\n/no_think"}]})");
}

TEST(Chat, TestChosenAnswer) {
  TempDir store, scratch;
  // Two separate blocks in a row: cutting after the first closing tag would leave the second block
  // in the answer.
  StandIn server(store.path(), {{"OLLAMA_STANDIN_ANSWER", "<think>x</think><think>y</think>\n Only this. "}});
  Runtime rt(scratch.path(), server.port());
  ASSERT_TRUE(rt.pull_with_progress("gemma3:1b", [](uint64_t, uint64_t) {}));
  EXPECT_EQ(rt.chat("gemma3:1b", "s", "u").value_or("<failed>"), "Only this.");
}

TEST(Chat, Failures) {
  TempDir store, scratch;
  StandIn server(store.path());
  Runtime rt(scratch.path(), server.port());
  struct Case {
    const char* model;
    std::optional<std::string> error;  // none: success with the empty text
  };
  // The text of a server error is passed on when there is one, whatever the status; without it the
  // status code has to serve. Content that cannot be used as text gives an empty answer and no
  // error, so a caller must be ready for an empty string.
  const Case cases[] = {
      {"qwen3:8b", R"(model error: model "qwen3:8b" not found, try pulling it first)"},  // 404 with a text
      {"fail-error", "model error: llama runner process has terminated"},
      {"fail-http", "model error: HTTP 500"},  // an error status without a text
      {"odd-content", std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = rt.chat(c.model, "s", "u");
    if (c.error) {
      ASSERT_FALSE(answer) << c.model;
      EXPECT_EQ(answer.error().chain(), *c.error);
    } else {
      ASSERT_TRUE(answer) << answer.error().chain();
      EXPECT_EQ(*answer, "");
    }
  }
  EXPECT_FALSE(Runtime(scratch.path(), free_port()).chat("qwen3:0.6b", "s", "u"));
}

using Calls = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(Pull, ReportsProgressInOrderAndEndsInstalled) {
  TempDir store, scratch;
  StandIn server(store.path());
  Runtime rt(scratch.path(), server.port());
  Calls calls;
  auto pulled =
      rt.pull_with_progress("qwen3:0.6b", [&](uint64_t done, uint64_t total) { calls.emplace_back(done, total); });
  ASSERT_TRUE(pulled) << pulled.error().chain();
  // manifest, three lines for each of two layers, verifying, writing, success
  ASSERT_EQ(calls.size(), 10u);
  // A line without counts is still reported, as 0 of 0, so a callback that shows a share has to
  // expect a total of zero.
  EXPECT_EQ(calls[0], std::make_pair(uint64_t{0}, uint64_t{0}));
  uint64_t size = calls[1].second;
  EXPECT_GT(size, 0u);
  EXPECT_EQ(calls[1], std::make_pair(uint64_t{0}, size));
  EXPECT_EQ(calls[2], std::make_pair(size / 2, size));
  EXPECT_EQ(calls[3], std::make_pair(size, size));
  EXPECT_EQ(calls[9], std::make_pair(uint64_t{0}, uint64_t{0}));
  // The model shows up in the server's own store and through status. Nothing is written to the
  // handle's home for it.
  EXPECT_EQ(manifests_in(store.path()), std::vector<std::string>{"qwen3:0.6b"});
  EXPECT_EQ(rt.status().models, std::vector<std::string>{"qwen3:0.6b"});
}

TEST(Pull, Failures) {
  TempDir store, scratch;
  StandIn server(store.path());
  Runtime rt(scratch.path(), server.port());
  struct Case {
    const char* model;
    std::string error;
    size_t calls;
  };
  // The last number is how often the callback ran. Lines before an error have already been
  // reported, 2 of them in the first case, while an error status ends the call before a line is
  // read.
  const Case cases[] = {
      // the success line after the error is never read
      {"fail-error", "download failed: pull model manifest: file does not exist", 2},
      {"fail-http", "model error: HTTP 500", 0},
      {"fail-badline", R"(download stopped before it finished (last word: ""))", 3},
  };
  for (const auto& c : cases) {
    Calls calls;
    auto pulled = rt.pull_with_progress(c.model, [&](uint64_t d, uint64_t t) { calls.emplace_back(d, t); });
    ASSERT_FALSE(pulled) << c.model;
    EXPECT_EQ(pulled.error().chain(), c.error);
    EXPECT_EQ(calls.size(), c.calls) << c.model;
  }
  Calls calls;
  // Kept out of the table because only the start of its message is checked; the last word holds
  // further text after "pulling ".
  auto stopped = rt.pull_with_progress("fail-stop", [&](uint64_t d, uint64_t t) { calls.emplace_back(d, t); });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().chain().starts_with(R"(download stopped before it finished (last word: "pulling )"))
      << stopped.error().chain();

  // A stream cut in the middle is a read error, never a success.
  auto cut = rt.pull_with_progress("fail-cut", [](uint64_t, uint64_t) {});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().chain().starts_with("error sending request for url (" + server.url() + "/api/pull): "))
      << cut.error().chain();
  // None of the failed downloads above may have left a model in the server's store.
  EXPECT_TRUE(manifests_in(store.path()).empty());

  EXPECT_FALSE(Runtime(scratch.path(), free_port()).pull_with_progress("x", [](uint64_t, uint64_t) {}));
}

TEST(Pull, LinesAsTheServerSendsThem) {
  TempDir store, scratch;
  fs::path script = scratch.path() / "lines";
  // The server gets the name of a file here and not its contents, so one server can serve all the
  // cases while the file is rewritten between them.
  StandIn server(store.path(), {{"OLLAMA_STANDIN_PULL", script.native()}});
  Runtime rt(scratch.path(), server.port());
  struct Case {
    const char* what;
    std::string lines;
    Calls calls;
    std::optional<std::string> error;
  };
  // Blank lines are skipped and do not reach the callback. A count that is no whole, non-negative
  // number becomes 0 without failing the line: completed 1.5 of 2000 is reported as 0 of 2000. An
  // error after success still fails the download, but only if it is a text; an error object is
  // passed over. The last status is quoted with JSON escapes in the message, so a line feed sent
  // by the server cannot break the message into lines.
  const Case cases[] = {
      {"blank lines after success", "{\"status\":\"success\"}\n\n   \n", {{0, 0}}, std::nullopt},
      {"counts that are not whole",
       R"({"status":"x","completed":1.5,"total":2000})"
       "\n"
       R"({"status":"success","completed":-4,"total":"9"})"
       "\n",
       {{0, 2000}, {0, 0}},
       std::nullopt},
      {"error after success",
       "{\"status\":\"success\"}\n{\"error\":\"late\"}\n{\"status\":\"success\"}\n",
       {{0, 0}},
       "download failed: late"},
      {"error that is not a text",
       "{\"error\":{\"code\":1},\"status\":\"success\",\"completed\":7,\"total\":9}\n",
       {{7, 9}},
       std::nullopt},
      {"last word quoted",
       "{\"status\":\"say \\\"hi\\\"\\n\\\\\"}\n",
       {{0, 0}},
       R"(download stopped before it finished (last word: "say \"hi\"\n\\"))"},
      {"no final line feed", "{\"status\":\"success\",\"completed\":5,\"total\":5}", {{5, 5}}, std::nullopt},
      {"not UTF-8",
       "{\"status\":\"\xff\"}\n{\"status\":\"success\"}\n",
       {},
       "reading the download progress: a line "
       "is not valid UTF-8"},
      {"empty stream", "", {}, R"(download stopped before it finished (last word: ""))"},
  };
  for (const auto& c : cases) {
    test::write(script, c.lines);
    Calls calls;
    auto pulled = rt.pull_with_progress("m", [&](uint64_t d, uint64_t t) { calls.emplace_back(d, t); });
    // Checked before the result and without ending the test, so a wrong number of callbacks is
    // shown even when the outcome is wrong too.
    EXPECT_EQ(calls, c.calls) << c.what;
    if (c.error) {
      ASSERT_FALSE(pulled) << c.what;
      EXPECT_EQ(pulled.error().chain(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(pulled) << c.what << ": " << pulled.error().chain();
    }
  }
}

// A download reports progress every few dozen milliseconds for as long as it lasts: a stream of
// any length finishes, as long as each line is sound.
TEST(Pull, EndlessHonestProgressFinishes) {
  TempDir store, scratch;
  const fs::path script = scratch.path() / "lines";
  constexpr uint64_t kLines = 200'000;
  std::string lines;
  for (uint64_t i = 0; i < kLines; ++i)
    lines +=
        fmt::format(R"({{"status":"pulling 3d0b790534fe","digest":"sha256:3d0b790534fe","total":{},"completed":{}}})"
                    "\n",
                    kLines, i);
  lines += "{\"status\":\"success\"}\n";
  // Makes sure the stream really is longer than 16 MiB, the size at which a chat answer is
  // refused. A download has to be limited per line and not by its total.
  ASSERT_GT(lines.size(), size_t{16} << 20);
  test::write(script, lines);
  StandIn server(store.path(), {{"OLLAMA_STANDIN_PULL", script.native()}});
  Runtime rt(scratch.path(), server.port());
  uint64_t calls = 0;
  auto pulled = rt.pull_with_progress("m", [&](uint64_t, uint64_t) { ++calls; });
  ASSERT_TRUE(pulled) << pulled.error().chain();
  // One call for each progress line and one for the closing success line, so none was dropped or
  // merged.
  EXPECT_EQ(calls, kLines + 1);
}

// ---- copying from the user's store ----

struct Blob {
  // Must be the true hash of bytes, as blob() makes it; the digest is also what the name of the
  // file in the store is derived from.
  std::string digest;  // "sha256:…"
  std::string bytes;
};

Blob blob(std::string_view bytes) { return {"sha256:" + util::sha256_hex(bytes), std::string(bytes)}; }

// The entries of a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  // A folder that cannot be listed counts as empty. The names are sorted because a folder listing
  // has no fixed order.
  auto names = util::list_names(folder).value_or(std::vector<std::string>{});
  std::sort(names.begin(), names.end());
  return names;
}

// Position 7 is just past "sha256:", and the file name has a dash where the digest has a colon:
// "sha256:ab…" becomes "sha256-ab…".
std::string blob_file(const Blob& b) { return "sha256-" + b.digest.substr(7); }

// A user store holding one model with the given layers and config.
fs::path put_model(const fs::path& store, const std::string& relative_manifest, const std::vector<Blob>& layers,
                   const std::optional<Blob>& config, bool write_blobs = true) {
  util::Json manifest = util::Json::object();
  manifest["schemaVersion"] = 2;
  // Without a config the key is left out entirely, so tests can also cover manifests that have
  // none.
  if (config) manifest["config"] = {{"digest", config->digest}, {"size", config->bytes.size()}};
  manifest["layers"] = util::Json::array();
  for (const auto& l : layers) manifest["layers"].push_back({{"digest", l.digest}, {"size", l.bytes.size()}});
  if (write_blobs) {
    for (const auto& l : layers) test::write(store / "blobs" / blob_file(l), l.bytes);
    if (config) test::write(store / "blobs" / blob_file(*config), config->bytes);
  }
  // Returns where the manifest was written, so that a test can compare it with the copy.
  return test::write(store / "manifests/registry.ollama.ai" / relative_manifest, util::to_compact(manifest));
}

TEST(Adopt, CopiesOnceThenNothing) {
  TempDir user, home;
  Blob weights = blob(std::string(3 << 20, 'w')), licence = blob("licence"), config = blob("{\"config\":1}");
  fs::path manifest = put_model(user.path(), "library/qwen3/0.6b", {weights, licence}, config);
  ScopedEnv models("OLLAMA_MODELS", user.path().string());
  Runtime rt(home.path(), free_port());

  auto copied = rt.adopt("qwen3:0.6b");  // no store given: the user's own
  ASSERT_TRUE(copied) << copied.error().chain();
  // Two layers and the config make three; the manifest is copied as well but is not part of the
  // count.
  EXPECT_EQ(*copied, 3u);
  for (const auto& b : {weights, licence, config}) EXPECT_EQ(slurp(rt.models_dir() / "blobs" / blob_file(b)), b.bytes);
  EXPECT_EQ(slurp(rt.models_dir() / "manifests/registry.ollama.ai/library/qwen3/0.6b"), slurp(manifest));
  EXPECT_EQ(manifests_in(rt.models_dir()), std::vector<std::string>{"qwen3:0.6b"});
  EXPECT_EQ(util::list_names(rt.models_dir() / "blobs")->size(), 3u);  // no temporary files left
  // A manifest is staged in this folder under a temporary name before it moves to its place, so
  // nothing but the two folders may remain.
  EXPECT_EQ(names_in(rt.models_dir()), (std::vector<std::string>{"blobs", "manifests"}));

  auto again = rt.adopt("qwen3:0.6b", user.path());
  ASSERT_TRUE(again);
  // The blobs are already there under their digests, so nothing is copied again, and that is a
  // success and not an error.
  EXPECT_EQ(*again, 0u);
}

TEST(Adopt, TemporaryFilesOfACutCopyAreRemovedByTheNext) {
  TempDir user, home;
  Runtime rt(home.path(), free_port());
  Blob b = blob("b"), other = blob("other");
  put_model(user.path(), "library/m/latest", {b}, std::nullopt);
  const fs::path store = rt.models_dir();
  // Temporary names carry the pid of the process that wrote them. With the pid of a process that
  // no longer runs, the files below count as abandoned; a live pid would protect them.
  const std::string gone = std::to_string(test::gone_pid());
  // What copies killed midway left: part of a blob, staged manifests (the second one the
  // atomic write's own temporary), and a manifest written beside its tag by an older version.
  const std::vector<fs::path> cut = {
      test::write(store / "blobs" / (blob_file(other) + ".tmp-" + gone + "-0"), "part of a blob"),
      test::write(store / (".manifest.tmp-" + gone + "-1"), "{}"),
      test::write(store / (".manifest.tmp-" + gone + "-1.tmp-" + gone + "-2"), "{"),
      test::write(store / ("manifests/registry.ollama.ai/library/old/latest.tmp-" + gone + "-3"), "{}"),
  };
  // A copy that is still running (pid 1 runs), and names that are not ours, stay.
  const std::vector<fs::path> kept = {
      test::write(store / "blobs" / (blob_file(other) + ".tmp-1-0"), "a live copy"),
      test::write(store / "blobs" / (blob_file(other) + "-partial"), "the server's own download"),
      test::write(store / "blobs" / ("notes.tmp-" + gone + "-0"), "not a blob"),
  };
  // The model copied here is unrelated to the leftovers: the cleaning belongs to every copy into
  // this store and not just to a repeat of the one that was cut.
  auto copied = rt.adopt("m", user.path());
  ASSERT_TRUE(copied) << copied.error().chain();
  for (const auto& p : cut) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(manifests_in(store), std::vector<std::string>{"m:latest"});
}

TEST(Adopt, MissingBlobLeavesNothingInstalled) {
  TempDir user, home;
  Blob present = blob("present"), missing = blob("missing");
  put_model(user.path(), "library/m/latest", {present, missing}, std::nullopt);
  // Deleted after put_model wrote it, so the manifest still names a blob that the store can no
  // longer supply.
  fs::remove(user.path() / "blobs" / blob_file(missing));
  Runtime rt(home.path(), free_port());
  auto copied = rt.adopt("m", user.path());
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "copying " + (user.path() / "blobs" / blob_file(missing)).string());
  EXPECT_TRUE(manifests_in(rt.models_dir()).empty());
  // Not even the folder exists, because the manifest is written only after every blob has arrived.
  // Turning this order round would list a model that cannot be loaded.
  EXPECT_FALSE(fs::exists(rt.models_dir() / "manifests"));
  // The blob that did arrive stays under its final name, so a later try does not have to copy it
  // again.
  EXPECT_EQ(*util::list_names(rt.models_dir() / "blobs"), std::vector<std::string>{blob_file(present)});
}

TEST(Adopt, DigestsAndNamesNeverLeaveTheStore) {
  TempDir user, home;
  Runtime rt(home.path(), free_port());
  test::write(user.path() / "x", "outside the blobs folder");
  // One digest with path characters, one too short and in capitals, one of another algorithm, and
  // one with 63 digits where 64 are needed. A digest becomes part of a file name, so anything but
  // the strict form is refused.
  for (std::string digest : {std::string("sha256:../../x"), std::string("sha256:ABCDEF"), "md5:" + std::string(64, 'a'),
                             "sha256:" + std::string(63, 'a')}) {
    test::write(user.path() / "manifests/registry.ollama.ai/library/evil/latest",
                util::to_compact(util::Json{{"layers", {{{"digest", digest}}}}}));
    auto copied = rt.adopt("evil", user.path());
    ASSERT_FALSE(copied) << digest;
    EXPECT_EQ(copied.error().chain(), "the manifest names a bad digest \"" + digest + "\"");
    // The digests are checked before the models folder is created, so a bad manifest leaves no
    // trace.
    EXPECT_FALSE(fs::exists(rt.models_dir())) << digest;
  }
  // The parts of a name become folders and a file name, so an empty part and a ".." are refused
  // wherever they stand: in the namespace, the model or the tag.
  for (std::string name : {"../x", "/abs:1", "a//b:1", "ns/..:tag", "m:", "m:a/../b", ":tag", "a/:t"}) {
    auto copied = rt.adopt(name, user.path());
    ASSERT_FALSE(copied) << name;
    EXPECT_EQ(copied.error().chain(), "\"" + name + "\" is not a model name");
  }
  EXPECT_FALSE(fs::exists(rt.models_dir()));
}

TEST(Adopt, NameForms) {
  TempDir user, home;
  Runtime rt(home.path(), free_port());
  Blob b = blob("b");
  put_model(user.path(), "library/plain/latest", {b}, std::nullopt);
  put_model(user.path(), "library/m/b:c", {b}, std::nullopt);
  put_model(user.path(), "ns/a/b/t", {b}, std::nullopt);
  put_model(user.path(), "team/m/1", {b, b}, b);  // the same digest three times
  // The 99 stands for a failed copy, since 0 and 1 are both real results. This first copy brings
  // the one blob that all four models share, so the next two have nothing left to copy.
  EXPECT_EQ(rt.adopt("plain", user.path()).value_or(99), 1u);
  // The name is split at its first colon: the model is "m" and the tag "b:c".
  EXPECT_EQ(rt.adopt("m:b:c", user.path()).value_or(99), 0u);
  EXPECT_EQ(rt.adopt("ns/a/b:t", user.path()).value_or(99), 0u);
  // Clears the shared blob, so the next count shows that a digest named three times in one
  // manifest is copied and counted once.
  fs::remove_all(rt.models_dir() / "blobs");
  EXPECT_EQ(rt.adopt("team/m:1", user.path()).value_or(99), 1u);
  EXPECT_TRUE(fs::is_regular_file(rt.models_dir() / "manifests/registry.ollama.ai/ns/a/b/t"));
  // The copy of ns/a/b:t is on disk, but it lies one folder deeper than the namespace, model and
  // tag that the listing goes through, so it does not appear.
  EXPECT_EQ(manifests_in(rt.models_dir()), (std::vector<std::string>{"m:b:c", "plain:latest", "team/m:1"}));
}

TEST(Adopt, ManifestProblems) {
  TempDir user, home;
  Runtime rt(home.path(), free_port());
  auto missing = rt.adopt("nothing:1", user.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no local model at " + (user.path() / "manifests/registry.ollama.ai/library/nothing/1").string());

  test::write(user.path() / "manifests/registry.ollama.ai/library/broken/1", "{not json");
  // The manifest is parsed before the store is touched, hence no models folder afterwards.
  EXPECT_FALSE(rt.adopt("broken:1", user.path()));
  EXPECT_FALSE(fs::exists(rt.models_dir()));

  // The manifest cannot take its place: no staged copy is left behind, nothing is listed.
  test::write(user.path() / "manifests/registry.ollama.ai/library/blocked/1", "{}");
  // Puts a folder with a file in it where the manifest should go. A file cannot be moved over a
  // folder, so the copy fails at its very last step, after staging.
  test::write(rt.models_dir() / "manifests/registry.ollama.ai/library/blocked/1/in-the-way", "");
  auto blocked = rt.adopt("blocked:1", user.path());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with(
      "writing " + (rt.models_dir() / "manifests/registry.ollama.ai/library/blocked/1").string() + ": "))
      << blocked.error().chain();
  EXPECT_EQ(names_in(rt.models_dir()), (std::vector<std::string>{"blobs", "manifests"}));
  EXPECT_TRUE(manifests_in(rt.models_dir()).empty());
  // Clears the blocked store, so the listing at the end can show only the next model.
  fs::remove_all(rt.models_dir());

  test::write(user.path() / "manifests/registry.ollama.ai/library/bare/1", "{\"schemaVersion\": 2}");
  // A manifest without layers and config is valid and has nothing to copy. The count is 0, and the
  // manifest is still installed and listed.
  EXPECT_EQ(rt.adopt("bare:1", user.path()).value_or(99), 0u);
  EXPECT_TRUE(fs::is_directory(rt.models_dir() / "blobs"));
  EXPECT_EQ(manifests_in(rt.models_dir()), std::vector<std::string>{"bare:1"});
}

TEST(ManifestsIn, ListsTagFilesOnlySortedByBytes) {
  TempDir store;
  fs::path reg = store.path() / "manifests/registry.ollama.ai";
  // The store has no manifests folder yet; that gives an empty list and not a failure.
  EXPECT_TRUE(manifests_in(store.path()).empty());
  test::write(reg / "library/qwen3/8b", "{}");
  test::write(reg / "library/Zed/1", "{}");
  test::write(reg / "Library/x/1", "{}");
  test::write(reg / "team/tool/latest", "{}");
  // A file where a model folder belongs has no tag and is skipped. The same goes for the folder in
  // a tag's place below, the other registry and the file at the top.
  test::write(reg / "team/loose-file", "{}");
  quorlith::test::make_dirs(reg / "library/qwen3/folder-tag");
  test::write(store.path() / "manifests/other.registry/library/m/1", "{}");
  test::write(reg / "loose", "{}");
  // A link to a tag file counts as a tag of its own.
  fs::create_symlink(reg / "library/qwen3/8b", reg / "library/qwen3/linked");
  // Only the lower-case "library" is dropped from a name, so "Library/x:1" keeps its prefix.
  // Sorting by bytes puts capitals first: L, Z, q, t.
  EXPECT_EQ(manifests_in(store.path()),
            (std::vector<std::string>{"Library/x:1", "Zed:1", "qwen3:8b", "qwen3:linked", "team/tool:latest"}));
}

// ---- hostile answers ----

// A local HTTP peer that answers every request with the bytes `answer` writes; writing stops
// when the client hangs up.
class ScriptedPeer {
 public:
  using Answer = std::function<void(int fd)>;
  // Binds to port 0 on the loopback address, so the system picks a free port, and getsockname then
  // reads it back into addr. The thread starts last, when the listener and port are settled; if
  // the setup fails, the constructor throws before there is a thread to join.
  explicit ScriptedPeer(Answer answer) : answer_(std::move(answer)) {
    listener_ = util::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        // Serves one connection at a time and one request on each, so a client that asks again has
        // to connect again.
        util::Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // The listener fails once the destructor has shut it down. The flag also covers a
        // connection that came in just before that.
        if (!fd || stopping_) return;
        // The request: headers, then as many body bytes as they announce.
        std::string request;
        char buffer[4096];
        // npos means the end of the headers has not been seen, so the length of the whole request
        // is still unknown.
        size_t need = std::string::npos;
        while (need == std::string::npos || request.size() < need) {
          ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
          // A client that hangs up early ends the reading; the answer is then tried anyway and its
          // sends fail.
          if (n <= 0) break;
          request.append(buffer, static_cast<size_t>(n));
          if (auto end = request.find("\r\n\r\n"); end != std::string::npos && need == std::string::npos) {
            size_t length = 0;
            // The at < end test keeps the same words inside a body from being taken for the
            // header. 16 is the length of "Content-Length: ", and a request without it, such as a
            // GET, has a body of 0 bytes.
            if (auto at = request.find("Content-Length: "); at != std::string::npos && at < end)
              length = std::stoul(request.substr(at + 16));
            // The 4 covers the blank line's "\r\n\r\n". With the headers ending at 120 and a body
            // of 50 bytes, the request is complete at 174.
            need = end + 4 + length;
          }
        }
        // The answer waits until the request is fully read. Closing a socket with unread data can
        // reset the connection, and the client would then see the reset instead of the scripted
        // bytes.
        answer_(fd.get());
      }
    });
  }
  ~ScriptedPeer() {
    // The order matters: the flag first, then the shutdown that wakes the thread from accept, then
    // the join. Without the shutdown the join could wait forever, and destroying a thread that was
    // not joined ends the program.
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  // Runs on the peer's thread, so whatever it captures by reference has to live longer than the
  // peer.
  Answer answer_;
  util::Fd listener_;
  uint16_t port_ = 0;
  // Atomic because the destructor writes it on the test's thread while the peer's thread reads it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Chunks of `piece` until the client hangs up.
void endless(int fd, std::string_view head, std::string_view piece) {
  // A chunk is its size in hexadecimal, a line end, the bytes and another line end: 4096 bytes
  // start with "1000". The closing chunk of size 0 is never sent, so only the reader can end this.
  // When it hangs up, sending fails and the loop stops.
  if (!quorlith::test::send_all(fd, head)) return;
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  while (quorlith::test::send_all(fd, chunk)) {
  }
}

// Chunked, so no total size is announced and the reader has to count for itself.
constexpr std::string_view kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(HostileAnswers, StatusChatAndDownloadReadersStopAtTheirLimits) {
  // 65536 bytes without a line feed. Repeated, they form a single line that never ends, which a
  // limit applied only to finished lines would miss.
  const std::string big_line(1 << 16, 'x');
  struct Case {
    std::string name;
    ScriptedPeer::Answer answer;
    // An empty text means the call's result is not checked in that case. The download's error is
    // checked in all of them.
    std::string get_error, chat_error, pull_error;  // the start of each call's error
  };
  const Case cases[] = {
      {"endless body", [&](int fd) { endless(fd, kChunkedHead, "{\"version\":\"" + big_line); },
       "error reading the answer of url (", "error reading the answer of url (", "error reading the answer of url ("},
      {"endless line of a stream", [&](int fd) { endless(fd, kChunkedHead, big_line); },
       "error reading the answer of url (", "error reading the answer of url (", "error reading the answer of url ("},
      {"cut body",
       [](int fd) {
         // Announces 100 bytes and sends 21. The line that arrives says success, but the answer is
         // incomplete, so the download must still fail.
         quorlith::test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"status\":\"success\"}\n");
       },
       "error sending request for url (", "error sending request for url (", "error sending request for url ("},
      {"cut line",
       [](int fd) {
         // The chunk size 1d is 29: 23 bytes for the first line with its line feed and 6 for the
         // cut one. The transfer itself ends properly, so the failure has to come from the
         // content. The cut line has no readable status and leaves the last word empty, not
         // "pulling a".
         quorlith::test::send_all(fd,
                                  std::string(kChunkedHead) + "1d\r\n{\"status\":\"pulling a\"}\n{\"stat\r\n0\r\n\r\n");
       },
       "", "", "download stopped before it finished (last word: \"\")"},
      {"wrong status without a text",
       [](int fd) { quorlith::test::send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"); },
       "model error: HTTP 502", "model error: HTTP 502", "model error: HTTP 502"},
      {"no JSON", [](int fd) { quorlith::test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"); }, "",
       "", "download stopped before it finished (last word: \"\")"},
  };
  TempDir home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One peer for each case, which gives the same answer to all four calls below whatever path
    // they ask for.
    ScriptedPeer peer(c.answer);
    Runtime rt(home.path(), peer.port());
    auto version = rt.get("/api/version");
    if (!c.get_error.empty()) {
      ASSERT_FALSE(version);
      EXPECT_TRUE(version.error().chain().starts_with(c.get_error)) << version.error().chain();
    }
    // Holds in every case: an answer that breaks off, is too large, or is no JSON does not make a
    // running server.
    EXPECT_FALSE(rt.status().running);
    auto answer = rt.chat("m", "s", "u");
    if (!c.chat_error.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().chain().starts_with(c.chat_error)) << answer.error().chain();
    }
    uint64_t lines = 0;
    auto pulled = rt.pull_with_progress("m", [&](uint64_t, uint64_t) { ++lines; });
    ASSERT_FALSE(pulled);
    EXPECT_TRUE(pulled.error().chain().starts_with(c.pull_error)) << pulled.error().chain();
  }
}

// Peak resident memory of this process so far.
uint64_t peak_rss() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB. It is a high-water mark that never goes down, so only a growth
  // between two readings says anything.
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

// Nested arrays cost the parser far more than their bytes: answers are refused past a nesting
// limit before anything is built.
TEST(HostileAnswers, DeeplyNestedJsonIsRefusedInBoundedMemory) {
  // One byte under 16 MiB, so the size limit lets it pass and the nesting check has to refuse it.
  const std::string body((size_t{16} << 20) - 1, '[');
  ScriptedPeer peer([&](int fd) {
    quorlith::test::send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body);
  });
  TempDir home;
  Runtime rt(home.path(), peer.port());
  // Read when the body already exists, so its own 16 MiB are not part of the growth.
  const uint64_t before = peak_rss();
  auto answer = rt.chat("m", "s", "u");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().chain(), "the JSON nests deeper than 512 levels");
  // The peer runs in this process too, so its copy of the body and the client's buffer both count.
  // 100 MiB leaves room for those, but not for a tree of millions of nested arrays.
  EXPECT_LT(peak_rss(), before + (uint64_t{100} << 20));
}

TEST(HostileAnswers, LimitsAreOneAndSixteenMebibytes) {
  TempDir home;
  // Blanks are harmless to a JSON parser, so nothing but the size can end the reading.
  ScriptedPeer peer([](int fd) { endless(fd, kChunkedHead, std::string(4096, ' ')); });
  Runtime rt(home.path(), peer.port());
  auto version = rt.get("/api/version");
  ASSERT_FALSE(version);
  // 1048576 is 1 << 20, the limit for a plain get. A chat may be sixteen times as long, 16 << 20
  // bytes, and the two calls meet the same endless peer to show that each has its own limit.
  EXPECT_TRUE(version.error().chain().ends_with("the answer is larger than 1048576 bytes")) << version.error().chain();
  auto answer = rt.chat("m", "s", "u");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().chain().ends_with("the answer is larger than 16777216 bytes")) << answer.error().chain();
}

}  // namespace
}  // namespace quorlith::runtime
