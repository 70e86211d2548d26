#include "quorlith/util/process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/support.h"
#include "support/temp_dir.h"

namespace quorlith::util {
namespace {

using quorlith::test::TempDir;

Command sh(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

TEST(Process, LinesFromBothStreamsAndExitStatus) {
  std::vector<std::string> out, err;
  auto status = run_lines(
      sh("echo one; echo two >&2; printf 'three\\nfour'; exit 3"), [&](std::string_view l) { out.emplace_back(l); },
      [&](std::string_view l) { err.emplace_back(l); });
  ASSERT_TRUE(status);
  EXPECT_EQ(out, (std::vector<std::string>{"one", "three", "four"}));
  EXPECT_EQ(err, (std::vector<std::string>{"two"}));
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->describe(), "exit status: 3");
}

TEST(Process, SignalIsDescribedByName) {
  auto c = run_capture(sh("kill -9 $$"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status.describe(), "signal: 9 (SIGKILL)");
}

TEST(Process, CoreDumpIsNamed) {
  // A wait status of SIGABRT with the core flag, as waitpid reports it.
  auto status = ExitStatus::from_wait_status(SIGABRT | 0x80);
  EXPECT_TRUE(status.signaled);
  EXPECT_EQ(status.describe(), "signal: 6 (SIGABRT) (core dumped)");
  EXPECT_EQ(ExitStatus::from_wait_status(SIGABRT).describe(), "signal: 6 (SIGABRT)");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto c = run_capture(sh("i=0; while [ $i -lt 20000 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done"));
  ASSERT_TRUE(c);
  EXPECT_EQ(std::count(c->out.begin(), c->out.end(), '\n'), 20000);
  EXPECT_EQ(std::count(c->err.begin(), c->err.end(), '\n'), 20000);
}

TEST(Process, ChildSeesNoDescriptorsOfOurs) {
  // A descriptor opened close-on-exec in the parent must not reach the child.
  Fd opened(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd mine(::fcntl(opened.get(), F_DUPFD_CLOEXEC, 50));  // above anything ls opens itself
  ASSERT_TRUE(mine);
  auto c = run_capture(sh("ls /proc/self/fd"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->out.find(std::to_string(mine.get()) + "\n"), std::string::npos) << c->out;
}

TEST(Process, EnvironmentAndMissingProgram) {
  Command c = sh("echo \"$QX-$HOME\"");
  c.env_set = {{"QX", "set"}};
  c.env_remove = {"HOME"};
  auto r = run_capture(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "set-\n");
  Command missing;
  missing.program = "/no/such/program";
  EXPECT_FALSE(run_capture(missing));
}

TEST(Process, DroppedChildIsKilledAndReaped) {
  pid_t pid;
  {
    auto child = Child::spawn(sh("sleep 30"));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_EQ(::kill(pid, 0), -1);  // gone, not a zombie
}

// A child that passes a limit is killed and the run fails at once, whatever keeps it going.
TEST(Process, LimitsStopTheChild) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    const char* script;
    RunLimits limits;
    const char* error;
  };
  const Case cases[] = {
      {"sleeps", "exec sleep 30", {.time = milliseconds(300)}, "did not end within 300 ms"},
      {"closes its output, then sleeps",
       "exec 1>&- 2>&-; exec sleep 30",
       {.time = milliseconds(300)},
       "did not end within 300 ms"},
      {"leaves a child holding the output",
       "sleep 30 & echo started",
       {.time = milliseconds(300)},
       "did not end within 300 ms"},
      {"writes without end", "exec yes", {.output = 100000}, "wrote more than 100000 bytes"},
      {"writes without end on stderr", "exec yes >&2", {.output = 100000}, "wrote more than 100000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    size_t lines = 0;
    auto r = run_lines(
        sh(c.script), [&](std::string_view) { ++lines; }, [&](std::string_view) { ++lines; }, c.limits);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << r.error().chain();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
  // Within the limits, the run is as without them.
  auto c = run_capture(sh("echo one; exit 2"), {.time = std::chrono::seconds(60), .output = 4});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->out, "one\n");
  EXPECT_EQ(c->status.describe(), "exit status: 2");
}

// At the time limit the child's whole process group ends: a grandchild holding the output, or
// one that let it go, does not outlive the run.
TEST(Process, TimeLimitEndsWhatTheChildStarted) {
  for (const char* script : {"sleep 30 & echo $!; wait", "sleep 30 >/dev/null 2>&1 & echo $!; wait"}) {
    SCOPED_TRACE(script);
    int grandchild = 0;
    auto r = run_lines(sh(script), [&](std::string_view l) { grandchild = std::atoi(std::string(l).c_str()); }, nullptr,
                       {.time = std::chrono::milliseconds(300)});
    ASSERT_FALSE(r);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(test::process_ends(grandchild));
    if (!test::process_ends(grandchild, {})) ::kill(grandchild, SIGKILL);
  }
}

// The bytes as the child wrote them, in order, a missing final line feed included.
TEST(Process, ChunksAreTheBytesAsWritten) {
  std::string out;
  auto status = run_chunks(
      sh("printf 'a\\000b\\nc'"), [&](std::string_view b) { out.append(b); }, nullptr);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(out, std::string("a\0b\nc", 5));
}

TEST(Process, FindInPathSkipsEmptyEntries) {
  TempDir dir;
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", ":/bin", 1);
  EXPECT_EQ(find_in_path("sh"), std::filesystem::path("/bin/sh"));
  ::setenv("PATH", "", 1);
  EXPECT_FALSE(find_in_path("sh"));
  ::unsetenv("PATH");
  EXPECT_FALSE(find_in_path("sh"));
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace quorlith::util
