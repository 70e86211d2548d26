/*
 * Exercises Resident, which writes a clamd configuration, starts that daemon, sends it commands
 * over a Unix socket and stops it again. The configuration text, the socket path and the reply
 * parser are checked with no daemon at all. The rest runs against one of three peers: the real
 * clamd, a script steered by FAKE_CLAMD_* variables, or a thread in the test process that writes
 * raw bytes. Tests and daemon meet in the work folder, through its socket, pid file, configuration
 * and logs. Environment values have to be set before start(), because the daemon gets them when it
 * is launched.
 */
#include "quorlith/peers/engine.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "quorlith/util/daemon.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/process.h"
#include "quorlith/util/run_folder.h"
#include "quorlith/util/utf8.h"
#include "support/support.h"

namespace quorlith::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

const std::string kHeader = "# Written by Quorlith. Private to this app; not a system service.";
// Planted as plain text in the files to scan and, hex encoded, in the body signature, so both
// sides follow when it changes.
const std::string kBodyMarker = "quorlith-body-marker-7f3a";

fs::path fake_clamd() { return test::fixture("engine/fake_clamd.py"); }

// A file that cannot be read gives an empty string, so comparing with "" does not tell an empty
// file from a missing one.
std::string read(const fs::path& path) {
  auto text = util::read_file(path);
  return text ? *text : std::string();
}

