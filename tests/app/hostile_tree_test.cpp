// A folder tree built to trip a scanner up, scanned headless: it must end in seconds, with one
// line of JSON, exit status 0, and every problem counted in the report.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "quorlith/util/digest.h"
#include "quorlith/util/json.h"
#include "quorlith/util/process.h"
#include "support.h"

namespace quorlith {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Root reads every folder whatever its mode, so a test of unreadable folders runs the program as
// nobody when it is root. That user needs a data home it may write and a way to the tree.
void run_as_nobody(util::Command& c, const fs::path& home, const std::vector<fs::path>& open_up) {
  if (::geteuid() != 0) return;
  util::Command chown;
  chown.program = "/bin/chown";
  chown.args = {"-R", "nobody", home.string()};
  ASSERT_TRUE(util::run_capture(chown));
  ::chmod(home.c_str(), 0755);
  for (const auto& p : open_up) ::chmod(p.c_str(), 0755);
  std::vector<std::string> args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", c.program.string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  c.program = "/usr/bin/setpriv";
  c.args = std::move(args);
}

// Runs the program with a watchdog: a scan that hangs is killed and reported, never waited for.
test::RunResult run_with_watchdog(const std::vector<std::string>& args, const fs::path& home, int limit_s = 120,
                                  const std::vector<fs::path>& as_nobody_through = {}) {
  util::Command c;
  c.program = test::binary();
  c.args = args;
  if (!as_nobody_through.empty()) run_as_nobody(c, home, as_nobody_through);
  c.env_set = {{"QUORLITH_HOME", home.string()}};
  c.out = util::Output::pipe();
  c.err = util::Output::pipe();
  auto child = util::Child::spawn(c);
  if (!child) throw std::runtime_error(child.error().chain());
  pid_t pid = child->pid();
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < limit_s * 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) ::kill(pid, SIGKILL);
  });
  test::RunResult r;
  auto out_fd = child->take_stdout(), err_fd = child->take_stderr();
  std::thread err_reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_fd.get(), buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
  });
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out_fd.get(), buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  err_reader.join();
  auto status = child->wait();
  done = true;
  watchdog.join();
  r.exit_code = status && !status->signaled ? status->code : -1;
  return r;
}

// The standard anti-malware test file.
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Makes a chain of `depth` nested folders below `base` with openat, so the full path can be far
// longer than PATH_MAX; puts the EICAR test file at the bottom.
void deep_chain(const fs::path& base, int depth) {
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "dd", 0755), 0);
    int next = ::openat(fd, "dd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int file = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, kEicar.data(), kEicar.size()), static_cast<ssize_t>(kEicar.size()));
  ::close(file);
  ::close(fd);
}

class HostileTree : public testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "tree";
    home_ = dir_.path() / "home";
    // One plain hash list that knows the EICAR test file.
    test::write(home_ / "db" / "hashes" / "list.txt", util::sha256_hex(kEicar) + " Eicar-Test-File\n");
  }
  void TearDown() override {
    // The deep chain is too long for path-based removal; rm works by descriptors.
    util::Command rm;
    rm.program = "/bin/rm";
    rm.args = {"-rf", root_.string()};
    (void)util::run_capture(rm);
  }
  test::TempDir dir_;
  fs::path root_, home_;
};

