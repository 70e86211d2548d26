// The real page in the real window under Xvfb, against the real host on a test data home:
// ClamAV hash lists made by sigtool from the ClamAV test files, a YARA rule and a rule-package
// record. The window probe drives the page like a user (real clicks and keys) with the script
// in fixtures/window.
#include <gtest/gtest.h>

#include "quorlith/util/fs.h"
#include "quorlith/util/json.h"
#include "quorlith/util/process.h"
#include "quorlith/util/utf8.h"
#include "quorlith/vault/quarantine.h"
#include "support.h"

namespace quorlith_app {
namespace {

namespace fs = std::filesystem;
using quorlith::util::Json;
using quorlith::test::TempDir;

const fs::path kTestFiles = "/usr/share/clamav-testfiles";
const char* const kSamples[] = {"clam.exe", "clam-upx.exe", "clam.pdf"};
constexpr std::string_view kMarker = "quorlith window trial marker";

// A ClamAV hash list of the samples, as sigtool writes it.
std::string hash_list() {
  std::string list;
  for (const char* name : kSamples) {
    quorlith::util::Command sigtool{quorlith::util::find_in_path("sigtool").value_or("sigtool"),
                                    {"--md5", (kTestFiles / name).string()}};
    auto ran = quorlith::util::run_capture(sigtool);
    EXPECT_TRUE(ran && ran->status.success()) << name;
    if (ran) list += ran->out;
  }
  return list;
}

struct Trial {
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path user = dir.path() / "user";
  fs::path folder = dir.path() / "scan me";
  fs::path taken = dir.path() / "elsewhere" / "taken.exe";

  Trial() {
    using quorlith::test::write;
    write(home / "db/clamav/testfiles.hdb", hash_list());
    write(home / "db/yara/marker.yar",
          fmt::format("rule Window_Trial_Marker {{ strings: $m = \"{}\" condition: $m }}\n", kMarker));
    // The package record lists its licences in an order of its own; the host answers them in
    // its order, which the page must keep.
    write(home / "db/yara/yara-forge.json",
          quorlith::util::to_compact(Json{{"release", "20261201"},
                                          {"sha256", std::string(64, 'a')},
                                          {"fetched_unix", 1800000000},
                                          {"checked_unix", 4000000000},
                                          {"rules_in_package", 5000},
                                          {"rules_kept", 4000},
                                          {"dropped_no_license", 12},
                                          {"dropped_other_license", 3},
                                          {"dropped_not_compiling", 1},
                                          {"kept_by_license", Json{{"MIT", 7},
                                                                   {"GPL-2.0", 6},
                                                                   {"DRL 1.1", 5},
                                                                   {"CC-BY-4.0", 4},
                                                                   {"BSD-3-Clause", 3},
                                                                   {"Apache-2.0", 2},
                                                                   {"LGPL-3.0", 1}}}}));
    quorlith::test::make_dirs(folder);
    // Beside the folder to pick, enough names that the picker lists the folder above slowly, as a
    // busy machine makes it: the folder is selected only once that listing is in.
    for (int i = 0; i < 5000; ++i) write(dir.path() / fmt::format("beside {:04}", i), "");
    for (const char* name : kSamples) fs::copy_file(kTestFiles / name, folder / name);
    write(folder / "notes.txt", fmt::format("a line, then {}\n", kMarker));
    write(folder / "clean.txt", "nothing to see\n");
    for (const char* place : {"Downloads", "Desktop", "Documents"}) quorlith::test::make_dirs(user / place);
    // A file put in the vault earlier whose path has been taken again since.
    write(taken, "the file that went to the vault\n");
    auto vault = quorlith::quarantine::Vault::open(home);
    EXPECT_TRUE(vault);
    const quorlith::scan::Detection found{quorlith::scan::Engine::HashList, "Taken-Path", "test list"};
    EXPECT_TRUE(vault && vault->put(taken, std::nullopt, std::span(&found, 1)));
    write(taken, "a new file of that name\n");
  }
};

Json run_probe(const Trial& trial, const std::string& display, const fs::path& script) {
  quorlith::util::Command probe{fs::path(QUORLITH_TEST_TOOLS) / "window_probe", {script.string()}};
  probe.env_set = {{"DISPLAY", display},
                   {"HOME", trial.user.string()},
                   {"XDG_DATA_HOME", (trial.dir.path() / "xdg-data").string()},
                   {"XDG_CACHE_HOME", (trial.dir.path() / "xdg-cache").string()},
                   {"XDG_CONFIG_HOME", (trial.dir.path() / "xdg-config").string()},
                   {"QUORLITH_HOME", trial.home.string()},
                   {"QUORLITH_PICK", trial.folder.string()},
                   {"QUORLITH_FRESHCLAM", "/bin/false"},
                   {"QUORLITH_RULES_API", "http://127.0.0.1:1"},
                   {"GTK_USE_PORTAL", "0"}};
  probe.env_remove = {"WAYLAND_DISPLAY"};
  probe.out = quorlith::util::Output::pipe();
  probe.err = quorlith::util::Output::pipe();
  auto ran = quorlith::util::run_capture(probe);
  EXPECT_TRUE(ran);
  if (!ran) return nullptr;
  const auto lines = quorlith::util::lines(ran->out);
  const std::string last = lines.empty() ? "" : std::string(lines.back());
  EXPECT_TRUE(ran->status.success() && last.starts_with("result ")) << ran->status.describe() << "\n"
                                                                    << ran->out << "\n"
                                                                    << ran->err.substr(0, 4000);
  if (!last.starts_with("result ")) return nullptr;
  auto parsed = quorlith::util::parse_json(last.substr(7));
  EXPECT_TRUE(parsed) << last;
  return parsed ? *parsed : Json(nullptr);
}

TEST(Window, AUserRoundThroughTheRealPage) {
  quorlith::test::Display display = quorlith::test::start_xvfb();
  if (display.name.empty()) GTEST_SKIP() << "no Xvfb";
  Trial trial;
  const Json out = run_probe(trial, display.name, quorlith::test::fixture("window/user.js"));
  ASSERT_TRUE(out.is_object()) << out;

  // alert, confirm and prompt open nothing and answer at once.
  EXPECT_EQ(out["dialogs"], Json::parse(R"([true, false, null])"));

  // The picker is modal to the window and was opened once; its folder was scanned.
  EXPECT_EQ(out["folder"], trial.folder.string());
  EXPECT_EQ(out["pickers"], Json::parse(R"([{"modal": true, "parent": true}])"));
  EXPECT_EQ(out["verdict"], "4 FOUND");
  std::vector<std::string> found;
  for (const auto& hit : out["hits"]) found.push_back(fs::path(hit[0].get<std::string>()).filename().string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"clam-upx.exe", "clam.exe", "clam.pdf", "notes.txt"}));