// Uses lstat so that a symbolic link counts as present even when its target is gone.
bool present(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Waits (bounded) for a process to be gone; true when it is.
bool gone(pid_t pid) {
  // 200 rounds of 50 ms make a limit of about 10 s.
  for (int i = 0; i < 200; ++i) {
    // Signal 0 delivers nothing and only checks that the process exists. Only ESRCH counts as
    // gone, since EPERM would mean a live process of another user. A process that has ended but
    // was not yet reaped still counts as existing.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short of the zeroed array, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// A socket file nobody listens on, as a crashed daemon leaves it.
void stale_socket(const fs::path& path) {
  util::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = address_of(path);
  // Binding creates the file, and closing the socket does not remove it. Without a listen() call,
  // connecting to it is refused. A failed ASSERT here leaves only this helper; the calling test
  // goes on.
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
}

// True once something takes connections on the socket.
bool accepts(const fs::path& path) {
  // The probe connects and hangs up without sending a byte, so it can be repeated before a test
  // that expects no command to have arrived.
  util::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = address_of(path);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Detections are compared whole, so the engine and the description text must match what the scan
// fills in, not just the signature name.
scan::Detection official(std::string name) {
  return {scan::Engine::ClamavOfficial, std::move(name), "official engine (resident)"};
}

// ---- configuration and socket path ----

TEST(Resident, ConfigurationHasNineLines) {
  Resident r{"/work/engine"};
  // The text is compared as a whole: the order of the lines, the paths built from the work folder
  // and the final newline all count.
  EXPECT_EQ(r.config("/data/db/clamav"), kHeader + "\n" +
                                             "LocalSocket /work/engine/clamd.sock\n"
                                             "LocalSocketMode 600\n"
                                             "DatabaseDirectory /data/db/clamav\n"
                                             "Foreground yes\n"
                                             "LogFile /work/engine/clamd.log\n"
                                             "TemporaryDirectory /work/engine/tmp\n"
                                             "MaxThreads 4\n"
                                             "ConcurrentDatabaseReload no\n");
}

TEST(Resident, LongWorkFolderMovesTheSocketToAPrivateFolder) {
  // "/" + 88 bytes + "/clamd.sock" is 99 bytes; one more reaches 100.
  fs::path short_dir = "/" + std::string(87, 'a'), long_dir = "/" + std::string(88, 'a');
  // The byte counts are 1 + 87 + 11 = 99, which stays in the work folder, and 1 + 88 + 11 = 100,
  // which moves away.
  ASSERT_EQ((short_dir / "clamd.sock").native().size(), 99u);
  EXPECT_EQ(Resident{short_dir}.socket_path(), short_dir / "clamd.sock");

  fs::path fallback = Resident{long_dir}.socket_path();
  std::string name = fallback.filename().native();
  EXPECT_EQ(fallback.parent_path(), *util::run_folder() / fmt::format("quorlith-sockets-{}", ::geteuid()));
  // The name is the first 12 hex digits of the SHA-256 of the work folder's path. The same folder
  // thus finds its socket again in a later Resident, while another folder gets a different one in
  // the shared parent.
  EXPECT_EQ(name, util::sha256_hex(long_dir.native()).substr(0, 12) + ".sock");
  EXPECT_EQ(Resident{long_dir}.socket_path(), fallback);
  EXPECT_NE(Resident{long_dir / "x"}.socket_path(), fallback);
  // The newlines on both sides make this match a whole line, so the daemon is told the very path
  // that clients will connect to.
  EXPECT_NE(Resident{long_dir}.config("/db").find("\nLocalSocket " + fallback.native() + "\n"), std::string::npos);
}

// ---- reading MULTISCAN replies ----

TEST(Resident, MultiscanReplyKeepsOnlyDetections) {
  using namespace std::string_literals;
  // Replies are separated by NUL bytes, so the literals below need the s suffix; a plain C string
  // would end at the first one.
  fs::path root = "/scan";
  struct Case {
    std::string reply;
    Detections want;
  } cases[] = {
      {"/scan/clean: OK\0/scan/bad: Eicar-Sig FOUND\0/scan/locked: Access denied. ERROR\0"s,
       {{"/scan/bad", {official("Eicar-Sig")}}}},
      // The path may hold ": " itself; the name follows the last one.
      {"/scan/a: b.txt: Sig.One FOUND\0"s, {{"/scan/a: b.txt", {official("Sig.One")}}}},
      // Two findings for one file, and the map in path order (/scan/b/x before /scan/b-x).
      {"/scan/b-x: S3 FOUND\0/scan/b/x: S1 FOUND\0/scan/b/x: S2 FOUND\0"s,
       {{"/scan/b/x", {official("S1"), official("S2")}}, {"/scan/b-x", {official("S3")}}}},
      // White space around pieces, and bytes that are not UTF-8 kept in the path.
      {"  /scan/caf\xff: S FOUND \n\0\0/scan: OK\0"s, {{"/scan/caf\xff", {official("S")}}}},
      {"/scan: OK\0"s, {}},
      // A folder without regular files: the daemon says nothing, and that is clean.
      {""s, {}},
      {"\0\n"s, {}},
  };
  for (const auto& tc : cases) {
    Detections got;
    auto ok = read_multiscan_reply(tc.reply, root, got);
    ASSERT_TRUE(ok) << ok.error().chain();
    EXPECT_EQ(got, tc.want) << tc.reply;
    // Paths compare element by element: "b" is less than "b-x", so /scan/b/x comes first.
    // Comparing plain bytes would turn them round, because '-' (0x2D) sorts before '/' (0x2F).
    std::vector<fs::path> order;
    for (const auto& [path, _] : got) order.push_back(path);
    std::vector<fs::path> want_order;
    for (const auto& [path, _] : tc.want) want_order.push_back(path);
    EXPECT_EQ(order, want_order);
  }
}

TEST(Resident, MultiscanReplyFailsForTheRootOrWithoutAResult) {
  using namespace std::string_literals;
  // Two ways to fail: an ERROR line whose path is the root itself, and a reply that holds no
  // result line. The first message keeps the daemon's reason but drops the closing word ERROR.
  struct Case {
    std::string reply, error;
  } cases[] = {
      {"/scan: File path check failure: No such file or directory. ERROR\0"s,
       "the engine could not scan /scan: File path check failure: No such file or directory."},
      {"UNKNOWN COMMAND\0"s, "the engine gave no result for /scan: \"UNKNOWN COMMAND\""},
  };
  for (const auto& tc : cases) {
    Detections got;
    auto ok = read_multiscan_reply(tc.reply, "/scan", got);
    ASSERT_FALSE(ok) << tc.reply;
    EXPECT_EQ(ok.error().chain(), tc.error);
  }
  // An error for a file below the root is not the root's.
  Detections got;
  EXPECT_TRUE(read_multiscan_reply("/scan/x: Access denied. ERROR\0/scan: OK\0"s, "/scan", got));
}

// ---- the real clamd ----

// A database of loose signature files made with sigtool, and a folder to scan.
struct Corpus {
  TempDir tmp;
  // These paths are built from tmp, which therefore has to be declared first. The second root
  // holds a space and a byte that is not UTF-8, to show that roots reach the daemon unchanged.
  fs::path db = tmp.path() / "db", files = tmp.path() / "files", other = tmp.path() / "other\xff root";

  Corpus() {
    quorlith::test::make_dirs(db);
    test::write(files / "clean.txt", "nothing to see\n");
    test::write(files / "sub/hash-hit.bin", "bytes whose digest is listed\n");
    test::write(files / "body.txt", "prefix " + kBodyMarker + " suffix\n");
    test::write(files / "odd: name\xff.txt", kBodyMarker);
    test::write(other / "again.txt", kBodyMarker + "\n");

    util::Command sigtool;
    sigtool.program = "/usr/bin/sigtool";
    sigtool.args = {"--md5", (files / "sub/hash-hit.bin").native()};
    auto md5 = util::run_capture(sigtool);
    // Throws because the fatal gtest assertions cannot be used in a constructor.
    if (!md5 || !md5->status.success()) throw std::runtime_error("sigtool --md5 failed");
    auto fields = util::lines(md5->out);
    std::string line(fields.at(0));
    // Swaps the file name after the last colon for a signature name. The file holds 29 bytes, so
    // "<md5>:29:hash-hit.bin" becomes "<md5>:29:Quorlith.Test.Hash", a line of an .hdb database.
    line = line.substr(0, line.rfind(':')) + ":Quorlith.Test.Hash\n";
    test::write(db / "test.hdb", line);
    // In the .ndb format, target 0 means files of all types and the offset * means anywhere in the
    // file, so the marker is found at the start of a file as well as in the middle.
    test::write(db / "test.ndb", "Quorlith.Test.Body:0:*:" + util::to_hex(kBodyMarker) + "\n");
  }
};

TEST(ResidentClamd, StartsScansAndStops) {
  Corpus c;
  Resident r{c.tmp.path() / "engine"};
  quorlith::test::make_dirs(r.dir);
  // Left behind by a daemon that died: neither may get in the way.
  test::write(r.dir / "clamd.pid", "999999");
  stale_socket(r.socket_path());
  // The socket file exists, but nobody answers on it: the file alone must not pass for a running
  // daemon.
  ASSERT_FALSE(r.ping());

  ScopedEnv tool("QUORLITH_CLAMD", "/usr/sbin/clamd");
  auto pid = r.start(c.db, 120s);
  // On failure the daemon's own output is printed too, as the temporary folder may be gone when
  // someone looks.
  ASSERT_TRUE(pid) << pid.error().chain() << "\n" << read(r.dir / "clamd.out");
  EXPECT_TRUE(r.ping());
  EXPECT_EQ(util::parse_pid_record(read(r.dir / "clamd.pid"))->pid, static_cast<pid_t>(*pid));
  EXPECT_EQ(read(r.dir / "clamd.conf"), r.config(c.db));
  EXPECT_TRUE(read(r.dir / "clamd.conf").starts_with(kHeader + "\n"));
  EXPECT_TRUE(fs::is_directory(r.dir / "tmp"));

  {
    SCOPED_TRACE("a second start changes nothing");
    auto conf_before = fs::last_write_time(r.dir / "clamd.conf");
    // Asks for a different database on purpose. Had the refusal come after the configuration was
    // written, the time stamp checked below would differ and the running daemon's file would name
    // the wrong folder.
    auto again = r.start(c.tmp.path() / "elsewhere", 120s);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().chain(), "the engine is already running");
    EXPECT_EQ(fs::last_write_time(r.dir / "clamd.conf"), conf_before);
    EXPECT_EQ(util::parse_pid_record(read(r.dir / "clamd.pid"))->pid, static_cast<pid_t>(*pid));
  }
  {
    SCOPED_TRACE("detections by real path, roots sent as their bytes");
    fs::create_directory_symlink(c.files, c.tmp.path() / "link");
    // The first root is a symbolic link, yet the expected paths lie under the real folder, so the
    // results must carry resolved paths.
    auto found = r.scan({c.tmp.path() / "link", c.other});
    ASSERT_TRUE(found) << found.error().chain();
    // clamd itself adds ".UNOFFICIAL" to names from signature files that are not part of the
    // signed databases. clean.txt is missing here because files without a finding are not
    // reported.
    Detections want = {
        {c.files / "body.txt", {official("Quorlith.Test.Body.UNOFFICIAL")}},
        {c.files / "odd: name\xff.txt", {official("Quorlith.Test.Body.UNOFFICIAL")}},
        {c.files / "sub/hash-hit.bin", {official("Quorlith.Test.Hash.UNOFFICIAL")}},
        {c.other / "again.txt", {official("Quorlith.Test.Body.UNOFFICIAL")}},
    };
    EXPECT_EQ(*found, want);
  }
  {
    SCOPED_TRACE("a missing root fails the whole scan");
    // The first root is fine and holds infected files, but no partial result comes back: the
    // caller gets an error whose message is the missing path.
    auto found = r.scan({c.files, c.tmp.path() / "missing"});
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message(), (c.tmp.path() / "missing").native());
  }
  {
    SCOPED_TRACE("stop");
    auto began = std::chrono::steady_clock::now();
    auto stopped = r.stop();
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(stopped) << stopped.error().chain();
    // The kill comes only after the 10 s wait: a stop within it was a clean shutdown.
    EXPECT_LT(took, 10s);
    RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_FALSE(r.ping());
    // There is no waiting here, unlike gone(): when stop() returns, the process must already have
    // ended and been reaped, since an unreaped one would still accept signal 0.
    EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), -1);
    // Reads the errno left by kill() just above, so no other system call may come between the two.
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(present(r.dir / "clamd.pid"));
    EXPECT_FALSE(present(r.socket_path()));
    EXPECT_TRUE(present(r.dir / "clamd.conf"));
    EXPECT_TRUE(present(r.dir / "clamd.log"));
  }
}

