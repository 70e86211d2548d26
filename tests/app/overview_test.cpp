/*
 * Checks the JSON that overview(), update_status() and eicar_folder() answer with, against folders
 * and containers built on the spot. The first two tests open an App on a home of their own and
 * call load_now() to move it from loading to a loaded signature set, so what is written before or
 * after that call decides what each answer may show. The eicar_folder() tests instead share one
 * fixed folder below run_folder(), so what one leaves there is met by the next.
 */
#include "commands/overview.h"
#include "commands/test_files.h"

#include <gtest/gtest.h>

#include "clamav_files.h"
#include "commands/update.h"
#include "jobs/scan_job.h"
#include "jobs/watch_job.h"
#include "quorlith/scan/engines.h"
#include "quorlith/scan/scan.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/run_folder.h"
#include "support.h"
#include "support/app_home.h"

namespace quorlith_app {
namespace {

namespace fs = std::filesystem;
using jobs::App;
using quorlith::util::Json;
using quorlith::test::TempDir;

TEST(Overview, AnswersEveryKeyFromItsSource) {
  const quorlith::test::UserHome user;
  const TempDir& dir = user.dir;
  // Names a path that does not exist, set before the App opens. The engine answer must still
  // repeat that path along with the variable it came from.
  quorlith::test::ScopedEnv clamd("QUORLITH_CLAMD", (dir.path() / "no such clamd").string());
  // The byte FF is never valid in UTF-8, so the home answer has to carry the replacement character
  // EF BF BD in its place, while the folder on disk keeps the raw byte.
  auto app = App::open(dir.path() / "home\xFF");
  Json out = overview(*app);
  std::vector<std::string> keys;
  for (const auto& item : out.items()) keys.push_back(item.key());
  // Compared as a list, so a missing, added or moved key fails.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "os", "home", "load", "signatures", "db_dir", "last_update",
                                            "engine", "updater", "vault_items", "watch", "updating", "scanning"}));
  EXPECT_EQ(out["os"], "linux");
  EXPECT_EQ(out["home"], (dir.path() / "home\xEF\xBF\xBD").string());
  // load_now() has not run yet, which is also why the signature list is empty.
  EXPECT_EQ(out["load"]["state"], "loading");
  EXPECT_EQ(out["signatures"], Json::array());
  EXPECT_TRUE(out["last_update"].is_null());
  EXPECT_EQ(out["engine"], (Json{{"path", (dir.path() / "no such clamd").string()}, {"source", "QUORLITH_CLAMD"}}));
  EXPECT_EQ(out["vault_items"], 0);
  EXPECT_TRUE(fs::is_directory(app->home / "quarantine"));
  EXPECT_EQ(out["watch"], app->watch->status());
  EXPECT_EQ(out["updating"], false);
  EXPECT_EQ(out["scanning"], false);

  // A running scan counts; a finished one does not.
  quorlith::test::flag_by_hash(app->home, "x", "X");
  app->load_now();
  quorlith::test::make_dirs(dir.path() / "files");
  // The folder is empty, so a scan left to itself could end before the next check. This one stays
  // running until release().
  quorlith::test::HeldScan scan(app, {.kind = "folder", .folder = (dir.path() / "files").string()});
  EXPECT_EQ(overview(*app)["scanning"], true);
  scan.release();
  EXPECT_EQ(overview(*app)["scanning"], false);
}

// The overview tells of the set scans use; the update status of the files on disk, which the
// updater may have changed since that set was loaded.
TEST(Overview, SignaturesOfTheLoadedSetWhileTheUpdateStatusReadsTheDisk) {
  quorlith::test::UserHome user;
  const fs::path home = user.dir.path() / "home";
  const fs::path clamav = home / "db" / "clamav";
  auto write_container = [&](std::string_view name, std::string_view version) {
    quorlith::test::write(clamav / name,
                          quorlith::test::container(quorlith::test::cvd_header("15 Mar 2024 09-30 +0000", version),
                                                    {{"x.hdb", std::string(32, 'a') + ":1:X.Hdb\n"}}, true));
  };
  write_container("main.cvd", "62");
  auto app = App::open(home);
  app->load_now();
  ASSERT_EQ(app->load.copy().to_json()["state"], "ready");
  // The container holds a single hash line, yet 10 signatures are expected: the figure is not a
  // count of the lines inside.
  const Json main = {{"file", "main.cvd"}, {"built", "15 Mar 2024 09-30 +0000"}, {"version", 62},
                     {"signatures", 10},   {"functionality_level", 90},          {"builder", "tester"}};
  EXPECT_EQ(overview(*app)["signatures"], Json::array({main}));
  EXPECT_EQ(update_status(*app)["signatures"], Json::array({main}));

  write_container("daily.cvd", "27000");  // as the updater writes it, before a reload
  EXPECT_EQ(overview(*app)["signatures"], Json::array({main}));
  // daily.cvd is expected first although it was written last, so the list does not follow the
  // order of writing.
  const Json on_disk = update_status(*app)["signatures"];
  ASSERT_EQ(on_disk.size(), 2u);
  EXPECT_EQ(on_disk[0]["file"], "daily.cvd");
  EXPECT_EQ(on_disk[1], main);

  app->load_now();
  EXPECT_EQ(overview(*app)["signatures"], on_disk);
}

