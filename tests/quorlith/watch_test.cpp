#include "quorlith/watch/watch.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "quorlith/scan/loader.h"
#include "quorlith/util/paths.h"
#include "quorlith/watch/internal/watch_inotify.h"
#include "support/support.h"

namespace quorlith::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::write;

// Generous: a loaded machine or the sanitizer build may be slow; nothing here measures speed.
constexpr auto kDeadline = 20s;
constexpr auto kSettle = 300ms;
constexpr std::string_view kEvil = "this file holds WATCH-TEST-EVIL-MARKER and nothing else\n";

// An engine set with one YARA rule that flags kEvil.
scan::Engines yara_engines(const fs::path& dir) {
  auto rule =
      write(dir / "rules/evil.yar", "rule WatchEvil { strings: $a = \"WATCH-TEST-EVIL-MARKER\" condition: $a }\n");
  loader::LoadOptions options;
  options.yara_files = {rule};
  options.no_defaults = true;
  auto loaded = loader::load(dir / "home", options);
  if (!loaded) throw std::runtime_error(loaded.error().chain());
  return std::move(loaded->engines);
}

WatchOptions quick(std::vector<fs::path> skip = {}) {
  WatchOptions options;
  options.settle = kSettle;
  options.skip = std::move(skip);
  return options;
}

bool has_detection(const scan::FileResult& result, std::string_view name) {
  return std::any_of(result.detections.begin(), result.detections.end(),
                     [&](const scan::Detection& d) { return d.name == name; });
}

// One run of the watch on a thread of its own, collecting every result and problem.
class Watching {
 public:
  Watching(const scan::Engines& engines, std::vector<fs::path> folders, WatchOptions options)
      : folders_(std::move(folders)), options_(std::move(options)) {
    thread_ = std::thread([this, &engines] {
      std::shared_ptr<const scan::Engines> borrowed(std::shared_ptr<void>(), &engines);
      auto on_result = [this](scan::FileResult result) {
        std::lock_guard lock(mutex_);
        results_.push_back(std::move(result));
        changed_.notify_all();
      };
      auto on_problem = [this](const Error& e) {
        std::lock_guard lock(mutex_);
        problems_.push_back(e.chain());
        changed_.notify_all();
      };
      auto watch = Watch::start(Target{borrowed, folders_, options_.skip, on_result}, options_, on_problem);
      if (watch) (*watch)->run(stop_);
      std::lock_guard lock(mutex_);
      ended_ = true;
      if (!watch) error_ = watch.error().chain();
      changed_.notify_all();
    });
  }
  ~Watching() { stop(); }

  // Sets the stop flag and waits for the run to return; its error, if any.
  std::optional<std::string> stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return error_;
  }

  std::vector<scan::FileResult> results_for(const fs::path& path) {
    std::lock_guard lock(mutex_);
    std::vector<scan::FileResult> out;
    for (const auto& r : results_)
      if (r.path == path) out.push_back(r);
    return out;
  }

  // The problems reported so far, once there is one or the deadline passed.
  std::vector<std::string> wait_for_problem() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kDeadline, [&] { return ended_ || !problems_.empty(); });
    return problems_;
  }

  std::vector<scan::FileResult> all() {
    std::lock_guard lock(mutex_);
    return results_;
  }

  // True once a result for `path` is in, false when the deadline passed first.
  bool wait_for(const fs::path& path) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] {
      return ended_ || std::any_of(results_.begin(), results_.end(), [&](const auto& r) { return r.path == path; });
    }) && !ended_;
  }

  // Writes a new probe file into `folder` until one is scanned: from then on the watches are in
  // place. Afterwards waits a few quiet periods more, so whatever happened before the probe
  // has had every chance to be scanned.
  void sync(const fs::path& folder) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    std::vector<fs::path> probes;
    for (;;) {
      probes.push_back(write(folder / (".probe-" + std::to_string(++probes_)), "probe"));
      std::unique_lock lock(mutex_);
      bool seen = changed_.wait_for(lock, 500ms, [&] {
        return ended_ || std::any_of(results_.begin(), results_.end(), [&](const auto& r) {
                 return std::find(probes.begin(), probes.end(), r.path) != probes.end();
               });
      });
      ASSERT_FALSE(ended_) << error_.value_or("run ended");
      if (seen) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no probe was ever scanned";
    }
    std::this_thread::sleep_for(3 * options_.settle);
  }

 private:
  const std::vector<fs::path> folders_;
  const WatchOptions options_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<scan::FileResult> results_;
  std::vector<std::string> problems_;
  bool ended_ = false;
  std::optional<std::string> error_;
  int probes_ = 0;
  std::thread thread_;
};