TEST(ResidentClamd, LongWorkFolderUsesThePrivateSocketFolder) {
  Corpus c;
  fs::path dir = c.tmp.path() / std::string(100, 'w') / "engine";
  Resident r{dir};
  fs::path socket = r.socket_path();
  // Guards the test itself: if the path still fitted, the fallback would not be exercised.
  ASSERT_NE(socket.parent_path(), dir);

  ScopedEnv tool("QUORLITH_CLAMD", std::nullopt);  // found in the fixed folders
  auto pid = r.start(c.db, 120s);
  ASSERT_TRUE(pid) << pid.error().chain() << "\n" << read(dir / "clamd.out");
  struct stat st;
  ASSERT_EQ(::lstat(socket.parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The folder lies outside the work folder, so it must be closed to others by its own mode and
  // owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_TRUE(present(socket));
  EXPECT_FALSE(present(dir / "clamd.sock"));
  EXPECT_TRUE(r.ping());
  auto found = r.scan({c.other});
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(found->size(), 1u);
  ASSERT_TRUE(r.stop());
  EXPECT_FALSE(present(socket));
  EXPECT_TRUE(gone(static_cast<pid_t>(*pid)));
}

// The shared temporary folder's socket folder, taken ahead by another user, is not where ours
// goes: the daemon still starts, answers and scans.
TEST(ResidentClamd, SocketFolderTakenAheadByAnotherUserIsNotUsed) {
  test::OthersFolder planted(fmt::format("/tmp/quorlith-sockets-{}", ::geteuid()));
  if (!planted.made()) GTEST_SKIP() << "needs root and a free /tmp/quorlith-sockets-{uid}";
  Corpus c;
  fs::path dir = c.tmp.path() / std::string(100, 'w') / "engine";
  Resident r{dir};
  // Planting the folder first matters, because the socket path is worked out here and again by
  // start(), and must avoid it both times.
  ASSERT_NE(r.socket_path().parent_path(), fmt::format("/tmp/quorlith-sockets-{}", ::geteuid()));
  ScopedEnv tool("QUORLITH_CLAMD", std::nullopt);
  auto pid = r.start(c.db, 120s);
  ASSERT_TRUE(pid) << pid.error().chain() << "\n" << read(dir / "clamd.out");
  EXPECT_TRUE(r.ping());
  auto found = r.scan({c.other});
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(found->size(), 1u);
  ASSERT_TRUE(r.stop());
  EXPECT_TRUE(gone(static_cast<pid_t>(*pid)));
  // Shows that nothing was left in the planted folder, not even for a while before moving
  // elsewhere and failing to tidy up.
  EXPECT_TRUE(fs::is_empty(fmt::format("/tmp/quorlith-sockets-{}", ::geteuid())));
}

TEST(ResidentClamd, DatabaseThatDoesNotLoadEndsTheStartWithItsErrors) {
  TempDir tmp;
  test::write(tmp.path() / "broken/bad.hdb", "not a signature line\n");
  quorlith::test::make_dirs(tmp.path() / "empty");
  ScopedEnv tool("QUORLITH_CLAMD", "/usr/sbin/clamd");
  // One database has a line that is no signature, the other has no signature files. clamd gives up
  // on both with status 1, and start() has to notice the exit rather than wait out its 120 s.
  for (const char* db : {"broken", "empty"}) {
    SCOPED_TRACE(db);
    Resident r{tmp.path() / db / "engine"};
    auto pid = r.start(tmp.path() / db, 120s);
    ASSERT_FALSE(pid);
    const std::string& message = pid.error().message();
    EXPECT_TRUE(message.starts_with("engine exited (exit status: 1) while loading: ")) << message;
    EXPECT_NE(message.find("Error"), std::string::npos) << message;
    // The pid file goes with the dead process, while the captured output stays for whoever looks
    // into the failure.
    EXPECT_FALSE(present(r.dir / "clamd.pid"));
    EXPECT_TRUE(present(r.dir / "clamd.out"));
  }
}

// ---- start failures, with a stand-in daemon ----

TEST(Resident, StartReportsTheFirstThreeErrorLines) {
  TempDir tmp;
  Resident r{tmp.path() / "engine"};
  // The output is a raw string, so its \n stay two characters for the script to expand. Lower-case
  // "error:" is not picked up, and "ERROR four" is dropped as the fourth match; the three kept are
  // joined with " | ".
  ScopedEnv tool("QUORLITH_CLAMD", fake_clamd().native()), mode("FAKE_CLAMD_MODE", "exit"),
      code("FAKE_CLAMD_EXIT", "3"),
      output("FAKE_CLAMD_OUTPUT",
             R"(loading\nERROR: one\nLibClamAV Error: two\nerror: not this\nERROR three\nERROR four\n)");
  auto pid = r.start(tmp.path() / "db", 60s);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().chain(),
            "engine exited (exit status: 3) while loading: ERROR: one | LibClamAV Error: two | ERROR three");
  EXPECT_FALSE(present(r.dir / "clamd.pid"));
}

TEST(Resident, StartKillsADaemonThatNeverAnswers) {
  TempDir tmp;
  Resident r{tmp.path() / "engine"};
  ScopedEnv tool("QUORLITH_CLAMD", fake_clamd().native()), mode("FAKE_CLAMD_MODE", "silent");
  auto pid = r.start(tmp.path() / "db", 1500ms);
  ASSERT_FALSE(pid);
  // The limit was 1500 ms, but the message gives whole seconds, cut down to 1.
  EXPECT_EQ(pid.error().chain(),
            fmt::format("engine did not answer within 1 s; see {}", (r.dir / "clamd.log").native()));
  // Unlike after an exit of the daemon's own, the pid record survives the kill, which lets the
  // test learn which process to check.
  auto left = util::parse_pid_record(read(r.dir / "clamd.pid"));
  ASSERT_TRUE(left);  // left in place
  EXPECT_TRUE(gone(left->pid));
}

TEST(Resident, StartWithoutATool) {
  TempDir tmp;
  Resident r{tmp.path() / "engine"};
  // With no folders, no variable and no PATH, there is no place left to find the tool.
  r.tool_folders.clear();
  ScopedEnv tool("QUORLITH_CLAMD", std::nullopt), path("PATH", std::nullopt);
  auto pid = r.start(tmp.path() / "db", 10s);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().chain(), "ClamAV engine (clamd) not found in the app's engine folder");
  // The tool is looked up before the work folder is created, so this failure leaves nothing
  // behind.
  EXPECT_FALSE(present(r.dir));

  // A path given by the variable is used as it stands: a wrong one fails when it is launched, with
  // another message than "not found". This second override is undone before the first, as locals
  // are destroyed in reverse order.
  ScopedEnv missing("QUORLITH_CLAMD", (tmp.path() / "no-such-clamd").native());
  pid = r.start(tmp.path() / "db", 10s);
  ASSERT_FALSE(pid);
  EXPECT_TRUE(pid.error().chain().starts_with("starting " + (tmp.path() / "no-such-clamd").native() + ": "))
      << pid.error().chain();
}

