/*
 * Exercises the ClamAV updater wrapper from its configuration to its stored result: the freshclam
 * configuration text, the JSON update record, the updater process itself and the listing of
 * installed database headers. Runs mostly use a small shell script in place of freshclam, so a
 * test chooses the output and exit status and then checks the outcome, the summary and the lines
 * given to the callback. The script reaches the code through the QUORLITH_FRESHCLAM environment
 * variable or as an argument to run_with. The record must reach disk even after a failure, so
 * failing runs are also read back with last(). The variable belongs to the whole process and is
 * not restored here, so a test relying on it sets it first.
 */
#include "quorlith/peers/update.h"

#include <ctime>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quorlith/util/fs.h"
#include "quorlith/util/process.h"
#include "quorlith/util/utf8.h"
#include "support/clamav_files.h"
#include "support/support.h"

namespace quorlith::update {
namespace {

namespace fs = std::filesystem;
using util::Json;

TEST(UpdateConfig, SixLinesInOrder) {
  test::TempDir tmp;
  auto home = tmp.path() / "home";
  auto db = tmp.path() / "data" / "db" / "clamav";
  // A configuration already in place must be replaced, not added to; the exact line count below
  // would reveal leftover text.
  test::write(home / "engine" / "freshclam.conf", "old content that is much longer than the new one\n");
  auto conf = write_config(home, db);
  ASSERT_TRUE(conf) << conf.error().chain();
  EXPECT_EQ(*conf, home / "engine" / "freshclam.conf");
  // write_config also creates the database folder with its missing parents: nothing in this test
  // makes data or data/db.
  EXPECT_TRUE(fs::is_directory(db));
  auto text = util::read_file(*conf);
  ASSERT_TRUE(text);
  auto lines = util::lines(*text);
  // Run as root, one more line lets the updater keep to our user instead of its own.
  const bool root = ::geteuid() == 0;
  // An assertion that stops the test, because the indexing below would run past the end of a
  // shorter list. The text ends with a line feed, yet util::lines adds no empty last entry, so six
  // written lines count as six.
  ASSERT_EQ(lines.size(), root ? 7u : 6u);
  EXPECT_EQ(lines[0], "# Written by Quorlith. Private to this app; not a system service.");
  EXPECT_EQ(lines[1], "DatabaseDirectory " + db.string());
  EXPECT_EQ(lines[2], "UpdateLogFile " + (home / "engine" / "freshclam.log").string());
  EXPECT_EQ(lines[3], "LogTime yes");
  EXPECT_EQ(lines[4], "DatabaseMirror database.clamav.net");
  EXPECT_EQ(lines[5], "Foreground yes");
  // Pins what the line list cannot show: the final line feed, and that root's additional line
  // comes last.
  EXPECT_TRUE(text->ends_with(root ? "Foreground yes\nDatabaseOwner root\n" : "Foreground yes\n"));
  // No temporary left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "engine"), fs::directory_iterator()), 1);
}

// As root, Debian's freshclam drops to its own user, which cannot open the log in our private
// folders: every update failed before it began. The mirror is a closed local port.
TEST(UpdateConfig, RootsUpdaterCanWriteOurFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root's updater changes user";
  if (!fs::exists("/usr/bin/freshclam")) GTEST_SKIP() << "no freshclam";
  test::TempDir tmp;  // 0700, as the data home's folders are
  // The third argument replaces the default mirror. With nothing to download from, the updater's
  // exit status tells nothing, so the checks look only at whether it got past its own startup.
  auto conf = write_config(tmp.path(), tmp.path() / "db" / "clamav", "127.0.0.1:1");
  ASSERT_TRUE(conf) << conf.error().chain();
  util::Command updater;
  updater.program = "/usr/bin/freshclam";
  updater.args = {"--config-file=" + conf->native(), "--stdout"};
  auto ran = util::run_capture(updater);
  ASSERT_TRUE(ran) << ran.error().chain();
  const std::string said = ran->out + ran->err;
  EXPECT_EQ(said.find("Permission denied"), std::string::npos) << said;
  EXPECT_EQ(said.find("Initialization error"), std::string::npos) << said;
  // An absent log becomes an empty string here, so the test fails on the missing text instead of
  // reading an empty result.
  EXPECT_NE(util::read_file(tmp.path() / "engine" / "freshclam.log").value_or("").find("update process started"),
            std::string::npos);
}

TEST(UpdateConfig, PathsThatAreNotUtf8AreWrittenAsText) {
  test::TempDir tmp;
  // The folder on disk keeps the raw byte 0xFF, while the configuration text carries U+FFFD in its
  // place, which is the three bytes EF BF BD in UTF-8.
  auto db = tmp.path() / "db\xff" / "clamav";
  auto conf = write_config(tmp.path(), db, "mirror.example");
  ASSERT_TRUE(conf) << conf.error().chain();
  EXPECT_TRUE(fs::is_directory(db));
  auto text = *util::read_file(*conf);
  auto lines = util::lines(text);
  EXPECT_EQ(lines[1], "DatabaseDirectory " + tmp.path().string() + "/db\xEF\xBF\xBD/clamav");
  EXPECT_EQ(lines[4], "DatabaseMirror mirror.example");
}

TEST(UpdateConfig, FolderThatCannotBeCreatedFails) {
  test::TempDir tmp;
  // A plain file blocks the folder for every user, root included, which a folder without write
  // permission would not do.
  test::write(tmp.path() / "engine", "a file where the folder should be");
  EXPECT_FALSE(write_config(tmp.path(), tmp.path() / "db"));
}

TEST(UpdateRecord, JsonFormAndReadingBack) {
  test::TempDir tmp;
  // The summary holds a line feed on purpose: in the JSON below it must appear as an escape, so
  // that the record keeps one line for each key.
  LastUpdate r{1700000000, Outcome::UpToDate, "line one\nline two", "/usr/bin/freshclam",
               "installed copy (development fallback)"};
  // Comparing the whole text fixes the key order, the indent and the spelling of the outcome,
  // which readers of the file depend on.
  EXPECT_EQ(util::to_pretty(to_json(r)),
            "{\n"
            "  \"finished_unix\": 1700000000,\n"
            "  \"outcome\": \"up-to-date\",\n"
            "  \"summary\": \"line one\\nline two\",\n"
            "  \"tool\": \"/usr/bin/freshclam\",\n"
            "  \"tool_source\": \"installed copy (development fallback)\"\n"
            "}");
  auto file = tmp.path() / "engine" / "last-update.json";
  test::write(file, util::to_pretty(to_json(r)));
  EXPECT_EQ(last(tmp.path()), r);

  // Also the expected value of the first two cases below: a tool key that is missing and one that
  // is null both read back as absent.
  LastUpdate none{5, Outcome::Failed, "x", std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(none)["tool"], nullptr);
  EXPECT_EQ(to_json(none)["tool_source"], nullptr);

  struct Case {
    std::string text;
    std::optional<LastUpdate> expected;
  };
  // Reading ignores unknown keys but is otherwise strict. A misspelt or differently capitalised
  // outcome, a missing outcome, a negative time, a wrong type, text after the object or a repeated
  // key each discard the whole record; no partly filled record is returned.
  const Case cases[] = {
      {R"({"finished_unix": 5, "outcome": "failed", "summary": "x"})", none},
      {R"({"finished_unix": 5, "outcome": "failed", "summary": "x", "tool": null, "extra": [1]})", none},
      {R"({"finished_unix": 5, "outcome": "updated", "summary": "", "tool": "t", "tool_source": null})",
       LastUpdate{5, Outcome::Updated, "", "t", std::nullopt}},
      {R"({"finished_unix": 5, "outcome": "Updated", "summary": "x"})", std::nullopt},
      {R"({"finished_unix": 5, "outcome": "done", "summary": "x"})", std::nullopt},
      {R"({"finished_unix": 5, "summary": "x"})", std::nullopt},
      {R"({"finished_unix": -5, "outcome": "failed", "summary": "x"})", std::nullopt},
      {R"({"finished_unix": 5, "outcome": "failed", "summary": 3})", std::nullopt},
      {R"({"finished_unix": 5, "outcome": "failed", "summary": "x", "tool": 1})", std::nullopt},
      {R"({"finished_unix": 5, "outcome": "failed", "summary": "x"} {})", std::nullopt},
      {R"({"finished_unix": 5, "outcome": "failed", "summary": "x", "summary": "y"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    test::write(file, c.text);
    EXPECT_EQ(last(tmp.path()), c.expected) << c.text;
  }
  // A missing file gives the same empty answer as an unreadable record, so callers cannot tell the
  // two apart through last().
  fs::remove(file);
  EXPECT_EQ(last(tmp.path()), std::nullopt);
}

TEST(UpdateRecord, NowIsUnixSeconds) {
  // The clock may tick between calls, so the value is bracketed instead of compared with one
  // reading: before 100, now 101 and after 101 is a valid result.
  auto before = static_cast<uint64_t>(::time(nullptr));
  auto now = now_unix();
  auto after = static_cast<uint64_t>(::time(nullptr));
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

// ---- the updater run, with a stand-in freshclam ----

// Writes an executable stand-in for freshclam that runs `body` (sh) and returns its path.
fs::path stand_in(const fs::path& dir, std::string_view body) {
  // The path is the same for each call with the same folder, so a later script overwrites the
  // earlier one.
  auto path = test::write(dir / "freshclam", fmt::format("#!/bin/sh\n{}", body));
  // Sets the mode to exactly 0750; without an execute bit the system would refuse to start the
  // script.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}

// One run seen from both sides: what run returned and what it reported on the way. The lines hold
// standard output and error output together.
struct RunResult {
  LastUpdate record;
  std::vector<std::string> lines;  // what reached the callback, in order
};

// Gives each test its own temporary tree, with the tools kept outside the data home. SetUp only
// composes paths; the folders appear when a test or the code under test writes to them.
class UpdateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() / "home";
    db_ = home_ / "db" / "clamav";
    tools_ = tmp_.path() / "tools";
  }

  // Runs with the stand-in found through QUORLITH_FRESHCLAM.
  RunResult run_stand_in(std::string_view body) {
    // The script and the variable must both be in place before run is called, since run looks the
    // tool up itself.
    auto tool = stand_in(tools_, body);
    ::setenv("QUORLITH_FRESHCLAM", tool.c_str(), 1);
    RunResult r;
    // The callback must come on the thread that called run. The lambda relies on that too: it
    // appends to r.lines without a lock.
    auto caller = std::this_thread::get_id();
    r.record = run(home_, db_, [&](std::string_view line) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      // Copied into a string, because the view does not own its characters and the result outlives
      // the callback.
      r.lines.emplace_back(line);
    });
    return r;
  }

  test::TempDir tmp_;
  fs::path home_, db_, tools_;
};

// Lines in the real updater's words.
constexpr std::string_view kUpdatedOutput =
    "echo 'ClamAV update process started at Wed Dec 16 12:00:00 2026'\n"
    "echo 'daily database available for update (local version: 27000, remote version: 27001)'\n"
    "echo 'Testing database: ...'\n"
    "echo 'Database test passed.'\n"
    "printf 'daily.cld updated (version: 27001, sigs: 2070000, f-level: 90, builder: raynman)  \\t\\r\\n'\n"
    "echo '   '\n"
    "echo\n"
    "echo 'main.cvd database is up-to-date (version: 62, sigs: 6647427, f-level: 90, builder: sigmgr)'\n"
    "echo '  WARNING: Your ClamAV installation is OUTDATED!  ' >&2\n"
    "echo '' >&2\n"
    "printf '  \\n' >&2\n"
    "echo 'bytecode.cvd database is up-to-date (version: 335, sigs: 86, f-level: 90, builder: raynman)'\n";

TEST_F(UpdateRun, UpdatedWithLinesInOrderAndRecordWritten) {
  // The script first saves its own arguments, one per line, and then prints the sample output, so
  // one run shows both how the updater was called and how its output was handled.
  auto r =
      run_stand_in(fmt::format("printf '%s\\n' \"$@\" > '{}/args'\n{}exit 0\n", tmp_.path().string(), kUpdatedOutput));
  // One updated line decides the outcome, although two other databases report that they are
  // up-to-date.
  EXPECT_EQ(r.record.outcome, Outcome::Updated);
  // Lines made up only of blanks are dropped from both streams, and the daily line loses its
  // trailing spaces, tab and carriage return.
  const std::vector<std::string> expected_lines = {
      "ClamAV update process started at Wed Dec 16 12:00:00 2026",
      "daily database available for update (local version: 27000, remote version: 27001)",
      "Testing database: ...",
      "Database test passed.",
      "daily.cld updated (version: 27001, sigs: 2070000, f-level: 90, builder: raynman)",
      "main.cvd database is up-to-date (version: 62, sigs: 6647427, f-level: 90, builder: sigmgr)",
      "bytecode.cvd database is up-to-date (version: 335, sigs: 86, f-level: 90, builder: raynman)",
      // Error output comes after the updater ended, untrimmed.
      "  WARNING: Your ClamAV installation is OUTDATED!  ",
  };
  EXPECT_EQ(r.lines, expected_lines);
  // Eight lines were delivered and the summary joins the last four with line feeds: numbers five
  // to eight, the error output line included.
  EXPECT_EQ(r.record.summary,
            "daily.cld updated (version: 27001, sigs: 2070000, f-level: 90, builder: raynman)\n"
            "main.cvd database is up-to-date (version: 62, sigs: 6647427, f-level: 90, builder: sigmgr)\n"
            "bytecode.cvd database is up-to-date (version: 335, sigs: 86, f-level: 90, builder: raynman)\n"
            "  WARNING: Your ClamAV installation is OUTDATED!  ");
  EXPECT_EQ(r.record.tool, (tools_ / "freshclam").string());
  EXPECT_EQ(r.record.tool_source, "QUORLITH_FRESHCLAM");

  // The arguments, and the configuration they name.
  auto args_text = *util::read_file(tmp_.path() / "args");
  // The expected list holds a view of a temporary string, which lives only until this full
  // expression ends. Moving the list into a variable of its own would leave that view dangling.
  EXPECT_EQ(
      util::lines(args_text),
      (std::vector<std::string_view>{"--config-file=" + (home_ / "engine" / "freshclam.conf").string(), "--stdout"}));
  auto conf_text = *util::read_file(home_ / "engine" / "freshclam.conf");
  auto conf = util::lines(conf_text);
  ASSERT_EQ(conf.size(), ::geteuid() == 0 ? 7u : 6u);  // root's updater keeps to our user
  EXPECT_EQ(conf[1], "DatabaseDirectory " + db_.string());
  EXPECT_TRUE(fs::is_directory(db_));

  // The record on disk: five keys in order, two-space indent, no final line feed.
  auto file = *util::read_file(home_ / "engine" / "last-update.json");
  EXPECT_EQ(file, util::to_pretty(to_json(r.record)));
  EXPECT_TRUE(file.starts_with("{\n  \"finished_unix\": "));
  EXPECT_TRUE(file.ends_with("\"tool_source\": \"QUORLITH_FRESHCLAM\"\n}"));
  EXPECT_EQ(last(home_), r.record);
}

TEST_F(UpdateRun, OutcomeFromExitCodeAndLines) {
  struct Case {
    std::string name;
    std::string script;
    Outcome outcome;
  };
  // An updated line on standard output gives Updated with exit 0 or 1. Without such a line, exit 1
  // means UpToDate even if nothing was printed, and exit 0 means UpToDate only when a line says
  // so; otherwise it counts as Updated.
  const Case cases[] = {
      {"updated, exit 0", "echo 'daily.cld updated (version: 2)'; exit 0", Outcome::Updated},
      {"updated, exit 1", "echo 'daily.cld updated (version: 2)'; exit 1", Outcome::Updated},
      {"exit 1 alone", "echo 'daily.cld database is up-to-date (version: 2)'; exit 1", Outcome::UpToDate},
      {"exit 1, nothing printed", "exit 1", Outcome::UpToDate},
      {"up-to-date, exit 0", "echo 'main.cvd database is up-to-date (version: 62)'; exit 0", Outcome::UpToDate},
      {"neither, exit 0", "echo 'ClamAV update process started'; exit 0", Outcome::Updated},
      // Only standard output counts for the verdict.
      {"updated on error output", "echo 'daily.cld updated (version: 2)' >&2; exit 1", Outcome::UpToDate},
  };
  for (const auto& c : cases) {
    auto r = run_stand_in(c.script + "\n");
    EXPECT_EQ(r.record.outcome, c.outcome) << c.name << ": " << r.record.summary;
  }
}

TEST_F(UpdateRun, FailedRunsAndTheirSummaries) {
  std::string many_lines;
  // With the early ERROR line in front these make thirteen lines, one more than the twelve that
  // are remembered, so the ERROR line is pushed out.
  for (int i = 0; i < 12; ++i) many_lines += fmt::format("echo 'line {}'\n", i);
  struct Case {
    std::string name;
    std::string script;
    std::string summary;
  };
  // A failed summary starts with how the process ended. Recent WARNING and ERROR lines follow
  // after a colon, joined by " | ", standard output before error output. Other lines are not
  // quoted, and the match is case-sensitive, so lower case "error" adds nothing.
  const Case cases[] = {
      {"network failure",
       "echo 'ClamAV update process started'\n"
       "echo 'WARNING: Can not connect to database.clamav.net'\n"
       "echo 'ERROR: Update failed for database: daily' >&2\n"
       "echo 'ERROR: Database update process failed: Connection failed' >&2\n"
       "exit 52\n",
       "updater exited with exit status: 52: WARNING: Can not connect to database.clamav.net | "
       "ERROR: Update failed for database: daily | ERROR: Database update process failed: Connection failed"},
      {"exit 2, one error line", "echo 'ERROR: Invalid configuration' >&2\nexit 2\n",
       "updater exited with exit status: 2: ERROR: Invalid configuration"},
      {"exit 2, nothing to quote", "echo 'error in lower case'\nexit 2\n", "updater exited with exit status: 2"},
      {"old ERROR line dropped out of the recent twelve", "echo 'ERROR: early'\n" + many_lines + "exit 3\n",
       "updater exited with exit status: 3"},
      {"signal", "echo 'WARNING: going down'\nkill -TERM $$\n",
       "updater exited with signal: 15 (SIGTERM): WARNING: going down"},
  };
  for (const auto& c : cases) {
    auto r = run_stand_in(c.script);
    EXPECT_EQ(r.record.outcome, Outcome::Failed) << c.name;
    EXPECT_EQ(r.record.summary, c.summary) << c.name;
    EXPECT_EQ(last(home_), r.record) << c.name;
  }
}

TEST_F(UpdateRun, SummaryIsTheLastFourLines) {
  // Six lines are printed and only 3 to 6 are kept, in their original order.
  auto r = run_stand_in("for i in 1 2 3 4 5 6; do echo \"line $i\"; done\nexit 0\n");
  EXPECT_EQ(r.record.summary, "line 3\nline 4\nline 5\nline 6");
  // Exit 1 is a success without news, so no exit text is put in: the summary stays empty when
  // nothing was printed.
  auto none = run_stand_in("exit 1\n");
  EXPECT_EQ(none.record.summary, "");
}

TEST_F(UpdateRun, OutputThatIsNotUtf8IsReadToTheEnd) {
  // A line with a byte that is not UTF-8 comes through with that byte replaced, and the
  // reading goes on: more than a pipe's worth follows it, so a reader that stopped there
  // would leave the updater to die of SIGPIPE.
  auto r = run_stand_in(
      "printf 'first\\n\\377bad\\n'\n"
      "i=0; while [ $i -lt 3000 ]; do echo \"filler line $i, long enough to fill the pipe quickly\"; i=$((i+1)); done\n"
      "echo 'daily.cld updated (version: 2)'\n"
      "printf 'ERROR: x\\n\\377\\n' >&2\n"
      "exit 0\n");
  // The ERROR line on error output does not turn exit 0 into a failure.
  EXPECT_EQ(r.record.outcome, Outcome::Updated) << r.record.summary;
  // Two opening lines, 3000 fillers, the updated line and two error lines make 3005. The fillers
  // alone come to about 164,000 bytes, while a Linux pipe holds 64 KiB by default. The test must
  // stop on a wrong count, as the indexes below reach 3004.
  ASSERT_EQ(r.lines.size(), 2u + 3000u + 1u + 2u);
  EXPECT_EQ(r.lines[0], "first");
  EXPECT_EQ(r.lines[1], "\uFFFDbad");
  EXPECT_EQ(r.lines[3001], "filler line 2999, long enough to fill the pipe quickly");
  EXPECT_EQ(r.lines[3002], "daily.cld updated (version: 2)");
  // Error output likewise: the bad line is replaced, the good one kept.
  EXPECT_EQ(r.lines[3003], "ERROR: x");
  EXPECT_EQ(r.lines[3004], "\uFFFD");
}

TEST_F(UpdateRun, MissingToolIsAFailedStart) {
  ::setenv("QUORLITH_FRESHCLAM", (tmp_.path() / "nowhere" / "freshclam").c_str(), 1);
  std::vector<std::string> lines;
  // The path in the variable is used although nothing exists there; no other updater is tried in
  // its place, so the record names the path that failed.
  auto record = run(home_, db_, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(record.outcome, Outcome::Failed);
  // Only the start is compared; what follows the colon is the reason for the failed start.
  EXPECT_TRUE(record.summary.starts_with("starting " + (tmp_.path() / "nowhere" / "freshclam").string() + ": "))
      << record.summary;
  EXPECT_EQ(record.tool, (tmp_.path() / "nowhere" / "freshclam").string());
  EXPECT_EQ(record.tool_source, "QUORLITH_FRESHCLAM");
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(last(home_), record);
}

TEST_F(UpdateRun, NoUpdaterFoundStillLeavesARecord) {
  // Passing no tool directly makes the result independent of the environment and of any freshclam
  // installed on the machine.
  auto record = run_with(std::nullopt, home_, db_, [](std::string_view) { FAIL() << "no line expected"; });
  EXPECT_EQ(record.outcome, Outcome::Failed);
  EXPECT_EQ(record.summary, "the signature updater (freshclam) was not found in the app");
  EXPECT_EQ(record.tool, std::nullopt);
  EXPECT_EQ(record.tool_source, std::nullopt);
  auto file = util::parse_json(*util::read_file(home_ / "engine" / "last-update.json"));
  EXPECT_EQ((*file)["tool"], nullptr);
  EXPECT_EQ((*file)["tool_source"], nullptr);
  EXPECT_EQ(last(home_), record);
}

TEST_F(UpdateRun, ConfigurationThatCannotBeWrittenFailsTheRun) {
  // A file cannot take the place of a folder, whichever user runs the test. The engine folder
  // itself stays usable, so the failure can still be recorded there.
  test::write(home_ / "engine" / "freshclam.conf" / "x", "");  // a folder where the file goes
  auto r = run_stand_in("echo should not run\nexit 0\n");
  EXPECT_EQ(r.record.outcome, Outcome::Failed);
  EXPECT_NE(r.record.summary.find("freshclam.conf"), std::string::npos) << r.record.summary;
  // The script would have printed a line, so an empty list shows that the updater was not started.
  EXPECT_TRUE(r.lines.empty());
  EXPECT_EQ(last(home_), r.record);
}

TEST_F(UpdateRun, CertificatesBesideTheToolAndNoDescriptorsOfOurs) {
  // The certs folder must exist beside the tool before the run; its path is then expected in the
  // updater's CVD_CERTS_DIR.
  quorlith::test::make_dirs(tools_ / "certs");
  // Our ends of the updater's pipes must not reach it: no descriptor but 1 and 2 may lead to
  // those pipes.
  auto r = run_stand_in(
      "echo \"certs=$CVD_CERTS_DIR\"\n"
      "out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
      "for f in /proc/$$/fd/*; do\n"
      "  n=${f##*/}\n"
      "  case $n in 1|2) continue;; esac\n"
      "  t=$(readlink $f)\n"
      "  if [ \"$t\" = \"$out\" ] || [ \"$t\" = \"$err\" ]; then echo \"leaked $n\"; fi\n"
      "done\n"
      "echo checked\n"
      "exit 1\n");
  // Both ends of a pipe show the same link text under /proc, so an inherited reading end would
  // match as well and add a "leaked" line. The final "checked" proves that the loop ran through to
  // its end.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"certs=" + (tools_ / "certs").string(), "checked"}));
}

// Peak resident memory of this process so far.
uint64_t peak_rss() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB, so 51200 becomes 52428800 bytes. It is a high-water mark that
  // does not fall when memory is released.
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

TEST_F(UpdateRun, UpdaterThatPrintsWithoutEndIsStoppedAtTheLimitInBoundedMemory) {
  struct Case {
    std::string name, body;
  };
  // Three shapes of endless output: many short lines, one line without an end, and lines of 300000
  // bytes, far above the 64 KiB kept of each. With exec the shell is replaced by the writer, but
  // the last case keeps starting child processes that write to the same pipe.
  const Case cases[] = {
      {"endless lines", "echo started\nexec yes 'daily.cld: 10% of 60 MiB, still downloading'\n"},
      {"one endless line", "echo started\nexec tr '\\000' x < /dev/zero\n"},
      {"long lines", "echo started\nexec sh -c 'while :; do head -c 300000 /dev/zero | tr \"\\000\" y; echo; done'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case. As the peak can only rise, the difference afterwards limits what
    // this case added.
    const uint64_t before = peak_rss();
    const auto tool = stand_in(tools_, c.body);
    // Only a count, a maximum and one line are kept. Storing every line would make the test itself
    // use the memory it is measuring.
    size_t count = 0, longest = 0;
    std::string second;
    // Going through run_with allows a limit of three seconds in place of the default one.
    const auto record = run_with(
        bundle::Found{tool, "QUORLITH_FRESHCLAM"}, home_, db_,
        [&](std::string_view line) {
          // The first line is "started", so the second is the first one from the endless writer.
          if (++count == 2) second = line;
          longest = std::max(longest, line.size());
        },
        std::chrono::seconds(3));
    EXPECT_EQ(record.outcome, Outcome::Failed);
    // The summary names the time limit, not the signal or exit status that stopping the process
    // produced.
    EXPECT_EQ(record.summary, "the updater did not end within 3 seconds and was stopped");
    EXPECT_EQ(last(home_), record);
    // The allowance is 100 MiB, or 104857600 bytes, above the earlier peak.
    if (test::kMemoryIsOurs) EXPECT_LT(peak_rss(), before + (uint64_t{100} << 20));
    ASSERT_GE(count, 1u);
    // A line is kept up to 64 KiB and marked where the rest was dropped.
    EXPECT_LE(longest, (size_t{64} << 10) + util::kLineCutMark.size());
    // Of the 300000 letters the first 65536 remain, followed by the cut mark, so the mark comes on
    // top of the limit and is not counted in it.
    if (c.name == "long lines") {
      EXPECT_EQ(second, std::string(size_t{64} << 10, 'y') + std::string(util::kLineCutMark));
    }
  }
}

// ---- installed containers ----

TEST(UpdateInstalled, HeadersSortedByNameBytes) {
  test::TempDir tmp;
  auto dir = tmp.path();
  test::write(dir / "main.cvd",
              test::container(test::cvd_header("16 Sep 2021 08-32 -0400", "62", "6647427", "90", "sigmgr"), {}, true));
  test::write(dir / "Daily.CLD",
              test::container(test::cvd_header("today", "27001", "2070000", "90", "raynman"), {}, false));
  test::write(dir / "bytecode.cvd", test::cvd_header("b", "335", "86", "90", "raynman"));  // exactly the header
  // Only the final extension counts, so a .bak copy is passed over even though its content is a
  // header.
  test::write(dir / "daily.cvd.bak", test::cvd_header("x", "1"));
  test::write(dir / "short.cvd", test::cvd_header("x", "1").substr(0, 100));
  // Long enough to hold a 512-byte header, so it must be turned down for its content, not its
  // size.
  test::write(dir / "garbage.cld", std::string(600, 'z'));
  test::write(dir / "notes.txt", test::cvd_header("x", "1"));
  quorlith::test::make_dirs(dir / "folder.cvd");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo((dir / "pipe.cvd").c_str(), 0600), 0);  // must not block the listing

  auto headers = installed(dir);
  // Three of the nine entries qualify; the others are left out without failing the listing.
  ASSERT_EQ(headers.size(), 3u);
  // By byte value 'D' (0x44) comes before 'b' (0x62), so Daily.CLD is first; ignoring case would
  // put bytecode.cvd there. The extension matches in either case, and the name is kept as it is on
  // disk.
  EXPECT_EQ(headers[0], (clamav::CvdHeader{"Daily.CLD", "today", 27001, 2070000, 90, "raynman"}));
  EXPECT_EQ(headers[1], (clamav::CvdHeader{"bytecode.cvd", "b", 335, 86, 90, "raynman"}));
  EXPECT_EQ(headers[2], (clamav::CvdHeader{"main.cvd", "16 Sep 2021 08-32 -0400", 62, 6647427, 90, "sigmgr"}));

  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(installed(dir / "missing").empty());
}

}  // namespace
}  // namespace quorlith::update
