/*
 * Tests the page files built into the program and the window that shows them, from single
 * functions up to whole processes. The page tests look up, unpack and describe entries of small
 * in-memory tables, and run the embedding tool as a child process. The window tests start the
 * desktop or a probe on an Xvfb display and judge it from outside, by its output, exit status,
 * window list and /proc entries; they skip where no Xvfb starts. The handle tests stay in this
 * process and count callbacks, object ends and GLib warnings to show that each holder lets go
 * exactly once.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <csignal>
#include <optional>
#include <thread>
#include <type_traits>

#include "page/files.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/json.h"
#include "quorlith/util/process.h"
#include "quorlith/util/utf8.h"
#include "shell/handles.h"
#include "support.h"

namespace quorlith_app {
namespace {

namespace fs = std::filesystem;
using page::EmbeddedFile;
using page::EmbeddedFiles;
using quorlith::util::Json;
using quorlith::test::TempDir;

// The buffer starts at the encoder's worst-case size plus some room. size goes in as the capacity
// and comes back as the bytes written, so the string must be cut to it, or the unused zeros would
// count as compressed data.
std::string brotli(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A table over `contents`, keyed like the embedded one.
struct Table {
  using Contents = std::vector<std::pair<std::string, std::string>>;
  // All contents are packed before the first entry is made, so an entry that refers to a string in
  // packed_ is not left dangling when that vector grows. The last value of an entry is the
  // unpacked length, which decompress compares with what it gets.
  explicit Table(Contents contents) : contents_(std::move(contents)) {
    for (const auto& [path, bytes] : contents_) packed_.push_back(brotli(bytes));
    for (size_t i = 0; i < contents_.size(); ++i)
      files_.push_back({contents_[i].first, packed_[i], contents_[i].second.size()});
  }
  // Keep the table alive while the result is in use. Without a digest the policy gets no hash
  // source.
  EmbeddedFiles files(std::string_view digest = {}) const { return {files_, digest}; }

 private:
  Contents contents_;
  std::vector<std::string> packed_;
  std::vector<EmbeddedFile> files_;
};

// An exact path wins, then the index.html of the named folder, with or without a closing slash,
// and last the main index. So /docs gives /docs/index.html, while /fonts, which holds a file but
// no index, gives /index.html. Case counts: /App.js does not find /app.js.
TEST(PageFiles, LookupFallsBackToTheIndex) {
  const Table table({{"/index.html", "<p>main</p>"},
                     {"/app.js", "go()"},
                     {"/fonts/BigShoulders-Bold.ttf", "font"},
                     {"/docs/index.html", "docs"}});
  const auto files = table.files();
  struct Case {
    std::string path, served;
  };
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"/app.js", "/app.js"},
      {"/fonts/BigShoulders-Bold.ttf", "/fonts/BigShoulders-Bold.ttf"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/nowhere", "/index.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/App.js", "/index.html"},
      {"/app.js/", "/index.html"},
      {"/fonts", "/index.html"},
      {"/../index.html", "/index.html"},
  };
  for (const auto& c : cases) {
    const EmbeddedFile* file = page::lookup(files, c.path);
    ASSERT_NE(file, nullptr) << c.path;
    EXPECT_EQ(file->path, c.served) << c.path;
  }
  // Unpacking shows that the entry found carries the right bytes, not just the right path.
  auto served = page::decompress(*page::lookup(files, "/docs"));
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, "docs");

  // Without /index.html the last fallback is gone too, so lookup returns null and a caller has to
  // check for it.
  const Table no_index(Table::Contents{{"/app.js", "x"}});
  EXPECT_EQ(page::lookup(no_index.files(), "/missing"), nullptr);
  EXPECT_EQ(page::lookup(EmbeddedFiles{}, "/index.html"), nullptr);
}

// Two separate failures: bytes that are no brotli stream, and a valid stream whose length differs
// from the stated one. The second entry unpacks to the 3 bytes of "abc" while its size says 2.
TEST(PageFiles, BrokenBytesAreAnError) {
  const EmbeddedFile broken{"/x.js", "not brotli at all", 40};
  EXPECT_FALSE(page::decompress(broken));
  const Table table(Table::Contents{{"/x.js", "abc"}});
  EmbeddedFile wrong_size = table.files().files[0];
  wrong_size.size = 2;
  EXPECT_FALSE(page::decompress(wrong_size));
}

TEST(PageFiles, MediaTypes) {
  struct Case {
    std::string path, type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/app.css", "text/css; charset=utf-8"},
      {"/fonts/BigShoulders-Bold.ttf", "font/ttf"},
      {"/lith.png", "image/png"},
      {"/noext", "application/octet-stream"},
      {"/dir.png/file", "application/octet-stream"},
      {"/app.JS", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(page::media_type(c.path), c.type) << c.path;
}

// The digest goes into script-src in single quotes, the form a hash source needs there. Without
// one the source is left out whole, with no empty pair of quotes behind it.
TEST(PageFiles, SecurityPolicy) {
  EXPECT_EQ(page::content_security_policy(EmbeddedFiles{{}, "sha256-AbC+/="}),
            "default-src 'self'; script-src 'self' 'sha256-AbC+/='; style-src 'self'; font-src 'self'; "
            "img-src 'self' data:; connect-src 'none'");
  EXPECT_EQ(page::content_security_policy(EmbeddedFiles{}),
            "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; "
            "connect-src 'none'");
}

TEST(PageFiles, EmbedStepKeysFilesAndDigestsTheScript) {
  TempDir dir;
  // 18 bytes: 17 characters and the line break. That is the size looked for in the generated
  // source.
  const std::string script = "console.log('x');\n";
  quorlith::test::write(dir.path() / "ui/app.js", script);
  quorlith::test::write(dir.path() / "ui/fonts/a b.ttf", "font");
  quorlith::util::Digest sha(quorlith::util::DigestKind::Sha256);
  sha.update(script);
  const std::string raw = sha.finish();
  // Base64 turns each started group of 3 bytes into 4 characters, so the 32 digest bytes give 44,
  // and EVP_EncodeBlock adds a zero byte. 64 is room enough, and resizing to the returned count
  // drops that zero and the rest.
  std::string b64(64, '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                             reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size())));

  // Each run writes to the same out.cpp, so a later run that left the old text in place would fail
  // the search for an empty table.
  auto run = [&](const fs::path& folder) {
    quorlith::util::Command command{QUORLITH_EMBED_UI, {folder.string(), (dir.path() / "out.cpp").string(), "t"}};
    auto ran = quorlith::util::run_capture(command);
    EXPECT_TRUE(ran && ran->status.success());
    auto text = quorlith::util::read_file(dir.path() / "out.cpp");
    return text ? *text : std::string();
  };
  const std::string out = run(dir.path() / "ui");
  EXPECT_NE(out.find("\"sha256-" + b64 + "\""), std::string::npos) << out;
  EXPECT_NE(out.find(", 18}"), std::string::npos);  // app.js's served size
  // Keys are written as escaped bytes: "/fonts/a b.ttf".
  EXPECT_NE(out.find("\\x2f\\x66\\x6f\\x6e\\x74\\x73\\x2f\\x61\\x20\\x62"), std::string::npos);
  // No folder, or an empty one: an empty table.
  const std::string none = run(dir.path() / "missing");
  EXPECT_NE(none.find("EmbeddedFiles files{{}, \"\"}"), std::string::npos) << none;
}

TEST(Shell, PageCallsReachTheHostThroughTheWindow) {
  quorlith::test::Display display = quorlith::test::start_xvfb();
  if (display.name.empty()) GTEST_SKIP() << "no Xvfb";
  TempDir dir;
  quorlith::util::Command probe{fs::path(QUORLITH_TEST_TOOLS) / "shell_probe"};
  // The start-up's automatic update must not reach the network: a stand-in updater, and a
  // release API where nothing answers.
  probe.env_set = {{"DISPLAY", display.name},
                   {"QUORLITH_HOME", (dir.path() / "home").string()},
                   {"QUORLITH_FRESHCLAM", "/bin/false"},
                   {"QUORLITH_RULES_API", "http://127.0.0.1:1"}};
  // A toolkit that finds this variable may prefer the Wayland session, and the window would then
  // open outside the Xvfb display.
  probe.env_remove = {"WAYLAND_DISPLAY"};
  probe.out = quorlith::util::Output::pipe();
  probe.err = quorlith::util::Output::pipe();
  auto ran = quorlith::util::run_capture(probe);
  ASSERT_TRUE(ran);
  ASSERT_TRUE(ran->status.success()) << ran->status.describe() << "\n" << ran->err;
  const auto lines = quorlith::util::lines(ran->out);
  // The probe prints the window title and then one line of JSON after "done ". The count is
  // asserted first because both lines are indexed below.
  ASSERT_EQ(lines.size(), 2u) << ran->out;
  EXPECT_EQ(lines[0], "window Quorlith");
  ASSERT_TRUE(lines[1].starts_with("done "));
  auto report = quorlith::util::parse_json(lines[1].substr(5));
  ASSERT_TRUE(report) << lines[1];
  const Json& answers = (*report)["answers"];
  // The answers stand in the order of the page's calls, a result under ok and a failure under err.
  // A command name is matched as it stands, so a trailing space makes it unknown, and a command
  // with nothing to return answers ok with null.
  EXPECT_EQ(answers[0], Json({{"ok", {{"dir", (dir.path() / "home/quarantine").string()}, {"items", Json::array()}}}}));
  EXPECT_EQ(
      answers[1],
      Json({{"err", "invalid args `kind` for command `scan_start`: command scan_start missing required key kind"}}));
  EXPECT_EQ(answers[2], Json({{"err", "command `scan_plan ` not found"}}));
  EXPECT_EQ(answers[3], Json({{"ok", nullptr}}));
  EXPECT_EQ((*report)["inline"], false);  // the policy blocks inline script
  EXPECT_EQ((*report)["origin"], "quorlith://app");
  EXPECT_EQ((*report)["after"], "quorlith://app/index.html");  // leaving the origin was blocked
}

// Lists the direct children of the root window. If xwininfo cannot be run the text is empty, which
// quorlith_windows counts as no windows.
std::string windows_text(const std::string& display) {
  quorlith::util::Command list{"/usr/bin/xwininfo", {"-root", "-children"}};
  list.env_set = {{"DISPLAY", display}};
  list.out = quorlith::util::Output::pipe();
  auto ran = quorlith::util::run_capture(list);
  return ran ? ran->out : std::string();
}

// Top-level windows titled "Quorlith" on the display.
size_t quorlith_windows(const std::string& display) {
  size_t n = 0;
  const std::string text = windows_text(display);  // the lines are views into it
  // xwininfo prints the quoted title, a colon and then the class in brackets. Matching up to the
  // bracket leaves out longer titles and windows that carry the name only as their class.
  for (auto line : quorlith::util::lines(text))
    if (line.find("\"Quorlith\": (") != std::string_view::npos) ++n;  // by its title
  return n;
}

// A second start on the data home of a running program (a second click in the menu) runs
// nothing of its own: it asks the first to come forward and says so, naming the data home.
TEST(Shell, ASecondStartOnTheSameDataHomeLeavesOneWindow) {
  quorlith::test::Display display = quorlith::test::start_xvfb();
  if (display.name.empty()) GTEST_SKIP() << "no Xvfb";
  TempDir dir;
  const fs::path home = dir.path() / "home";
  quorlith::util::Command start{quorlith::test::binary()};
  quorlith::test::set_desktop_env(start, display.name, dir.path(), home);
  // Copied before the error output is set, so both starts share program and environment but not
  // their messages. The first one writes to a file because it keeps running while the test goes
  // on.
  quorlith::util::Command again = start;
  start.err = quorlith::util::Output::append_to(dir.path() / "first.err");
  auto first = quorlith::util::Child::spawn(start);
  ASSERT_TRUE(first) << first.error().chain();
  // Up once its window shows.
  for (int i = 0; i < 600 && quorlith_windows(display.name) == 0 && !first->try_wait(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The wait also ends when the program exits or after 600 pauses of 100 ms, so only this check
  // tells that the window came up.
  ASSERT_EQ(quorlith_windows(display.name), 1u);

  again.err = quorlith::util::Output::pipe();
  // The second start ends normally after the toolkit came up, and D-Bus and GLib keep a few
  // allocations of their own to the end of such a process: no leak of ours to look for there.
  again.env_set.push_back({"ASAN_OPTIONS", "detect_leaks=0"});
  const auto began = std::chrono::steady_clock::now();
  auto second = quorlith::util::run_capture(again, {.time = std::chrono::seconds(30)});
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_TRUE(second->status.success()) << second->status.describe() << "\n" << second->err;
  // The whole error output is compared, so one extra warning from the second start fails the test.
  EXPECT_EQ(second->err,
            "Quorlith is already running on the data home " + home.string() + "; its window was brought forward\n");
  // Leaves the first program until five seconds after the second start began to crash or open
  // another window as a late effect of the request.
  std::this_thread::sleep_until(began + std::chrono::seconds(5));
  auto ended = first->try_wait();
  EXPECT_FALSE(ended) << ended->describe() << "\n" << quorlith::util::read_file(dir.path() / "first.err").value_or("");
  EXPECT_EQ(quorlith_windows(display.name), 1u) << windows_text(display.name);
  // Waiting after the signal keeps the program from still using the data home and the display when
  // the test gives them up.
  first->kill(SIGTERM);
  (void)first->wait();
}

// GLib's complaints (a handler or source removed twice …), counted instead of printed.
struct GlibComplaints {
  // The handlers hold the address of this field, so the object must stay where it is while they
  // are installed.
  int count = 0;
  // In the order of the domains. GLib removes a log handler by domain and id together, so the
  // destructor's list must match the constructor's.
  std::vector<guint> ids;
  GlibComplaints() {
    for (const char* domain : {"GLib", "GLib-GObject"})
      ids.push_back(g_log_set_handler(
          domain, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
          [](const gchar*, GLogLevelFlags, const gchar*, gpointer n) { ++*static_cast<int*>(n); }, &count));
  }
  ~GlibComplaints() {
    const char* domains[] = {"GLib", "GLib-GObject"};
    for (size_t i = 0; i < ids.size(); ++i) g_log_remove_handler(domains[i], ids[i]);
  }
};

// Has the parameters of a "cancelled" handler: the object first, then the user data, here the
// counter.
void count_calls(GCancellable*, gpointer calls) { ++*static_cast<int*>(calls); }

TEST(ShellHandles, AReferenceIsDroppedOnceWhateverWayItLeaves) {
  int finalized = 0;
  {
    shell::Ref<GCancellable> made(g_cancellable_new());
    // A weak reference does not keep the object alive; its callback runs when the object itself
    // ends, so the count is of objects ended, not of holders gone.
    g_object_weak_ref(
        G_OBJECT(made.get()), [](gpointer n, GObject*) { ++*static_cast<int*>(n); }, &finalized);
    const shell::Ref<GCancellable> shared = shell::share(made.get());
    // The move hands the reference on without adding one. After the reset only shared holds the
    // object, and the emptied holders must drop nothing at the end of the block, or the reference
    // count would fall too far.
    shell::Ref<GCancellable> moved = std::move(made);
    moved.reset();
    EXPECT_EQ(finalized, 0);  // the shared reference still holds it
  }
  EXPECT_EQ(finalized, 1);
  // A pending reply can be passed on but not doubled, which the compiler checks here.
  static_assert(!std::is_copy_constructible_v<shell::PendingReply> && !std::is_copy_assignable_v<shell::PendingReply>);
  static_assert(std::is_nothrow_move_constructible_v<shell::PendingReply>);
}

TEST(ShellHandles, AConnectionEndsWithItsHolderOrBeforeWithItsObject) {
  GlibComplaints complaints;
  int calls = 0;
  const shell::Ref<GCancellable> object(g_cancellable_new());
  {
    const shell::Connection connection(object.get(), "cancelled", G_CALLBACK(count_calls), &calls);
    g_cancellable_cancel(object.get());
  }
  EXPECT_EQ(calls, 1);
  // Cancelling an already cancelled object emits nothing. Without this reset the count would stay
  // at 1 even if the handler were still connected.
  g_cancellable_reset(object.get());
  g_cancellable_cancel(object.get());
  EXPECT_EQ(calls, 1);  // gone with its holder

  // The object's own end removes its handlers first: the holder's end then removes nothing.
  const shell::Ref<GCancellable> other(g_cancellable_new());
  {
    shell::Connection connection(other.get(), "cancelled", G_CALLBACK(count_calls), &calls);
    shell::Connection moved = std::move(connection);
    // Disposing disconnects the handlers while the reference in other keeps the object's memory.
    // Removing the same handler again when the holders end would make GLib complain, and the count
    // below would show it.
    g_object_run_dispose(G_OBJECT(other.get()));
  }
  EXPECT_EQ(complaints.count, 0);
}

TEST(ShellHandles, ASourceIsRemovedWithItsHolder) {
  GlibComplaints complaints;
  int fired = 0;
  // Answering G_SOURCE_CONTINUE keeps the source attached after it fires, so only the end of its
  // holder can stop it.
  const auto fire = [](gpointer n) -> gboolean {
    ++*static_cast<int*>(n);
    return G_SOURCE_CONTINUE;
  };
  {
    const shell::Source source(g_timeout_add(0, fire, &fired));
    // TRUE lets this pass block until a source is ready; with an interval of 0 that is at once,
    // and the callback runs once.
    g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(fired, 1);
  }
  // A source still attached would fire during these passes. They must not block, since there may
  // be nothing left to wake them.
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(complaints.count, 0);
}

// With neither kind of display the program has to end on its own with a status and a message, not
// hang or die from a signal.
TEST(Shell, NoDisplayStopsWithAMessage) {
  quorlith::util::Command command{quorlith::test::binary()};
  command.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
  command.err = quorlith::util::Output::pipe();
  auto ran = quorlith::util::run_capture(command);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status.code, 101);
  EXPECT_TRUE(ran->err.starts_with("Quorlith failed to start")) << ran->err;
}

// The ClamAV daemons running for a data home (their command line names its configuration).
// The program hands clamd its data home as the descriptor it holds (/proc/{pid}/fd/{n}), so a
// daemon is known by that prefix; the text stays in its command line after the program ends.
std::vector<pid_t> clamds_of(pid_t program) {
  const std::string home = fmt::format("/proc/{}/fd/", program);
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // /proc also holds names such as self and sys; skipping them also keeps std::stoi below to
    // digits.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the listing and the read. The empty text then simply does not
    // match.
    if (quorlith::util::read_file(entry.path() / "comm").value_or("") != "clamd\n") continue;
    // The slashes on both sides of the pid keep /proc/12/fd/ from matching a daemon of program
    // 123.
    if (quorlith::util::read_file(entry.path() / "cmdline").value_or("").find(home) == std::string::npos) continue;
    found.push_back(std::stoi(name));
  }
  return found;
}

// A logout or `kill` ends the desktop as closing its window does: the window closes, the
// program ends normally, and the ClamAV daemon it started for a full-engine scan goes with it.
// The daemon is frozen the moment it appears, so the scan cannot stop it on its own.
TEST(Shell, SigtermEndsTheDesktopLikeClosingItsWindow) {
  quorlith::test::Display display = quorlith::test::start_xvfb();
  if (display.name.empty()) GTEST_SKIP() << "no Xvfb";
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const std::string evil = "bytes the daemon knows\n";
  // A line of a .hdb file is MD5, size and name. The size has to be that of the content, 23 bytes
  // here, for the file to match.
  quorlith::test::write(home / "db/clamav/test.hdb",
                        quorlith::util::md5_hex(evil) + ":" + std::to_string(evil.size()) + ":Quorlith.Test.Hash\n");
  const fs::path folder = dir.path() / "files";
  quorlith::test::write(folder / "evil.bin", evil);
  // Doubled braces come out of fmt as single ones, and to_compact makes the path a quoted string
  // for the script. The last await never settles, so the script does not finish and the window
  // stays until the signal.
  const fs::path script = quorlith::test::write(
      dir.path() / "full-engine.js",
      fmt::format("await until('signatures loaded', () => (text('#railfoot') || '').includes('signatures loaded'), "
                  "90000);\n"
                  "await window.__QUORLITH__.invoke('scan_start', {{ kind: 'folder', folder: {}, quarantine: false, "
                  "official: true }});\n"
                  "await new Promise(() => {{}});\n",
                  quorlith::util::to_compact(Json(folder.string()))));
  quorlith::util::Command command{fs::path(QUORLITH_TEST_TOOLS) / "window_probe", {script.string()}};
  quorlith::test::set_desktop_env(command, display.name, dir.path(), home);
  command.out = quorlith::util::Output::append_to(dir.path() / "probe.out");
  command.err = quorlith::util::Output::append_to(dir.path() / "probe.err");
  auto probe = quorlith::util::Child::spawn(command);
  ASSERT_TRUE(probe) << probe.error().chain();
  auto said = [&] {
    return quorlith::util::read_file(dir.path() / "probe.out").value_or("") +
           quorlith::util::read_file(dir.path() / "probe.err").value_or("").substr(0, 4000);
  };

  std::vector<pid_t> daemons;
  // The short pause of 10 ms matters: the daemon has to be caught while the scan still needs it.
  // The loop also ends when the probe exits, which the count check below reports.
  for (int i = 0; i < 12000 && daemons.empty() && !probe->try_wait(); ++i) {
    daemons = clamds_of(probe->pid());
    if (daemons.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Whatever happens below, no daemon of this data home outlives the test.
  struct Reaper {
    pid_t program;
    // Runs on an early return from a failed assertion too. It looks the daemons up again, so one
    // started later is found, and SIGKILL ends even a stopped process.
    ~Reaper() {
      for (pid_t pid : clamds_of(program)) ::kill(pid, SIGKILL);
    }
  } reaper{probe->pid()};
  ASSERT_EQ(daemons.size(), 1u) << said();
  // A stopped process does not act on SIGTERM until it is continued, so a plain request to end is
  // not enough to get rid of this daemon.
  ASSERT_EQ(::kill(daemons[0], SIGSTOP), 0);
  ASSERT_EQ(quorlith_windows(display.name), 1u) << windows_text(display.name);

  probe->kill(SIGTERM);
  std::optional<quorlith::util::ExitStatus> ended;
  // Waits up to 600 pauses of 100 ms, about a minute; ended stays empty if the program is still
  // running after that.
  for (int i = 0; i < 600 && !(ended = probe->try_wait()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(ended) << "the desktop did not end\n" << said();
  EXPECT_TRUE(ended->success()) << ended->describe() << "\n" << said();
  EXPECT_EQ(quorlith_windows(display.name), 0u) << windows_text(display.name);
  EXPECT_TRUE(quorlith::test::process_ends(daemons[0])) << "the daemon is still running";
  // Searches once more, because the check above covers only the daemon found first.
  EXPECT_TRUE(clamds_of(probe->pid()).empty());
}

}  // namespace
}  // namespace quorlith_app