// ---- talking to a running daemon, with a stand-in ----

struct FakeRun {
  TempDir tmp;
  Resident r{tmp.path() / "engine"};
  fs::path log = tmp.path() / "commands.log";
  ScopedEnv tool{"QUORLITH_CLAMD", fake_clamd().native()};
  ScopedEnv log_env{"FAKE_CLAMD_LOG", log.native()};
  uint32_t pid = 0;

  // Kept apart from the constructor so that a test can set more FAKE_CLAMD_* variables first. It
  // returns void, as ASSERT_TRUE requires, and a failure here does not end the calling test.
  void start() {
    auto started = r.start(tmp.path() / "db", 30s);
    ASSERT_TRUE(started) << started.error().chain() << read(r.dir / "clamd.out");
    pid = *started;
  }
  ~FakeRun() {
    // Zero means not started. The check is vital, since kill(0, SIGKILL) would hit the test's
    // whole process group.
    if (pid) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  std::vector<std::string> commands() {
    std::string text = read(log);
    std::vector<std::string> out;
    for (auto line : util::lines(text)) out.emplace_back(line);
    return out;
  }
};

TEST(Resident, PingWantsExactlyPong) {
  struct Case {
    const char* pong;
    // Trailing NUL bytes or a bare end of the reply are fine; a newline or other letters are not.
    bool answers;
  } cases[] = {{R"(PONG\0\0)", true}, {"PONG", true}, {R"(PONG\n)", false}, {"PANG", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.pong);
    FakeRun run;
    ScopedEnv pong("FAKE_CLAMD_PONG", tc.pong);
    // A daemon whose PONG is wrong never counts as started.
    run.r.tool_folders.clear();
    // Calls Resident directly because run.start() demands success. A wrong answer uses up the
    // whole limit, so those cases get just 1 s.
    auto started = run.r.start(run.tmp.path() / "db", tc.answers ? 30s : 1s);
    EXPECT_EQ(started.has_value(), tc.answers);
    // Hands the pid to FakeRun, whose destructor then ends the daemon.
    if (started) run.pid = *started;
    EXPECT_EQ(run.r.ping(), tc.answers);
  }
}

TEST(Resident, QuietScanGoesOnWhileTheDaemonAnswers) {
  FakeRun run;
  ScopedEnv delay("FAKE_CLAMD_DELAY", "2"), reply("FAKE_CLAMD_REPLY", R"({path}/x: Late.Sig FOUND\0)");
  run.start();
  // Shortened only after the start, so that the delayed reply outlasts it several times over.
  // Running into this limit must lead to a PING on another connection, not to the end of the scan.
  run.r.read_limit = 300ms;
  auto found = run.r.scan({run.tmp.path()});
  ASSERT_TRUE(found) << found.error().chain();
  EXPECT_EQ(*found, (Detections{{run.tmp.path() / "x", {official("Late.Sig")}}}));
  // The silence was bridged by PINGs on other connections.
  auto commands = run.commands();
  EXPECT_GE(std::count(commands.begin(), commands.end(), "PING"), 3);
}

TEST(Resident, ScanEndsWhenTheDaemonStopsAnswering) {
  FakeRun run;
  ScopedEnv hang("FAKE_CLAMD_HANG", "1");
  run.start();
  // The daemon still answered while starting, or run.start() would have failed. Now neither the
  // scan nor the PING that follows the silence gets a reply, so the scan must give up.
  run.r.read_limit = 300ms;
  auto found = run.r.scan({run.tmp.path()});
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().chain().starts_with("reading from the engine: ")) << found.error().chain();
}

