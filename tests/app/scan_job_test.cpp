/*
 * Runs the scan job end to end on files in temporary data homes and compares the JSON it reports
 * with what is then left on disk. Most scan tests take one path: write files, open an App, call
 * scan_start, block in wait_for_scan_end, then read the "report" member and look at the files and
 * the vault. A start returns before its scan has ended, so the wait has to come before a report is
 * judged. Hooks, an injected exception and a held lock place swaps, failures and cancels at a
 * fixed point of the scan instead of leaving them to timing. The full-engine tests use a scripted
 * daemon or a real clamd, and some skip themselves when the machine lacks clamd, root rights or
 * the user nobody.
 */
#include "jobs/scan_job.h"

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/scan.h"
#include "jobs/app.h"
#include "jobs/last_report.h"
#include "jobs/runs.h"
#include "jobs/schedule_job.h"
#include "quorlith/peers/engine.h"
#include "quorlith/scan/scan.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/process.h"
#include "quorlith/vault/quarantine.h"
#include "support.h"
#include "support/app_home.h"

namespace quorlith_app {
namespace {

namespace fs = std::filesystem;
using jobs::App;
using quorlith::test::write;
using quorlith::test::keys;
using quorlith::util::Json;
using quorlith::test::TempDir;

// The newline belongs to the content, so the size is 31 bytes and the digests cover it too. Tests
// that write this text to several files get files that no digest can tell apart.
const std::string kEvil = "these bytes are listed as evil\n";

// A data home whose hash list flags kEvil, loaded.
std::shared_ptr<App> loaded_app(const fs::path& home) { return quorlith::test::loaded_app(home, kEvil); }

// A data home whose ClamAV folder lists kEvil by its MD5, for our scan and the daemon alike.
std::shared_ptr<App> app_with_clamav_hash(const fs::path& home) {
  // A line of an .hdb file reads MD5:size:name, and size and digest both have to match. Here it
  // becomes the MD5, then 31, then Quorlith.Test.Hash. It is written before the load below, which
  // would otherwise have nothing to read.
  write(home / "db/clamav/test.hdb",
        quorlith::util::md5_hex(kEvil) + ":" + std::to_string(kEvil.size()) + ":Quorlith.Test.Hash\n");
  auto app = App::open(home);
  // Opening alone loads no signatures, and a scan without the full engine is then refused.
  app->load_now();
  return app;
}

// A plan is either an error text or JSON with roots, notes and skipped folders. Nothing is scanned
// here.
TEST(ScanPlan, KindsAndFolders) {
  TempDir dir;
  auto app = App::open(dir.path() / "home");
  const auto file = write(dir.path() / "one.txt", "x");
  struct Case {
    std::string kind;
    std::optional<std::string> folder;
    std::string error;
  };
  // Kinds are case-sensitive: "quick" is a known kind, "Quick" is not. A missing folder and an
  // empty one are told apart: the empty string gets as far as the existence check, whose message
  // then starts with a space because the path before it is empty.
  const Case refused[] = {
      {"Quick", std::nullopt, "unknown scan kind Quick"},
      {"folder", std::nullopt, "choose a folder first"},
      {"folder", (dir.path() / "missing").string(), (dir.path() / "missing").string() + " does not exist"},
      {"folder", "", " does not exist"},
  };
  for (const auto& c : refused) EXPECT_EQ(scan_plan(*app, c.kind, c.folder).error(), c.error) << c.kind;

  // A single file is accepted as the root of a "folder" scan; several tests below rely on this.
  auto plan = scan_plan(*app, "folder", file.string());
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)["roots"], Json::array({file.string()}));
  EXPECT_EQ((*plan)["notes"], Json::array({"Files larger than 256 MB are skipped and counted."}));
  // The data home is on the skip list, so a scan of a folder above it leaves out the signatures
  // and the vault kept there.
  EXPECT_EQ((*plan)["skip"], Json::array({(dir.path() / "home").string()}));

  // The byte FF cannot occur in UTF-8, and JSON strings have to be UTF-8, so this path cannot be
  // sent. The folder exists, so the plan is not an error but a success holding null.
  auto odd = dir.path() / "b\xFFname";
  quorlith::test::make_dirs(odd);
  auto unsendable = scan_plan(*app, "folder", odd.string());
  ASSERT_TRUE(unsendable);
  EXPECT_TRUE(unsendable->is_null());
}

// Each refusal comes back from scan_start itself as an error text, before a job exists, so status
// and cancel must behave as if nothing had been asked.
TEST(ScanStart, RefusalsLeaveNoJob) {
  TempDir dir;
  auto app = App::open(dir.path() / "home");
  EXPECT_EQ(scan_start(app, "folder", dir.path().string(), false, false).error(),
            "no signatures are loaded yet; get them under Signatures first");
  // A second home with signatures gets past the check above, so that the next refusal is about the
  // full engine and not about missing signatures.
  auto loaded = loaded_app(dir.path() / "home2");
  EXPECT_EQ(scan_start(loaded, "quick", std::nullopt, false, true).error(),
            "the full engine runs on folder scans only for now");
  EXPECT_EQ(scan_status(*app), Json::parse(R"({"running":false,"report":null})"));
  // Cancelling with no job is not an error; it answers null.
  EXPECT_EQ(scan_cancel(*app), nullptr);

  quorlith::test::make_dirs(dir.path() / "files");
  // Holds the one place for a running scan. It is declared last and so destroyed first, while the
  // app and the folder it uses still exist.
  quorlith::test::HeldScan running(loaded, {.kind = "folder", .folder = (dir.path() / "files").string()});
  EXPECT_EQ(scan_start(loaded, "folder", dir.path().string(), false, false).error(), "a scan is already running");
}

