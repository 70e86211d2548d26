#include "commands/update.h"

#include "jobs/update_job.h"

namespace quorlith_app {

using quorlith::util::Json;

Answer update_start(const std::shared_ptr<jobs::App>& app) {
  auto started = app->update->start(true);
  if (!started) return std::unexpected(err(started.error()));
  return Json(nullptr);
}

Json update_status(jobs::App& app) { return app.update->status(); }

}  // namespace quorlith_app