TEST(Resident, ScanFailsOnAnErrorForTheRoot) {
  FakeRun run;
  ScopedEnv reply("FAKE_CLAMD_REPLY", R"({path}: Access denied. ERROR\0)");
  run.start();
  auto found = run.r.scan({run.tmp.path()});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().chain(),
            fmt::format("the engine could not scan {}: Access denied.", run.tmp.path().native()));
  // The root is sent as its plain path, and being the last entry shows that no further command
  // followed the error.
  EXPECT_EQ(run.commands().back(), "MULTISCAN " + run.tmp.path().native());
}

TEST(Resident, StopKillsADaemonThatIgnoresTheShutdown) {
  FakeRun run;
  ScopedEnv ignore("FAKE_CLAMD_IGNORE_SHUTDOWN", "1");
  run.start();
  // Keeps the test short: the daemon ignores SHUTDOWN, so stop() waits out this whole limit before
  // it kills. It still reports success.
  run.r.stop_limit = 1s;
  ASSERT_TRUE(run.r.stop());
  auto commands = run.commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "SHUTDOWN"), commands.end());
  EXPECT_TRUE(gone(static_cast<pid_t>(run.pid)));
  EXPECT_FALSE(present(run.r.dir / "clamd.pid"));
  EXPECT_FALSE(present(run.r.socket_path()));
}

