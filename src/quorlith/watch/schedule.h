// The scheduled-scan rule and its pure time logic: validation, the slot of a date, the due
// slot and the next slot. Slots are identified by their Unix time in whole seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <date/tz.h>

#include "quorlith/util/error.h"
#include "quorlith/util/json.h"

namespace quorlith::schedule {

enum class Every { day, week };

struct Schedule {
  bool on = false;
  Every every = Every::day;
  uint8_t weekday = 0;  // 0 = Monday … 6 = Sunday; used by weekly schedules only
  uint8_t hour = 0;
  uint8_t minute = 0;
  std::string kind;  // "quick" or "full"
  bool quarantine = false;
  bool catch_up = true;    // a slot missed by more than 600 seconds still runs later
  int64_t since_unix = 0;  // no slot at or before this second is ever due

  // Success, or the message of the first rule the schedule breaks.
  Result<void> check() const;

  bool operator==(const Schedule&) const = default;
};

// A time zone for the schedule: one of the time-zone database, or UTC, which needs no database
// (minimal systems have none). Only zones whose files were checked to be sound come from the
// database, so the library never loads anything else.
class Zone {
 public:
  // UTC, computed here without the library.
  static const Zone* utc();
  // The same zone of the database, for the life of the program.
  static const Zone* of(const date::time_zone* zone);

  std::string_view name() const { return zone_ ? std::string_view(zone_->name()) : "UTC"; }

  template <class D>
  date::sys_info get_info(date::sys_time<D> t) const {
    return zone_ ? zone_->get_info(t) : utc_info();
  }
  template <class D>
  date::local_info get_info(date::local_time<D> t) const {
    return zone_ ? zone_->get_info(t) : date::local_info{date::local_info::unique, utc_info(), {}};
  }
  template <class D>
  date::sys_time<std::common_type_t<D, std::chrono::seconds>> to_sys(date::local_time<D> t,
                                                                     date::choose c = date::choose::earliest) const {
    if (zone_) return zone_->to_sys(t, c);
    return date::sys_time<std::common_type_t<D, std::chrono::seconds>>{t.time_since_epoch()};
  }
  template <class D>
  date::local_time<std::common_type_t<D, std::chrono::seconds>> to_local(date::sys_time<D> t) const {
    if (zone_) return zone_->to_local(t);
    return date::local_time<std::common_type_t<D, std::chrono::seconds>>{t.time_since_epoch()};
  }

 private:
  explicit Zone(const date::time_zone* zone) : zone_(zone) {}
  static date::sys_info utc_info();
  const date::time_zone* zone_;  // none: UTC
};

// The current instant with its zone (the program passes the computer's local zone).
using Now = date::zoned_time<std::chrono::system_clock::duration, const Zone*>;
// A slot: an instant in whole seconds with its zone.
using Slot = date::zoned_time<std::chrono::seconds, const Zone*>;

// Where the computer's time zone is read from.
struct ZoneSource {
  std::optional<std::string> tz;  // the TZ variable: a zone name, ":" and a name, or ":" and a zone file
  // A link into the time-zone database or a plain copy of one of its files.
  std::filesystem::path localtime = "/etc/localtime";
  std::filesystem::path database = "/usr/share/zoneinfo";

  // TZ of the environment, and QUORLITH_LOCALTIME in place of /etc/localtime when it is set.
  static ZoneSource from_environment();
};

struct LocalZone {
  const Zone* zone = nullptr;       // UTC when no zone could be found
  std::optional<std::string> note;  // why UTC stands in, when it does
};

// The zone TZ names when it is set and not empty, else the one of the zone file, else UTC with a
// note. A zone file counts only when it is a sound zone file of the database, found by link or
// by content among the database's own files. Never throws, with or without a database.
LocalZone local_zone(const ZoneSource& source);

// The instant the wall clock of `zone` shows hour:minute on `day` (the earlier one when the
// clocks are set back; 30, 60 or 90 minutes later when they are set forward over it), or none.
std::optional<Slot> slot_on(const Zone* zone, date::local_days day, uint8_t hour, uint8_t minute);

// The slot due now, or none. `handled` is the last slot a scan was started for.
std::optional<int64_t> due(const Schedule& schedule, std::optional<int64_t> handled, const Now& now);

// The first slot strictly after now, or none.
std::optional<int64_t> next_slot(const Schedule& schedule, const Now& now);

// A local offset as "+02:00" / "-05:30".
std::string offset_text(std::chrono::seconds offset);

// All nine keys in field order, `every` as its string.
util::Json to_json(const Schedule& schedule);
// An object (keys in any order) or an array of six to nine values in field order.
Result<Schedule> schedule_from_json(const util::Json& value);

}  // namespace quorlith::schedule