TEST_F(HostileTree, EveryProblemIsDataAndTheScanEnds) {
  quorlith::test::make_dirs(root_ / "loops");
  fs::create_directory_symlink("..", root_ / "loops" / "up");
  fs::create_symlink(root_ / "loops" / "b", root_ / "loops" / "a");
  fs::create_symlink(root_ / "loops" / "a", root_ / "loops" / "b");
  fs::create_directory_symlink("/proc", root_ / "proc-link");
  fs::create_symlink("/dev/zero", root_ / "zero-link");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
  {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto sock = (root_ / "sock").string();
    if (sock.size() < sizeof addr.sun_path) {
      std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ::close(s);
  }
  // A device node needs privileges; where they are missing the rest still counts.
  (void)::mknod((root_ / "null-device").c_str(), S_IFCHR | 0666, makedev(1, 3));
  deep_chain(root_, 4000);
  test::write(root_ / "names" / "line\nbreak.txt", "newline in the name\n");
  test::write(root_ / "names" / "bad-\xff\xfe.txt", "invalid UTF-8 in the name\n");
  {
    int fd = ::open((root_ / "sparse.img").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{300} << 30), 0);  // 300 GB, no blocks
    ::close(fd);
  }
  for (int i = 0; i < 2000; ++i) test::write(root_ / "churn" / ("f" + std::to_string(i)), "x");
  test::write(root_ / "growing.log", "start\n");
  // Plain files that are read whatever the others do.
  for (auto name : {"a.txt", "b.txt"}) test::write(root_ / "plain" / name, "plain\n");

  // Unprivileged, the program must be able to read the tree (the temporary folder is private).
  util::Command open_up;
  open_up.program = "/bin/chmod";
  open_up.args = {"-R", "a+rX", root_.string()};
  ASSERT_TRUE(util::run_capture(open_up));
  // While the scan runs: one file grows, files vanish, a folder turns unreadable.
  std::atomic<bool> stop{false};
  std::thread mutator([&] {
    int fd = ::open((root_ / "growing.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    for (int i = 0; i < 2000 && !stop; ++i) {
      (void)::write(fd, "more lines, more lines\n", 23);
      std::error_code ec;
      fs::remove(root_ / "churn" / ("f" + std::to_string(i)), ec);
      if (i == 200) ::chmod((root_ / "names").c_str(), 0);
    }
    ::close(fd);
  });
  auto r = run_with_watchdog({"--scan-json", root_.string()}, home_, 120, {dir_.path()});
  stop = true;
  mutator.join();
  ::chmod((root_ / "names").c_str(), 0755);

  ASSERT_NE(r.exit_code, -1) << "the scan hung or crashed; stderr: " << r.err;
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "exactly one line";
  auto out = util::parse_json(r.out);
  ASSERT_TRUE(out) << r.out;
  ASSERT_EQ((*out)["ok"], true) << r.out;
  const Json& report = (*out)["report"];
  // Nothing hides below PATH_MAX: the test file at the bottom of the chain is read and found.
  EXPECT_EQ(report["infected"], 1);
  std::vector<std::string> found;
  for (const auto& result : report["results"])
    if (!result["detections"].empty()) found.push_back(result["path"]);
  ASSERT_EQ(found.size(), 1u) << report["results"];
  EXPECT_GT(found[0].size(), size_t{PATH_MAX});
  EXPECT_TRUE(found[0].ends_with("/dd/bottom.txt")) << found[0].substr(found[0].size() - 40);
  EXPECT_GE(report["files_skipped"].get<uint64_t>(), 1u) << "the 300 GB file is skipped, not read";
  EXPECT_GE(report["files_scanned"].get<uint64_t>(), 3u) << report;
  // The folder turned unreadable shows, whether the walk met it closed or its files could not be opened.
  const std::string names = (root_ / "names").string();
  bool names_shown = false;
  for (const auto& sample : report["unreadable_samples"]) names_shown |= sample.get<std::string>().starts_with(names);
  for (const auto& result : report["results"])
    names_shown |= result["path"].get<std::string>().starts_with(names) && result["error"].is_string();
  EXPECT_TRUE(names_shown) << report;
  // Nothing below /proc was walked: links below a root are never followed.
  for (const auto& result : report["results"])
    EXPECT_EQ(result["path"].get<std::string>().find("/proc/"), std::string::npos) << result;
}

TEST_F(HostileTree, FolderChainsPastTheDepthLimitAreReportedOnceInBoundedMemory) {
  // Any local user makes such a chain in a shared folder in well under a second.
  for (int depth : {8000, 16000}) {
    SCOPED_TRACE(depth);
    TearDown();
    quorlith::test::make_dirs(root_);
    deep_chain(root_, depth);
    test::TempDir logs;
    const auto run = test::run_measured({"--scan-json", root_.string()}, home_, logs.path());
    std::printf("chain of %d folders: peak %.1f MB, %.2f s\n", depth, run.max_rss_bytes / 1e6, run.seconds);
    EXPECT_EQ(run.status.describe(), "exit status: 0") << run.err;
    auto out = util::parse_json(run.out);
    ASSERT_TRUE(out) << run.out.substr(0, 400);
    const Json& report = (*out)["report"];
    EXPECT_EQ(report["unreadable_folders"], 1);
    ASSERT_EQ(report["unreadable_samples"].size(), 1u);
    const std::string sample = report["unreadable_samples"][0];
    EXPECT_TRUE(sample.starts_with((root_ / "dd/dd/dd").string())) << sample.substr(0, 80);
    EXPECT_TRUE(sample.ends_with("/dd: 4096 levels of folders deep, not walked further"))
        << sample.substr(sample.size() - 80);
    if (test::kMemoryIsOurs) EXPECT_LT(run.max_rss_bytes, uint64_t{200} << 20);
  }
}

TEST_F(HostileTree, UnreadableFolderAndFileAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  test::write(root_ / "open" / "a.txt", "readable\n");
  test::write(root_ / "closed" / "b.txt", "hidden\n");
  test::write(root_ / "secret.txt", "no read permission\n");
  // Closed folders on either side, one level deeper: the errors come in the order of the walk.
  test::write(root_ / "a" / "shut" / "c.txt", "hidden\n");
  test::write(root_ / "open" / "shut" / "d.txt", "hidden\n");
  const std::vector<fs::path> closed = {root_ / "a" / "shut", root_ / "closed", root_ / "open" / "shut"};
  for (const auto& folder : closed) ::chmod(folder.c_str(), 0);
  ::chmod((root_ / "secret.txt").c_str(), 0);

  util::Command c;
  c.program = test::binary();
  c.args = {"--scan-json", root_.string()};
  c.env_set = {{"QUORLITH_HOME", home_.string()}};
  run_as_nobody(c, home_, {dir_.path(), root_, root_ / "open", root_ / "a"});
  auto r = util::run_capture(c);
  for (const auto& folder : closed) ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 0) << r->out << r->err;
  auto out = util::parse_json(r->out);
  ASSERT_TRUE(out) << r->out;
  const Json& report = (*out)["report"];
  EXPECT_EQ(report["unreadable_folders"], 3);
  std::vector<std::string> shown;
  for (const auto& sample : report["unreadable_samples"]) {
    const std::string text = sample.get<std::string>();
    shown.push_back(text.substr(0, text.find(": ")));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{closed[0].string(), closed[1].string(), closed[2].string()}));
  EXPECT_GE(report["errors"].get<uint64_t>() + report["files_skipped"].get<uint64_t>(), 1u) << report;
}

}  // namespace
}  // namespace quorlith
