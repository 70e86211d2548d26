/*
 * Pins the text form of the saved settings and the rules for reading it, then follows a settings
 * file through start-up and saving. The first tests work on text alone: settings_text writes it
 * and read_settings parses or refuses it. The later ones put something at app-settings.json in a
 * temporary data home before App::open, because opening is what reads it. They then change the
 * settings in memory with settings.with, which does not touch the disk, and write them with
 * save_settings.
 */
#include "jobs/settings.h"

#include <gtest/gtest.h>

#include "jobs/app.h"
#include "quorlith/util/fs.h"
#include "support.h"

namespace quorlith_app::jobs {
namespace {

namespace fs = std::filesystem;
using quorlith::test::TempDir;

// Most fields differ from their defaults, so one that is dropped or mixed up shows. since_unix and
// schedule_handled lie 3600 seconds apart, so swapping them fails the comparison.
Settings full_settings() {
  Settings s;
  s.watch_on = true;
  s.watch_quarantine = false;
  s.watch_extra = {"/data/inbox", "/data/two words"};
  s.watch_removed = {};
  quorlith::schedule::Schedule rule;
  rule.on = true;
  rule.every = quorlith::schedule::Every::week;
  rule.weekday = 2;
  rule.hour = 3;
  rule.minute = 30;
  rule.kind = "quick";
  rule.since_unix = 1700000000;
  s.schedule = rule;
  s.schedule_handled = 1700003600;
  s.update_mirror = "mirror.example.org:8080";
  return s;
}

// Whole strings are compared, so the key order, the two-space indent, empty lists on one line and
// the lack of a final line break all count. Unset values are written as null, not left out.
TEST(Settings, WritingFormIsExact) {
  EXPECT_EQ(settings_text(Settings{}),
            "{\n"
            "  \"watch_on\": false,\n"
            "  \"watch_quarantine\": false,\n"
            "  \"watch_extra\": [],\n"
            "  \"watch_removed\": [],\n"
            "  \"schedule\": null,\n"
            "  \"schedule_handled\": null,\n"
            "  \"update_mirror\": \"database.clamav.net\"\n"
            "}");
  // full_settings does not set quarantine or catch_up, so the false and true here are the
  // schedule's own defaults, written out all the same.
  EXPECT_EQ(settings_text(full_settings()),
            "{\n"
            "  \"watch_on\": true,\n"
            "  \"watch_quarantine\": false,\n"
            "  \"watch_extra\": [\n"
            "    \"/data/inbox\",\n"
            "    \"/data/two words\"\n"
            "  ],\n"
            "  \"watch_removed\": [],\n"
            "  \"schedule\": {\n"
            "    \"on\": true,\n"
            "    \"every\": \"week\",\n"
            "    \"weekday\": 2,\n"
            "    \"hour\": 3,\n"
            "    \"minute\": 30,\n"
            "    \"kind\": \"quick\",\n"
            "    \"quarantine\": false,\n"
            "    \"catch_up\": true,\n"
            "    \"since_unix\": 1700000000\n"
            "  },\n"
            "  \"schedule_handled\": 1700003600,\n"
            "  \"update_mirror\": \"mirror.example.org:8080\"\n"
            "}");
}

// The default value takes the null schedule through the round trip, the full one the nested object
// and the filled list.
TEST(Settings, WrittenFormReadsBack) {
  for (const auto& s : {Settings{}, full_settings()}) {
    auto back = read_settings(settings_text(s));
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(*back, s);
  }
}

// watch_on and watch_quarantine are required; other known keys may be absent and unknown ones are
// passed over. null means unset for schedule and schedule_handled but is refused for watch_extra
// and update_mirror. One bad element, such as the 2 among the folders, refuses the whole text.
TEST(Settings, ReadingRules) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // The row with a list for the schedule gives its fields by position: on, every, weekday, hour,
  // minute, kind. In the mirror row the raw string keeps \n as a JSON escape, so the parsed name
  // holds a real line break, and that is refused.
  const Case cases[] = {
      {R"({"watch_on": true, "watch_quarantine": false})", true},
      {R"({"watch_quarantine": true, "watch_on": false, "theme": {"dark": [1, 2]}})", true},
      {R"({"watch_on": true, "watch_quarantine": false, "schedule": null, "schedule_handled": null})", true},
      {R"({"watch_on": true, "watch_quarantine": false, "schedule": [true, "day", 0, 3, 0, "full"]})", true},
      {" \n{\"watch_on\": true, \"watch_quarantine\": false}\n\t", true},
      {R"({"watch_on": true})", false},                                                // watch_quarantine missing
      {R"({"watch_on": true, "watch_quarantine": false, "watch_on": false})", false},  // repeated key
      {R"({"watch_on": 1, "watch_quarantine": false})", false},
      {R"({"watch_on": true, "watch_quarantine": false, "watch_extra": null})", false},
      {R"({"watch_on": true, "watch_quarantine": false, "watch_extra": ["/a", 2]})", false},
      {R"({"watch_on": true, "watch_quarantine": false, "schedule_handled": 1.5})", false},
      {R"({"watch_on": true, "watch_quarantine": false, "schedule": {"on": true, "every": "day", "hour": 300,
           "minute": 0, "kind": "quick"}})",
       false},
      {R"({"watch_on": true, "watch_quarantine": false} x)", false},
      {R"({"watch_on": true, "watch_quar)", false},  // a write cut short
      {R"({"watch_on": true, "watch_quarantine": false, "update_mirror": "db.local.example"})", true},
      {R"({"watch_on": true, "watch_quarantine": false, "update_mirror": "db.example\nDatabaseDirectory /etc"})",
       false},
      {R"({"watch_on": true, "watch_quarantine": false, "update_mirror": null})", false},
      {R"([true, false])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto s = read_settings(c.text);
    EXPECT_EQ(s.has_value(), c.accepted) << c.text;
  }
  // The first row must stay the one with just the two required keys: this checks that absent keys
  // take their defaults.
  auto minimal = read_settings(cases[0].text);
  ASSERT_TRUE(minimal);
  Settings expected;
  expected.watch_on = true;
  EXPECT_EQ(*minimal, expected);
}