  // The window: its content area, the minimum the toolkit keeps to, the dark variant.
  EXPECT_EQ(out["window"]["size"], Json::parse("[1180, 760]"));
  EXPECT_EQ(out["page"], Json::parse("[1180, 760]"));
  EXPECT_EQ(out["shrunk"], Json::parse("[940, 620]"));
  EXPECT_EQ(out["window"]["dark"], true);

  // One restore for one confirmation: no key reached the RESTORE button behind the box.
  EXPECT_EQ(out["boxAfterKeys"], true);
  EXPECT_EQ(out["viewAfterKeys"], "v-vault");
  // A restore onto a taken path says what the user can do; the file there stays.
  const std::string refusal =
      fmt::format("bad: {} already exists: move or rename it, then restore again", fs::canonical(trial.taken).string());
  size_t restored = 0, deleted = 0;
  for (const auto& toast : out["toasts"]) {
    const std::string text = toast.get<std::string>();
    if (text.starts_with("bad: ")) EXPECT_EQ(text, refusal);
    restored += text.starts_with("Restored to ");
    deleted += text == "Deleted for good";
  }
  EXPECT_EQ(restored, 1u) << out["toasts"];
  EXPECT_EQ(std::count(out["toasts"].begin(), out["toasts"].end(), Json(refusal)), 1) << out["toasts"];
  EXPECT_EQ(*quorlith::util::read_file(trial.taken), "a new file of that name\n");
  const fs::path back = out["vaultPath"].get<std::string>();
  EXPECT_TRUE(fs::exists(back)) << back;
  EXPECT_EQ(back.parent_path(), trial.folder);

