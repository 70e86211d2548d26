#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "jobs/app.h"
#include "quorlith/util/clock.h"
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
  if (app.update.with([](const UpdateJob& u) { return u.running; })) return "waiting for the signature update to finish";
  const bool scanning = app.scan.with([](const std::shared_ptr<ScanJob>& job) { return job && job->running(); });
  if (scanning) return "waiting for the scan that is running";
  return std::nullopt;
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

void App::run_schedule(std::shared_ptr<App> app, std::function<void(const std::shared_ptr<App>&)> cycle) {
  if (!cycle) cycle = [](const std::shared_ptr<App>& a) { schedule_cycle(a, local_now().first); };
  std::thread([app = std::move(app), cycle = std::move(cycle)] {
    for (;;) {
      std::this_thread::sleep_for(schedule_tick(std::getenv("QUORLITH_SCHEDULE_TICK")));
      // A failed cycle is noted and the next one tries again: the runner never ends.
      try {
        cycle(app);
      } catch (const std::exception& e) {
        try {
          app->schedule_note.with([&](std::optional<std::string>& n) { n = fmt::format("the last check failed: {}", e.what()); });
        } catch (...) {
        }
      }
    }
  }).detach();
}

void App::schedule_cycle(std::shared_ptr<App> app, const Now& now) {
  auto [schedule, handled] =
      app->settings.with([](const Settings& s) { return std::pair(s.schedule, s.schedule_handled); });
  if (!schedule) return;
  auto slot = quorlith::schedule::due(*schedule, handled, now);
  auto note = [&](std::optional<std::string> text) {
    app->schedule_note.with([&](std::optional<std::string>& n) { n = std::move(text); });
  };
  if (!slot) return note(std::nullopt);
  if (auto wait = reason_to_wait(*app)) return note(std::move(wait));

  // The slot is marked before the scan is asked for, so it starts at most once.
  app->settings.with([&](Settings& s) { s.schedule_handled = *slot; });
  app->save_settings();
  auto started = start_scan_as(app, schedule->kind, std::nullopt, schedule->quarantine, false, *slot);
  if (!started) {
    app->settings.with([&](Settings& s) { s.schedule_handled = handled; });
    app->save_settings();
    return note("not started yet: " + started.error().chain());
  }
  note(std::nullopt);
}

Json App::schedule_status() {
  auto [schedule, handled] = settings.with([](const Settings& s) { return std::pair(s.schedule, s.schedule_handled); });
  const auto [now, zone_note] = local_now();
  auto number = [](std::optional<int64_t> v) { return v ? Json(*v) : Json(nullptr); };
  std::optional<int64_t> next, due_slot;
  if (schedule && schedule->on) next = quorlith::schedule::next_slot(*schedule, now);
  if (schedule) due_slot = quorlith::schedule::due(*schedule, handled, now);

  std::optional<int64_t> running_slot;
  scan.with([&](const std::shared_ptr<ScanJob>& job) {
    if (job && job->running()) running_slot = job->scheduled_slot;
  });
  auto runs = scheduled_runs(home);
  Json recent = Json::array();
  for (auto it = runs.rbegin(); it != runs.rend() && recent.size() < kStatusRuns; ++it) {
    Json run = to_json(*it);
    run["state"] = it->finished ? "done" : running_slot == it->slot_unix ? "running" : "interrupted";
    recent.push_back(std::move(run));
  }
  Json waiting = nullptr;
  if (due_slot) {
    auto text = schedule_note.copy();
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

}  // namespace quorlith_app::jobs
