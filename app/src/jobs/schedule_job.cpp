#include "jobs/schedule_job.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "jobs/runs.h"
#include "jobs/settings.h"
#include "quorlith/util/clock.h"
#include "quorlith/util/thread.h"
#include "quorlith/util/utf8.h"

namespace quorlith_app::jobs {

using quorlith::schedule::Now;
using quorlith::util::Json;

namespace {

constexpr uint64_t kDefaultTickSeconds = 30;
constexpr size_t kStatusRuns = 10;

// The computer's zone right now (read afresh, so a change of zone is seen) with the current time.
std::pair<Now, std::optional<std::string>> local_now() {
  auto local = quorlith::schedule::local_zone(quorlith::schedule::ZoneSource::from_environment());
  return {Now{local.zone, std::chrono::system_clock::now()}, std::move(local.note)};
}

// Why a due slot cannot start now, or none.
std::optional<std::string> reason_to_wait(App& app) {
  if (std::holds_alternative<LoadState::Loading>(app.load.copy().value)) return "waiting for the signatures to load";
  if (!app.engines()) return "waiting for signatures: there are none yet";
  if (app.updating()) return "waiting for the signature update to finish";
  if (app.scanning()) return "waiting for the scan that is running";
  return std::nullopt;
}

ScheduledRun completed_run(int64_t slot, const std::string& kind, const quorlith::scan::ScanReport& report) {
  uint64_t in_vault = 0;
  for (const auto& entry : report.results) in_vault += entry.quarantined.has_value();
  return {.slot_unix = slot,
          .started_unix = report.started_unix,
          .kind = kind,
          .seconds = report.seconds,
          .files = report.files_scanned,
          .found = report.infected,
          .in_vault = in_vault,
          .errors = report.errors,
          .skipped = report.files_skipped,
          .unreadable_folders = report.unreadable_folders,
          .cloud_only = report.cloud_only,
          .cancelled = report.cancelled,
          .finished = true};
}

}  // namespace

std::chrono::seconds schedule_tick(const char* value) {
  if (!value) return std::chrono::seconds(kDefaultTickSeconds);
  auto seconds = quorlith::util::parse_u64_plus(value);
  // Beyond a day is refused like an unreadable value: a pause that long is no schedule, and one
  // too long for the clock's arithmetic would come back at once, cycle after cycle.
  if (!seconds || *seconds > kMaxTickSeconds) return std::chrono::seconds(kDefaultTickSeconds);
  return std::chrono::seconds(*seconds);
}

ScheduleJob::ScheduleJob(App& app) : app_(app) {}

void ScheduleJob::run(Cycle cycle) {
  if (!cycle) cycle = [](const std::shared_ptr<App>& a) { a->schedule->cycle_at(local_now().first); };
  {
    std::lock_guard lock(runners_.mutex);
    runners_.stopping = false;
    ++runners_.running;
  }
  auto launched = quorlith::util::start_thread([app = app_.shared_from_this(), cycle = std::move(cycle)]() mutable {
    ScheduleJob& job = *app->schedule;
    // A failed cycle is noted and the next one tries again: only stop() ends the runner.
    while (job.pause(schedule_tick(std::getenv("QUORLITH_SCHEDULE_TICK")))) {
      try {
        cycle(app);
      } catch (...) {
        job.note_failure(quorlith::util::current_failure());
      }
    }
    // What the cycle holds goes before stop() returns, so nothing of it is touched later.
    cycle = nullptr;
    job.runner_ended();
  });
  if (!launched) {
    runner_ended();
    set_note("the schedule runner did not start: " + launched.error().chain());
  }
}

void ScheduleJob::stop() {
  std::unique_lock lock(runners_.mutex);
  runners_.stopping = true;
  runners_.changed.notify_all();
  runners_.changed.wait(lock, [&] { return runners_.running == 0; });
}

bool ScheduleJob::pause(std::chrono::seconds tick) {
  std::unique_lock lock(runners_.mutex);
  return !runners_.changed.wait_for(lock, tick, [&] { return runners_.stopping; });
}

void ScheduleJob::runner_ended() {
  std::lock_guard lock(runners_.mutex);
  --runners_.running;
  runners_.changed.notify_all();
}

void ScheduleJob::note_failure(std::string_view what) noexcept {
  try {
    set_note(fmt::format("the last check failed: {}", what));
  } catch (...) {
  }
}

std::optional<std::string> ScheduleJob::note() { return note_.copy(); }

void ScheduleJob::set_note(std::optional<std::string> text) {
  note_.with([&](std::optional<std::string>& n) { n = std::move(text); });
}

void ScheduleJob::on_attention(std::function<void(uint64_t)> hook) {
  attention_hook_.with([&](std::function<void(uint64_t)>& stored) { stored = std::move(hook); });
}

void ScheduleJob::cycle_at(const Now& now) {
  auto [schedule, handled] =
      app_.settings.with([](const Settings& s) { return std::pair(s.schedule, s.schedule_handled); });
  if (!schedule) return;
  auto slot = quorlith::schedule::due(*schedule, handled, now);
  if (!slot) return set_note(std::nullopt);
  if (auto wait = reason_to_wait(app_)) return set_note(std::move(wait));

  // The slot is marked before the scan is asked for, so it starts at most once; only when the
  // schedule read above is still the stored one (a change meanwhile is judged at the next tick).
  const bool marked = app_.settings.with([&](Settings& s) {
    if (s.schedule != schedule || s.schedule_handled != handled) return false;
    s.schedule_handled = *slot;
    return true;
  });
  if (!marked) return;
  app_.save_settings();
  auto started = app_.start_scan(scheduled(*slot, {.kind = schedule->kind, .quarantine = schedule->quarantine}));
  if (!started) {
    app_.settings.with([&](Settings& s) {
      if (s.schedule_handled == slot) s.schedule_handled = handled;
    });
    app_.save_settings();
    return set_note("not started yet: " + started.error().chain());
  }
  set_note(std::nullopt);
}

Json ScheduleJob::status() {
  auto [schedule, handled] =
      app_.settings.with([](const Settings& s) { return std::pair(s.schedule, s.schedule_handled); });
  const auto [now, zone_note] = local_now();
  auto number = [](std::optional<int64_t> v) { return v ? Json(*v) : Json(nullptr); };
  std::optional<int64_t> next, due_slot;
  if (schedule && schedule->on) next = quorlith::schedule::next_slot(*schedule, now);
  if (schedule) due_slot = quorlith::schedule::due(*schedule, handled, now);

  const std::optional<int64_t> running_slot = app_.scheduled_slot_scanning();
  auto runs = scheduled_runs(app_.home);
  Json recent = Json::array();
  for (auto it = runs.rbegin(); it != runs.rend() && recent.size() < kStatusRuns; ++it) {
    Json run = to_json(*it);
    run["state"] = it->finished ? "done" : running_slot == it->slot_unix ? "running" : "interrupted";
    recent.push_back(std::move(run));
  }
  Json waiting = nullptr;
  if (due_slot) {
    auto text = note_.copy();
    if (text) waiting = quorlith::util::text(*text);
  }
  const auto offset = now.get_info().offset;

  Json out = Json::object();
  out["schedule"] = schedule ? quorlith::schedule::to_json(*schedule) : Json(nullptr);
  out["next_unix"] = number(next);
  out["due_slot"] = number(due_slot);
  out["waiting"] = std::move(waiting);
  out["runs"] = std::move(recent);
  // Without a zone of the computer's the times are UTC, and the zone says why.
  std::string zone = "UTC" + quorlith::schedule::offset_text(offset);
  if (zone_note) zone += " (" + *zone_note + ")";
  out["zone"] = quorlith::util::text(zone);
  return out;
}

ScanRequest ScheduleJob::scheduled(int64_t slot, ScanRequest request) {
  request.slot = slot;
  // The scan thread holds the App, which holds this job.
  request.on_start = [this, slot, kind = request.kind] { record_start(slot, kind); };
  request.on_end = [this, slot, kind = request.kind](const quorlith::scan::ScanReport& report) {
    record_end(slot, kind, report);
  };
  return request;
}

void ScheduleJob::record_start(int64_t slot, const std::string& kind) {
  auto runs = scheduled_runs(app_.home);
  runs.push_back({.slot_unix = slot, .started_unix = quorlith::util::unix_now(), .kind = kind});
  save_runs(app_.home, std::move(runs));
}

void ScheduleJob::record_end(int64_t slot, const std::string& kind, const quorlith::scan::ScanReport& report) {
  auto runs = scheduled_runs(app_.home);
  ScheduledRun done = completed_run(slot, kind, report);
  auto open = std::find_if(runs.rbegin(), runs.rend(),
                           [&](const ScheduledRun& r) { return r.slot_unix == slot && !r.finished; });
  if (open != runs.rend()) {
    *open = done;
  } else {
    runs.push_back(done);
  }
  save_runs(app_.home, std::move(runs));
  if (report.infected > 0) {
    attention_hook_.with([&](const auto& hook) {
      if (hook) hook(report.infected);
    });
  }
}

}  // namespace quorlith_app::jobs
