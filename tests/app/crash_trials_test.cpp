// Crash trials: a process that writes our files is killed (SIGKILL) at random points, many
// times; after every kill the next start must work and nothing may be lost.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "quorlith/util/digest.h"
#include "quorlith/util/json.h"
#include "quorlith/util/process.h"
#include "support.h"

namespace quorlith {
namespace {

namespace fs = std::filesystem;

// Spawns a program (ours by default) and kills it after `delay`; returns true when the kill
// came before its end.
bool run_and_kill(const std::vector<std::string>& args, const fs::path& home, std::chrono::microseconds delay,
                  const fs::path& program = test::binary()) {
  util::Command c;
  c.program = program;
  c.args = args;
  c.env_set = {{"QUORLITH_HOME", home.string()}};
  auto child = util::Child::spawn(c);
  if (!child) throw std::runtime_error(child.error().chain());
  std::this_thread::sleep_for(delay);
  bool running = !child->try_wait();
  child->kill(SIGKILL);
  (void)child->wait();
  return running;
}

std::vector<std::string> index_files(const fs::path& folder, std::string_view suffix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    auto name = e.path().filename().string();
    if (name.ends_with(suffix)) out.push_back(name);
  }
  return out;
}

TEST(CrashTrials, IndexBuildSurvivesKillsAtAnyPoint) {
  test::TempDir dir;
  auto home = dir.path() / "home";
  auto target = test::write(dir.path() / "target.bin", "this file carries a planted signature ABCDEFGHIJKLMNOP");
  // A database large enough that its index takes a while to write.
  std::string hdb;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 150000; ++i) hdb += fmt::format("{:016x}{:016x}:{}:Filler.{}\n", rng(), rng(), 100 + i, i);
  hdb += util::md5_hex(*util::read_file(target)) + ":" + std::to_string(fs::file_size(target)) + ":Planted.Md5\n";
  test::write(home / "db" / "clamav" / "big.hdb", hdb);
  test::write(home / "db" / "clamav" / "body.ndb", "Planted.Body:0:*:4142434445464748494a4b4c4d4e4f50\n");
  const auto index_dir = home / "db" / "index";

  auto check_next_start = [&] {
    auto r = test::run_program({"--scan-json", target.string()}, {"QUORLITH_HOME=" + home.string()});
    ASSERT_EQ(r.exit_code, 1) << r.out << r.err;
    auto out = util::parse_json(r.out);
    ASSERT_TRUE(out) << r.out;
    const auto& detections = (*out)["report"]["results"][0]["detections"];
    ASSERT_EQ(detections.size(), 2u) << r.out;
    EXPECT_EQ(index_files(index_dir, ".qlx").size(), 1u);
  };

  // How long one build takes here sets the range of kill points.
  auto start = std::chrono::steady_clock::now();
  check_next_start();
  auto full = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

  std::mt19937 pick(42);
  int killed_mid_run = 0;
  for (int trial = 0; trial < 60; ++trial) {
    // Most trials rebuild: the old index is removed or made stale first.
    if (trial % 3 != 2) fs::remove_all(index_dir);
    if (trial % 3 == 1) fs::last_write_time(home / "db" / "clamav" / "body.ndb", fs::file_time_type::clock::now());
    std::uniform_int_distribution<long> at(0, full.count());
    killed_mid_run += run_and_kill({"--scan-json", target.string()}, home, std::chrono::microseconds(at(pick)));
    if (trial % 6 == 5) check_next_start();
  }
  check_next_start();
  EXPECT_GT(killed_mid_run, 10);
}

// The settings file and last-scan.json: a writer saving numbered states back to back is killed
// at random points; each next start must find complete states, never older than before.
TEST(CrashTrials, SettingsAndLastReportSurviveKillsAtAnyPoint) {
  test::TempDir dir;
  const auto home = dir.path() / "home";
  const fs::path tool = fs::path(QUORLITH_TEST_TOOLS) / "app_files_step";

  auto next_start = [&] {
    util::Command c;
    c.program = tool;
    c.args = {"check", home.string()};
    auto r = util::run_capture(c);
    if (!r) throw std::runtime_error(r.error().chain());
    EXPECT_TRUE(r->status.success()) << r->err;
    long settings = 0, report = 0;
    char a[32] = {}, b[32] = {};
    if (std::sscanf(r->out.c_str(), "%31s %31s", a, b) == 2) {
      settings = std::string_view(a) == "none" ? 0 : std::stol(a);
      report = std::string_view(b) == "none" ? 0 : std::stol(b);
    } else {
      ADD_FAILURE() << "unexpected check output: " << r->out;
    }
    return std::pair(settings, report);
  };

  // Temporary siblings of our files; each start removes those that killed writers left.
  auto leftovers = [&] {
    size_t n = 0;
    for (const auto& folder : {home, home / "reports"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec))
        n += e.path().filename().string().find(".tmp-") != std::string::npos;
    }
    return n;
  };

  std::mt19937 pick(11);
  // Kill points up to `longest` after the start; widened while the writer gets nowhere (a slow,
  // loaded machine), so the kills keep landing inside saves as well as before the first.
  long longest = 150'000;
  std::pair<long, long> seen{0, 0}, ten_ago{0, 0};
  for (int trial = 0; trial < 150; ++trial) {
    std::uniform_int_distribution<long> at(1000, longest);
    run_and_kill({"write", home.string()}, home, std::chrono::microseconds(at(pick)), tool);
    auto now = next_start();
    ASSERT_EQ(leftovers(), 0u) << "after kill " << trial;
    ASSERT_GE(now.first, seen.first) << "settings went back after kill " << trial;
    ASSERT_GE(now.second, seen.second) << "last report went back after kill " << trial;
    seen = now;
    if (trial % 10 == 9) {
      if (seen.second - ten_ago.second < 3 && longest < 2'000'000) longest *= 2;
      ten_ago = seen;
    }
  }
  // The writer got far enough for the kills to land in every step of a save.
  EXPECT_GT(seen.first, 10);
  EXPECT_GT(seen.second, 10);
}

}  // namespace
}  // namespace quorlith
