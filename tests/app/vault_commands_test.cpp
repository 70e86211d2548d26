/*
 * Checks the commands that list the vault, move a detected file into it, and restore or delete
 * what it holds, each test in its own temporary directory. A helper publishes a handmade report,
 * because a file can be quarantined only if the last report has a detection for its path. A
 * successful move writes the item's id into that report entry, and the same id is what restore and
 * delete take. Refusals are checked by their exact text where it is fixed, and by what stays
 * unchanged on disk, in the report and in the vault.
 */
#include "commands/vault.h"

#include <gtest/gtest.h>

#include "commands/scan.h"
#include "jobs/app.h"
#include "jobs/last_report.h"
#include "jobs/scan_job.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"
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

// The one detection given to every flagged entry; its name comes back in the vault item's
// detections.
const quorlith::scan::Detection kFound{quorlith::scan::Engine::HashList, "Evil.Listed", "list.txt"};

// A data home whose last report lists `flagged` with a detection (and the digest of its bytes
// now, when it is a file) and `clean` with an error only.
std::shared_ptr<App> app_with_report(const fs::path& home, const fs::path& flagged, const fs::path& clean) {
  auto app = App::open(home);
  quorlith::scan::ScanReport report;
  report.infected = 1;
  std::optional<std::string> sha;
  // Stays empty when the flagged path is a folder, so that entry carries no digest.
  if (fs::is_regular_file(flagged)) sha = quorlith::util::sha256_hex(*quorlith::util::read_file(flagged));
  // The order matters: the tests read the flagged entry as results[1].
  report.results = {{.path = clean, .error = "could not read"},
                    {.path = flagged, .sha256 = sha, .detections = {kFound}}};
  app->last_report->publish(report);
  return app;
}

TEST(VaultCommands, ListOnANewDataHome) {
  TempDir dir;
  auto app = App::open(dir.path() / "home");
  auto list = vault_list(*app);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (Json{{"dir", (dir.path() / "home/quarantine").string()}, {"items", Json::array()}}));
  // The mask leaves only the permission bits, which must be 0700: the owner has full access, group
  // and others none.
  EXPECT_EQ(fs::status(dir.path() / "home/quarantine").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(VaultCommands, QuarantineFileFromTheLastReport) {
  TempDir dir;
  const auto home = dir.path() / "home";
  auto flagged = write(dir.path() / "files/evil.bin", "evil bytes");
  auto clean = write(dir.path() / "files/unread.bin", "unread");

  // A data home where nothing was published is refused before any question about the file itself.
  EXPECT_EQ(quarantine_file(*App::open(dir.path() / "empty"), flagged.string()).error(), "no scan report");

  auto app = app_with_report(home, flagged, clean);
  EXPECT_EQ(quarantine_file(*app, clean.string()).error(), clean.string() + " has no detection in the last scan");

  // A finished job, whose status shows the last report.
  const auto report = app->last_report->copy();
  // The hash entry has to be listed before load_now, since a load that finds no signatures ends
  // without an engine set.
  quorlith::test::flag_by_hash(home, "nothing here", "X");
  app->load_now();
  quorlith::test::make_dirs(dir.path() / "empty");
  ASSERT_TRUE(scan_start(app, "folder", (dir.path() / "empty").string(), false, false));
  quorlith::test::wait_for_scan_end(*app);
  // The finished scan put its own report in place of the handmade one, so the saved copy is
  // published again.
  app->last_report->publish(*report);

  // Written with a doubled and a trailing separator, the entry is still found.
  auto id = quarantine_file(*app, (dir.path() / "files").string() + "//evil.bin/");
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(id->is_string());
  EXPECT_FALSE(fs::exists(flagged));
  // The id must show both in the running program's status and, below, in an App opened afresh on
  // the same home, which proves that the mark was written to disk.
  EXPECT_EQ(scan_status(*app)["report"]["results"][1]["quarantined"], *id);
  EXPECT_EQ(App::open(home)->last_report->copy()->results[1].quarantined, id->get<std::string>());

  // The file is already gone from its path, yet the answer comes from the id in the report entry
  // and not from a failed read.
  EXPECT_EQ(quarantine_file(*app, flagged.string()).error(), "already in the vault as " + id->get<std::string>());

  auto list = vault_list(*app);
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["items"].size(), 1u);
  const Json& item = (*list)["items"][0];
  EXPECT_EQ(keys(item),
            (std::vector<std::string>{"id", "original_path", "size", "sha256", "detections", "quarantined_unix"}));
  // The item records the resolved folder plus the file name. Only the folder can be resolved here,
  // because fs::canonical fails on a file that has been moved away.
  EXPECT_EQ(item["original_path"], fs::canonical(dir.path() / "files").string() + "/evil.bin");
  EXPECT_EQ(item["detections"][0]["name"], "Evil.Listed");
}

