/*
 * Starts signature updates, reports their state and stores the mirror, by way of the App's update
 * job and settings.
 */
#include "commands/update.h"

#include "jobs/settings.h"
#include "jobs/update_job.h"
#include "quorlith/peers/update.h"

namespace quorlith_app {

using quorlith::util::Json;

Answer update_start(const std::shared_ptr<jobs::App>& app) {
  auto started = app->update->start(true);
  if (!started) return std::unexpected(err(started.error()));
  return Json(nullptr);
}

Json update_status(jobs::App& app) { return app.update->status(); }

Answer update_mirror_set(jobs::App& app, std::string mirror) {
  // Comes before the settings are touched, so a refused value changes nothing.
  if (auto checked = quorlith::update::check_mirror(mirror); !checked) return std::unexpected(err(checked.error()));
  // `mirror` is moved away here and must not be read afterwards; the answer below comes from the
  // update job instead.
  app.settings.with([&](jobs::Settings& s) { s.update_mirror = std::move(mirror); });
  app.save_settings();
  return update_status(app);
}

}  // namespace quorlith_app
