/*
 * Runs signature and rule updates on detached threads, one job at a time. A start is accepted by
 * setting a guarded running flag; the job adds its progress lines to the same guarded state, and
 * the flag is cleared when it ends. A separate thread waits for the first engine load, then
 * compares the recorded times with the clock every round and starts due jobs through that same
 * entry.
 */
#include <thread>

#include "jobs/app.h"
#include "jobs/update_due.h"
#include "quorlith/layout.h"
#include "quorlith/rules.h"
#include "quorlith/update.h"

namespace quorlith_app::jobs {

using quorlith::Result;
using quorlith::fail;

namespace {

constexpr uint64_t kUpdaterDue = 3600;
constexpr uint64_t kRulesDue = 86400;
constexpr auto kAutoPeriod = std::chrono::seconds(21600);

void append(App& app, std::string line) {
  app.update.with([&](UpdateJob& job) { job.lines.push_back(std::move(line)); });
}

// Seconds since `then`; 0 when `then` lies in the future.
uint64_t age(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// Reloads the engine set; a watch that is on takes the new set as the load ends.
void reload(const std::shared_ptr<App>& app) {
  append(*app, "loading the new signatures and building the index");
  app->load_now();
}

void run_job(const std::shared_ptr<App>& app, bool run_updater) {
  std::optional<quorlith::update::LastUpdate> record;
  if (run_updater)
    record = quorlith::update::run(app->home, quorlith::layout::clamav_dir(app->home),
                                   [&](std::string_view line) { append(*app, std::string(line)); });

  append(*app, "YARA rules: asking YARA Forge for its latest package");
  auto rules = quorlith::rules::update(quorlith::layout::yara_dir(app->home));
  if (rules) {
    const auto& [outcome, manifest] = *rules;
    append(*app, fmt::format("YARA rules: {} release {}, {} rules whose licence lets us use them ({} without a "
                             "licence left out)",
                             outcome == quorlith::rules::Outcome::Installed ? "installed" : "already have",
                             manifest.release, manifest.rules_kept, manifest.dropped_no_license));
  } else {
    append(*app, fmt::format("YARA rules: not updated: {}", rules.error().chain()));
  }

  // A missing engine set forces a load even when nothing new arrived.
  const bool changed = (record && record->outcome == quorlith::update::Outcome::Updated) ||
                       (rules && rules->first == quorlith::rules::Outcome::Installed) || !app->engines();
  if (changed) reload(app);
}

}  // namespace

DueParts due_parts(uint64_t now, const std::optional<quorlith::update::LastUpdate>& last,
                   const std::optional<quorlith::rules::Manifest>& manifest) {
  // With `now` at 10000, a run that finished at 6400 is 3600 seconds old and due; one that
  // finished at 6401 is not. A missing record is due even when `now` is 0.
  return {.updater = !last || (now > 0 && age(now, last->finished_unix) >= kUpdaterDue),
          .rules = !manifest || (now > 0 && age(now, manifest->checked_unix) >= kRulesDue)};
}

Result<void> App::start_update(std::shared_ptr<App> app, bool run_updater) {
  // Test and set are one guarded step, so two callers cannot both be accepted, and a refused call
  // leaves the running job's lines alone.
  const bool accepted = app->update.with([](UpdateJob& job) {
    if (job.running) return false;
    job.running = true;
    job.lines.clear();
    return true;
  });
  if (!accepted) return fail("an update is already running");
  std::thread([app, run_updater] {
    try {
      run_job(app, run_updater);
    } catch (const std::exception& e) {
      append(*app, e.what());
    }
    // Also reached after a caught exception, so that a failed job does not block the next start.
    app->update.with([](UpdateJob& job) { job.running = false; });
  }).detach();
  return {};
}

void App::wait_for_first_load() {
  // Gives up after 600 waits of 200 ms, two minutes in all, so a caller can go on while the load
  // is still running.
  for (int i = 0; i < 600; ++i) {
    if (!std::holds_alternative<LoadState::Loading>(load.copy().value)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void App::auto_update(std::shared_ptr<App> app) {
  std::thread([app = std::move(app)] {
    try {
      app->wait_for_first_load();
      for (;;) {
        const DueParts due = due_parts(quorlith::update::now_unix(), quorlith::update::last(app->home),
                                       quorlith::rules::manifest(quorlith::layout::yara_dir(app->home)));
        // The job asks for the rules whichever part is due; the argument decides only about the
        // updater. A refusal is dropped, and the next round checks again.
        if (due.updater || due.rules) (void)start_update(app, due.updater);
        std::this_thread::sleep_for(kAutoPeriod);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quorlith: the automatic update stopped: %s\n", e.what());
    }
  }).detach();
}

}  // namespace quorlith_app::jobs
