/*
 * Forwards the page's local-model commands to the App's `ai` job and turns its results into an
 * Answer. Success without a value becomes JSON null. An explanation takes two steps: the last
 * report looks the path up, then the job gets the entry found there.
 */
#include "commands/ai.h"

#include "jobs/ai_job.h"
#include "jobs/last_report.h"
#include "quorlith/model/runtime.h"

namespace quorlith_app {

using jobs::App;
using quorlith::util::Json;

namespace {

Answer null_or_refusal(const quorlith::Result<void>& done) {
  if (!done) return std::unexpected(err(done.error()));
  return Json(nullptr);
}

}  // namespace

Answer ai_start(const std::shared_ptr<App>& app) { return null_or_refusal(app->ai->start_runtime()); }

// Skips null_or_refusal, which would keep only the outermost message: a failed stop answers its
// causes too.
Answer ai_stop(App& app) {
  auto stopped = app.ai->stop_runtime();
  if (!stopped) return std::unexpected(stopped.error().chain());
  return Json(nullptr);
}

Answer ai_get_model(const std::shared_ptr<App>& app, const std::string& model, bool copy) {
  return null_or_refusal(app->ai->get_model(model, copy));
}

Answer ai_explain(const std::shared_ptr<App>& app, const std::string& path) {
  auto entry = app->last_report->detected(path);
  // A failed lookup ends the command here, before the job is asked for anything.
  if (!entry) return std::unexpected(err(entry.error()));
  return null_or_refusal(app->ai->explain(std::move(*entry)));
}

Json ai_status(App& app) { return app.ai->status(); }

Json models(App& app) { return app.ai->models(); }

}  // namespace quorlith_app
