/*
 * Checks a new schedule, stamps it with the current time, stores it and answers the schedule
 * status; one that fails the check leaves the settings untouched.
 */
#include "commands/schedule.h"

#include "jobs/schedule_job.h"
#include "quorlith/util/clock.h"

namespace quorlith_app {

Answer schedule_set(jobs::App& app, quorlith::schedule::Schedule schedule) {
  if (auto valid = schedule.check(); !valid) return std::unexpected(err(valid.error()));
  // Replaces any `since_unix` the caller sent, and has to happen before the schedule is moved into
  // the settings.
  schedule.since_unix = static_cast<int64_t>(quorlith::util::unix_now());
  app.settings.with([&](jobs::Settings& s) { s.schedule = std::move(schedule); });
  app.save_settings();
  return app.schedule->status();
}

}  // namespace quorlith_app