TEST(ScanStart, FolderScanPublishesItsReport) {
  TempDir dir;
  auto app = loaded_app(dir.path() / "home");
  const auto files = dir.path() / "files";
  write(files / "clean.txt", "nothing here");
  write(files / "sub/evil.bin", kEvil);

  // The two flags are, in order, move findings to the vault and also run the full engine. With
  // both off the scan only reports, which is why evil.bin must still exist at the end.
  ASSERT_TRUE(scan_start(app, "folder", files.string(), false, false));
  Json status = quorlith::test::wait_for_scan_end(*app);
  // The whole list is compared, so an added, renamed or reordered key fails here. The status
  // carries scheduled_slot even for a scan started by hand, while the report leaves the key out.
  EXPECT_EQ(keys(status),
            (std::vector<std::string>{"running", "kind", "scheduled_slot", "roots", "phase", "listing", "found", "done",
                                      "bytes", "infected", "current", "seconds", "report"}));
  EXPECT_EQ(status["phase"], "done");
  EXPECT_EQ(status["kind"], "folder");
  // Found counts the files met, here clean.txt and sub/evil.bin, and infected counts those with a
  // detection.
  EXPECT_EQ(status["found"], 2);
  EXPECT_EQ(status["infected"], 1);
  const Json& report = status["report"];
  EXPECT_EQ(report["infected"], 1);
  EXPECT_EQ(report["results"][0]["detections"][0]["name"], "Evil.Listed");
  EXPECT_FALSE(report.contains("scheduled_slot"));
  EXPECT_EQ(report["seconds"], status["seconds"]);

  // The file and the last report changed together.
  auto saved = quorlith::util::read_file(dir.path() / "home/reports/last-scan.json");
  ASSERT_TRUE(saved);
  // Three copies have to agree: the one in the status, the one on disk and the one in memory. A
  // later move to the vault works from the last report, also after a restart, when the disk copy
  // is what remains.
  EXPECT_EQ(Json::parse(*saved), report);
  EXPECT_EQ(quorlith::scan::to_json(*app->last_report->copy()), report);
  EXPECT_TRUE(fs::exists(files / "sub/evil.bin"));

  // A finished job is replaced by the next start.
  ASSERT_TRUE(scan_start(app, "folder", (files / "clean.txt").string(), false, false));
  EXPECT_EQ(quorlith::test::wait_for_scan_end(*app)["report"]["infected"], 0);
}

// A scan thread that fails ends its job with the failure in the report; the next start is
// accepted and runs to its end.
TEST(ScanStart, FailedScanThreadEndsItsJobAndTheNextScanRuns) {
  TempDir dir;
  auto app = loaded_app(dir.path() / "home");
  const auto files = dir.path() / "files";
  write(files / "evil.bin", kEvil);
  // The exchange lets the first pass throw and later ones through, so the same hook serves both
  // scans. It is atomic because the hook runs on the scan's thread. The point is compared first,
  // so other checkpoints do not use up the one failure.
  std::atomic<bool> fail_once{true};
  app->checkpoint = [&](std::string_view point) {
    if (point == jobs::kPointFilesScanned && fail_once.exchange(false)) throw std::runtime_error("out of memory");
  };

  ASSERT_TRUE(scan_start(app, "folder", files.string(), false, false));
  Json failed = quorlith::test::wait_for_scan_end(*app);
  // A failed scan ends in phase "done", not "stopped", which marks a cancelled one. Callers tell
  // the failure by the error count and by the one entry, which stands for the root and not for a
  // file in it.
  EXPECT_EQ(failed["phase"], "done");
  EXPECT_EQ(failed["report"]["errors"], 1);
  ASSERT_EQ(failed["report"]["results"].size(), 1u);
  EXPECT_EQ(failed["report"]["results"][0]["path"], files.string());
  EXPECT_EQ(failed["report"]["results"][0]["error"], "the scan failed: out of memory");
  EXPECT_EQ(quorlith::scan::to_json(*app->last_report->copy()), failed["report"]);

  // This start would be refused as already running if the failed thread had left its job open.
  auto again = scan_start(app, "folder", files.string(), false, false);
  ASSERT_TRUE(again) << again.error();
  Json done = quorlith::test::wait_for_scan_end(*app);
  EXPECT_EQ(done["report"]["infected"], 1);
  EXPECT_EQ(done["report"]["errors"], 0);
}