TEST(VaultCommands, QuarantineFileWhileAScanRuns) {
  TempDir dir;
  auto flagged = write(dir.path() / "files/evil.bin", "evil bytes");
  auto app = app_with_report(dir.path() / "home", flagged, dir.path() / "files/other");
  quorlith::test::flag_by_hash(app->home, "nothing here", "X");
  app->load_now();
  quorlith::test::make_dirs(dir.path() / "empty");
  // Keeps a scan unfinished during the checks below, so the quarantine has to succeed beside it
  // while a second scan is refused.
  quorlith::test::HeldScan running(app, {.kind = "folder", .folder = (dir.path() / "empty").string()});

  auto id = quarantine_file(*app, flagged.string());
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(scan_status(*app)["running"].get<bool>());
  EXPECT_EQ(scan_start(app, "folder", dir.path().string(), false, true).error(), "a scan is already running");
}

TEST(VaultCommands, FailedMoveAnswersTheWholeChainAndChangesNothing) {
  TempDir dir;
  const auto folder = dir.path() / "files/evil.bin";
  quorlith::test::make_dirs(folder);  // a folder, not a regular file
  auto app = app_with_report(dir.path() / "home", folder, dir.path() / "files/other");
  auto answer = quarantine_file(*app, folder.string());
  ASSERT_FALSE(answer);
  // The reason is one link in a longer chain of messages, so it is searched for rather than
  // compared whole.
  EXPECT_NE(answer.error().find("is not a regular file"), std::string::npos) << answer.error();
  EXPECT_FALSE(app->last_report->copy()->results[1].quarantined);
}

// The last report is older than the file now at its path: the clean file that took the
// detected one's name stays, and so does the detected one.
TEST(VaultCommands, QuarantineFileRefusesAFileReplacedSinceTheScan) {
  TempDir dir;
  auto flagged = write(dir.path() / "files/evil.bin", "evil bytes");
  auto app = app_with_report(dir.path() / "home", flagged, dir.path() / "files/other");
  // The detected bytes live on under another name, and the path in the report now holds bytes
  // whose digest differs from the recorded one.
  fs::rename(flagged, dir.path() / "files/evil.old");
  write(flagged, "a clean file of that name");
  auto answer = quarantine_file(*app, flagged.string());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), flagged.string() + " changed since it was scanned");
  EXPECT_EQ(*quorlith::util::read_file(flagged), "a clean file of that name");
  EXPECT_EQ(*quorlith::util::read_file(dir.path() / "files/evil.old"), "evil bytes");
  EXPECT_FALSE(app->last_report->copy()->results[1].quarantined);
  EXPECT_TRUE((*vault_list(*app))["items"].empty());
}

TEST(VaultCommands, RestoreAndDelete) {
  TempDir dir;
  const auto home = dir.path() / "home";
  auto flagged = write(dir.path() / "files/evil.bin", "evil bytes");
  auto app = app_with_report(home, flagged, dir.path() / "files/other");
  auto id = quarantine_file(*app, flagged.string())->get<std::string>();

  // The original path is taken again: refused with what the user can do in the window (which
  // has no way to pick another target), the item stays.
  write(flagged, "a new file of that name");
  // Resolved while a file exists at the path, as fs::canonical needs one; the refusal, the restore
  // and the delete all answer with this form.
  const auto target = fs::canonical(flagged).string();
  EXPECT_EQ(vault_restore(*app, id).error(), target + " already exists: move or rename it, then restore again");
  EXPECT_EQ((*vault_list(*app))["items"].size(), 1u);

  fs::remove(flagged);
  EXPECT_EQ(*vault_restore(*app, id), target);
  EXPECT_EQ(*quorlith::util::read_file(flagged), "evil bytes");

  // Delete: the original path of what was deleted; unknown and malformed ids.
  auto again = app_with_report(home, flagged, dir.path() / "files/other");
  auto second = quarantine_file(*again, flagged.string())->get<std::string>();
  EXPECT_EQ(*vault_delete(*again, second), target);
  // A well-formed id whose item is gone gets a different answer from a malformed one, such as the
  // empty id or a relative path below.
  EXPECT_TRUE(vault_delete(*again, second).error().starts_with("no quarantined item " + second + ": "));
  EXPECT_EQ(vault_delete(*again, "").error(), "not a quarantine id: ");
  EXPECT_EQ(vault_delete(*again, "../x").error(), "not a quarantine id: ../x");
}

}  // namespace
}  // namespace quorlith_app
