#include "jobs/scan_job.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>

#include "jobs/scan_paths.h"
#include "quorlith/bundle.h"
#include "quorlith/layout.h"
#include "quorlith/peers/engine.h"
#include "quorlith/scan/scan.h"
#include "quorlith/util/canonical.h"
#include "quorlith/util/clock.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/thread.h"
#include "quorlith/util/utf8.h"
#include "quorlith/vault/quarantine.h"

namespace quorlith_app::jobs {

namespace fs = std::filesystem;
using quorlith::Result;
using quorlith::fail;
using quorlith::util::Json;
using quorlith::scan::ScanReport;

namespace {

constexpr auto kDaemonStartLimit = std::chrono::seconds(240);

using quorlith::util::canonical_or_same;

// Adds what the resident daemon found to the report. A path it names outside every scanned
// root, or under a skipped folder (the data home), is ignored: the file scan left it out, so it
// is never reported or moved.
void merge_full_engine(ScanReport& report, const quorlith::engine::Detections& found,
                       const std::vector<fs::path>& roots, const quorlith::util::SkipList& skips) {
  std::vector<fs::path> canonical_roots;
  for (const auto& root : roots) canonical_roots.push_back(canonical_or_same(root));
  std::vector<fs::path> entry_paths;
  for (const auto& entry : report.results) entry_paths.push_back(canonical_or_same(entry.path));

  for (const auto& [reported, detections] : found) {
    const fs::path path = canonical_or_same(reported);
    if (!quorlith::util::path_within_any(path, canonical_roots) || skips.covers(reported, path) ||
        skips.covers_by_identity(reported))
      continue;
    size_t i = 0;
    while (i < entry_paths.size() && !quorlith::util::same_path(entry_paths[i].native(), path.native())) ++i;
    if (i < entry_paths.size()) {
      auto& entry = report.results[i];
      if (entry.detections.empty()) ++report.infected;
      entry.detections.insert(entry.detections.end(), detections.begin(), detections.end());
    } else {
      ++report.infected;
      report.results.push_back({.path = reported, .detections = detections});
      entry_paths.push_back(path);
    }
  }
}

// Why a finding of the full engine alone has no digest, by its path: it is not moved.
using Unconfirmed = std::map<fs::path, std::string>;

// The full engine's own findings, scanned again from a descriptor we hold and digested from it:
// the digest goes with the entry, so a move takes the bytes the daemon judged or nothing.
void confirm_full_engine(const quorlith::engine::Resident& daemon, ScanReport& report,
                         const std::vector<fs::path>& roots, Unconfirmed& unconfirmed) {
  for (auto& entry : report.results) {
    if (entry.detections.empty() || entry.sha256) continue;
    const fs::path file = real_file(entry.path, roots);
    auto held = daemon.scan_held(file);
    if (!held)
      unconfirmed[entry.path] = held.error().chain();
    else if (held->detections.empty())
      unconfirmed[entry.path] = fmt::format("{} changed since it was scanned", quorlith::util::path_text(file));
    else
      entry.sha256 = std::move(held->sha256);
  }
}

// The resident daemon on the scanned roots. It is started (and stopped again) only when it
// was not running already.
void run_full_engine(const fs::path& home, ScanReport& report, const std::vector<fs::path>& roots,
                     const std::vector<fs::path>& skip, Unconfirmed& unconfirmed) {
  quorlith::engine::Resident daemon{.dir = quorlith::layout::work_dir(home)};
  const bool was_running = daemon.ping();
  if (!was_running) {
    if (auto started = daemon.start(quorlith::layout::clamav_dir(home), kDaemonStartLimit); !started) {
      report.engines.push_back(fmt::format("full engine: not run ({})", started.error().chain()));
      return;
    }
  }
  auto tool = quorlith::bundle::find_clam_tool("clamd", "QUORLITH_CLAMD");
  report.engines.push_back(fmt::format("full engine ({})", tool ? tool->source : std::string()));
  auto found = daemon.scan(roots);
  if (found) {
    merge_full_engine(report, *found, roots, quorlith::util::SkipList(skip));
    confirm_full_engine(daemon, report, roots, unconfirmed);
  }
  if (!was_running) (void)daemon.stop();
  if (!found) report.engines.push_back(fmt::format("full engine: not run ({})", found.error().chain()));
}

void quarantine_found(const fs::path& home, ScanReport& report, const std::vector<fs::path>& roots,
                      const Unconfirmed& unconfirmed) {
  auto vault = quorlith::quarantine::Vault::open(home);
  for (auto& entry : report.results) {
    if (entry.detections.empty()) continue;
    if (!vault) {
      // Files left in place are said to be so, not passed over in silence.
      entry.error = fmt::format("not quarantined: {}", vault.error().chain());
      continue;
    }
    // Only bytes that were judged and digested are moved without the user's word.
    if (!entry.sha256) {
      auto why = unconfirmed.find(entry.path);
      entry.error = fmt::format("not quarantined: {}",
                                why != unconfirmed.end() ? why->second : "no digest of the detected bytes");
      continue;
    }
    auto target = move_target(entry, roots);
    auto item = target ? vault->put(target->file, entry.sha256, entry.detections, nullptr, target->identity)
                       : Result<quorlith::quarantine::Item>(std::unexpected(std::move(target.error())));
    if (item) {
      entry.quarantined = item->id;
    } else {
      entry.error = fmt::format("not quarantined: {}", item.error().chain());
    }
  }
}

Json report_json(const std::optional<ScanReport>& report) {
  return report ? quorlith::scan::to_json(*report) : Json(nullptr);
}

}  // namespace

// One scan, shared between the job, its scan thread and the status readers.
struct ScanJob::Run {
  std::optional<int64_t> scheduled_slot;  // the schedule slot; none for a scan from the page
  std::string kind;                       // as asked: "quick", "full" or "folder"
  std::vector<fs::path> roots;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  quorlith::scan::ScanControl control;
  struct Progress {
    std::string phase{kPhaseListing};
    // Unset while the scan runs; set as the scan thread's very last step, after the report is
    // published.
    std::optional<double> finished_seconds;
  };
  Guarded<Progress> progress;