TEST(Settings, StartUpTakesDefaultsForABadFileAndLeavesItAlone) {
  TempDir dir;
  const std::string bad = R"({"watch_on": true})";
  // watch_quarantine is absent, so the text is refused as a whole, and its watch_on must not reach
  // the settings in memory.
  quorlith::test::write(dir.path() / "app-settings.json", bad);
  auto app = App::open(dir.path());
  EXPECT_EQ(app->settings.copy(), Settings{});
  EXPECT_EQ(*quorlith::util::read_file(dir.path() / "app-settings.json"), bad);

  // The first save replaces it.
  app->settings.with([](Settings& s) { s.watch_on = true; });
  app->save_settings();
  // load_settings reads the disk, so this shows that the change reached the file.
  EXPECT_EQ(load_settings(dir.path()).watch_on, true);
}

// A file this version cannot use (one written by a newer version, say) gives the defaults, and
// the first save keeps it beside, replacing an older one, so the user's choices are not lost.
TEST(Settings, AFileThatCannotBeUsedIsKeptBesideAtTheFirstSave) {
  TempDir dir;
  // The refusal comes from the schedule; the watch keys are fine on their own but are still not
  // taken over.
  const std::string newer =
      R"({"watch_on": true, "watch_quarantine": false, "watch_extra": ["/data/photos"], "watch_removed": [],)"
      R"( "schedule": {"on": true, "every": "fortnight", "hour": 3, "minute": 0, "kind": "quick"}})";
  // Planted so that the test can tell replacing an earlier rejected file from leaving it in place.
  quorlith::test::write(dir.path() / "app-settings.json.rejected", "an older rejected file");
  quorlith::test::write(dir.path() / "app-settings.json", newer);
  auto app = App::open(dir.path());
  EXPECT_EQ(app->settings.copy(), Settings{});
  EXPECT_EQ(*quorlith::util::read_file(dir.path() / "app-settings.json"), newer);

  app->settings.with([](Settings& s) { s.watch_quarantine = true; });
  app->save_settings();
  EXPECT_EQ(*quorlith::util::read_file(dir.path() / "app-settings.json.rejected"), newer);
  EXPECT_TRUE(load_settings(dir.path()).watch_quarantine);
  // Kept once: later saves leave it alone.
  app->save_settings();
  // By now app-settings.json is the program's own valid file; moving it aside again would
  // overwrite the user's original here.
  EXPECT_EQ(*quorlith::util::read_file(dir.path() / "app-settings.json.rejected"), newer);
}

TEST(Settings, UnknownKeyIsDroppedAtTheNextSave) {
  TempDir dir;
  quorlith::test::write(dir.path() / "app-settings.json",
                        R"({"watch_on": true, "watch_quarantine": true, "colour": "red"})");
  auto app = App::open(dir.path());
  EXPECT_TRUE(app->settings.copy().watch_quarantine);
  app->save_settings();
  auto text = *quorlith::util::read_file(dir.path() / "app-settings.json");
  EXPECT_EQ(text.find("colour"), std::string::npos);
  // Equality with the settings in memory shows that the save lost nothing but the unknown key.
  EXPECT_EQ(*read_settings(text), app->settings.copy());
}

// A failed save neither throws nor takes the change back. The inner folder keeps the directory
// from being empty, so a plain remove cannot clear it away either.
TEST(Settings, AFailedSaveKeepsTheChangeInMemory) {
  TempDir dir;
  // A folder where the file should be: the save cannot replace it.
  quorlith::test::make_dirs(dir.path() / "app-settings.json" / "inside");
  auto app = App::open(dir.path());
  app->settings.with([](Settings& s) { s.watch_quarantine = true; });
  app->save_settings();
  EXPECT_TRUE(app->settings.copy().watch_quarantine);
  EXPECT_TRUE(fs::is_directory(dir.path() / "app-settings.json" / "inside"));
}

}  // namespace
}  // namespace quorlith_app::jobs