TEST(ScanStart, QuarantineMovesWhatWasFound) {
  TempDir dir;
  auto app = loaded_app(dir.path() / "home");
  const auto files = dir.path() / "files";
  write(files / "evil.bin", kEvil);
  write(files / "again.bin", kEvil);

  ASSERT_TRUE(scan_start(app, "folder", files.string(), true, false));
  const Json report = quorlith::test::wait_for_scan_end(*app)["report"];
  // Two files with the same bytes give two entries and two vault items; equal digests are not
  // merged, so each can be traced to its own path.
  ASSERT_EQ(report["results"].size(), 2u);
  for (const auto& entry : report["results"]) {
    EXPECT_TRUE(entry["quarantined"].is_string()) << entry;
    EXPECT_FALSE(fs::exists(entry["path"].get<std::string>()));
  }
  auto vault = quorlith::quarantine::Vault::open(dir.path() / "home");
  ASSERT_TRUE(vault);
  EXPECT_EQ(vault->list()->size(), 2u);
}

TEST(ScanStart, VaultThatCannotOpenIsRecordedInEachEntry) {
  TempDir dir;
  auto app = loaded_app(dir.path() / "home");
  // A regular file at the vault's path makes creating or opening the folder fail, even for root,
  // whom folder permissions would not stop.
  write(dir.path() / "home/quarantine", "a file where the vault's folder belongs");
  write(dir.path() / "files/evil.bin", kEvil);
  write(dir.path() / "files/again.bin", kEvil);

  ASSERT_TRUE(scan_start(app, "folder", (dir.path() / "files").string(), true, false));
  const Json report = quorlith::test::wait_for_scan_end(*app)["report"];
  ASSERT_EQ(report["results"].size(), 2u);
  for (const auto& entry : report["results"]) {
    // Only the start of the text is compared, since the reason after it comes from the failed
    // open. The detection stays in the report and the file stays in place.
    EXPECT_TRUE(entry["error"].get<std::string>().starts_with("not quarantined: ")) << entry;
    EXPECT_FALSE(entry.contains("quarantined")) << entry;
    EXPECT_TRUE(fs::exists(entry["path"].get<std::string>()));
  }
}