  bool running() {
    return progress.with([](const Progress& p) { return !p.finished_seconds; });
  }
  void set_phase(std::string_view phase) {
    progress.with([&](Progress& p) { p.phase = phase; });
  }
  double elapsed_seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
};

struct ScanJob::Thread {
  std::shared_ptr<App> app;
  std::shared_ptr<Run> job;
  App::EngineSet engines;
  std::vector<fs::path> skip;
  bool official = false;
  bool quarantine = false;
  std::function<void()> on_start;
  std::function<void(const ScanReport&)> on_end;

  void operator()() const {
    // Called on the thread, so a scan that never started leaves no trace of its start.
    if (on_start) on_start();
    quorlith::scan::ScanOptions options{.skip = skip, .max_bytes = quorlith::scan::kMaxFileBytes};
    // A scan by the full engine alone: the file scan finds nothing and still lists and counts.
    static const quorlith::scan::Engines& kNone = *new quorlith::scan::Engines;  // never destroyed
    const quorlith::scan::Engines& set = engines ? *engines : kNone;
    job->set_phase(kPhaseScanning);
    const ScanRoots roots = resolve_roots(job->roots);
    ScanReport report = quorlith::scan::scan_paths_ctl(set, roots.scanned, options, job->control);
    app->reach(kPointFilesScanned);

    Unconfirmed unconfirmed;
    if (official && !report.cancelled) {
      job->set_phase(kPhaseFullEngine);
      run_full_engine(app->home, report, roots.scanned, skip, unconfirmed);
    }
    name_linked_roots(report, roots);
    for (const auto& linked : roots.linked)
      if (auto why = unconfirmed.extract(linked.file)) {
        why.key() = linked.link;
        unconfirmed.insert(std::move(why));
      }
    if (quarantine) {
      app->scan->before_quarantine_hook_.with([](const std::function<void()>& hook) {
        if (hook) hook();
      });
      quarantine_found(app->home, report, roots.scanned, unconfirmed);
    }
    report.seconds = job->elapsed_seconds();
    report.scheduled_slot = job->scheduled_slot;
    if (on_end) on_end(report);
    app->publish_report(report, job->roots);
    finish(report);
  }

  // The run's very last step: a reader that sees it finished finds its report published.
  void finish(const ScanReport& report) const {
    job->progress.with([&](Run::Progress& p) {
      p.phase = report.cancelled ? kPhaseStopped : kPhaseDone;
      p.finished_seconds = report.seconds;
    });
  }

  // A thread that failed still ends its job, with the failure as the report's error; a job
  // left unfinished would refuse every later scan until the program restarts.
  void end_with_failure(std::string_view what) const noexcept {
    try {
      ScanReport report;
      report.errors = 1;
      report.results.push_back({.path = job->roots.empty() ? fs::path() : job->roots.front(),
                                .error = fmt::format("the scan failed: {}", what)});
      report.cancelled = job->control.cancel.load();
      report.seconds = job->elapsed_seconds();
      const auto now = quorlith::util::unix_now();
      report.started_unix = now - std::min<uint64_t>(now, static_cast<uint64_t>(report.seconds));
      report.scheduled_slot = job->scheduled_slot;
      try {
        if (on_end) on_end(report);
        app->publish_report(report, job->roots);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "quorlith: the failed scan's report was not stored: %s\n", e.what());
      }
      finish(report);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quorlith: the scan thread failed: %s (%s)\n", std::string(what).c_str(), e.what());
    }
  }
};

