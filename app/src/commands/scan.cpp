/*
 * Hands the page's scan commands to the App's scan job and turns its results into answers; the
 * scan's state stays in that job.
 */
#include "commands/scan.h"

#include "jobs/scan_job.h"

namespace quorlith_app {

using quorlith::util::Json;

Answer scan_plan(jobs::App& app, const std::string& kind, const std::optional<std::string>& folder) {
  auto plan = app.scan->plan(kind, folder);
  if (!plan) return std::unexpected(err(plan.error()));
  // Two failures are kept apart: a refused plan is an error, while a plan that cannot be written
  // as JSON is a successful null.
  auto json = quorlith::places::to_json(*plan);
  return json ? std::move(*json) : Json(nullptr);
}

Answer scan_start(const std::shared_ptr<jobs::App>& app, const std::string& kind,
                  const std::optional<std::string>& folder, bool quarantine, bool official) {
  auto started = app->scan->start({.kind = kind, .folder = folder, .quarantine = quarantine, .official = official});
  if (!started) return std::unexpected(err(started.error()));
  return Json(nullptr);
}

Json scan_status(jobs::App& app) { return app.scan->status(); }

Json scan_cancel(jobs::App& app) {
  // The null carries no outcome: the page follows the job through scan_status.
  app.scan->cancel();
  return nullptr;
}

}  // namespace quorlith_app
