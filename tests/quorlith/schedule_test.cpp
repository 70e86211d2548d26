/*
 * Checks the scan scheduler's date arithmetic, rule check and JSON form by comparing its answers
 * with fixed tables. Small helpers build the inputs: a wall time in a named zone becomes a Now,
 * and a valid schedule is copied and bent one step from valid. Expected instants are written
 * separately as UTC dates, so a mistake in zone handling cannot cancel itself out. Most tests loop
 * over their table and attach the case to a failure, and they share only constants and pure
 * helpers, so they can run in any order.
 */
#include "quorlith/watch/schedule.h"

#include <limits>

#include <gtest/gtest.h>

namespace quorlith::schedule {
namespace {

using namespace std::chrono;

// Real zones, so the tests never depend on the machine's own zone or clock. Berlin sets its
// clocks forward 02:00 → 03:00 on 2025-03-30 and back 03:00 → 02:00 on 2025-10-26; Troll jumps
// two hours, 01:00 → 03:00, on 2025-03-30; Dhaka jumped 23:00 → 00:00 on 2009-06-19.
constexpr std::string_view kBerlin = "Europe/Berlin";
// The two-hour gap is what makes a date without a slot possible. The tries reach 90 minutes past
// the asked time, so a one-hour gap like Berlin's is always crossed, while 01:00 here is still
// inside the gap at its last try, 02:30.
constexpr std::string_view kTroll = "Antarctica/Troll";
// This gap runs up to midnight, so a slot pushed forward out of it has to change its date as well
// as its time.
constexpr std::string_view kDhaka = "Asia/Dhaka";

// Looks the name up in the time zone database; locate_zone throws on a name it does not know,
// which fails the test. The slot test compares the returned pointers, so the same name must give
// the same pointer each time.
const Zone* zone(std::string_view name) { return Zone::of(date::locate_zone(name)); }

// A calendar date with no zone attached; it becomes an instant only once it is combined with a
// zone. The date is not validated, so callers must pass one that exists.
date::local_days day(int y, int m, int d) { return date::local_days{date::year{y} / m / d}; }

// Local wall time in a zone; a time that occurs twice is taken as its earlier or later instant.
Now at(std::string_view zone_name, date::local_days d, int h, int m, int s = 0, int ms = 0,
       date::choose which = date::choose::earliest) {
  // The parts are added to local midnight as wall-clock time, before any zone is applied. On a day
  // when the clocks change, h therefore means what the clock shows, not the hours elapsed since
  // midnight.
  date::local_time<system_clock::duration> local{d.time_since_epoch() + hours(h) + minutes(m) + seconds(s) +
                                                 milliseconds(ms)};
  // `which` matters only when the wall time is ambiguous or missing. On 2025-10-26 in Berlin,
  // 02:30 is 00:30 UTC with earliest and 01:30 UTC with latest.
  return Now(zone(zone_name), local, which);
}

// Unix seconds of a UTC time: the independent oracle for slots.
int64_t utc(int y, int mo, int d, int h, int mi) {
  // Dividing a duration by 1s gives a plain count of seconds: utc(2025, 1, 15, 2, 0) is
  // 1736906400. No zone is consulted.
  return (date::sys_days{date::year{y} / mo / d} + hours(h) + minutes(mi)).time_since_epoch() / 1s;
}

// Fields not named here keep the defaults of Schedule, among them catch-up, which is on by
// default. The values are not checked, so tests can also build out-of-range times such as 24:00.
Schedule daily(uint8_t hour, uint8_t minute) {
  return {.on = true, .every = Every::day, .hour = hour, .minute = minute, .kind = "quick"};
}

// Weekdays count from 0 for Monday, so 6 is Sunday. Like daily(), it accepts out-of-range values
// for the tests that need them.
Schedule weekly(uint8_t weekday, uint8_t hour, uint8_t minute) {
  return {.on = true, .every = Every::week, .weekday = weekday, .hour = hour, .minute = minute, .kind = "full"};
}

// Works on its own copy, so a schedule passed in by name can be reused unchanged for the next
// case.
template <class Change>
Schedule with(Schedule s, Change change) {
  change(s);
  return s;
}

// Fixes the order of the rules as well as their texts: time, then weekday, then kind. The schedule
// with weekday 9, hour 24 and kind "deep" breaks all three and must report the time. The weekday
// is checked even on a daily schedule, which does not use it, and kind must match exactly in case
// and spacing.
TEST(Check, NamesTheFirstRuleBroken) {
  struct Case {
    Schedule schedule;
    std::optional<std::string_view> message;
  };
  constexpr std::string_view kTime = "the time must be between 00:00 and 23:59";
  constexpr std::string_view kWeekday = "the weekday must be 0 (Monday) to 6 (Sunday)";
  constexpr std::string_view kKind = "a scheduled scan is quick or full";
  const Case cases[] = {
      {daily(3, 0), std::nullopt},
      {weekly(6, 23, 59), std::nullopt},
      {with(daily(0, 0), [](Schedule& s) { s.on = false; }), std::nullopt},
      {with(weekly(9, 24, 0), [](Schedule& s) { s.kind = "deep"; }), kTime},
      {daily(12, 60), kTime},
      {daily(255, 255), kTime},
      {with(daily(3, 0), [](Schedule& s) { s.weekday = 7; }), kWeekday},
      {with(weekly(7, 3, 0), [](Schedule& s) { s.kind = "deep"; }), kWeekday},
      {with(daily(3, 0), [](Schedule& s) { s.kind = "Quick"; }), kKind},
      {with(daily(3, 0), [](Schedule& s) { s.kind = "full "; }), kKind},
      {with(daily(3, 0), [](Schedule& s) { s.kind = ""; }), kKind},
  };
  for (const auto& c : cases) {
    auto checked = c.schedule.check();
    SCOPED_TRACE(util::to_compact(to_json(c.schedule)));
    if (!c.message) {
      // The text after << is evaluated only when the assertion fails, which is exactly when
      // checked holds an error to read.
      EXPECT_TRUE(checked.has_value()) << checked.error().chain();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().chain(), *c.message);
    }
  }
}

// Expects slot_on to try the asked wall time and then up to three more, 30 minutes apart, and to
// take the first that exists. Troll's 01:30 shows the limit: 01:30, 02:00 and 02:30 are missing,
// and 03:00 is the fourth and last try. An hour or minute out of range gives no slot rather than
// rolling over into the next day.
TEST(SlotOn, MapsTheWallTimeThroughGapsAndFolds) {
  struct Case {
    std::string_view zone;
    date::local_days date;
    uint8_t hour, minute;
    std::optional<int64_t> slot;
    std::string_view offset = "";  // the slot's local offset, when checked
  };
  // Different wall times may share one slot: in Berlin on 2025-03-30, 02:00, 02:30 and 03:00 all
  // give 01:00 UTC. The UTC date can also differ from the local one, as midnight on 15 January is
  // 23:00 UTC on the 14th.
  const Case cases[] = {
      {kBerlin, day(2025, 1, 15), 3, 0, utc(2025, 1, 15, 2, 0), "+01:00"},
      {kBerlin, day(2025, 6, 10), 3, 0, utc(2025, 6, 10, 1, 0), "+02:00"},
      {kBerlin, day(2025, 1, 15), 0, 0, utc(2025, 1, 14, 23, 0)},
      {kBerlin, day(2025, 1, 15), 23, 59, utc(2025, 1, 15, 22, 59)},
      // Clocks forward: 02:30 becomes 03:00; 02:15 tries 02:45, then becomes 03:15.
      {kBerlin, day(2025, 3, 30), 2, 30, utc(2025, 3, 30, 1, 0), "+02:00"},
      {kBerlin, day(2025, 3, 30), 2, 15, utc(2025, 3, 30, 1, 15), "+02:00"},
      {kBerlin, day(2025, 3, 30), 2, 0, utc(2025, 3, 30, 1, 0)},
      {kBerlin, day(2025, 3, 30), 1, 59, utc(2025, 3, 30, 0, 59), "+01:00"},
      {kBerlin, day(2025, 3, 30), 3, 0, utc(2025, 3, 30, 1, 0)},
      // Clocks back: the first of the two 02:30s.
      {kBerlin, day(2025, 10, 26), 2, 30, utc(2025, 10, 26, 0, 30), "+02:00"},
      {kBerlin, day(2025, 10, 26), 2, 0, utc(2025, 10, 26, 0, 0), "+02:00"},
      {kBerlin, day(2025, 10, 26), 3, 0, utc(2025, 10, 26, 2, 0), "+01:00"},
      // Two hours forward: 01:00, 01:30, 02:00 and 02:30 are all missing; 02:00 reaches 03:00.
      {kTroll, day(2025, 3, 30), 1, 0, std::nullopt},
      {kTroll, day(2025, 3, 30), 1, 30, utc(2025, 3, 30, 1, 0), "+02:00"},  // the last try, 03:00
      {kTroll, day(2025, 3, 30), 2, 0, utc(2025, 3, 30, 1, 0), "+02:00"},
      {kTroll, day(2025, 3, 30), 2, 45, utc(2025, 3, 30, 1, 15), "+02:00"},
      {kTroll, day(2025, 3, 30), 3, 0, utc(2025, 3, 30, 1, 0), "+02:00"},
      {kTroll, day(2025, 3, 29), 1, 0, utc(2025, 3, 29, 1, 0), "+00:00"},
      // A try past midnight lands on the next date: 23:50 becomes 00:20 of the 20th.
      {kDhaka, day(2009, 6, 19), 23, 50, utc(2009, 6, 19, 17, 20), "+07:00"},
      {kDhaka, day(2009, 6, 19), 22, 59, utc(2009, 6, 19, 16, 59), "+06:00"},
      {kBerlin, day(2025, 1, 15), 24, 0, std::nullopt},
      {kBerlin, day(2025, 1, 15), 3, 60, std::nullopt},
      {kBerlin, day(2025, 1, 15), 255, 255, std::nullopt},
  };
  for (const auto& c : cases) {
    // fmt prints a uint8_t as a number, so the hour and minute need no cast here.
    SCOPED_TRACE(fmt::format("{} {} {:02}:{:02}", c.zone, date::format("%F", c.date), c.hour, c.minute));
    auto slot = slot_on(zone(c.zone), c.date, c.hour, c.minute);
    ASSERT_EQ(slot.has_value(), c.slot.has_value());
    // The assertion above has shown that both sides agree on having a value, so past this line
    // c.slot can be dereferenced too.
    if (!slot) continue;
    // The raw count can be compared with Unix seconds only while the slot keeps whole-second
    // precision; a finer duration would change the number.
    EXPECT_EQ(slot->get_sys_time().time_since_epoch().count(), *c.slot);
    EXPECT_EQ(slot->get_time_zone(), zone(c.zone));
    if (!c.offset.empty()) {
      EXPECT_EQ(offset_text(slot->get_info().offset), c.offset);
    }
  }
}

// One row for both due() and next_slot(). `handled` is the Unix time of the slot last dealt with,
// or empty if there is none, and `due` is the expected answer of whichever function is tested. An
// empty `due` means that no slot is expected.
struct DueCase {
  std::string_view name;
  Schedule schedule;
  std::optional<int64_t> handled;
  Now now;
  std::optional<int64_t> due;
};

// Pins a two-step rule: find the latest slot at or before now, then accept or reject that one
// slot. A rejected slot is not replaced by an older one, so a machine that was off for three days
// gets one scan, not three. Only a slot that is still ahead, or a date with no slot at all, sends
// the search further back.
TEST(Due, FindsOnlyTheLatestSlot) {
  // 2025-01-13 is a Monday, 2025-01-15 a Wednesday; Berlin is UTC+1 in January.
  const int64_t today3 = utc(2025, 1, 15, 2, 0);
  // Without catch-up a slot stays due for 600 seconds, counted in whole seconds. For a slot at
  // 03:00:00, 03:10:00.999 is 600 seconds late and still due, while 03:10:01 is 601 and too late.
  const Schedule no_catch_up = with(daily(3, 0), [](Schedule& s) { s.catch_up = false; });
  // `handled` and since_unix are both exclusive lower bounds: a slot equal to either is rejected,
  // and one a second later passes. For weekly schedules, Thursday (3) seen from Wednesday the 15th
  // (2) lies six days back, on the 9th. The second 02:30 of the fold is an hour after its slot,
  // and it is still due only because catch-up is on.
  const DueCase cases[] = {
      {"slot exactly at now", daily(3, 0), {}, at(kBerlin, day(2025, 1, 15), 3, 0), today3},
      {"slot exactly at now, no catch-up", no_catch_up, {}, at(kBerlin, day(2025, 1, 15), 3, 0), today3},
      {"a millisecond before the slot: yesterday's",
       daily(3, 0),
       {},
       at(kBerlin, day(2025, 1, 15), 2, 59, 59, 999),
       utc(2025, 1, 14, 2, 0)},
      {"600 s late, no catch-up", no_catch_up, {}, at(kBerlin, day(2025, 1, 15), 3, 10), today3},
      {"600.999 s late: the fraction is dropped",
       no_catch_up,
       {},
       at(kBerlin, day(2025, 1, 15), 3, 10, 0, 999),
       today3},
      {"601 s late, no catch-up: no older slot either",
       no_catch_up,
       {},
       at(kBerlin, day(2025, 1, 15), 3, 10, 1),
       std::nullopt},
      {"601 s late with catch-up", daily(3, 0), {}, at(kBerlin, day(2025, 1, 15), 3, 10, 1), today3},
      {"off three days: today's slot, not the missed ones", daily(3, 0), utc(2025, 1, 11, 2, 0),
       at(kBerlin, day(2025, 1, 15), 9, 0), today3},
      {"22:00 at 09:00: yesterday's", daily(22, 0), {}, at(kBerlin, day(2025, 1, 15), 9, 0), utc(2025, 1, 14, 21, 0)},
      {"yesterday's handled: the day before is not looked at", daily(22, 0), utc(2025, 1, 14, 21, 0),
       at(kBerlin, day(2025, 1, 15), 9, 0), std::nullopt},
      {"handled a second before", daily(3, 0), today3 - 1, at(kBerlin, day(2025, 1, 15), 9, 0), today3},
      {"handled later", daily(3, 0), today3 + 1, at(kBerlin, day(2025, 1, 15), 9, 0), std::nullopt},
      {"at since_unix",
       with(daily(3, 0), [&](Schedule& s) { s.since_unix = today3; }),
       {},
       at(kBerlin, day(2025, 1, 15), 9, 0),
       std::nullopt},
      {"a second after since_unix",
       with(daily(3, 0), [&](Schedule& s) { s.since_unix = today3 - 1; }),
       {},
       at(kBerlin, day(2025, 1, 15), 9, 0),
       today3},
      {"off",
       with(daily(3, 0), [](Schedule& s) { s.on = false; }),
       {},
       at(kBerlin, day(2025, 1, 15), 9, 0),
       std::nullopt},
      {"Monday at 02:00: the Monday before",
       weekly(0, 3, 0),
       {},
       at(kBerlin, day(2025, 1, 13), 2, 0),
       utc(2025, 1, 6, 2, 0)},
      {"weekly, midweek", weekly(0, 3, 0), {}, at(kBerlin, day(2025, 1, 15), 12, 0), utc(2025, 1, 13, 2, 0)},
      {"weekly on Thursday, Wednesday now",
       weekly(3, 3, 0),
       {},
       at(kBerlin, day(2025, 1, 15), 12, 0),
       utc(2025, 1, 9, 2, 0)},
      {"weekly, today before the slot: a week back",
       weekly(2, 3, 0),
       {},
       at(kBerlin, day(2025, 1, 15), 2, 0),
       utc(2025, 1, 8, 2, 0)},
      {"weekday out of range", weekly(7, 3, 0), {}, at(kBerlin, day(2025, 1, 15), 12, 0), std::nullopt},
      {"hour out of range", daily(24, 0), {}, at(kBerlin, day(2025, 1, 15), 12, 0), std::nullopt},
      // Clocks forward: the 02:30 slot is at 03:00.
      {"gap", daily(2, 30), {}, at(kBerlin, day(2025, 3, 30), 3, 0), utc(2025, 3, 30, 1, 0)},
      {"gap, just before the moved slot",
       daily(2, 30),
       {},
       at(kBerlin, day(2025, 3, 30), 1, 59, 59),
       utc(2025, 3, 29, 1, 30)},
      // Clocks back: the second 02:30 belongs to the slot of the first.
      {"fold, second 02:30",
       daily(2, 30),
       {},
       at(kBerlin, day(2025, 10, 26), 2, 30, 0, 0, date::choose::latest),
       utc(2025, 10, 26, 0, 30)},
      {"fold, second 02:30, first handled", daily(2, 30), utc(2025, 10, 26, 0, 30),
       at(kBerlin, day(2025, 10, 26), 2, 30, 0, 0, date::choose::latest), std::nullopt},
      // A date without a slot is skipped.
      {"two-hour jump skips the date", daily(1, 0), {}, at(kTroll, day(2025, 3, 30), 12, 0), utc(2025, 3, 29, 1, 0)},
  };
  // Optionals are compared whole, so an empty result matches only an empty expectation. EXPECT
  // lets the remaining cases run after a failure, and the name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(due(c.schedule, c.handled, c.now), c.due) << c.name;
}

// Complements due() at the boundary: at exactly 03:00 today's slot is due and the next one is
// tomorrow's, so the instant is neither lost nor counted twice. An off or out-of-range schedule
// has no next slot.
TEST(NextSlot, FindsTheFirstSlotStrictlyAfterNow) {
  // The largest possible since_unix would rule out every slot if next_slot() looked at it. In the
  // Troll case 30 March has no 01:00 slot, so the answer is 01:00 on the 31st, which at UTC+2 is
  // 23:00 UTC on the 30th. In the fold case the answer moves to UTC+1, so 02:30 on the 27th is
  // 01:30 UTC.
  const DueCase cases[] = {
      {"slot exactly at now: tomorrow's", daily(3, 0), {}, at(kBerlin, day(2025, 1, 15), 3, 0), utc(2025, 1, 16, 2, 0)},
      {"half a second before", daily(3, 0), {}, at(kBerlin, day(2025, 1, 15), 2, 59, 59, 500), utc(2025, 1, 15, 2, 0)},
      {"Monday at 02:00: today's", weekly(0, 3, 0), {}, at(kBerlin, day(2025, 1, 13), 2, 0), utc(2025, 1, 13, 2, 0)},
      {"Monday just after: next Monday",
       weekly(0, 3, 0),
       {},
       at(kBerlin, day(2025, 1, 13), 3, 0, 0, 1),
       utc(2025, 1, 20, 2, 0)},
      {"since_unix and handled play no part",
       with(daily(3, 0), [](Schedule& s) { s.since_unix = std::numeric_limits<int64_t>::max(); }),
       std::numeric_limits<int64_t>::max(), at(kBerlin, day(2025, 1, 15), 9, 0), utc(2025, 1, 16, 2, 0)},
      {"off",
       with(daily(3, 0), [](Schedule& s) { s.on = false; }),
       {},
       at(kBerlin, day(2025, 1, 15), 9, 0),
       std::nullopt},
      {"weekday out of range", weekly(7, 3, 0), {}, at(kBerlin, day(2025, 1, 15), 9, 0), std::nullopt},
      {"minute out of range", daily(3, 60), {}, at(kBerlin, day(2025, 1, 15), 9, 0), std::nullopt},
      {"gap: 02:30 runs at 03:00", daily(2, 30), {}, at(kBerlin, day(2025, 3, 30), 1, 0), utc(2025, 3, 30, 1, 0)},
      {"two-hour jump skips the date", daily(1, 0), {}, at(kTroll, day(2025, 3, 30), 0, 30), utc(2025, 3, 30, 23, 0)},
      {"fold: first 02:30 passed, the second is the same slot",
       daily(2, 30),
       {},
       at(kBerlin, day(2025, 10, 26), 2, 45),
       utc(2025, 10, 27, 1, 30)},
  };
  // c.handled is left out because next_slot() has no such parameter; the column is filled only to
  // fit the shared row type.
  for (const auto& c : cases) EXPECT_EQ(next_slot(c.schedule, c.now), c.due) << c.name;
}

// The sign must apply to the whole offset, with hours and minutes taken from its size. -19800
// seconds is 5 h 30 min west and reads "-05:30"; rounding the hours down instead would give -6.
// Zero takes a plus sign.
TEST(OffsetText, WritesSignHoursAndMinutes) {
  EXPECT_EQ(offset_text(7200s), "+02:00");
  EXPECT_EQ(offset_text(-19800s), "-05:30");
  EXPECT_EQ(offset_text(0s), "+00:00");
  EXPECT_EQ(offset_text(20700s), "+05:45");
  EXPECT_EQ(offset_text(-43200s), "-12:00");
  EXPECT_EQ(offset_text(50400s), "+14:00");
  // Takes the offset from a real zone instead of a literal: in January it is -12600 seconds, three
  // and a half hours.
  EXPECT_EQ(offset_text(at("America/St_Johns", day(2025, 1, 15), 12, 0).get_info().offset), "-03:30");
}

// Compares the exact text, so the writer must keep insertion order; an object that sorted its keys
// would fail. All nine keys are written even when a value equals its default.
TEST(ScheduleJson, WritesAllNineKeysInFieldOrder) {
  Schedule s = weekly(4, 7, 5);
  s.quarantine = true;
  s.catch_up = false;
  // A negative time checks that the field is written and read back as a signed number.
  s.since_unix = -12;
  EXPECT_EQ(util::to_compact(to_json(s)),
            R"({"on":true,"every":"week","weekday":4,"hour":7,"minute":5,"kind":"full","quarantine":true,)"
            R"("catch_up":false,"since_unix":-12})");
  // Writing uses the plain string form, although reading also accepts {"day":null}.
  EXPECT_EQ(to_json(daily(0, 0))["every"], "day");
  // Whatever is written must read back equal, including a default-constructed Schedule.
  for (const Schedule& value : {s, daily(23, 59), Schedule{}}) {
    auto back = schedule_from_json(to_json(value));
    ASSERT_TRUE(back.has_value()) << back.error().chain();
    EXPECT_EQ(*back, value);
  }
}

// Passes on an error from either step, parsing or conversion, so a test that only asks whether
// read() failed does not show which step refused the text.
Result<Schedule> read(std::string_view text) {
  auto json = util::parse_json(text);
  if (!json) return std::unexpected(json.error());
  return schedule_from_json(*json);
}

// Five keys are required: on, every, hour, minute and kind. The other four fall back to defaults,
// key order is free and unknown keys such as "extra" are ignored. Reading does not apply the rules
// of check(): kind "anything" and hour 255 both load.
TEST(ScheduleJson, ReadsObjectsAndArraysWithDefaults) {
  const Schedule minimal = weekly(0, 3, 0);
  const Schedule minimal_quick = with(minimal, [](Schedule& s) { s.kind = "quick"; });
  struct Case {
    std::string_view text;
    Schedule expected;
  };
  // In the array form position stands for the key, in the order the fields are written. The first
  // six values are required and the rest may be dropped from the end, so a seventh value sets
  // quarantine, and since_unix can be given only together with quarantine and catch_up.
  const Case cases[] = {
      {R"({"on":true,"every":"week","hour":3,"minute":0,"kind":"quick"})", minimal_quick},
      {R"({"kind":"full","minute":0,"hour":3,"every":{"week":null},"on":true,"extra":[1,{"x":2}]})", minimal},
      {R"({"on":false,"every":{"day":null},"weekday":6,"hour":23,"minute":59,"kind":"anything",
           "quarantine":true,"catch_up":false,"since_unix":-5})",
       {.on = false,
        .every = Every::day,
        .weekday = 6,
        .hour = 23,
        .minute = 59,
        .kind = "anything",
        .quarantine = true,
        .catch_up = false,
        .since_unix = -5}},
      // Ranges narrower than 0..255 are left to the check.
      {R"({"on":true,"every":"day","weekday":255,"hour":255,"minute":255,"kind":""})",
       {.on = true, .every = Every::day, .weekday = 255, .hour = 255, .minute = 255, .kind = ""}},
      {R"([true,"week",0,3,0,"full"])", minimal},
      {R"([true,"week",0,3,0,"full",true])", with(minimal, [](Schedule& s) { s.quarantine = true; })},
      {R"([true,"day",2,3,0,"quick",false,false,1700000000])", with(daily(3, 0),
                                                                    [](Schedule& s) {
                                                                      // The weekday is kept although a daily schedule does
                                                                      // not use it.
                                                                      s.weekday = 2;
                                                                      s.catch_up = false;
                                                                      s.since_unix = 1700000000;
                                                                    })},
  };
  for (const auto& c : cases) {
    auto got = read(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().chain();
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

// Values must already have the right type and fit the field: 256 does not wrap to 0, "3" is not
// turned into 3, and 1 is not true. An explicit null is also refused where leaving the key out
// would give the default. 9223372036854775808 is one more than an int64_t can hold.
TEST(ScheduleJson, RefusesWhatTheRecordCannotHold) {
  const std::string_view cases[] = {
      R"({"on":true,"every":"Week","hour":3,"minute":0,"kind":"quick"})",
      R"({"on":true,"every":"week","hour":300,"minute":0,"kind":"quick"})",
      R"({"on":true,"every":"week","hour":-1,"minute":0,"kind":"quick"})",
      R"({"on":true,"every":"week","hour":2.5,"minute":0,"kind":"quick"})",
      R"({"on":true,"every":"week","hour":"3","minute":0,"kind":"quick"})",
      R"({"on":true,"every":"week","hour":3,"minute":256,"kind":"quick"})",
      R"({"on":true,"every":"week","weekday":256,"hour":3,"minute":0,"kind":"quick"})",
      R"({"on":true,"every":"week","weekday":null,"hour":3,"minute":0,"kind":"quick"})",
      R"({"on":true,"every":"week","hour":3,"minute":0,"kind":"quick","quarantine":"yes"})",
      R"({"on":true,"every":"week","hour":3,"minute":0,"kind":"quick","catch_up":null})",
      R"({"on":true,"every":"week","hour":3,"minute":0,"kind":"quick","since_unix":1.5})",
      R"({"on":true,"every":"week","hour":3,"minute":0,"kind":"quick","since_unix":9223372036854775808})",
      R"({"on":true,"every":"week","hour":3,"minute":0,"kind":5})",
      R"({"on":1,"every":"week","hour":3,"minute":0,"kind":"quick"})",
      // A required key left out.
      R"({"every":"week","hour":3,"minute":0,"kind":"quick"})",
      R"({"on":true,"hour":3,"minute":0,"kind":"quick"})",
      R"({"on":true,"every":"week","minute":0,"kind":"quick"})",
      R"({"on":true,"every":"week","hour":3,"kind":"quick"})",
      R"({"on":true,"every":"week","hour":3,"minute":0})",
      // `every` in any other form.
      R"({"on":true,"every":{"day":1},"hour":3,"minute":0,"kind":"quick"})",
      R"({"on":true,"every":{"day":null,"week":null},"hour":3,"minute":0,"kind":"quick"})",
      R"({"on":true,"every":{"month":null},"hour":3,"minute":0,"kind":"quick"})",
      R"({"on":true,"every":{},"hour":3,"minute":0,"kind":"quick"})",
      R"({"on":true,"every":null,"hour":3,"minute":0,"kind":"quick"})",
      R"({"on":true,"every":["day"],"hour":3,"minute":0,"kind":"quick"})",
      R"({"on":true,"every":"","hour":3,"minute":0,"kind":"quick"})",
      // A key given twice.
      R"({"on":true,"every":"week","hour":3,"hour":4,"minute":0,"kind":"quick"})",
      // Arrays: six to nine values, each of its field's type.
      R"([true,"week",0,3,0])",
      R"([])",
      R"([true,"week",0,3,0,"full",false,true,0,1])",
      R"([true,"week",null,3,0,"full"])",
      R"([true,"week",0,3,0,"full",null])",
      R"([true,"weekly",0,3,0,"full"])",
      R"("week")",
      R"(7)",
      R"(null)",
  };
  for (auto text : cases) EXPECT_FALSE(read(text).has_value()) << text;
}

// For a missing or bad field only its name has to appear in the message, so the wording around it
// can change.
TEST(ScheduleJson, ErrorsNameTheField) {
  auto missing = read(R"({"on":true,"every":"week","minute":0,"kind":"quick"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().chain().find("`hour`"), std::string::npos) << missing.error().chain();
  auto every = read(R"({"on":true,"every":"Week","hour":3,"minute":0,"kind":"quick"})");
  ASSERT_FALSE(every.has_value());
  EXPECT_NE(every.error().chain().find("every"), std::string::npos) << every.error().chain();
  // The two values differ, so silently keeping either the first or the last would change the
  // meaning; the full message is fixed here.
  auto duplicate = read(R"({"on":true,"on":false,"every":"week","hour":3,"minute":0,"kind":"quick"})");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().chain(), "duplicate field `on`");
}

}  // namespace
}  // namespace quorlith::schedule
