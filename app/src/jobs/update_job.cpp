#include "jobs/update_job.h"

#include <thread>

#include "jobs/app.h"
#include "jobs/settings.h"
#include "quorlith/bundle.h"
#include "quorlith/layout.h"
#include "quorlith/peers/rules.h"
#include "quorlith/peers/update.h"
#include "quorlith/signatures/clamav.h"
#include "quorlith/util/thread.h"
#include "quorlith/util/utf8.h"

namespace quorlith_app::jobs {

using quorlith::Result;
using quorlith::fail;
using quorlith::util::Json;

namespace {

constexpr uint64_t kUpdaterDue = 3600;
constexpr uint64_t kRulesDue = 86400;
constexpr auto kAutoPeriod = std::chrono::seconds(21600);

// Seconds since `then`; 0 when `then` lies in the future.
uint64_t age(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

UpdateJob::UpdateJob(App& app) : app_(app) {}

void UpdateJob::append(std::string_view line) {
  // Every poll sends all the lines kept: each is cut, and the oldest go beyond a budget counted
  // as the answer will carry them.
  Json text = quorlith::util::text(quorlith::util::excerpt(line, Progress::kLineBytes));
  const size_t size = quorlith::util::to_compact(text).size();
  progress_.with([&](Progress& job) {
    job.lines.push_back({std::move(text), size});
    job.bytes += size;
    while (job.lines.size() > Progress::kKeptLines || job.bytes > Progress::kKeptBytes) {
      job.bytes -= job.lines.front().size;
      job.lines.pop_front();
    }
  });
}

void UpdateJob::run(bool run_updater) {
  const std::filesystem::path& home = app_.home;
  std::optional<quorlith::update::LastUpdate> record;
  if (run_updater)
    record = quorlith::update::run(
        home, quorlith::layout::clamav_dir(home), [&](std::string_view line) { append(line); },
        app_.settings.copy().update_mirror);

  append("YARA rules: asking YARA Forge for its latest package");
  auto rules = quorlith::rules::update(quorlith::layout::yara_dir(home));
  if (rules) {
    const auto& [outcome, manifest] = *rules;
    append(
        fmt::format("YARA rules: {} release {}, {} rules whose licence lets us use them ({} without a "
                    "licence left out)",
                    outcome == quorlith::rules::Outcome::Installed ? "installed" : "already have", manifest.release,
                    manifest.rules_kept, manifest.dropped_no_license));
  } else {
    append(fmt::format("YARA rules: not updated: {}", rules.error().chain()));
  }

  const bool changed = (record && record->outcome == quorlith::update::Outcome::Updated) ||
                       (rules && rules->first == quorlith::rules::Outcome::Installed) || !app_.engines();
  if (changed) {
    // A watch that is on takes the new set as the load ends.
    append("loading the new signatures and building the index");
    app_.load_now();
  }
}

DueParts due_parts(uint64_t now, const std::optional<quorlith::update::LastUpdate>& last,
                   const std::optional<quorlith::rules::Manifest>& manifest) {
  return {.updater = !last || (now > 0 && age(now, last->finished_unix) >= kUpdaterDue),
          .rules = !manifest || (now > 0 && age(now, manifest->checked_unix) >= kRulesDue)};
}

Result<void> UpdateJob::start(bool run_updater) {
  std::optional<Progress> before = progress_.with([](Progress& job) -> std::optional<Progress> {
    if (job.running) return std::nullopt;
    Progress old = job;
    job.running = true;
    job.lines.clear();
    job.bytes = 0;
    return old;
  });
  if (!before) return fail("an update is already running");
  // Whatever the body throws, the job ends: a job left running would refuse every later update.
  auto launched = quorlith::util::start_thread(
      [app = app_.shared_from_this(), run_updater] {
        app->update->run(run_updater);
        app->update->finish();
      },
      [app = app_.shared_from_this()](std::string_view what) {
        app->update->append(fmt::format("the update failed: {}", what));
        app->update->finish();
      });
  if (!launched) {
    // No thread: the job is as it was, and the next start runs.
    progress_.with([&](Progress& job) { job = std::move(*before); });
    return std::unexpected(std::move(launched.error()));
  }
  return {};
}

void UpdateJob::finish() {
  progress_.with([](Progress& p) { p.running = false; });
}

bool UpdateJob::running() {
  return progress_.with([](const Progress& p) { return p.running; });
}

Json UpdateJob::status() {
  // A copy under the lock, then the disk and PATH without it: the job's lines never wait for them.
  const Progress job = progress_.copy();
  const std::filesystem::path& home = app_.home;
  Json lines = Json::array();
  for (const auto& line : job.lines) lines.push_back(line.text);
  // From the disk, not the loaded set: the updater's files show here before a reload takes them.
  Json signatures = quorlith::clamav::to_json(quorlith::update::installed(quorlith::layout::clamav_dir(home)));
  auto last = quorlith::update::last(home);
  auto rules = quorlith::rules::manifest(quorlith::layout::yara_dir(home));
  auto updater = quorlith::bundle::find_clam_tool("freshclam", quorlith::update::kToolVariable);

  Json out = Json::object();
  out["running"] = job.running;
  out["lines"] = std::move(lines);
  out["last"] = last ? quorlith::update::to_json(*last) : Json(nullptr);
  out["signatures"] = std::move(signatures);
  out["rules"] = rules ? quorlith::rules::to_json(*rules) : Json(nullptr);
  out["load"] = app_.load.copy().to_json();
  out["updater"] = updater ? quorlith::bundle::to_json(*updater) : Json(nullptr);
  out["mirror"] = app_.settings.copy().update_mirror;
  return out;
}

void UpdateJob::start_automatic() {
  auto stopped = [](std::string_view what) {
    std::fprintf(stderr, "quorlith: the automatic update stopped: %.*s\n", static_cast<int>(what.size()), what.data());
  };
  auto launched = quorlith::util::start_thread(
      [app = app_.shared_from_this()] {
        app->wait_for_first_load();
        for (;;) {
          const DueParts due = due_parts(quorlith::update::now_unix(), quorlith::update::last(app->home),
                                         quorlith::rules::manifest(quorlith::layout::yara_dir(app->home)));
          if (due.updater || due.rules) (void)app->update->start(due.updater);
          std::this_thread::sleep_for(kAutoPeriod);
        }
      },
      stopped);
  if (!launched) stopped(launched.error().chain());
}

}  // namespace quorlith_app::jobs