TEST(ScanStart, RootLinkingToAFileMovesTheRealFile) {
  TempDir dir;
  auto app = loaded_app(dir.path() / "home");
  const auto real = write(dir.path() / "files/evil.bin", kEvil);
  const auto link = dir.path() / "link-to-evil";
  // The scan reads through the link, but a move has to take the file behind it. Moving the link
  // itself would put no detected bytes in the vault and leave them where they were.
  fs::create_symlink(real, link);

  ASSERT_TRUE(scan_start(app, "folder", link.string(), true, false));
  const Json report = quorlith::test::wait_for_scan_end(*app)["report"];
  ASSERT_EQ(report["results"].size(), 1u);
  const Json& entry = report["results"][0];
  EXPECT_EQ(entry["path"], link.string());  // reported under the name the user gave
  EXPECT_TRUE(entry["quarantined"].is_string()) << entry;
  EXPECT_FALSE(entry.contains("error")) << entry;
  EXPECT_FALSE(fs::exists(real));
  // The link now dangles. is_symlink looks at the link itself and still answers true, where exists
  // would follow it and answer false.
  EXPECT_TRUE(fs::is_symlink(link));

  // The same by hand, after a scan that moved nothing; also while another scan runs, since the
  // roots that count are those of the scan that made the last report.
  quorlith::test::make_dirs(dir.path() / "other");
  for (bool other_runs : {false, true}) {
    SCOPED_TRACE(other_runs ? "another scan runs" : "no other scan");
    // Written anew in each round, because the move before it took the file away.
    write(real, kEvil);
    ASSERT_TRUE(scan_start(app, "folder", link.string(), false, false));
    quorlith::test::wait_for_scan_end(*app);
    std::optional<quorlith::test::HeldScan> other;
    // Started after the wait, since one scan runs at a time and the scan above would otherwise be
    // refused. Its root does not contain the link, so a move that checked against the running
    // scan's roots would fail.
    if (other_runs) other.emplace(app, jobs::ScanRequest{.kind = "folder", .folder = (dir.path() / "other").string()});
    auto moved = app->last_report->quarantine(link);
    ASSERT_TRUE(moved) << moved.error().chain();
    EXPECT_FALSE(fs::exists(real));
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// A root that links to a file is resolved when the scan starts and its entry keeps the file it
// was scanned as: re-pointed by another user before MOVE TO VAULT, also after a restart, the
// link never makes the move take the user's own copy of the same bytes. Left as it was, the
// move takes the scanned file, also after a restart.
TEST(ScanStart, RootLinkRepointedBeforeTheMoveNeverMovesAnotherCopy) {
  const passwd* nobody = ::getpwnam("nobody");
  // Root is needed to give files to another user and to run ln as that user.
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
  struct Case {
    bool restart, repoint;
  };
  // The four cases cross a restart with a re-pointed link. The two without re-pointing show that
  // the refusal comes from the changed link and not from the restart.
  for (const Case c : {Case{false, true}, Case{true, true}, Case{false, false}, Case{true, false}}) {
    SCOPED_TRACE(fmt::format("restart {} re-pointed {}", c.restart, c.repoint));
    TempDir dir;
    // Lets other users pass through the temporary folder; ln runs as nobody below and has to reach
    // the share inside it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const fs::path home = dir.path() / "home";
    auto app = loaded_app(home);
    // A folder of the other user's, where they keep the detected file and we made the link.
    const fs::path share = dir.path() / "share";
    const auto scanned = write(share / "evil.bin", kEvil);
    const auto mine = write(dir.path() / "mine/copy.bin", kEvil);
    const fs::path link = share / "evil.exe";
    fs::create_symlink(scanned, link);
    // The folder and the file go to nobody, while the link stays ours. Owning the folder is what
    // lets nobody replace a link in it that belongs to root.
    for (const auto& theirs : {share, scanned}) ASSERT_EQ(::chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

    ASSERT_TRUE(scan_start(app, "folder", link.string(), false, false));
    const Json report = quorlith::test::wait_for_scan_end(*app)["report"];
    ASSERT_EQ(report["results"].size(), 1u) << report;
    EXPECT_EQ(report["results"][0]["path"], link.string());
    if (c.restart) {
      // The first app is let go before the second opens, so the report used below is the one read
      // back from disk.
      app.reset();
      app = jobs::App::open(home);
    }
    if (c.repoint) {
      // ln -sfn removes the link and makes a new one, so the name now leads to our own copy and
      // the link belongs to nobody.
      quorlith::util::Command ln{.program = "/usr/sbin/runuser",
                                 .args = {"-u", "nobody", "--", "ln", "-sfn", mine.string(), link.string()}};
      ASSERT_EQ(quorlith::test::run_piped(ln).status.code, 0);
    }
    auto moved = app->last_report->quarantine(link);
    // Checked before the two outcomes part, because our own copy must survive in each case.
    EXPECT_EQ(*quorlith::util::read_file(mine), kEvil);
    if (c.repoint) {
      ASSERT_FALSE(moved);
      // Both copies hold the same bytes, so comparing digests would let this move through. The
      // owner of the link is what stops it.
      EXPECT_EQ(moved.error().chain(), link.string() + " is a link owned by another user; not followed");
      EXPECT_EQ(*quorlith::util::read_file(scanned), kEvil);
    } else {
      ASSERT_TRUE(moved) << moved.error().chain();
      EXPECT_FALSE(fs::exists(scanned));
    }
  }
}

// A folder of a detected file's path swapped for a link after the scan read it: the move
// never takes a file outside the scanned folder, and the entry says why nothing moved. A
// link planted by another user is not followed at all; one of ours leads to other bytes.
TEST(ScanStart, QuarantineNeverMovesAFileOutsideTheRoots) {
  const passwd* nobody = ::getpwnam("nobody");
  // The text in why is a format pattern: one placeholder takes the detected path, a second takes
  // the path of the link.
  struct Case {
    std::string label;
    const passwd* link_owner;  // none: ours
    std::string outside_bytes;
    std::string why;
  };
  // Our own link is followed, so its case leads to other bytes and the digest has to stop the
  // move. The other user's link leads to the same bytes as the detected file, so there the refusal
  // has to come from the link's owner.
  std::vector<Case> cases = {{"our link", nullptr, "clean bytes", "{} changed since it was scanned"}};
  if (::geteuid() == 0 && nobody)
    cases.push_back(
        {"another user's link", nobody, kEvil, "reading {}: {} is a link owned by another user; not followed"});
  for (const auto& c : cases) {
    TempDir dir;
    auto app = loaded_app(dir.path() / "home");
    const auto files = dir.path() / "files";
    const auto detected = write(files / "docs/evil.bin", kEvil);
    const auto outside = write(dir.path() / "outside/evil.bin", c.outside_bytes);
    // Runs after detection and before the move. The docs folder is renamed away and a link takes
    // its name, so the path files/docs/evil.bin now leads to outside/evil.bin.
    app->scan->set_before_quarantine_hook([&] {
      fs::rename(files / "docs", dir.path() / "docs.moved");
      fs::create_directory_symlink(dir.path() / "outside", files / "docs");
      // lchown changes the link itself; chown would follow it and give away the outside folder
      // instead.
      if (c.link_owner) ::lchown((files / "docs").c_str(), c.link_owner->pw_uid, c.link_owner->pw_gid);
    });
    ASSERT_TRUE(scan_start(app, "folder", files.string(), true, false));
    const Json report = quorlith::test::wait_for_scan_end(*app)["report"];
    ASSERT_EQ(report["results"].size(), 1u) << c.label;
    const Json& entry = report["results"][0];
    EXPECT_FALSE(entry.contains("quarantined")) << c.label;
    // Only the parent is made canonical. Resolving docs as well would follow the planted link and
    // name the outside folder, while the message names the link.
    const std::string why =
        c.link_owner ? fmt::format(fmt::runtime(c.why), detected.string(), (fs::canonical(files) / "docs").string())
                     : fmt::format(fmt::runtime(c.why), detected.string());
    EXPECT_EQ(entry.value("error", ""), "not quarantined: " + why) << c.label;
    EXPECT_EQ(*quorlith::util::read_file(outside), c.outside_bytes) << c.label;
    // The detected file is still in the renamed folder and the vault is empty, so the scan neither
    // searched for it nor stored something else in its place.
    EXPECT_EQ(*quorlith::util::read_file(dir.path() / "docs.moved/evil.bin"), kEvil) << c.label;
    EXPECT_TRUE(quorlith::quarantine::Vault::open(dir.path() / "home")->list()->empty()) << c.label;
  }
}

TEST(ScanStart, CancelledScanStopsAndStillQuarantines) {
  TempDir dir;
  auto app = loaded_app(dir.path() / "home");
  const auto files = dir.path() / "files";
  write(files / "000-evil.bin", kEvil);
  // Twenty small files over the folders d0 to d3, which with the one detected file make the 21
  // that are waited for below.
  for (int i = 0; i < 20; ++i) write(files / fmt::format("d{}/f{}.txt", i % 4, i), std::string(2000, 'a'));
  // Two big files (sparse): big files are read one at a time under the big-file lock, so while
  // the test holds it the scan pauses at the first of them with every small file handled.
  for (auto name : {"big-1.img", "big-2.img"}) {
    write(files / name, "");
    // One byte over the limit is enough to count as big. The size is set without writing data, so
    // the files take almost no disk space.
    fs::resize_file(files / name, quorlith::scan::kBigFileBytes + 1);
  }

  {
    std::unique_lock hold(quorlith::scan::big_files_lock());
    ASSERT_TRUE(scan_start(app, "folder", files.string(), true, false));
    Json status = scan_status(*app);
    // Waits at most 1200 times 50 ms, one minute, for the 21 small files. On a slower run the
    // assertion below fails and leaves the block, which releases the lock.
    for (int i = 0; i < 1200 && status["done"] != 21; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      status = scan_status(*app);
    }
    ASSERT_EQ(status["done"], 21) << status;
    ASSERT_EQ(status["infected"], 1) << status;
    ASSERT_TRUE(status["running"].get<bool>());
    // The cancel is given while the lock is still held. Were the lock released first, the scan
    // could read a big file before it saw the cancel, and the count of 21 would no longer hold.
    scan_cancel(*app);
  }
  Json status = quorlith::test::wait_for_scan_end(*app);
  EXPECT_EQ(status["phase"], "stopped");
  const Json& report = status["report"];
  EXPECT_TRUE(report["cancelled"].get<bool>());
  // Neither big file is read: the one the scan was waiting on comes after the cancel (its checks
  // would be cut short, so it was not scanned), the other one is never started.
  EXPECT_EQ(report["files_scanned"], 21) << report;
  EXPECT_EQ(report["files_skipped"], 0) << report;
  ASSERT_EQ(report["results"].size(), 1u) << report;
  const Json& entry = report["results"][0];
  EXPECT_EQ(entry["path"], (files / "000-evil.bin").string());
  // A cancel stops the reading, not the handling of what was found before it: the detected file
  // still goes to the vault.
  EXPECT_TRUE(entry["quarantined"].is_string()) << entry;
  EXPECT_FALSE(fs::exists(files / "000-evil.bin"));
  auto vault = quorlith::quarantine::Vault::open(dir.path() / "home");
  ASSERT_TRUE(vault);
  ASSERT_EQ(vault->list()->size(), 1u);
}

TEST(ScanStart, ScheduledRunIsRecordedAndAsksForAttention) {
  TempDir dir;
  auto app = loaded_app(dir.path() / "home");
  write(dir.path() / "files/evil.bin", kEvil);
  std::vector<uint64_t> calls;
  app->schedule->on_attention([&](uint64_t n) { calls.push_back(n); });
  // An unfinished record of an earlier run of the same slot is completed, not duplicated.
  jobs::save_runs(app->home, {{.slot_unix = 1000, .kind = "quick"}, {.slot_unix = 2000, .kind = "quick"}});

  ASSERT_TRUE(
      app->scan->start(app->schedule->scheduled(2000, {.kind = "folder", .folder = (dir.path() / "files").string()})));
  Json status = quorlith::test::wait_for_scan_end(*app);
  EXPECT_EQ(status["scheduled_slot"], 2000);
  EXPECT_EQ(status["report"]["scheduled_slot"], 2000);
  auto runs = jobs::scheduled_runs(app->home);
  // Two records were saved beforehand and the start appended a third. Slot 2000 is now there
  // twice, and the result goes to the last of them, which is also the one with kind "folder".
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_FALSE(runs[0].finished);
  EXPECT_FALSE(runs[1].finished);  // the one appended by this start was completed instead
  EXPECT_TRUE(runs[2].finished);
  EXPECT_EQ(runs[2].slot_unix, 2000);
  EXPECT_EQ(runs[2].kind, "folder");
  EXPECT_EQ(runs[2].found, 1u);
  EXPECT_EQ(runs[2].files, 1u);
  // Attention was asked for once, with the number of infected files.
  EXPECT_EQ(calls, (std::vector<uint64_t>{1}));

  // Nothing found: the record is completed without asking for attention.
  fs::remove(dir.path() / "files/evil.bin");
  write(dir.path() / "files/clean.txt", "x");
  ASSERT_TRUE(
      app->scan->start(app->schedule->scheduled(3000, {.kind = "folder", .folder = (dir.path() / "files").string()})));
  quorlith::test::wait_for_scan_end(*app);
  EXPECT_EQ(jobs::scheduled_runs(app->home).back().finished, true);
  EXPECT_EQ(calls.size(), 1u);
}

TEST(RunLog, KeepsThirtyAndReadsLeniently) {
  TempDir dir;
  auto app = App::open(dir.path());
  std::vector<jobs::ScheduledRun> runs;
  // Slots 0 to 30 make 31 records. Saving keeps the newest 30, so slot 0 is dropped and slot 1
  // comes first.
  for (int i = 0; i < 31; ++i) runs.push_back({.slot_unix = i, .kind = "quick"});
  jobs::save_runs(app->home, runs);
  auto back = jobs::scheduled_runs(dir.path());
  ASSERT_EQ(back.size(), 30u);
  EXPECT_EQ(back.front().slot_unix, 1);

  const auto log = dir.path() / "reports/scheduled.json";
  // The record has no key that says it is finished; a record with its result fields filled in is
  // read as finished.
  auto record = R"({"slot_unix": 5, "started_unix": 6, "kind": "full", "seconds": 1.5, "files": 1, "found": 0,
      "in_vault": 0, "errors": 0, "skipped": 0, "unreadable_folders": 0, "cloud_only": 0, "cancelled": false})";
  write(log, std::string("[") + record + "]");
  back = jobs::scheduled_runs(dir.path());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back[0].finished);
  // A record that lacks the other fields is dropped and the read goes on, giving an empty list
  // instead of an error.
  write(log, R"([{"slot_unix": 5}])");
  EXPECT_TRUE(jobs::scheduled_runs(dir.path()).empty());
}