TEST(Resident, StopKillsNothingWithoutAProcessId) {
  FakeRun run;
  ScopedEnv ignore("FAKE_CLAMD_IGNORE_SHUTDOWN", "1");
  run.start();
  run.r.stop_limit = 500ms;
  // A negative number handed to kill() means a process group, so -5 must be rejected as a pid.
  // stop() then has nothing to kill, but still removes the files and succeeds.
  test::write(run.r.dir / "clamd.pid", "-5");
  ASSERT_TRUE(run.r.stop());
  EXPECT_EQ(::kill(static_cast<pid_t>(run.pid), 0), 0);  // still there
  EXPECT_FALSE(present(run.r.dir / "clamd.pid"));
  EXPECT_FALSE(present(run.r.socket_path()));
}

TEST(Resident, StopWithoutADaemonSendsAndKillsNothing) {
  TempDir tmp;
  Resident r{tmp.path() / "engine"};
  quorlith::test::make_dirs(r.dir);
  util::Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"60"};
  auto child = util::Child::spawn(sleeper);
  ASSERT_TRUE(child);
  // The recorded pid belongs to a live process that is not the daemon, as happens when a number is
  // reused after a crash. Nobody answers on the socket, so stop() must not act on the record.
  test::write(r.dir / "clamd.pid", std::to_string(child->pid()));
  stale_socket(r.socket_path());

  ASSERT_TRUE(r.stop());
  EXPECT_FALSE(child->try_wait());  // not killed
  EXPECT_FALSE(present(r.dir / "clamd.pid"));
  EXPECT_FALSE(present(r.socket_path()));
  EXPECT_TRUE(r.stop());  // nothing left to do
}