  // DELETE opened by mouse: the box opens on CANCEL with a ring that shows, so Return deletes
  // nothing; Tab, then Return, deletes once.
  EXPECT_EQ(out["deleteOpened"][0], "m-cancel");
  EXPECT_NE(out["deleteOpened"][1], "none");
  EXPECT_EQ(out["deleteAfterReturn"], Json::parse(R"({"box": false, "rows": 1})"));
  EXPECT_EQ(out["deleteTabbed"][0], "m-ok");
  EXPECT_NE(out["deleteTabbed"][1], "none");
  EXPECT_EQ(deleted, 1u) << out["toasts"];
  EXPECT_TRUE(quorlith::quarantine::Vault::open(trial.home)->list()->empty());

  // The licences in the host's order.
  EXPECT_EQ(out["licences"],
            "Apache-2.0 2 · BSD-3-Clause 3 · CC-BY-4.0 4 · DRL 1.1 5 · GPL-2.0 6 · LGPL-3.0 1 · MIT 7");
  EXPECT_EQ(out["watch"], "ON");

  // The window's icons: the compiled-in default and the logo in several sizes.
  EXPECT_EQ(out["icons"]["default"], Json::parse("[32]"));
  EXPECT_GE(out["icons"]["window"].size(), 4u);

  // WebKit's own folders are named after the application identifier.
  for (const char* xdg : {"xdg-data", "xdg-cache"}) {
    EXPECT_TRUE(fs::is_directory(trial.dir.path() / xdg / "io.corvendrake.quorlith")) << xdg;
    EXPECT_FALSE(fs::exists(trial.dir.path() / xdg / "quorlith")) << xdg;
    EXPECT_FALSE(fs::exists(trial.dir.path() / xdg / "window_probe")) << xdg;
  }
}

// Real key events from the X server, typed by xdotool, where the toolkit's own translation
// matters: Shift+Tab arrives as ISO_Left_Tab, and a button reached by Tab shows its ring.
TEST(Window, KeysTypedIntoTheXServer) {
  ASSERT_TRUE(quorlith::util::find_in_path("xdotool")) << "xdotool is missing: scripts/setup installs it";
  quorlith::test::Display display = quorlith::test::start_xvfb();
  if (display.name.empty()) GTEST_SKIP() << "no Xvfb";
  Trial trial;
  const Json out = run_probe(trial, display.name, quorlith::test::fixture("window/keys.js"));
  ASSERT_TRUE(out.is_object()) << out;

  // Tab to FULL, then Return: FULL is selected and nothing starts; likewise WATCH in the rail.
  EXPECT_EQ(out["fullReached"], true);
  EXPECT_EQ(out["kindAfterReturn"], "full");
  EXPECT_EQ(out["watchReached"], true);
  EXPECT_EQ(out["viewAfterReturn"], "v-watch");
  EXPECT_EQ(out["scan"]["running"], false);
  EXPECT_EQ(out["scan"]["report"], nullptr);
  EXPECT_FALSE(fs::exists(trial.home / "reports/last-scan.json"));

  // The box opens on CANCEL; Tab goes to the confirm button, Shift+Tab back to CANCEL and on
  // round; Escape cancels, so the item stays in the vault.
  EXPECT_EQ(out["box"], Json::parse(R"(["m-cancel", "m-ok", "m-cancel", "m-ok"])"));
  EXPECT_EQ(out["boxAfterEscape"], "closed");
  EXPECT_EQ(quorlith::quarantine::Vault::open(trial.home)->list()->size(), 1u);
  EXPECT_EQ(*quorlith::util::read_file(trial.taken), "a new file of that name\n");

  // 1147 typed into the time field is 11:47, and the host stores it.
  EXPECT_EQ(out["timeFocused"], "s-time");
  EXPECT_EQ(out["time"], "11:47");
  ASSERT_TRUE(out["stored"].is_object()) << out["stored"];
  EXPECT_EQ(out["stored"]["every"], "day");
  EXPECT_EQ(out["stored"]["hour"], 11);
  EXPECT_EQ(out["stored"]["minute"], 47);

  EXPECT_EQ(out["kindsFit"], Json::parse(R"(["quick fits", "full fits", "folder fits"])"));
}

}  // namespace
}  // namespace quorlith_app