// A temporary folder with the YARA engine set and an empty folder to watch.
class WatchTest : public testing::Test {
 protected:
  test::TempDir dir;
  scan::Engines engines = yara_engines(dir.path());
  fs::path root = dir.path() / "watched";
  void SetUp() override { quorlith::test::make_dirs(root); }
};

TEST_F(WatchTest, WrittenFilesAreScannedOnceTheySettle) {
  Watching watch(engines, {root}, quick());
  watch.sync(root);

  write(root / "evil.txt", kEvil);
  write(root / "clean.txt", "nothing to see\n");
  write(root / ".hidden", scan::kTestFileText);
  for (const char* name : {"evil.txt", "clean.txt", ".hidden"}) ASSERT_TRUE(watch.wait_for(root / name)) << name;
  fs::remove(root / "evil.txt");  // a removal scans nothing
  watch.sync(root);

  auto evil = watch.results_for(root / "evil.txt");
  ASSERT_EQ(evil.size(), 1u);
  EXPECT_TRUE(has_detection(evil[0], "WatchEvil"));
  EXPECT_EQ(evil[0].size, kEvil.size());
  auto clean = watch.results_for(root / "clean.txt");
  ASSERT_EQ(clean.size(), 1u);
  EXPECT_TRUE(clean[0].detections.empty());
  EXPECT_TRUE(clean[0].sha256.has_value());
  EXPECT_FALSE(clean[0].error.has_value());
  auto hidden = watch.results_for(root / ".hidden");
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_TRUE(has_detection(hidden[0], "Quorlith-Test-File"));
  EXPECT_EQ(watch.stop(), std::nullopt);
}