// ---- the full engine ----

TEST(ScanFullEngine, DaemonOnlyFindingsAreAddedAndOutsidersIgnored) {
  TempDir dir;
  auto app = App::open(dir.path() / "home");  // no engine set: the file scan finds nothing
  const auto files = dir.path() / "files";
  write(files / "flagged.bin", "bytes the daemon flags");
  write(dir.path() / "elsewhere.bin", "outside the scanned folder");
  quorlith::test::ScopedEnv clamd("QUORLITH_CLAMD", quorlith::test::fixture("engine/fake_clamd.py").string());
  // The daemon's replies are matched by path, so both are resolved first, in case the temporary
  // folder is itself reached through a link.
  const auto inside = fs::canonical(files / "flagged.bin").string();
  const auto outside = fs::canonical(dir.path() / "elsewhere.bin").string();
  // The reply names a file outside the root as well, which must reach neither the report nor the
  // vault. The backslash and zero are two plain characters here, since an environment value cannot
  // hold a real NUL.
  quorlith::test::ScopedEnv reply(
      "FAKE_CLAMD_REPLY", inside + ": Daemon.Only FOUND\\0" + outside + ": Daemon.Outside FOUND\\0{path}: OK\\0");
  // The second look passes an open descriptor, so this reply names fd[9] instead of a path. It has
  // to say FOUND again, or the file would not be moved.
  quorlith::test::ScopedEnv held("FAKE_CLAMD_FILDES_REPLY", "fd[9]: Daemon.Only FOUND\\0");

  ASSERT_TRUE(scan_start(app, "folder", files.string(), true, true));
  const Json report = quorlith::test::wait_for_scan_end(*app)["report"];
  ASSERT_EQ(report["results"].size(), 1u) << report;
  const Json& entry = report["results"][0];
  EXPECT_EQ(entry["path"], inside);
  // The file holds 22 bytes, but a clamd reply gives a path and a signature name and no size, so
  // the entry stays at 0.
  EXPECT_EQ(entry["size"], 0);
  // Digested from the descriptor the daemon was handed for a second look.
  EXPECT_EQ(entry["sha256"], quorlith::util::sha256_hex("bytes the daemon flags"));
  EXPECT_EQ(entry["detections"][0]["name"], "Daemon.Only");
  EXPECT_TRUE(entry["quarantined"].is_string());
  EXPECT_EQ(report["infected"], 1);
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere.bin"));
  const auto& lines = report["engines"];
  EXPECT_TRUE(lines.back().get<std::string>().starts_with("full engine (")) << lines;
}