ScanJob::ScanJob(App& app) : app_(app) {}

ScanJob::~ScanJob() = default;

bool ScanJob::running() {
  return current_.with([](const std::shared_ptr<Run>& run) { return run && run->running(); });
}

std::optional<int64_t> ScanJob::running_slot() {
  return current_.with([](const std::shared_ptr<Run>& run) -> std::optional<int64_t> {
    if (run && run->running()) return run->scheduled_slot;
    return std::nullopt;
  });
}

void ScanJob::cancel() {
  current_.with([](const std::shared_ptr<Run>& run) {
    if (run) run->control.cancel = true;
  });
}

void ScanJob::set_before_quarantine_hook(std::function<void()> hook) {
  before_quarantine_hook_.with([&](std::function<void()>& stored) { stored = std::move(hook); });
}

Json ScanJob::status() {
  // Each value is copied under its own lock and written as JSON afterwards. The run's progress
  // is read before the report: a run seen finished has published its report.
  auto job = current_.copy();
  Json out = Json::object();
  if (!job) {
    out["running"] = false;
    out["report"] = report_json(app_.last_scan_report());
    return out;
  }
  const Run::Progress progress = job->progress.copy();
  const double seconds = progress.finished_seconds ? *progress.finished_seconds : job->elapsed_seconds();
  Json roots = Json::array();
  for (const auto& root : job->roots) roots.push_back(quorlith::util::text(root.native()));
  auto current = job->control.current();

  out["running"] = !progress.finished_seconds.has_value();
  out["kind"] = quorlith::util::text(job->kind);
  out["scheduled_slot"] = job->scheduled_slot ? Json(*job->scheduled_slot) : Json(nullptr);
  out["roots"] = std::move(roots);
  out["phase"] = progress.phase;
  out["listing"] = job->control.listing.load();
  out["found"] = job->control.found.load();
  out["done"] = job->control.done.load();
  out["bytes"] = job->control.bytes.load();
  out["infected"] = job->control.infected.load();
  out["current"] = current ? quorlith::util::text(current->native()) : Json(nullptr);
  out["seconds"] = std::isfinite(seconds) ? Json(seconds) : Json(nullptr);
  out["report"] = report_json(app_.last_scan_report());
  return out;
}

Result<quorlith::places::Plan> ScanJob::plan(std::string_view kind, const std::optional<std::string>& folder) const {
  // The plan shows and leaves out the data home as the user knows it.
  const fs::path& home = app_.shown_home;
  if (kind == "quick") return quorlith::places::quick(home);
  if (kind == "full") return quorlith::places::full(home);
  if (kind != "folder") return fail("unknown scan kind {}", kind);
  if (!folder) return fail("choose a folder first");
  QUORLITH_TRY(check_folder_text(*folder));
  std::error_code ec;
  (void)fs::status(*folder, ec);
  if (ec) return fail("{} does not exist", *folder);
  return quorlith::places::folder(home, *folder);
}

Result<void> ScanJob::start(const ScanRequest& request) {
  QUORLITH_ASSIGN_OR_RETURN(auto plan, this->plan(request.kind, request.folder));
  if (request.official && request.kind != "folder") return fail("the full engine runs on folder scans only for now");
  App::EngineSet engines = app_.engines();
  if (!request.official && !engines) return fail("no signatures are loaded yet; get them under Signatures first");

  auto job = std::make_shared<Run>();
  job->scheduled_slot = request.slot;
  job->kind = request.kind;
  job->roots = plan.roots;
  std::shared_ptr<Run> previous;
  const bool started = current_.with([&](std::shared_ptr<Run>& running) {
    if (running && running->running()) return false;
    previous = std::exchange(running, job);
    return true;
  });
  if (!started) return fail("a scan is already running");

  Thread work{.app = app_.shared_from_this(),
              .job = job,
              .engines = std::move(engines),
              .skip = std::move(plan.skip),
              .official = request.official,
              .quarantine = request.quarantine,
              .on_start = request.on_start,
              .on_end = request.on_end};
  auto launched =
      quorlith::util::start_thread([work] { work(); }, [work](std::string_view what) { work.end_with_failure(what); });
  if (!launched) {
    // No thread: the previous run stays the current one, so the next start runs.
    current_.with([&](std::shared_ptr<Run>& running) {
      if (running == job) running = std::move(previous);
    });
    return std::unexpected(std::move(launched.error()));
  }
  return {};
}

}  // namespace quorlith_app::jobs
