// The headless scan, run as the real program: "quorlith --scan-json PATH…".
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "jobs/app.h"
#include "jobs/instance.h"
#include "quorlith/scan/scan.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/json.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/process.h"
#include "quorlith/util/utf8.h"
#include "support/clamav_files.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using quorlith::test::write;
using quorlith::test::keys;
using quorlith::util::Json;

const fs::path kClamExe = "/usr/share/clamav-testfiles/clam.exe";

struct Run {
  int status = -1;
  std::string out;
  std::string err;
  Json line;  // the parsed output line
};

// Runs `quorlith --scan-json args…` with the data home; as the unprivileged user "nobody"
// when asked and we are root (CI), since root reads every folder anyway. A `wrapper` command
// runs the program (its path and the arguments follow the wrapper's).
Run scan_json(const fs::path& home, const std::vector<std::string>& args, bool unprivileged = false,
              std::optional<fs::path> cwd = std::nullopt, const std::vector<std::string>& wrapper = {}) {
  quorlith::util::Command command;
  std::vector<std::string> all{"--scan-json"};
  all.insert(all.end(), args.begin(), args.end());
  if (!wrapper.empty()) {
    command.program = wrapper.front();
    command.args.assign(wrapper.begin() + 1, wrapper.end());
    command.args.push_back(quorlith::test::binary().native());
    command.args.insert(command.args.end(), all.begin(), all.end());
  } else if (unprivileged && ::geteuid() == 0) {
    command.program = "/usr/bin/setpriv";
    command.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", quorlith::test::binary().native()};
    command.args.insert(command.args.end(), all.begin(), all.end());
  } else {
    command.program = quorlith::test::binary();
    command.args = all;
  }
  command.env_set = {{"QUORLITH_HOME", home.native()}};
  command.cwd = std::move(cwd);
  command.out = quorlith::util::Output::pipe();
  command.err = quorlith::util::Output::pipe();
  auto captured = quorlith::util::run_capture(command);
  EXPECT_TRUE(captured) << captured.error().chain();
  Run run;
  if (!captured) return run;
  run.status = captured->status.signaled ? -1 : captured->status.code;
  run.out = captured->out;
  run.err = captured->err;
  // Exactly one line of compact JSON and nothing else.
  EXPECT_TRUE(!run.out.empty() && run.out.back() == '\n') << run.out;
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  auto parsed = quorlith::util::parse_json(run.out);
  EXPECT_TRUE(parsed) << run.out;
  if (parsed) {
    run.line = *parsed;
    EXPECT_EQ(quorlith::util::to_compact(run.line) + "\n", run.out);
  }
  return run;
}

// Readable by "nobody": a temporary folder is private to its maker.
void open_up(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

// A data home that holds one plain hash list.
fs::path home_with_hash_list(const fs::path& base, std::string_view bad_content) {
  auto home = base / "home";
  write(home / "db/hashes/list.txt", quorlith::util::sha256_hex(bad_content) + " Plain.Hash\n");
  return home;
}

TEST(Headless, FailureTexts) {
  quorlith::test::TempDir dir;
  auto no_path = scan_json(dir.path(), {});
  EXPECT_EQ(no_path.out, "{\"ok\":false,\"quorlith\":\"0.1.7\",\"error\":\"give a file or folder to scan\"}\n");
  EXPECT_EQ(no_path.status, 2);

  auto missing = (dir.path() / "missing\xFF").native();
  auto second_missing = scan_json(dir.path(), {dir.path().native(), missing, "/also-missing"});
  EXPECT_EQ(second_missing.line["error"], quorlith::util::lossy_utf8(missing) + " does not exist");
  EXPECT_EQ(keys(second_missing.line), (std::vector<std::string>{"ok", "quorlith", "error"}));
  EXPECT_EQ(second_missing.status, 2);

  write(dir.path() / "bad-home/db/clamav/main.cvd", "not a container");
  auto bad_db = scan_json(dir.path() / "bad-home", {dir.path().native()});
  std::string error = bad_db.line["error"];
  EXPECT_TRUE(error.starts_with("the signatures did not load: ")) << error;
  EXPECT_GT(error.size(), std::string("the signatures did not load: ").size());
  EXPECT_EQ(bad_db.status, 2);

  write(dir.path() / "latin1-home/db/hashes/list.txt", quorlith::util::sha256_hex("x") + " caf\xE9\n");
  auto latin1 = scan_json(dir.path() / "latin1-home", {dir.path().native()});
  EXPECT_EQ(latin1.line["error"],
            "the signatures did not load: " + (dir.path() / "latin1-home/db/hashes/list.txt").native() +
                ": stream did not contain valid UTF-8");
  EXPECT_EQ(latin1.status, 2);
}

// No signature at all is never a clean scan, whatever shape the empty database folder has; one
// hash is enough to scan.
struct SignatureCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> db;  // files under the data home
  int status;
  std::string stderr_names;  // a file the warnings on standard error must name
  friend void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.name; }
};