// A finding of the daemon alone is moved only as the bytes it judged: a file saved over the name
// before the move stays where it is, and one the daemon no longer flags on a second look is
// not moved at all.
TEST(ScanFullEngine, RealClamdFindingReplacedBeforeTheMoveIsNotMoved) {
  if (!fs::exists("/usr/sbin/clamd")) GTEST_SKIP() << "no clamd";
  const std::string clean = "a clean file saved over the detected one\n";
  for (bool moved_later : {false, true}) {
    SCOPED_TRACE(moved_later ? "replaced before the move" : "no replacement");
    TempDir dir;
    const auto home = dir.path() / "home";
    // Written before the daemon starts, which reads this folder by itself; our own scan does not
    // know the signature, because load_now is not called.
    write(home / "db/clamav/test.hdb",
          quorlith::util::md5_hex(kEvil) + ":" + std::to_string(kEvil.size()) + ":Quorlith.Test.Hash\n");
    auto app = App::open(home);  // not loaded: the daemon alone finds it
    const auto evil = write(dir.path() / "files/evil.bin", kEvil);
    if (moved_later)
      app->scan->set_before_quarantine_hook([&] {
        // The new file is written beside the old one and renamed over it. The name then leads to a
        // different file, while a descriptor opened earlier still reads the detected bytes.
        write(dir.path() / "files/saved.tmp", clean);
        fs::rename(dir.path() / "files/saved.tmp", evil);
      });
    ASSERT_TRUE(scan_start(app, "folder", (dir.path() / "files").string(), true, true));
    const Json report = quorlith::test::wait_for_scan_end(*app)["report"];
    ASSERT_EQ(report["results"].size(), 1u) << report;
    const Json& entry = report["results"][0];
    EXPECT_TRUE(entry["detections"][0]["name"].get<std::string>().starts_with("Quorlith.Test.Hash")) << entry;
    // The digest is that of the judged bytes even when the name already holds the clean file. The
    // move compares against it and so refuses the replacement.
    EXPECT_EQ(entry["sha256"], quorlith::util::sha256_hex(kEvil)) << entry;
    if (moved_later) {
      EXPECT_FALSE(entry.contains("quarantined")) << entry;
      EXPECT_EQ(entry.value("error", ""), "not quarantined: " + evil.string() + " changed since it was scanned");
      auto bytes = quorlith::util::read_file(evil);
      EXPECT_EQ(bytes.value_or(""), clean);
    } else {
      EXPECT_TRUE(entry.contains("quarantined")) << entry;
      EXPECT_FALSE(fs::exists(evil));
    }
  }
}