TEST(Resident, ListenerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  TempDir tmp;
  // The script is copied and the folders are opened up because the other user must be able to read
  // it and to create the socket and the log in the work folder.
  fs::path work = tmp.path() / "engine", script = tmp.path() / "fake_clamd.py", log = work / "commands.log";
  quorlith::test::make_dirs(work);
  fs::copy_file(fake_clamd(), script);
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(work.c_str(), 0777);
  Resident r{work};

  util::Command other;
  other.program = "/usr/bin/setpriv";
  other.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", script.native(),
                "--socket=" + r.socket_path().native()};
  other.env_set = {{"FAKE_CLAMD_LOG", log.native()}};
  auto child = util::Child::spawn(other);
  ASSERT_TRUE(child);
  // The socket file appears before the listener takes connections.
  bool listening = false;
  // Tries for about 10 s (400 times 25 ms) and leaves the loop as soon as a connection succeeds.
  for (int i = 0; i < 400 && !(listening = accepts(r.socket_path())); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(listening);

  // The listener does run, so a false here comes from checking who owns the other end, before
  // anything is sent.
  EXPECT_FALSE(r.ping());
  auto found = r.scan({tmp.path()});
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().chain().find("belongs to another user"), std::string::npos) << found.error().chain();
  // A work folder others may write to holds no pid file we could trust.
  auto stopped = r.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().chain(),
            work.string() + " is writable by group or others (chmod go-w " + work.string() + ")");
  EXPECT_FALSE(child->try_wait());  // not ours to stop
  EXPECT_EQ(read(log), "");         // it was never sent a command
}

// ---- hostile replies ----