class HeadlessSignatures : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(HeadlessSignatures, NoSignatureIsRefusedNotReportedClean) {
  const auto& c = GetParam();
  quorlith::test::TempDir dir;
  auto home = dir.path() / "home";
  quorlith::test::make_dirs(home / "db/yara");
  for (const auto& [name, text] : c.db) write(home / name, text);
  auto files = dir.path() / "files";
  write(files / "clam.exe", *quorlith::util::read_file(kClamExe));
  write(files / "evil.bin", "evil");
  if (c.name == "NothingAtAll") fs::remove_all(home);

  auto run = scan_json(home, {files.native()});
  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  if (c.status == 2) {
    EXPECT_EQ(run.line["ok"], false);
    EXPECT_EQ(run.line["error"], "no signatures on this computer yet: open Quorlith once so it can get them");
    // Where signatures go, for someone who fills the folders by hand.
    EXPECT_NE(run.err.find(fmt::format("warning: put ClamAV databases in {0}/db/clamav, YARA rules in {0}/db/yara or "
                                       "hash lists in {0}/db/hashes\n",
                                       home.native())),
              std::string::npos)
        << run.err;
  } else {
    ASSERT_EQ(run.line["report"]["results"].size(), 1u) << run.out;
    EXPECT_EQ(run.line["report"]["results"][0]["path"], (files / "evil.bin").native());
    EXPECT_EQ(run.line["report"]["results"][0]["detections"][0]["name"], "Plain.Hash");
  }
  if (!c.stderr_names.empty()) {
    EXPECT_NE(run.err.find((home / c.stderr_names).native()), std::string::npos) << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Headless, HeadlessSignatures,
    ::testing::Values(
        SignatureCase{"EmptyRuleFolder", {}, 2, ""},
        SignatureCase{"OnlyFailingRuleFiles",
                      {{"db/yara/broken.yar", "rule {"}, {"db/yara/unknown.yara", "rule R { condition: nope }"}},
                      2,
                      "db/yara/broken.yar"},
        SignatureCase{"NothingAtAll", {}, 2, ""},
        SignatureCase{
            "OneGoodHashList", {{"db/hashes/list.txt", quorlith::util::sha256_hex("evil") + " Plain.Hash\n"}}, 1, ""}),
    [](const auto& info) { return info.param.name; });

TEST(Headless, PathBehindAFolderWeMayNotEnterDoesNotExist) {
  quorlith::test::TempDir dir;
  open_up(dir.path());
  auto home = home_with_hash_list(dir.path(), "evil");
  auto inner = write(dir.path() / "locked/inner.txt", "x");
  // Mode 000: not even its owner may enter it (root is run as "nobody" for that).
  fs::permissions(dir.path() / "locked", fs::perms::none);
  auto run = scan_json(home, {inner.native()}, true);
  EXPECT_EQ(run.line["error"], inner.native() + " does not exist");
  EXPECT_EQ(run.status, 2);
}

// The headless scan only reads the data home: it runs beside a desktop program that holds it.
TEST(Headless, RunsWhileTheDesktopHoldsTheDataHome) {
  quorlith::test::TempDir dir;
  auto home = home_with_hash_list(dir.path(), "evil");
  auto held = quorlith_app::jobs::InstanceLock::take(*quorlith_app::jobs::App::open(home));
  ASSERT_TRUE(held);
  // A second desktop start would stop here.
  ASSERT_FALSE(quorlith_app::jobs::InstanceLock::take(*quorlith_app::jobs::App::open(home)));
  auto file = write(dir.path() / "files/evil.bin", "evil");
  auto run = scan_json(home, {file.native()});
  EXPECT_EQ(run.line["ok"], true) << run.line;
  EXPECT_EQ(run.line["report"]["infected"], 1);
  EXPECT_EQ(run.status, 1);
}

TEST(Headless, DetectionsOfEveryEngine) {
  quorlith::test::TempDir dir;
  auto home = dir.path() / "home";
  std::string exe = *quorlith::util::read_file(kClamExe);
  // Plain hash list, a ClamAV container with file and section digests, loose body and
  // allow-list files, YARA rules (one broken: a warning, the other still loads).
  write(home / "db/hashes/list.txt", quorlith::util::sha256_hex("plain target") + " Plain.Hash\n" +
                                         quorlith::util::sha256_hex("allowed") + " Also.Listed\n");
  write(home / "db/clamav/main.cvd",
        quorlith::test::container(quorlith::test::cvd_header("15 Mar 2024 09-30 +0000", "62"),
                                  {{"main.hdb", quorlith::util::md5_hex("container target") + ":16:Cvd.Hdb\n"},
                                   {"main.mdb", "512:23db1dd3f77fae25610b6a32701313ae:Cvd.Section\n"}},
                                  true));
  write(home / "db/clamav/local.ndb", "Loose.Body:0:*:" + quorlith::util::to_hex("BODY-MARKER-0123") + "\n");
  write(home / "db/clamav/local.fp", quorlith::util::md5_hex("allowed") + ":7:Allowed.Entry\n");
  write(home / "db/yara/a-broken.yar", "rule {");
  write(home / "db/yara/good.yar",
        "rule Marker {\n  meta:\n    author = \"Ann Example\"\n    license = \"DRL 1.1\"\n    reference = "
        "\"https://example.org/r\"\n"
        "  strings:\n    $m = \"YARA-MARKER\"\n  condition:\n    $m\n}\n");

  auto files = dir.path() / "files";
  write(files / "1-plain.bin", "plain target");
  write(files / "2-container.bin", "container target");
  write(files / "3-clam.exe", exe);
  write(files / "4-body.txt", "xx BODY-MARKER-0123 xx");
  write(files / "5-yara.txt", "a YARA-MARKER here");
  write(files / std::string(quorlith::scan::kTestFileName), quorlith::scan::kTestFileText);
  write(files / "7-allowed.bin", "allowed");
  write(files / "8-clean.txt", "nothing to see");

  auto run = scan_json(home, {files.native()});
  ASSERT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(keys(run.line), (std::vector<std::string>{"ok", "quorlith", "signatures", "report"}));
  EXPECT_EQ(run.line["ok"], true);
  EXPECT_EQ(run.line["quorlith"], "0.1.7");
  ASSERT_EQ(run.line["signatures"].size(), 1u);
  EXPECT_EQ(run.line["signatures"][0]["file"], "main.cvd");
  EXPECT_EQ(run.line["signatures"][0]["version"], 62);

  const Json& report = run.line["report"];
  EXPECT_EQ(keys(report).size(), 16u);
  EXPECT_FALSE(report.contains("scheduled_slot"));
  EXPECT_EQ(report["files_scanned"], 8);
  EXPECT_EQ(report["infected"], 6);
  EXPECT_EQ(report["errors"], 0);
  EXPECT_EQ(report["engines"].size(), 3u);
  auto d = [](const char* engine, const char* name, std::string detail) {
    Json j = Json::object();
    j["engine"] = engine;
    j["name"] = name;
    j["detail"] = detail;
    return Json::array({j});
  };
  const Json& results = report["results"];
  ASSERT_EQ(results.size(), 7u) << results.dump(2);
  EXPECT_EQ(results[0]["detections"], d("hash-list", "Plain.Hash", "list.txt"));
  EXPECT_EQ(results[1]["detections"][0]["engine"], "clamav");
  EXPECT_EQ(results[1]["detections"][0]["name"], "Cvd.Hdb");
  EXPECT_TRUE(results[1]["detections"][0]["detail"].get<std::string>().starts_with("ClamAV "));
  EXPECT_EQ(results[2]["detections"][0]["engine"], "clamav-section");
  EXPECT_EQ(results[2]["detections"][0]["name"], "Cvd.Section");
  EXPECT_TRUE(results[2]["detections"][0]["detail"].get<std::string>().ends_with(" (PE section)"));
  EXPECT_EQ(results[3]["detections"], d("clamav-body", "Loose.Body", "ClamAV ndb"));
  EXPECT_EQ(
      results[4]["detections"],
      d("yara", "Marker",
        "yara f1_good \xC2\xB7 author: Ann Example \xC2\xB7 license: DRL 1.1 \xC2\xB7 ref: https://example.org/r"));
  // On the allow list (and in the plain hash list): listed without detections.
  EXPECT_EQ(results[5]["detections"], Json::array());
  EXPECT_EQ(results[5]["allowlisted"], "Allowed.Entry (local.fp)");
  EXPECT_EQ(results[6]["detections"], d("hash-list", "Quorlith-Test-File", "built into Quorlith"));
  EXPECT_EQ(results[0]["sha256"], quorlith::util::sha256_hex("plain target"));
  EXPECT_EQ(keys(results[0]), (std::vector<std::string>{"path", "size", "sha256", "detections"}));

  // Nothing found: status 0.
  auto clean = scan_json(home, {(files / "8-clean.txt").native()});
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.line["report"]["results"], Json::array());
}