TEST(EicarFolder, WritesBothFilesPrivatelyAndAScanFindsOurs) {
  auto first = eicar_folder();
  ASSERT_TRUE(first) << first.error();
  const fs::path folder = (*first)["dir"].get<std::string>();
  EXPECT_EQ(folder, *quorlith::util::run_folder() / "Quorlith test file");
  EXPECT_EQ(*first, (Json{{"dir", folder.string()}, {"eicar", true}, {"eicar_error", nullptr}}));
  // The folder must be exactly 0700; its parent is only required to give group and others nothing.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder.parent_path()).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  EXPECT_EQ(*quorlith::util::read_file(folder / "quorlith-test-file.txt"), quorlith::scan::kTestFileText);
  EXPECT_EQ(quorlith::util::read_file(folder / "eicar.com")->size(), 68u);
  // A second call finds both files in place and must give the same answer, not an error.
  EXPECT_EQ(eicar_folder(), first);

  // No engine is loaded, so the one detection cannot come from a signature set. The folder holds
  // two files but only one result is expected: eicar.com adds none here.
  const quorlith::scan::Engines none;
  auto report = quorlith::scan::scan_paths(none, {folder}, {});
  ASSERT_EQ(report.results.size(), 1u);
  EXPECT_EQ(report.results[0].path.filename(), "quorlith-test-file.txt");
  EXPECT_EQ(report.results[0].detections.at(0).name, "Quorlith-Test-File");
}

TEST(EicarFolder, RefusedEicarIsDataAndAPlantedLinkIsRefused) {
  const fs::path folder = *quorlith::util::run_folder() / "Quorlith test file";
  // Clears what an earlier test may have left, so that eicar.com can be made as a folder.
  fs::remove_all(folder);
  quorlith::test::make_dirs(folder / "eicar.com");  // cannot be written as a file
  auto answer = eicar_folder();
  // Failing to write eicar.com leaves the call a success with the reason in eicar_error; further
  // down, a link in place of the folder or of our own file fails the whole call.
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["eicar"], false);
  EXPECT_TRUE((*answer)["eicar_error"].is_string());
  EXPECT_TRUE(fs::exists(folder / "quorlith-test-file.txt"));

  // A link at the folder's name: nothing is written through it.
  TempDir other;
  fs::remove_all(folder);
  quorlith::test::make_dirs(other.path() / "target");
  fs::create_directory_symlink(other.path() / "target", folder);
  EXPECT_FALSE(eicar_folder());
  EXPECT_TRUE(fs::is_empty(other.path() / "target"));
  // A link at a file's name is not followed either.
  fs::remove(folder);
  // The remove above took away only the link, not the folder it pointed to, so the name is free
  // for a real folder.
  quorlith::test::make_dirs(folder);
  // The link dangles: a write that followed it would create the victim file, which the check below
  // would then see.
  fs::create_symlink(other.path() / "target/victim", folder / "quorlith-test-file.txt");
  EXPECT_FALSE(eicar_folder());
  EXPECT_FALSE(fs::exists(other.path() / "target/victim"));
  fs::remove_all(folder);
}

// The shared temporary folder's "Quorlith test file", made first by another user, does not put
// the test files out of service.
TEST(EicarFolder, FolderTakenAheadInTheTemporaryFolderIsNotUsed) {
  // The planting can fail, without root or when the name is already taken, so made() is asked
  // before anything is checked.
  quorlith::test::OthersFolder planted(quorlith::util::temp_folder() / "Quorlith test file");
  if (!planted.made()) GTEST_SKIP() << "needs root and a free Quorlith test file folder";
  auto answer = eicar_folder();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["eicar"], true);
  const fs::path folder = (*answer)["dir"].get<std::string>();
  EXPECT_NE(folder, quorlith::util::temp_folder() / "Quorlith test file");
  EXPECT_EQ(*quorlith::util::read_file(folder / "quorlith-test-file.txt"), quorlith::scan::kTestFileText);
  // The planted folder must stay empty: it is passed over, not written to first and then given up.
  EXPECT_TRUE(fs::is_empty(quorlith::util::temp_folder() / "Quorlith test file"));
}

}  // namespace
}  // namespace quorlith_app
