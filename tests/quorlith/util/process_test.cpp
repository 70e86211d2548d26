#include "quorlith/util/process.h"

#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <gtest/gtest.h>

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
  auto status = run_lines(sh("echo one; echo two >&2; printf 'three\\nfour'; exit 3"),
                          [&](std::string_view l) { out.emplace_back(l); },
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