TEST(Headless, SecondRunOpensTheIndexOfTheFirst) {
  quorlith::test::TempDir dir;
  auto home = dir.path() / "home";
  write(home / "db/clamav/main.hdb", quorlith::util::md5_hex("evil") + ":4:Evil.Sig\n");
  auto target = write(dir.path() / "files/evil", "evil");
  auto first = scan_json(home, {target.native()});
  EXPECT_EQ(first.status, 1);
  std::vector<fs::path> built;
  for (const auto& e : fs::directory_iterator(home / "db/index")) built.push_back(e.path());
  ASSERT_EQ(built.size(), 1u);
  struct stat before {};
  ASSERT_EQ(::stat(built[0].c_str(), &before), 0);

  auto second = scan_json(home, {target.native()});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.line["report"]["results"][0]["detections"][0]["name"], "Evil.Sig");
  struct stat after {};
  ASSERT_EQ(::stat(built[0].c_str(), &after), 0);  // the same file, not written again
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
}

TEST(Headless, FolderTreeDataHomeBigFilesAndStrangeNames) {
  quorlith::test::TempDir dir;
  auto root = dir.path();
  auto home = home_with_hash_list(root, "evil");
  write(home / "inside-home.txt", "evil");  // the data home is never scanned
  std::vector<std::string> expected;
  for (int i = 0; i < 2500; ++i) {
    auto name = fmt::format("tree/d{}/e{}/f{}", i % 13, i % 7, i);
    bool bad = i % 250 == 3;
    write(root / name, bad ? "evil" : fmt::format("clean {}", i));
    if (bad) expected.push_back((root / name).native());
  }
  write(root / "tree/caf\xE9.txt", "evil");
  expected.push_back(quorlith::util::lossy_utf8((root / "tree/caf\xE9.txt").native()));
  {
    quorlith::util::Fd fd(::open((root / "tree/huge.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::ftruncate(fd.get(), (256 << 20) + 1), 0);
  }
  std::sort(expected.begin(), expected.end(),
            [](const std::string& a, const std::string& b) { return quorlith::util::compare_paths(a, b) < 0; });

  auto run = scan_json(home, {root.native()});
  ASSERT_EQ(run.status, 1) << run.err;
  const Json& report = run.line["report"];
  EXPECT_EQ(report["files_scanned"], 2501);  // the tree and the strange name; the data home is left out
  EXPECT_EQ(report["files_skipped"], 1);
  EXPECT_EQ(report["infected"], expected.size());
  EXPECT_EQ(report["left_out"], Json::array({home.native()}));
  std::vector<std::string> listed;
  for (const auto& r : report["results"])
    if (!r["detections"].empty()) listed.push_back(r["path"]);
  EXPECT_EQ(listed, expected);
  bool huge_seen = false;
  for (const auto& r : report["results"])
    if (r["path"] == (root / "tree/huge.bin").native()) {
      huge_seen = true;
      EXPECT_EQ(r["error"], "skipped: larger than 256 MB");
      EXPECT_EQ(r["sha256"], nullptr);
    }
  EXPECT_TRUE(huge_seen);
}

TEST(Headless, TheDataHomeIsLeftOutWhateverSpellingReachesIt) {
  quorlith::test::TempDir dir;
  const auto user = dir.path() / "user";
  const auto home = home_with_hash_list(user, "evil");  // user/home
  write(home / "planted.bin", "evil");
  write(home / "db/yara/rules.yar", "rule Self { strings: $a = \"evil\" condition: $a }\n");
  const auto outside = write(user / "docs/evil.txt", "evil");
  fs::create_directory_symlink(home, dir.path() / "link-to-home");
  fs::create_directory_symlink(user, dir.path() / "link-to-user");
  const auto canonical_home = fs::canonical(home);

  struct Case {
    std::string name;
    fs::path cwd;
    std::string root;
    int infected;  // the file outside the data home, when the root reaches it
  } cases[] = {
      {"relative root", user, ".", 1},
      {"relative root with ..", user / "docs", "..", 1},
      {"absolute root with ..", "/", (user / "docs/..").native(), 1},
      {"relative root inside the data home", home / "db", "..", 0},
      {"link to the data home", "/", (dir.path() / "link-to-home").native(), 0},
      {"link to a folder holding the data home", "/", (dir.path() / "link-to-user").native(), 1},
      {"the data home itself", "/", home.native(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = scan_json(home, {c.root}, false, c.cwd);
    ASSERT_EQ(run.line["ok"], true) << run.out << run.err;
    const Json& report = run.line["report"];
    EXPECT_EQ(report["infected"], c.infected) << report;
    EXPECT_EQ(run.status, c.infected);
    EXPECT_EQ(report["files_scanned"], c.infected) << "only the file outside the data home is read";
    EXPECT_EQ(report["left_out"], Json::array({home.native()}));
    for (const auto& r : report["results"]) {
      const fs::path found = fs::canonical(c.cwd / r["path"].get<std::string>());
      EXPECT_EQ(found, fs::canonical(outside)) << r;
      EXPECT_FALSE(quorlith::util::path_within(found, canonical_home)) << r;
    }
  }
}

TEST(Headless, RootThatIsNoFileOrFolderIsAnErrorOfTheReport) {
  quorlith::test::TempDir dir;
  const auto home = home_with_hash_list(dir.path(), "evil");
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink(fifo, dir.path() / "link-to-pipe");
  for (const auto& root : {fifo, dir.path() / "link-to-pipe", fs::path("/dev/null")}) {
    SCOPED_TRACE(root.native());
    auto run = scan_json(home, {root.native()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const Json& report = run.line["report"];
    EXPECT_EQ(report["errors"], 1);
    EXPECT_EQ(report["files_scanned"], 0);
    EXPECT_EQ(report["files_skipped"], 1);
    ASSERT_EQ(report["results"].size(), 1u) << report;
    EXPECT_EQ(report["results"][0]["path"], root.native());
    EXPECT_EQ(report["results"][0]["error"], "not a regular file");
  }
}

// The status of a shell line in which "$SCAN" runs the headless scan of the root, its output
// sent where the line puts it ("$SCAN > /dev/full").
int status_of_shell(const fs::path& home, const fs::path& root, const std::string& line) {
  quorlith::util::Command command;
  command.program = "/bin/bash";
  command.args = {
      "-o",         "pipefail", "-c", "SCAN=(\"$0\" --scan-json \"$1\"); " + line, quorlith::test::binary().native(),
      root.native()};
  command.env_set = {{"QUORLITH_HOME", home.native()}};
  auto done = quorlith::util::run_capture(command);
  EXPECT_TRUE(done);
  return done && !done->status.signaled ? done->status.code : -1;
}

TEST(Headless, OutputThatCannotBeWrittenIsAFailure) {
  quorlith::test::TempDir dir;
  const auto home = home_with_hash_list(dir.path(), "evil");
  const auto clean = write(dir.path() / "files/clean.txt", "x");
  const auto evil = write(dir.path() / "files/evil.txt", "evil");
  for (const auto& root : {clean, evil}) {
    EXPECT_EQ(status_of_shell(home, root, "\"${SCAN[@]}\""), root == evil ? 1 : 0) << root;
    EXPECT_EQ(status_of_shell(home, root, "\"${SCAN[@]}\" > /dev/full"), 2) << root;
    EXPECT_EQ(status_of_shell(home, root, "\"${SCAN[@]}\" >&-"), 2) << root;
    // A reader that went away before the line: a failure too, not a death by SIGPIPE.
    EXPECT_EQ(status_of_shell(home, root, "{ sleep 1; \"${SCAN[@]}\"; } | true"), 2) << root;
  }
}

// A data home with a long hash list, so the load itself takes memory.
fs::path home_with_long_list(const fs::path& base) {
  const auto home = base / "home";
  std::string list;
  for (int i = 0; i < 200000; ++i) list += quorlith::util::sha256_hex(std::to_string(i)) + " Listed\n";
  write(home / "db/hashes/list.txt", list);
  return home;
}

// The headless scan of `root` with at most `mb` MB of address space.
quorlith::util::Captured scan_under_limit(int mb, const fs::path& home, const fs::path& root) {
  quorlith::util::Command command;
  command.program = "/usr/bin/prlimit";
  command.args = {fmt::format("--as={}", uint64_t(mb) << 20), quorlith::test::binary().native(), "--scan-json",
                  root.native()};
  command.env_set = {{"QUORLITH_HOME", home.native()}};
  command.out = quorlith::util::Output::pipe();
  command.err = quorlith::util::Output::pipe();
  auto done = quorlith::util::run_capture(command);
  EXPECT_TRUE(done) << done.error().chain();
  return done ? std::move(*done) : quorlith::util::Captured{};
}

TEST(Headless, FailureInsideTheScanStillPrintsItsLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer needs far more address space than the limits tried here";
#endif
  quorlith::test::TempDir dir;
  const auto home = home_with_long_list(dir.path());
  const auto file = write(dir.path() / "files/a.txt", "x");
  // Under a tight address-space limit an allocation fails somewhere inside; whatever the place,
  // the run ends with a line and status 2 (or runs through), never without a word. The limits
  // reach down to where the libraries no longer load: a headless run maps no window libraries.
  int failures = 0;
  for (int mb : {50, 60, 80, 100, 150, 200, 300, 400, 500, 600, 700, 800, 900, 1000}) {
    auto done = scan_under_limit(mb, home, file);
    // 127: the loader could not map a library. Nothing else keeps the program from its line.
    if (done.status.code == 127) continue;
    SCOPED_TRACE(fmt::format("{} MB: {}{}", mb, done.out, done.err));
    EXPECT_FALSE(done.status.signaled);
    EXPECT_TRUE(done.status.code == 0 || done.status.code == 2) << done.status.code;
    auto line = quorlith::util::parse_json(done.out);
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)["ok"], done.status.code == 0);
    failures += done.status.code == 2;
  }
  EXPECT_GT(failures, 0) << "no limit made the scan fail; the test tried nothing";
}

TEST(Headless, AddressSpaceLimitEndsInALineNeverInAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer needs far more address space than the limits tried here";
#endif
  quorlith::test::TempDir dir;
  const auto home = home_with_long_list(dir.path());
  // Enough files to start every thread of the pool.
  for (int i = 0; i < 300; ++i)
    write(dir.path() / fmt::format("files/f{:03}", i), std::string(1000 + i * 400, 'a' + i % 26));
  // Limits where the program loads but the threads, their heaps and the data do not all fit:
  // whatever runs out, the run ends with its line (status 0, 1 or 2), never killed by an abort.
  for (int mb = 150; mb <= 320; mb += 10) {
    auto done = scan_under_limit(mb, home, dir.path() / "files");
    SCOPED_TRACE(fmt::format("{} MB: {}{}", mb, done.out, done.err));
    EXPECT_FALSE(done.status.signaled);
    EXPECT_LE(done.status.code, 2);
    EXPECT_TRUE(quorlith::util::parse_json(done.out));
  }
}

// A data home that another user owns, or that others may write to, is refused before anything
// in it is read: its signatures could call anything clean.
TEST(Headless, DataHomeAnotherUserCouldWriteIsRefused) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the user nobody";
  for (bool chown_it : {true, false}) {
    quorlith::test::TempDir dir;
    auto home = home_with_hash_list(dir.path(), "evil");
    write(dir.path() / "evil.txt", "evil");
    if (chown_it)
      ASSERT_EQ(::chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    else
      ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
    auto run = scan_json(home, {(dir.path() / "evil.txt").native()});
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_EQ(run.line["error"], "the signatures did not load: " + home.string() +
                                     (chown_it ? " belongs to another user"
                                               : " is writable by group or others (chmod go-w " + home.string() + ")"));
  }
}

// A second mount of a folder that holds the data home reaches it under another path, which
// neither the path as given nor its canonical form names: the data home is left out by its
// identity too.
TEST(Headless, DataHomeReachedThroughABindMountIsLeftOut) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare";
  quorlith::test::TempDir dir;
  const auto base = dir.path() / "base", mounted = dir.path() / "mounted";
  const auto home = home_with_hash_list(base, "evil");
  write(home / "planted.txt", "evil");
  write(base / "files/evil.txt", "evil");
  quorlith::test::make_dirs(mounted);
  // In a mount namespace of its own, so the mount ends with the run.
  auto run = scan_json(home, {mounted.native()}, false, std::nullopt,
                       {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                        "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"", base.native(), mounted.native()});
  ASSERT_EQ(run.status, 1) << run.out << run.err;
  const Json& results = run.line["report"]["results"];
  ASSERT_EQ(results.size(), 1u) << results;
  EXPECT_EQ(results[0]["path"], (mounted / "files/evil.txt").string());
  EXPECT_EQ(run.line["report"]["files_scanned"], 1);
}

TEST(Headless, UnreadableFoldersAreCountedWithSamples) {
  quorlith::test::TempDir dir;
  open_up(dir.path());
  auto home = home_with_hash_list(dir.path(), "evil");
  open_up(home);
  // The data home belongs to the user who scans.
  if (const passwd* nobody = ::getpwnam("nobody"); nobody && ::geteuid() == 0)
    ASSERT_EQ(::chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  open_up(home / "db");
  open_up(home / "db/hashes");
  fs::permissions(home / "db/hashes/list.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  auto tree = dir.path() / "tree";
  write(tree / "readable/evil.txt", "evil");
  for (int i = 0; i < 21; ++i) {
    write(tree / fmt::format("locked{:02}/x", i), "x");
    fs::permissions(tree / fmt::format("locked{:02}", i), fs::perms::none);  // not even its owner may enter
  }
  for (auto p : {tree, tree / "readable"}) open_up(p);
  fs::permissions(tree / "readable/evil.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);

  auto run = scan_json(home, {tree.native()}, true);
  ASSERT_EQ(run.status, 1) << run.out << run.err;
  const Json& report = run.line["report"];
  EXPECT_EQ(report["unreadable_folders"], 21);
  ASSERT_EQ(report["unreadable_samples"].size(), 20u);
  std::string sample = report["unreadable_samples"][0];
  EXPECT_TRUE(sample.starts_with((tree / "locked").native())) << sample;
  EXPECT_TRUE(sample.ends_with(": Permission denied")) << sample;
  EXPECT_EQ(report["infected"], 1);
}

}  // namespace
