#include "quorlith/watch/schedule.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "quorlith/util/coding.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/names.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/utf8.h"

namespace quorlith::schedule {

namespace fs = std::filesystem;

namespace {

using std::chrono::floor;
using std::chrono::seconds;

// A missed slot older than this runs late only with catch_up.
constexpr int64_t kLateLimit = 600;
// How far back the due search and forward the next-slot search look, in dates.
constexpr int kWindowDays = 9;

constexpr auto kEveryNames = util::name_table<Every>({{Every::day, "day"}, {Every::week, "week"}});

// Monday = 0 … Sunday = 6.
unsigned weekday_of(date::local_days day) { return date::weekday(day).iso_encoding() - 1; }

bool runs_on(const Schedule& schedule, date::local_days day) {
  return schedule.every == Every::day || weekday_of(day) == schedule.weekday;
}

date::local_days today(const Now& now) { return floor<date::days>(now.get_local_time()); }

int64_t unix_of(const Slot& slot) { return slot.get_sys_time().time_since_epoch().count(); }

}  // namespace

namespace {

constexpr const char* kLocaltimeVariable = "QUORLITH_LOCALTIME";

// Checks one header and its data block of a zone file at `at`; the offset after the block, or
// none. `wide` is the second block of version 2 and later (8-byte times).
std::optional<size_t> zone_block(std::string_view bytes, size_t at, bool wide) {
  constexpr size_t kHeader = 44;
  if (bytes.size() < at + kHeader || bytes.substr(at, 4) != "TZif") return std::nullopt;
  const char version = bytes[at + 4];
  if (version != '\0' && (version < '2' || version > '4')) return std::nullopt;
  // The six counts that end the header; the length check above keeps every read inside.
  std::array<uint32_t, 6> counts{};
  util::ByteCursor header(bytes);
  header.seek(at + 20);
  for (uint32_t& count : counts) header.read_big(count);
  const uint64_t isut = counts[0], isstd = counts[1], leaps = counts[2], times = counts[3], types = counts[4],
                 chars = counts[5];
  if (types == 0 || chars == 0 || (isut != 0 && isut != types) || (isstd != 0 && isstd != types)) return std::nullopt;
  const uint64_t time_size = wide ? 8 : 4;
  const uint64_t size = times * time_size + times + types * 6 + chars + leaps * (time_size + 4) + isstd + isut;
  const size_t data = at + kHeader;
  if (bytes.size() - data < size) return std::nullopt;
  // Every transition names a type there is, every type an abbreviation there is.
  for (uint64_t i = 0; i < times; ++i)
    if (static_cast<unsigned char>(bytes[data + times * time_size + i]) >= types) return std::nullopt;
  const size_t type_table = data + times * time_size + times;
  for (uint64_t i = 0; i < types; ++i)
    if (static_cast<unsigned char>(bytes[type_table + i * 6 + 5]) >= chars) return std::nullopt;
  return data + size;
}

// Whether bytes are a sound zone file (RFC 8536): the time-zone library asserts, ending the
// whole program, on one that is not, so nothing else may ever reach it.
bool is_zone_file(std::string_view bytes) {
  auto end = zone_block(bytes, 0, false);
  if (!end) return false;
  if (bytes[4] == '\0') return true;
  end = zone_block(bytes, *end, true);
  // The footer: a POSIX TZ string between two line feeds.
  return end && bytes.size() > *end && bytes[*end] == '\n' && bytes.find('\n', *end + 1) != std::string_view::npos;
}

// The database name of a path inside the database folder.
std::optional<std::string> name_below(const fs::path& file, const fs::path& database) {
  const fs::path rel = file.lexically_normal().lexically_relative(database.lexically_normal());
  if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") return std::nullopt;
  return rel.generic_string();
}

// The zone a database name stands for, when its file, links followed, is a sound zone file of
// the database itself (never one reached through a link out of it, such as its own
// "localtime" link back to /etc/localtime).
const Zone* find_zone(std::string_view name, const fs::path& database) {
  if (name.empty() || name.starts_with('/')) return nullptr;
  std::error_code ec;
  const fs::path root = fs::canonical(database, ec);
  if (ec) return nullptr;
  const fs::path file = fs::canonical(database / std::string(name), ec);
  if (ec || !name_below(file, root)) return nullptr;
  auto bytes = util::read_file(file);
  if (!bytes || !is_zone_file(*bytes)) return nullptr;
  try {
    return Zone::of(date::locate_zone(name));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The zone whose database file holds exactly these bytes, among the database's own files (links
// skipped). Remembered per content, since the status asks every second and the search reads the
// whole database.
const Zone* zone_by_content(const std::string& bytes, const fs::path& database) {
  // Never destroyed: the schedule runner's thread may outlive main.
  static std::mutex& mutex = *new std::mutex;
  static auto& known = *new std::map<std::string, const Zone*>;
  std::lock_guard lock(mutex);
  if (auto it = known.find(bytes); it != known.end()) return it->second;
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(database, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto name = it->path().filename().native();
    // Copies of the whole database under other rules, and files that are no zones.
    if (it.depth() == 0 && (name == "posix" || name == "right")) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code status_ec;
    if (it->is_symlink(status_ec) || !it->is_regular_file(status_ec)) continue;
    if (it->file_size(status_ec) == bytes.size()) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  const Zone* found = nullptr;
  for (const auto& file : files) {
    auto content = util::read_file(file);
    if (!content || *content != bytes) continue;
    if (auto name = name_below(file, database); name && (found = find_zone(*name, database))) break;
  }
  known[bytes] = found;
  return found;
}

// The zone of a zone file: a link into the database, or a plain copy of one of its files.
const Zone* zone_of_file(const fs::path& file, const fs::path& database) {
  std::error_code ec;
  if (fs::is_symlink(file, ec)) {
    fs::path target = fs::read_symlink(file, ec);
    if (!ec) {
      if (target.is_relative()) target = file.parent_path() / target;
      if (auto name = name_below(target, database))
        if (auto zone = find_zone(*name, database)) return zone;
    }
  }
  auto bytes = util::read_file(file);
  if (!bytes || !is_zone_file(*bytes)) return nullptr;
  return zone_by_content(*bytes, database);
}

}  // namespace

const Zone* Zone::utc() {
  static const Zone utc(nullptr);
  return &utc;
}

const Zone* Zone::of(const date::time_zone* zone) {
  if (!zone) return utc();
  // Never destroyed: the schedule runner's thread may outlive main.
  static std::mutex& mutex = *new std::mutex;
  static auto& zones = *new std::map<const date::time_zone*, std::unique_ptr<const Zone>>;
  std::lock_guard lock(mutex);
  auto& slot = zones[zone];
  if (!slot) slot.reset(new Zone(zone));
  return slot.get();
}

date::sys_info Zone::utc_info() {
  date::sys_info info;
  info.begin = date::sys_seconds::min();
  info.end = date::sys_seconds::max();
  info.offset = seconds(0);
  info.save = std::chrono::minutes(0);
  info.abbrev = "UTC";
  return info;
}

ZoneSource ZoneSource::from_environment() {
  ZoneSource source;
  if (const char* tz = std::getenv("TZ")) source.tz = tz;
  if (const char* file = std::getenv(kLocaltimeVariable); file && *file) source.localtime = file;
  return source;
}

LocalZone local_zone(const ZoneSource& source) {
  std::error_code ec;
  if (!util::is_folder(source.database) || fs::is_empty(source.database, ec))
    return {Zone::utc(), fmt::format("there is no time-zone database ({} is missing or empty): times are UTC",
                                     util::path_text(source.database))};
  if (source.tz && !source.tz->empty()) {
    std::string_view tz = *source.tz;
    if (tz.starts_with(':')) tz.remove_prefix(1);
    const Zone* zone =
        tz.starts_with('/') ? zone_of_file(fs::path(tz), source.database) : find_zone(tz, source.database);
    if (zone) return {zone, std::nullopt};
    return {Zone::utc(), fmt::format("the time zone TZ={} is not in the time-zone database: times are UTC",
                                     util::lossy_utf8(*source.tz))};
  }
  if (auto zone = zone_of_file(source.localtime, source.database)) return {zone, std::nullopt};
  return {Zone::utc(), fmt::format("no time zone is set (no TZ, and {} names no zone): times are UTC",
                                   util::path_text(source.localtime))};
}

Result<void> Schedule::check() const {
  if (hour > 23 || minute > 59) return fail("the time must be between 00:00 and 23:59");
  if (weekday > 6) return fail("the weekday must be 0 (Monday) to 6 (Sunday)");
  if (kind != "quick" && kind != "full") return fail("a scheduled scan is quick or full");
  return {};
}

std::optional<Slot> slot_on(const Zone* zone, date::local_days day, uint8_t hour, uint8_t minute) {
  if (hour >= 24 || minute >= 60) return std::nullopt;
  const date::local_seconds wall = day + std::chrono::hours(hour) + std::chrono::minutes(minute);
  // Clocks set forward over the time: each later try starts from the scheduled time itself.
  for (int shift : {0, 1800, 3600, 5400}) {
    const date::local_seconds local = wall + seconds(shift);
    const date::local_info info = zone->get_info(local);
    if (info.result == date::local_info::nonexistent) continue;
    date::sys_seconds instant{local.time_since_epoch() - info.first.offset};
    // Clocks set back: the wall time occurs twice and the earlier instant is the slot.
    if (info.result == date::local_info::ambiguous)
      instant = std::min(instant, date::sys_seconds{local.time_since_epoch() - info.second.offset});
    return Slot(zone, instant);
  }
  return std::nullopt;
}

std::optional<int64_t> due(const Schedule& schedule, std::optional<int64_t> handled, const Now& now) {
  if (!schedule.on) return std::nullopt;
  const date::local_days first = today(now);
  std::optional<int64_t> candidate;
  for (int back = 0; back < kWindowDays && !candidate; ++back) {
    const date::local_days day = first - date::days(back);
    if (!runs_on(schedule, day)) continue;
    auto slot = slot_on(now.get_time_zone(), day, schedule.hour, schedule.minute);
    if (slot && slot->get_sys_time() <= now.get_sys_time()) candidate = unix_of(*slot);
  }
  // Only the latest slot counts: an older one never runs in its place.
  if (!candidate) return std::nullopt;
  const int64_t slot = *candidate;
  if (slot <= schedule.since_unix) return std::nullopt;
  if (handled && slot <= *handled) return std::nullopt;
  if (schedule.catch_up) return slot;
  const int64_t now_unix = floor<seconds>(now.get_sys_time()).time_since_epoch().count();
  if (now_unix - slot <= kLateLimit) return slot;
  return std::nullopt;
}

std::optional<int64_t> next_slot(const Schedule& schedule, const Now& now) {
  if (!schedule.on) return std::nullopt;
  const date::local_days first = today(now);
  for (int ahead = 0; ahead < kWindowDays; ++ahead) {
    const date::local_days day = first + date::days(ahead);
    if (!runs_on(schedule, day)) continue;
    auto slot = slot_on(now.get_time_zone(), day, schedule.hour, schedule.minute);
    if (slot && slot->get_sys_time() > now.get_sys_time()) return unix_of(*slot);
  }
  return std::nullopt;
}

std::string offset_text(seconds offset) {
  const int64_t minutes = std::llabs(offset.count()) / 60;
  return fmt::format("{}{:02}:{:02}", offset.count() < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

util::Json to_json(const Schedule& schedule) {
  util::Json out = util::Json::object();
  out["on"] = schedule.on;
  out["every"] = kEveryNames.name(schedule.every);
  out["weekday"] = schedule.weekday;
  out["hour"] = schedule.hour;
  out["minute"] = schedule.minute;
  out["kind"] = util::text(schedule.kind);
  out["quarantine"] = schedule.quarantine;
  out["catch_up"] = schedule.catch_up;
  out["since_unix"] = schedule.since_unix;
  return out;
}

namespace {

constexpr size_t kRequiredValues = 6;  // `on` to `kind`: the array form needs at least these

// "day" / "week", or the object form {"day": null} / {"week": null}.
Result<Every> every_from_json(const util::Json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return fail("invalid type: {}, expected `every` as \"day\" or \"week\"", util::describe_value(value));
  }
  if (auto every = kEveryNames.find(name)) return *every;
  return fail("unknown variant `{}` of `every`, expected {}", name, kEveryNames.expected());
}

// A field with a default: left out keeps the default, but a value given must read (null too).
template <class T>
Result<void> read_default(const util::Fields& fields, std::string_view key, Result<T> value, T& out) {
  if (!fields.find(key)) return {};
  return util::read_into(std::move(value), out);
}

}  // namespace

Result<Schedule> schedule_from_json(const util::Json& value) {
  if (value.is_array() && value.size() < kRequiredValues)
    return fail("invalid length {}, expected at least {} elements", value.size(), kRequiredValues);
  QUORLITH_ASSIGN_OR_RETURN(auto fields, util::Fields::of(value,
                                                          {"on", "every", "weekday", "hour", "minute", "kind",
                                                           "quarantine", "catch_up", "since_unix"},
                                                          "Schedule"));
  const util::Fields& f = fields;

  Schedule s;
  auto every_value = f.get("every");
  auto every = every_value ? every_from_json(**every_value) : std::unexpected(every_value.error());
  QUORLITH_TRY(util::first_error({
      util::read_into(f.boolean("on"), s.on),
      util::read_into(std::move(every), s.every),
      read_default(f, "weekday", f.u8("weekday"), s.weekday),
      util::read_into(f.u8("hour"), s.hour),
      util::read_into(f.u8("minute"), s.minute),
      util::read_into(f.str("kind"), s.kind),
      read_default(f, "quarantine", f.boolean("quarantine"), s.quarantine),
      read_default(f, "catch_up", f.boolean("catch_up"), s.catch_up),
      read_default(f, "since_unix", f.i64("since_unix"), s.since_unix),
  }));
  return s;
}

}  // namespace quorlith::schedule