TEST(ScanFullEngine, StartFailureIsAnEnginesLine) {
  TempDir dir;
  auto app = loaded_app(dir.path() / "home");
  write(dir.path() / "files/evil.bin", kEvil);
  // A path with no program behind it makes the daemon's start fail. That must not fail the scan:
  // our own signatures still find evil.bin.
  quorlith::test::ScopedEnv clamd("QUORLITH_CLAMD", (dir.path() / "no-such-clamd").string());

  ASSERT_TRUE(scan_start(app, "folder", (dir.path() / "files").string(), false, true));
  const Json report = quorlith::test::wait_for_scan_end(*app)["report"];
  EXPECT_EQ(report["infected"], 1);
  const auto& lines = report["engines"];
  EXPECT_TRUE(lines.back().get<std::string>().starts_with("full engine: not run (")) << lines;
  // A daemon that ran is written "full engine (", one that did not "full engine: not run (". The
  // two must not appear together.
  for (const auto& line : lines) EXPECT_FALSE(line.get<std::string>().starts_with("full engine (")) << lines;
}

TEST(ScanFullEngine, RealClamdAddsItsFindingToTheSameEntry) {
  TempDir dir;
  const auto home = dir.path() / "home";
  auto app = app_with_clamav_hash(home);
  write(dir.path() / "files/evil.bin", kEvil);
  write(dir.path() / "files/clean.txt", "x");

  ASSERT_TRUE(scan_start(app, "folder", (dir.path() / "files").string(), false, true));
  const Json report = quorlith::test::wait_for_scan_end(*app)["report"];
  ASSERT_EQ(report["results"].size(), 1u) << report;
  const auto& detections = report["results"][0]["detections"];
  // Both engines flag the same file, so their findings share one entry, ours first. Infected
  // counts files and not detections, and so stays at 1.
  ASSERT_EQ(detections.size(), 2u) << report;
  EXPECT_EQ(detections[0]["engine"], "clamav");
  EXPECT_EQ(detections[1]["engine"], "clamav-official");
  // clamd adds a suffix to the names of signatures from unofficial databases, so only the start is
  // compared.
  EXPECT_TRUE(detections[1]["name"].get<std::string>().starts_with("Quorlith.Test.Hash")) << detections;
  EXPECT_EQ(report["infected"], 1);
  // The daemon this scan started is gone again.
  EXPECT_FALSE((quorlith::engine::Resident{.dir = home / "engine"}.ping()));
}

// The shared temporary folder's socket folder, made first by another user, does not put the
// full engine out of service, even for a data home whose socket path is too long to use.
TEST(ScanFullEngine, SocketFolderTakenAheadByAnotherUserLeavesTheEngineWorking) {
  quorlith::test::OthersFolder planted(fmt::format("/tmp/quorlith-sockets-{}", ::geteuid()));
  if (!planted.made()) GTEST_SKIP() << "needs root and a free /tmp/quorlith-sockets-{uid}";
  TempDir dir;
  // A Unix socket address on Linux holds 108 bytes for the path. The long name and "/home" take
  // 105 of them before the temporary folder and the socket's own name are added, so a socket under
  // this home cannot be used.
  const auto home = dir.path() / std::string(100, 'h') / "home";
  auto app = app_with_clamav_hash(home);
  write(dir.path() / "files/evil.bin", kEvil);

  ASSERT_TRUE(scan_start(app, "folder", (dir.path() / "files").string(), false, true));
  const Json report = quorlith::test::wait_for_scan_end(*app)["report"];
  ASSERT_EQ(report["results"].size(), 1u) << report;
  const auto& detections = report["results"][0]["detections"];
  ASSERT_EQ(detections.size(), 2u) << report;
  EXPECT_EQ(detections[1]["engine"], "clamav-official");
  // The folder is still empty, so no socket was put where another user could replace it.
  EXPECT_TRUE(fs::is_empty(fmt::format("/tmp/quorlith-sockets-{}", ::geteuid())));
}

