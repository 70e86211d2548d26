#include "commands/scan.h"

#include <cmath>

#include "jobs/last_report.h"
#include "jobs/scan_job.h"
#include "quorlith/util/utf8.h"

namespace quorlith_app {

using quorlith::util::Json;

Answer scan_plan(jobs::App& app, const std::string& kind, const std::optional<std::string>& folder) {
  auto plan = app.scan->plan(kind, folder);
  if (!plan) return std::unexpected(err(plan.error()));
  auto json = quorlith::places::to_json(*plan);
  return json ? std::move(*json) : Json(nullptr);
}

Answer scan_start(const std::shared_ptr<jobs::App>& app, const std::string& kind,
                  const std::optional<std::string>& folder, bool quarantine, bool official) {
  auto started = app->scan->start({.kind = kind, .folder = folder, .quarantine = quarantine, .official = official});
  if (!started) return std::unexpected(err(started.error()));
  return Json(nullptr);
}

Json scan_status(jobs::App& app) {
  // Each value is copied under its own lock and written as JSON afterwards.
  auto job = app.scan->current.copy();
  auto report_json = [](const std::optional<quorlith::scan::ScanReport>& r) {
    return r ? quorlith::scan::to_json(*r) : Json(nullptr);
  };
  Json out = Json::object();
  if (!job) {
    out["running"] = false;
    out["report"] = report_json(app.last_report->copy());
    return out;
  }
  auto report = job->report.copy();
  auto finished = job->finished_seconds.copy();
  const double seconds = finished ? *finished : job->elapsed_seconds();
  Json roots = Json::array();
  for (const auto& root : job->roots) roots.push_back(quorlith::util::text(root.native()));
  auto current = job->control.current();

  out["running"] = !report.has_value();
  out["kind"] = quorlith::util::text(job->kind);
  out["scheduled_slot"] = job->scheduled_slot ? Json(*job->scheduled_slot) : Json(nullptr);
  out["roots"] = std::move(roots);
  out["phase"] = job->phase.copy();
  out["listing"] = job->control.listing.load();
  out["found"] = job->control.found.load();
  out["done"] = job->control.done.load();
  out["bytes"] = job->control.bytes.load();
  out["infected"] = job->control.infected.load();
  out["current"] = current ? quorlith::util::text(current->native()) : Json(nullptr);
  out["seconds"] = std::isfinite(seconds) ? Json(seconds) : Json(nullptr);
  out["report"] = report ? report_json(report) : report_json(app.last_report->copy());
  return out;
}

Json scan_cancel(jobs::App& app) {
  app.scan->current.with([](const std::shared_ptr<jobs::ScanRun>& job) {
    if (job) job->control.cancel = true;
  });
  return nullptr;
}

}  // namespace quorlith_app
