/*
 * Checks pid records and the keeping of spawned children against real processes. A record pairs a
 * pid with the start time the kernel reports, because a pid alone may later belong to another
 * process. The PidRecord tests start a long sleep through sleeper(), read its start time
 * separately with start_of() and compare. The Spawned tests hand a Child to keep_spawned(), stop
 * everything, then ask for the exit by the id they were given.
 */
#include "quorlith/util/daemon.h"

#include <csignal>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "quorlith/util/fs.h"
#include "quorlith/util/utf8.h"
#include "support/support.h"

namespace quorlith::util {
namespace {

using namespace std::chrono_literals;

// Throws on a failed spawn because a gtest ASSERT needs a void function. The 120 seconds only have
// to outlast the test.
Child sleeper(std::string_view program = "/bin/sleep") {
  Command c;
  c.program = program;
  c.args = {"120"};
  auto child = Child::spawn(c);
  if (!child) throw std::runtime_error(child.error().chain());
  return std::move(*child);
}

// Field 22 of the process's own record, read here the plain way.
uint64_t start_of(pid_t pid) {
  std::string stat = *read_file(fmt::format("/proc/{}/stat", pid));
  // The name in field 2 may itself hold spaces and parentheses, so the cut is made after the last
  // one. Skipping ")" and the space leaves field 3 in front.
  std::string_view rest = std::string_view(stat).substr(stat.rfind(')') + 2);
  // Nineteen removals lead from field 3 to field 22.
  for (int field = 3; field < 22; ++field) rest.remove_prefix(rest.find(' ') + 1);
  return *parse_u64_plus(rest.substr(0, rest.find(' ')));
}

TEST(PidRecord, StartTimeOfARunningProcess) {
  EXPECT_EQ(process_start_time(::getpid()), start_of(::getpid()));
  auto child = sleeper();
  EXPECT_EQ(process_start_time(child.pid()), start_of(child.pid()));
  child.kill(SIGKILL);
  (void)child.wait();
  // Once waited for, the process has no record left to read, though the Child still gives its old
  // pid.
  EXPECT_EQ(process_start_time(child.pid()), std::nullopt);
  EXPECT_EQ(process_start_time(0), std::nullopt);
  EXPECT_EQ(process_start_time(-1), std::nullopt);
}

TEST(PidRecord, NameWithSpacesAndParenthesesIsSkippedWhole) {
  test::TempDir dir;
  // The kernel shows the program's name between parentheses: "x) 1 2 (y" must not shift the fields.
  auto odd = dir.path() / "x) 1 2 (y";
  std::filesystem::copy_file("/bin/sleep", odd);
  auto child = sleeper(odd.native());
  EXPECT_EQ(process_start_time(child.pid()), start_of(child.pid()));
}

TEST(PidRecord, Parsing) {
  struct Case {
    std::string_view text;
    std::optional<PidRecord> record;
  };
  // 2147483647 is the largest 32-bit pid, so one more is refused rather than wrapped. Zero and
  // negative numbers are refused because kill() takes them as process groups. One trailing space
  // still reads as a pid alone, but two spaces between the numbers do not pass.
  const Case cases[] = {
      {"123 456", PidRecord{123, 456}},
      {"  123 456\n", PidRecord{123, 456}},
      {"123", PidRecord{123, std::nullopt}},
      {"123\n", PidRecord{123, std::nullopt}},
      {"2147483647 1", PidRecord{2147483647, 1}},
      {"0", std::nullopt},
      {"0 5", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"2147483648", std::nullopt},
      {"word", std::nullopt},
      {"", std::nullopt},
      {"123 ", PidRecord{123, std::nullopt}},
      {"123 x", std::nullopt},
      {"123 +4", std::nullopt},
      {"123 4 5", std::nullopt},
      {"123  4", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_pid_record(c.text);
    ASSERT_EQ(got.has_value(), c.record.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->pid, c.record->pid) << c.text;
      EXPECT_EQ(got->start_time, c.record->start_time) << c.text;
    }
  }
}

TEST(PidRecord, FileHoldsThePidAndItsStartTime) {
  test::TempDir dir;
  auto child = sleeper();
  auto file = dir.path() / "x.pid";
  ASSERT_TRUE(write_pid_file(file, child.pid()));
  EXPECT_EQ(*read_file(file), fmt::format("{} {}", child.pid(), start_of(child.pid())));
}

// A recycled pid: the file names a live process that started at another time. Nothing is sent
// to it, and a pid file from an older version (the pid alone) never names anything for certain.
TEST(PidRecord, OnlyTheVeryProcessIsSignalled) {
  auto other = sleeper();
  const uint64_t start = start_of(other.pid());
  // A start time off by one is enough to make this the record of another process.
  EXPECT_FALSE(is_recorded_process({other.pid(), start + 1}));
  EXPECT_FALSE(signal_recorded({other.pid(), start + 1}, SIGKILL));
  EXPECT_FALSE(is_recorded_process({other.pid(), std::nullopt}));
  EXPECT_FALSE(signal_recorded({other.pid(), std::nullopt}, SIGKILL));
  // Gives a wrongly sent SIGKILL time to end the child, which try_wait() would then report.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(other.try_wait());  // still running

  EXPECT_TRUE(is_recorded_process({other.pid(), start}));
  EXPECT_TRUE(signal_recorded({other.pid(), start}, SIGTERM));
  auto ended = other.wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->describe(), "signal: 15 (SIGTERM)");
}

TEST(Spawned, KeptUntilStoppedAndReaped) {
  auto child = sleeper();
  const pid_t pid = child.pid();
  // The Child is moved away here, so its pid was copied first for the checks below.
  const uint64_t id = keep_spawned(std::move(child), "test server");
  EXPECT_TRUE(any_spawned("test server"));
  EXPECT_FALSE(any_spawned("other"));
  EXPECT_EQ(spawned_exit(id), std::nullopt);
  // Ours while it runs, whatever a pid file says of its start.
  EXPECT_TRUE(is_recorded_process({pid, std::nullopt}));

  stop_all_spawned();
  auto ended = spawned_exit(id);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->describe(), "signal: 15 (SIGTERM)");
  EXPECT_FALSE(any_spawned("test server"));
  // Signal 0 only asks whether the pid exists, and a zombie would still answer.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: not even a zombie is left
}

TEST(Spawned, OneThatIgnoresTheRequestIsKilled) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"};
  c.out = Output::pipe();
  auto child = Child::spawn(c);
  ASSERT_TRUE(child);
  Fd out = child->take_stdout();
  // Room for "ready" and its newline. Without this wait SIGTERM could arrive before the trap and
  // end the shell with signal 15.
  char ready[6];
  ASSERT_EQ(::read(out.get(), ready, sizeof ready), 6);  // the trap is set
  const uint64_t id = keep_spawned(std::move(*child), "stubborn");
  // The shell ignores SIGTERM, so only the SIGKILL that follows the 300 ms can end it.
  stop_all_spawned(300ms);
  auto ended = spawned_exit(id);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->describe(), "signal: 9 (SIGKILL)");
}

}  // namespace
}  // namespace quorlith::util