// A daemon stand-in on the work folder's socket that answers every command with the bytes
// `reply` writes; writing stops when the client hangs up.
class ScriptedDaemon {
 public:
  using Reply = std::function<void(int fd, const std::string& command)>;
  // Binds and listens before the thread starts, so the socket is ready once the constructor
  // returns. Throwing earlier leaves no thread to join. The callback runs on that thread, so what
  // it captures must outlive this object.
  ScriptedDaemon(const Resident& r, Reply reply) : reply_(std::move(reply)) {
    quorlith::test::make_dirs(r.dir);
    listener_ = util::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr = address_of(r.socket_path());
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 8) != 0)
      throw std::runtime_error("cannot listen");
    thread_ = std::thread([this] {
      for (;;) {
        // Serves one connection at a time and one command on each. Leaving the loop body closes
        // the connection, which is how the client sees the end of the reply.
        util::Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd || stopping_) return;
        std::string command;
        char c;
        while (::read(fd.get(), &c, 1) == 1 && c != '\0') command.push_back(c);
        // Drops the prefix character that clamd's protocol puts before a command, so callbacks see
        // plain "PING" or "MULTISCAN /path".
        reply_(fd.get(), command.substr(1));
      }
    });
  }
  ~ScriptedDaemon() {
    // The order matters: the flag is set first, then the shutdown wakes a blocked accept4, and
    // only then can the join finish.
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  Reply reply_;
  util::Fd listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(HostileReplies, PingAndScanReadersStopAtTheirLimits) {
  const std::string big(1 << 16, 'x');
  struct Case {
    std::string name;
    std::function<void(int, const fs::path&)> scan_reply;  // the reply to MULTISCAN of the root
    bool pong;                                             // PING is answered properly
    std::string scan_error;                                // the start of the scan's error; empty: success
    size_t detections = 0;
  };
  // The two oversized replies must be refused whether or not their end ever comes; the endless one
  // stops once the client hangs up and sending fails. A last line without its closing NUL still
  // counts as a detection.
  const Case cases[] = {
      {"endless line",
       [&](int fd, const fs::path&) {
         while (quorlith::test::send_all(fd, big)) {
         }
       },
       true, "the engine sent a line longer than 65536 bytes"},
      {"huge line then its end",
       [&](int fd, const fs::path& root) {
         quorlith::test::send_all(fd, root.native() + "/a: " + big + " FOUND");
         quorlith::test::send_all(fd, std::string("\0", 1));
       },
       true, "the engine sent a line longer than 65536 bytes"},
      {"cut last line",
       [](int fd, const fs::path& root) { quorlith::test::send_all(fd, root.native() + "/a: Cut.Sig FOUND"); }, true,
       "", 1},
      {"wrong status",
       [](int fd, const fs::path&) { quorlith::test::send_all(fd, std::string("UNKNOWN COMMAND\0", 16)); }, true,
       "the engine gave no result for "},
      {"nothing at all (a folder without files)", [](int, const fs::path&) {}, true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Resident r{tmp.path() / "engine"};
    ScriptedDaemon daemon(r, [&](int fd, const std::string& command) {
      if (command == "PING") {
        quorlith::test::send_all(fd, std::string("PONG\0", 5));
      } else if (command.starts_with("MULTISCAN ")) {
        // Cuts off the 10 characters of "MULTISCAN " and leaves the root as the client sent it.
        c.scan_reply(fd, command.substr(10));
      }
    });
    EXPECT_TRUE(r.ping());
    auto found = r.scan({tmp.path()});
    if (c.scan_error.empty()) {
      ASSERT_TRUE(found) << found.error().chain();
      EXPECT_EQ(found->size(), c.detections);
    } else {
      ASSERT_FALSE(found);
      EXPECT_TRUE(found.error().chain().starts_with(c.scan_error)) << found.error().chain();
    }
  }
}

TEST(HostileReplies, EndlessOrWrongPongIsNoAnswer) {
  const std::string big(1 << 16, 'P');
  const std::pair<std::string, std::function<void(int)>> cases[] = {
      {"endless",
       [&](int fd) {
         while (quorlith::test::send_all(fd, big)) {
         }
       }},
      {"long", [&](int fd) { quorlith::test::send_all(fd, "PONG" + std::string(5000, '\0')); }},
      {"wrong", [](int fd) { quorlith::test::send_all(fd, "PONG\n"); }},
      {"cut", [](int fd) { quorlith::test::send_all(fd, "PON"); }},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    TempDir tmp;
    Resident r{tmp.path() / "engine"};
    // Declared after r and tmp, so the daemon's thread has ended before they are destroyed.
    ScriptedDaemon daemon(r, [&](int fd, const std::string&) { reply(fd); });
    EXPECT_FALSE(r.ping());
  }
}

}  // namespace
}  // namespace quorlith::engine
