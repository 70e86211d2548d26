// Crash trials for the vault: put and restore are killed (SIGKILL) at random points, many
// times; after every kill the vault still opens and lists, every item it lists is complete,
// and the file is either back whole at its name or held by a complete item (or both).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "quorlith/util/digest.h"
#include "quorlith/util/process.h"
#include "quorlith/vault/quarantine.h"
#include "support.h"

namespace quorlith {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kTool = fs::path(QUORLITH_TEST_TOOLS) / "vault_step";

// Runs one step; with a delay, kills it then unless it ended first. Returns how long it ran.
Clock::duration run_step(const std::vector<std::string>& args, std::optional<Clock::duration> kill_after) {
  util::Command c;
  c.program = kTool;
  c.args = args;
  auto start = Clock::now();
  auto child = util::Child::spawn(c);
  if (!child) throw std::runtime_error(child.error().chain());
  if (kill_after) {
    std::this_thread::sleep_for(*kill_after);
    child->kill(SIGKILL);
  }
  auto status = child->wait();
  if (!status) throw std::runtime_error(status.error().chain());
  if (!kill_after && !status->success()) throw std::runtime_error("vault_step failed: " + status->describe());
  return Clock::now() - start;
}

// True when the item's content file unscrambles to the bytes its record names.
bool complete(const quarantine::Vault& vault, const quarantine::Item& item) {
  auto paths = vault.paths(item.id);
  if (!paths) return false;
  auto bytes = util::read_file(paths->first);
  if (!bytes) return false;
  quarantine::keystream(item.id, *bytes);
  return bytes->size() == item.size && util::sha256_hex(*bytes) == item.sha256;
}

TEST(VaultCrashTrials, PutAndRestoreLoseNothingWhenKilledAnywhere) {
  test::TempDir dir;
  const auto base = dir.path() / "home";
  // Large enough that a put or a restore takes a while, so kills land inside it.
  std::string original(3 << 20, '\0');
  std::mt19937_64 rng(11);
  for (auto& c : original) c = static_cast<char>(rng());
  const auto file = test::write(dir.path() / "docs" / "sample.bin", original);
  const auto canonical = fs::canonical(file);
  const std::string sha = util::sha256_hex(original);

  // One full put and restore set the range the kills are spread over.
  auto full = run_step({"put", base.string(), file.string(), sha}, std::nullopt);
  auto vault = quarantine::Vault::open(base);
  ASSERT_TRUE(vault) << vault.error().chain();
  auto items = vault->list();
  ASSERT_TRUE(items && items->size() == 1);
  full = std::max(full, run_step({"restore", base.string(), (*items)[0].id}, std::nullopt));
  const auto range = std::chrono::duration_cast<std::chrono::microseconds>(full).count();
  std::uniform_int_distribution<int64_t> when(0, range * 5 / 4);

  int puts = 0, restores = 0, orphans = 0;
  for (int trial = 0; trial < 300 && (puts < 30 || restores < 30); ++trial) {
    // The next start: the vault opens and takes away what a cut left (content without its
    // record, temporary files), lists, and nothing it lists is half written.
    for (const auto& e : fs::directory_iterator(vault->dir())) {
      const std::string name = e.path().filename().string();
      orphans += name.ends_with(".vault") && !fs::exists(vault->dir() / (e.path().stem().string() + ".json"));
    }
    vault = quarantine::Vault::open(base);
    ASSERT_TRUE(vault) << vault.error().chain();
    for (const auto& e : fs::directory_iterator(vault->dir())) {
      const std::string name = e.path().filename().string();
      const bool kept = name.ends_with(".json") ||
                        (name.ends_with(".vault") && fs::exists(vault->dir() / (e.path().stem().string() + ".json")));
      ASSERT_TRUE(kept) << "trial " << trial << ": " << name << " left after the vault opened";
    }
    auto listed = vault->list();
    ASSERT_TRUE(listed) << listed.error().chain();
    std::vector<quarantine::Item> ours;
    for (const auto& item : *listed) {
      ASSERT_TRUE(complete(*vault, item)) << "trial " << trial << ": listed item " << item.id << " is not complete";
      if (item.original_path == canonical) ours.push_back(item);
    }
    std::error_code ec;
    bool at_name = fs::exists(fs::symlink_status(file, ec));
    if (at_name) {
      auto now = util::read_file(file);
      ASSERT_TRUE(now && *now == original) << "trial " << trial << ": the file at its name is not whole";
    }
    ASSERT_TRUE(at_name || !ours.empty()) << "trial " << trial << ": the file is gone and no item holds it";
    // A restore cut short leaves no partial or temporary file beside the name.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(file.parent_path())) beside.push_back(e.path().filename().string());
    ASSERT_EQ(beside, at_name ? std::vector<std::string>{"sample.bin"} : std::vector<std::string>{})
        << "trial " << trial;
    for (const auto& item : ours) ASSERT_EQ(item.sha256, sha);

    std::optional<Clock::duration> kill_after = std::chrono::microseconds(when(rng));
    if (at_name) {
      // Items left by a put killed before it removed the file duplicate a file that is there.
      for (const auto& item : ours) ASSERT_TRUE(vault->remove(item.id));
      // Every fourth put runs to its end, so restores get their turn however slow the machine is.
      run_step({"put", base.string(), file.string(), sha}, puts % 4 == 3 ? std::nullopt : kill_after);
      ++puts;
    } else {
      run_step({"restore", base.string(), ours.front().id}, kill_after);
      ++restores;
    }
  }
  EXPECT_GT(puts, 10);
  EXPECT_GT(restores, 10);
  std::printf("cut moves left %d content files without a record; every one was gone after the next open\n", orphans);
}

}  // namespace
}  // namespace quorlith