TEST(ScanFullEngine, RealClamdFindingUnderTheDataHomeIsNeitherReportedNorMoved) {
  TempDir dir;
  const auto root = dir.path() / "root";
  const auto home = root / "home";
  auto app = app_with_clamav_hash(home);
  // The same detected bytes lie inside and outside the data home. Both engines would flag both
  // copies, so the single entry below shows that the home was left out for the daemon too.
  const auto planted = write(home / "planted.bin", kEvil);
  const auto outside = write(root / "files/evil.bin", kEvil);

  ASSERT_TRUE(scan_start(app, "folder", root.string(), true, true));
  const Json report = quorlith::test::wait_for_scan_end(*app)["report"];
  // Without this check a daemon that did not start would also report nothing under the home, and
  // the test would prove nothing about it.
  for (const auto& line : report["engines"])
    EXPECT_FALSE(line.get<std::string>().starts_with("full engine: not run")) << report["engines"];
  ASSERT_EQ(report["results"].size(), 1u) << report;
  EXPECT_EQ(report["results"][0]["path"], outside.string());
  EXPECT_EQ(report["results"][0]["detections"].size(), 2u) << report;
  EXPECT_EQ(report["infected"], 1);
  EXPECT_TRUE(fs::exists(planted));
  EXPECT_FALSE(fs::exists(outside));
}

TEST(ScanFullEngine, RealClamdOnAFolderOfOnlyAPipeIsClean) {
  TempDir dir;
  auto app = app_with_clamav_hash(dir.path() / "home");
  const auto folder = dir.path() / "only-a-pipe";
  quorlith::test::make_dirs(folder);
  // Opening a pipe for reading blocks until a writer comes, and none does here. A scan that opened
  // it would hang instead of coming back clean.
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0644), 0);

  ASSERT_TRUE(scan_start(app, "folder", folder.string(), false, true));
  const Json report = quorlith::test::wait_for_scan_end(*app)["report"];
  EXPECT_EQ(report["infected"], 0);
  EXPECT_EQ(report["results"], Json::array());
  const auto& lines = report["engines"];
  EXPECT_TRUE(lines.back().get<std::string>().starts_with("full engine (")) << lines;
  for (const auto& line : lines) EXPECT_FALSE(line.get<std::string>().starts_with("full engine: not run")) << lines;
}

// Our children that run `name`.
std::vector<pid_t> children_named(std::string_view name) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    // Entries of /proc whose names are digits are processes; the others, such as meminfo, are
    // passed over.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = quorlith::util::read_file(entry.path() / "stat");
    // A process can end between the listing and this read, which is no error here.
    if (!stat) continue;
    // The name stands in parentheses and may hold spaces and parentheses itself, so the last
    // closing one ends it. In "812 (clamd) S 640" open is 4 and close is 10, which gives "clamd".
    const size_t open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat->substr(open + 1, close - open - 1) != name) continue;
    // Skips the closing parenthesis and the space after it. In the example the rest starts at "S
    // 640", the state and then the parent's pid.
    std::istringstream rest(stat->substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // State Z is a child that has ended but was not yet waited for; it no longer runs and is not
    // counted.
    if (parent == ::getpid() && state != "Z") out.push_back(std::stoi(pid));
  }
  return out;
}

// At exit no ClamAV daemon of ours is left: neither one that answers (a full-engine scan still
// running) nor one still loading its databases.
TEST(ScanExit, NoClamdOfOursOutlivesTheExit) {
  if (!fs::exists("/usr/sbin/clamd")) GTEST_SKIP() << "no clamd";
  TempDir dir;
  auto app = App::open(dir.path() / "home");
  const fs::path db = dir.path() / "db";
  write(db / "test.hdb", quorlith::util::md5_hex(kEvil) + ":" + std::to_string(kEvil.size()) + ":Test.Evil\n");
  quorlith::test::ScopedEnv tool("QUORLITH_CLAMD", "/usr/sbin/clamd");

  quorlith::engine::Resident answering{.dir = dir.path() / "a"};
  auto started = answering.start(db, std::chrono::seconds(120));
  ASSERT_TRUE(started) << started.error().chain();
  // The pid that start returns is our direct child, and there is no other clamd yet. This also
  // shows that children_named can see a daemon, without which the empty list at the end would
  // prove nothing.
  EXPECT_EQ(children_named("clamd"), std::vector<pid_t>{static_cast<pid_t>(*started)});

  quorlith::engine::Resident loading{.dir = dir.path() / "b"};
  // Start waits for the daemon to answer, so it needs a thread of its own while the test goes on
  // to the exit. Its result is dropped because the exit is meant to cut it short.
  std::thread starting([&] { (void)loading.start(db, std::chrono::seconds(120)); });
  while (!fs::exists(loading.dir / "clamd.pid")) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Neither daemon was started through this app, so the exit has to end those of the whole process
  // and not just the app's own. The pid file waited for above shows that the second one has been
  // launched.
  app->on_exit();
  // Joined before the children are listed, so that no start is still under way that could add one.
  starting.join();
  EXPECT_EQ(children_named("clamd"), std::vector<pid_t>{});
  EXPECT_FALSE(answering.ping());
}

}  // namespace
}  // namespace quorlith_app
