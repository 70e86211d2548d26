#include "quorlith/update.h"

#include <ctime>

#include <gtest/gtest.h>

#include "quorlith/util/fs.h"
#include "quorlith/util/utf8.h"
#include "support/support.h"

namespace quorlith::update {
namespace {

namespace fs = std::filesystem;
using util::Json;

TEST(UpdateConfig, SixLinesInOrder) {
  util::TempDir tmp;
  auto home = tmp.path() / "home";
  auto db = tmp.path() / "data" / "db" / "clamav";
  test::write(home / "engine" / "freshclam.conf", "old content that is much longer than the new one\n");
  auto conf = write_config(home, db);
  ASSERT_TRUE(conf) << conf.error().chain();
  EXPECT_EQ(*conf, home / "engine" / "freshclam.conf");
  EXPECT_TRUE(fs::is_directory(db));
  auto text = util::read_file(*conf);
  ASSERT_TRUE(text);
  auto lines = util::lines(*text);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "# Written by Quorlith. Private to this app; not a system service.");
  EXPECT_EQ(lines[1], "DatabaseDirectory " + db.string());
  EXPECT_EQ(lines[2], "UpdateLogFile " + (home / "engine" / "freshclam.log").string());
  EXPECT_EQ(lines[3], "LogTime yes");
  EXPECT_EQ(lines[4], "DatabaseMirror database.clamav.net");
  EXPECT_EQ(lines[5], "Foreground yes");
  EXPECT_TRUE(text->ends_with("Foreground yes\n"));
  // No temporary left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "engine"), fs::directory_iterator()), 1);
}

TEST(UpdateConfig, PathsThatAreNotUtf8AreWrittenAsText) {
  util::TempDir tmp;
  auto db = tmp.path() / "db\xff" / "clamav";
  auto conf = write_config(tmp.path(), db, "mirror.example");
  ASSERT_TRUE(conf) << conf.error().chain();
  EXPECT_TRUE(fs::is_directory(db));
  auto lines = util::lines(*util::read_file(*conf));
  EXPECT_EQ(lines[1], "DatabaseDirectory " + tmp.path().string() + "/db\xEF\xBF\xBD/clamav");
  EXPECT_EQ(lines[4], "DatabaseMirror mirror.example");
}

TEST(UpdateConfig, FolderThatCannotBeCreatedFails) {
  util::TempDir tmp;
  test::write(tmp.path() / "engine", "a file where the folder should be");
  EXPECT_FALSE(write_config(tmp.path(), tmp.path() / "db"));
}

TEST(UpdateRecord, JsonFormAndReadingBack) {
  util::TempDir tmp;
  LastUpdate r{1700000000, Outcome::UpToDate, "line one\nline two", "/usr/bin/freshclam",
               "installed copy (development fallback)"};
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

  LastUpdate none{5, Outcome::Failed, "x", std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(none)["tool"], nullptr);
  EXPECT_EQ(to_json(none)["tool_source"], nullptr);

  struct Case {
    std::string text;
    std::optional<LastUpdate> expected;
  };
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
  fs::remove(file);
  EXPECT_EQ(last(tmp.path()), std::nullopt);
}

TEST(UpdateRecord, NowIsUnixSeconds) {
  auto before = static_cast<uint64_t>(::time(nullptr));
  auto now = now_unix();
  auto after = static_cast<uint64_t>(::time(nullptr));
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace quorlith::update