// A file written in bursts far closer together than the settle delay is scanned once, whole:
// written through its own name (each burst brings an event) or through a hard link in a folder
// nobody watches (no event at all: the size check before the scan sees the change).
TEST_F(WatchTest, FileStillBeingWrittenIsScannedOnceWhenQuiet) {
  quorlith::test::make_dirs(dir.path() / "elsewhere");
  WatchOptions options = quick();
  options.settle = 1s;  // far longer than the gaps between the bursts below
  Watching watch(engines, {root}, options);
  watch.sync(root);

  for (bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "through a hard link" : "through its name");
    fs::path file = write(root / (through_link ? "linked.bin" : "growing.bin"), "start");
    fs::path written = file;
    if (through_link) {
      written = dir.path() / "elsewhere/link";
      fs::create_hard_link(file, written);
    }
    util::Fd fd(::open(written.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const std::string burst(4096, 'x');
    constexpr int kBursts = 20;
    for (int i = 0; i < kBursts; ++i) {
      ASSERT_EQ(util::write_all(fd.get(), burst), 0);
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(util::write_all(fd.get(), kEvil), 0);
    fd.reset();
    ASSERT_TRUE(watch.wait_for(file));
    watch.sync(root);

    auto results = watch.results_for(file);
    ASSERT_EQ(results.size(), 1u);  // never scanned half written
    EXPECT_EQ(results[0].size, 5 + kBursts * burst.size() + kEvil.size());
    EXPECT_TRUE(has_detection(results[0], "WatchEvil"));
  }
}

TEST_F(WatchTest, FoldersCreatedLaterAreWatchedAndTheirFilesSeen) {
  Watching watch(engines, {root}, quick());
  watch.sync(root);

  // Written at once, before the new folders can have watches: the walk of the new folder finds it.
  fs::path deep = root / "a/b/c";
  write(deep / "early.txt", kEvil);
  ASSERT_TRUE(watch.wait_for(deep / "early.txt"));
  // Later files in the new folders come through their own watches.
  write(deep / "late.txt", kEvil);
  write(root / "a/later.txt", "clean");
  ASSERT_TRUE(watch.wait_for(deep / "late.txt"));
  ASSERT_TRUE(watch.wait_for(root / "a/later.txt"));
  EXPECT_TRUE(has_detection(watch.results_for(deep / "late.txt").at(0), "WatchEvil"));
}

TEST_F(WatchTest, FoldersMovedInAreWalkedAndFollowedUnderTheirNewNames) {
  fs::path outside = dir.path() / "outside";
  write(outside / "m/top.txt", "clean");
  write(outside / "m/sub/inner.txt", kEvil);
  Watching watch(engines, {root}, quick());
  watch.sync(root);

  fs::rename(outside / "m", root / "m");
  ASSERT_TRUE(watch.wait_for(root / "m/top.txt"));
  ASSERT_TRUE(watch.wait_for(root / "m/sub/inner.txt"));
  EXPECT_TRUE(has_detection(watch.results_for(root / "m/sub/inner.txt").at(0), "WatchEvil"));
  write(root / "m/sub/after.txt", kEvil);
  ASSERT_TRUE(watch.wait_for(root / "m/sub/after.txt"));

  // Renamed inside the watched folder: events name the new path.
  fs::rename(root / "m", root / "renamed");
  watch.sync(root);
  write(root / "renamed/sub/again.txt", kEvil);
  ASSERT_TRUE(watch.wait_for(root / "renamed/sub/again.txt"));

  // Moved out: no longer watched.
  fs::rename(root / "renamed", outside / "gone");
  watch.sync(root);
  write(outside / "gone/sub/away.txt", kEvil);
  watch.sync(root);
  for (const auto& r : watch.all()) {
    EXPECT_FALSE(util::path_within(r.path, outside)) << r.path;
    EXPECT_NE(r.path.filename(), "away.txt") << r.path;
  }
}

TEST_F(WatchTest, SymbolicLinksToFoldersAreNeverWalked) {
  fs::path target = dir.path() / "target";
  write(target / "secret.txt", kEvil);
  fs::create_directory_symlink(target, root / "before");
  Watching watch(engines, {root}, quick());
  watch.sync(root);

  write(target / "new.txt", kEvil);                      // behind a link that was there at the start
  fs::create_directory_symlink(target, root / "after");  // a link that appears
  write(dir.path() / "m2/inner.txt", "clean");
  fs::create_directory_symlink(target, dir.path() / "m2/link");
  fs::rename(dir.path() / "m2", root / "m2");                     // a folder moved in that holds a link
  fs::create_symlink(target / "secret.txt", root / "file-link");  // a link to a file is followed
  ASSERT_TRUE(watch.wait_for(root / "m2/inner.txt"));
  ASSERT_TRUE(watch.wait_for(root / "file-link"));
  watch.sync(root);

  EXPECT_TRUE(has_detection(watch.results_for(root / "file-link").at(0), "WatchEvil"));
  for (const auto& r : watch.all()) {
    EXPECT_FALSE(util::path_within(r.path, root / "before")) << r.path;
    EXPECT_FALSE(util::path_within(r.path, root / "after")) << r.path;
    EXPECT_FALSE(util::path_within(r.path, root / "m2/link")) << r.path;
    EXPECT_FALSE(util::path_within(r.path, target)) << r.path;
  }
}

TEST_F(WatchTest, SkippedFoldersAreLeftOut) {
  fs::path home = root / "data-home";
  write(home / "quarantine/old.txt", kEvil);
  Watching watch(engines, {root}, quick({home, root / "later"}));
  watch.sync(root);

  write(home / "new.txt", kEvil);
  write(home / "quarantine/x.vault", kEvil);
  write(root / "later/deep/file.txt", kEvil);     // a skipped folder that appears
  write(root / "data-home-not/file.txt", kEvil);  // only a name prefix: watched
  ASSERT_TRUE(watch.wait_for(root / "data-home-not/file.txt"));
  watch.sync(root);
  for (const auto& r : watch.all()) {
    EXPECT_FALSE(util::path_within(r.path, home)) << r.path;
    EXPECT_FALSE(util::path_within(r.path, root / "later")) << r.path;
  }
}

// A watched folder that goes away and comes back, made anew or as another folder moved into its
// place, is watched again: what it holds on its return and what is written into it later.
TEST_F(WatchTest, FolderDeletedAndMadeAgainOrReplacedIsWatchedAgain) {
  Watching watch(engines, {root}, quick());
  watch.sync(root);

  fs::remove_all(root);
  quorlith::test::make_dirs(root / "sub");
  write(root / "sub/made-again.txt", kEvil);
  ASSERT_TRUE(watch.wait_for(root / "sub/made-again.txt"));
  write(root / "sub/later.txt", kEvil);
  ASSERT_TRUE(watch.wait_for(root / "sub/later.txt"));

  fs::path other = dir.path() / "other";
  write(other / "brought.txt", kEvil);
  fs::rename(root, dir.path() / "old");
  fs::rename(other, root);
  ASSERT_TRUE(watch.wait_for(root / "brought.txt"));
  write(root / "after.txt", kEvil);
  ASSERT_TRUE(watch.wait_for(root / "after.txt"));
  // The folder moved away is no longer watched under the old name.
  write(dir.path() / "old/sub/away.txt", kEvil);
  watch.sync(root);
  for (const auto& r : watch.all()) EXPECT_NE(r.path.filename(), "away.txt") << r.path;
  EXPECT_EQ(watch.results_for(root / "brought.txt").size(), 1u);
}

// Reaching the limit of watches while running is reported, not passed over in silence.
TEST_F(WatchTest, LimitOfWatchesReachedWhileRunningIsReported) {
  test::ScopedEnv cap(kMaxWatchesVariable, "3");  // the root and two folders
  Watching watch(engines, {root}, quick());
  watch.sync(root);
  quorlith::test::make_dirs(root / "a");
  quorlith::test::make_dirs(root / "b");
  write(root / "b/seen.txt", kEvil);
  ASSERT_TRUE(watch.wait_for(root / "b/seen.txt"));
  quorlith::test::make_dirs(root / "c");
  auto problems = watch.wait_for_problem();
  ASSERT_FALSE(problems.empty());
  EXPECT_EQ(problems[0], "watching " + (root / "c").string() +
                             ": the system's limit of folder watches is reached (fs.inotify.max_user_watches)");
}

// Nothing unchanged is scanned again: not the files of a folder whose metadata changed, not a
// file that was held open, idle long enough to be scanned, and then closed.
TEST_F(WatchTest, UnchangedFilesAreNotScannedAgain) {
  Watching watch(engines, {root}, quick());
  watch.sync(root);
  write(root / "sub/one.txt", kEvil);
  write(root / "sub/two.txt", "clean");
  ASSERT_TRUE(watch.wait_for(root / "sub/one.txt"));
  ASSERT_TRUE(watch.wait_for(root / "sub/two.txt"));
  for (const fs::path& folder : {root, root / "sub"}) {
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    fs::last_write_time(folder, fs::file_time_type::clock::now());
  }

  const fs::path held = root / "held.txt";
  util::Fd fd(::open(held.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ASSERT_EQ(util::write_all(fd.get(), kEvil), 0);
  ASSERT_TRUE(watch.wait_for(held));
  fd.reset();  // closed after writing: an event, but nothing new
  watch.sync(root);

  EXPECT_EQ(watch.results_for(root / "sub/one.txt").size(), 1u);
  EXPECT_EQ(watch.results_for(root / "sub/two.txt").size(), 1u);
  EXPECT_EQ(watch.results_for(held).size(), 1u);
}

TEST(Watch, LargeFilesAreReportedUnreadAndNoYaraIsFine) {
  test::TempDir dir;
  scan::Engines engines;  // no YARA rules: the other engines still run
  fs::path root = dir.path() / "watched";
  quorlith::test::make_dirs(root);
  WatchOptions options = quick();
  options.max_size = scan::kTestFileText.size();
  Watching watch(engines, {root}, options);
  watch.sync(root);

  write(root / "test-file.txt", scan::kTestFileText);
  write(root / "big.bin", std::string(scan::kTestFileText.size() + 1, 'b'));
  ASSERT_TRUE(watch.wait_for(root / "test-file.txt"));
  ASSERT_TRUE(watch.wait_for(root / "big.bin"));
  EXPECT_TRUE(has_detection(watch.results_for(root / "test-file.txt").at(0), "Quorlith-Test-File"));
  auto big = watch.results_for(root / "big.bin").at(0);
  EXPECT_FALSE(big.sha256.has_value());
  EXPECT_TRUE(big.error.value_or("").starts_with("skipped: larger than")) << big.error.value_or("");
}

TEST(Watch, StopFlagEndsTheRun) {
  test::TempDir dir;
  scan::Engines engines;
  fs::path root = dir.path() / "watched";
  quorlith::test::make_dirs(root);
  Watching watch(engines, {root}, quick());
  watch.sync(root);
  EXPECT_EQ(watch.stop(), std::nullopt);
}

TEST(Watch, StopFlagSetBeforehandReturnsWithoutScanning) {
  test::TempDir dir;
  scan::Engines engines;
  fs::path root = dir.path() / "watched";
  write(root / "there.txt", scan::kTestFileText);
  std::atomic<bool> stop{true};
  int calls = 0;
  auto outcome = run(engines, {root}, quick(), stop, [&](scan::FileResult) { ++calls; });
  EXPECT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(calls, 0);
}

TEST(Watch, FolderThatCannotBeWatchedFailsAtOnce) {
  test::TempDir dir;
  scan::Engines engines;
  fs::path root = dir.path() / "watched";
  quorlith::test::make_dirs(root);
  write(dir.path() / "a-file", "x");
  for (const fs::path& bad : {dir.path() / "missing", dir.path() / "a-file"}) {
    std::atomic<bool> stop{false};  // never set: only the failure ends the call
    int calls = 0;
    auto outcome = run(engines, {root, bad}, quick(), stop, [&](scan::FileResult) { ++calls; });
    ASSERT_FALSE(outcome) << bad;
    EXPECT_EQ(outcome.error().message(), "watching " + bad.string());
    EXPECT_EQ(calls, 0);
  }
}

// A watcher's sink that keeps every path it is given and can hold the watcher's thread on one,
// as a busy machine would, while the test changes the tree.
class HeldSink {
 public:
  // Records `path`, then holds the calling thread while holding is on, when `holds` says so.
  void take(fs::path path, bool holds) {
    std::unique_lock lock(mutex_);
    seen_.insert(std::move(path));
    changed_.notify_all();
    if (holds) changed_.wait(lock, [&] { return !hold_; });
  }
  // Turns holding on (forgetting what was seen) or off (letting a held thread go).
  void hold(bool on) {
    {
      std::lock_guard lock(mutex_);
      hold_ = on;
      if (on) seen_.clear();
    }
    changed_.notify_all();
  }
  bool saw(const fs::path& path, std::chrono::seconds within = kDeadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return seen_.contains(path); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = true;         // from the start
  std::set<fs::path> seen_;  // thousands of paths may arrive: each look must stay cheap
};

TEST(TreeWatcher, LostEventsRenewTheWatchesAndReportTheRoots) {
  uint64_t queue_limit = 0;
  if (auto text = util::read_file("/proc/sys/fs/inotify/max_queued_events")) queue_limit = std::stoull(*text);
  if (queue_limit == 0 || queue_limit > (1u << 20)) GTEST_SKIP() << "cannot overflow the event queue here";
  test::TempDir dir;
  fs::path root = dir.path() / "watched";
  quorlith::test::make_dirs(root);
  HeldSink sink;
  // Every path holds the watcher's thread, so the kernel's queue fills up.
  auto watcher = TreeWatcher::start({root}, {}, [&](fs::path path) { sink.take(std::move(path), true); });
  ASSERT_TRUE(watcher) << watcher.error().chain();
  // Generous: after the release the watcher works through a full queue first.
  auto seen_path = [&](const fs::path& path) { return sink.saw(path, 3 * kDeadline); };

  write(root / "first", "x");
  ASSERT_TRUE(seen_path(root / "first"));
  write(root / "a", "a");
  write(root / "b", "b");
  for (uint64_t i = 0; i <= queue_limit; ++i)  // alternating, so the kernel cannot merge them
    ASSERT_EQ(::chmod((root / (i % 2 ? "a" : "b")).c_str(), i % 4 < 2 ? 0600 : 0644), 0);
  quorlith::test::make_dirs(root / "during/sub");  // its events are lost with the rest
  sink.hold(false);
  ASSERT_TRUE(seen_path(root));  // the whole tree is to be looked at again
  write(root / "during/sub/after", "x");
  EXPECT_TRUE(seen_path(root / "during/sub/after"));
}

// A root removed and made again while the watcher's thread is busy: ext4 gives the new folder the
// inode the old one freed, so only the watch the kernel dropped tells the two apart. The new
// folder is watched again and reported as a root to look at whole.
TEST(TreeWatcher, RootMadeAgainOnTheInodeItHadIsWatchedAgain) {
  test::TempDir dir;
  fs::path root = dir.path() / "watched";
  quorlith::test::make_dirs(root);
  HeldSink sink;
  auto watcher = TreeWatcher::start({root}, {}, [&](fs::path path) {
    const bool holds = path.filename() == "hold";
    sink.take(std::move(path), holds);
  });
  ASSERT_TRUE(watcher) << watcher.error().chain();
  auto seen_path = [&](const fs::path& path) { return sink.saw(path); };

  bool reused = false;
  for (int round = 0; round < 5 && !reused; ++round) {
    sink.hold(true);
    write(root / "hold", "x");
    ASSERT_TRUE(seen_path(root / "hold")) << "round " << round;
    struct stat before {
    }, after{};
    ASSERT_EQ(::stat(root.c_str(), &before), 0);
    fs::remove_all(root);
    quorlith::test::make_dirs(root);
    ASSERT_EQ(::stat(root.c_str(), &after), 0);
    reused = before.st_ino == after.st_ino && before.st_dev == after.st_dev;
    sink.hold(false);
    ASSERT_TRUE(seen_path(root)) << "round " << round << (reused ? ", on the inode it had" : "");
    write(root / "after", "x");
    ASSERT_TRUE(seen_path(root / "after")) << "round " << round;
  }
  if (!reused) GTEST_SKIP() << "the file system gave the new folder another inode each time";
}

}  // namespace
}  // namespace quorlith::watch
