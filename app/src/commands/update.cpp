#include "commands/update.h"

#include "jobs/update_job.h"
#include "quorlith/bundle.h"
#include "quorlith/clamav.h"
#include "quorlith/layout.h"
#include "quorlith/rules.h"
#include "quorlith/update.h"

namespace quorlith_app {

using quorlith::util::Json;

Answer update_start(const std::shared_ptr<jobs::App>& app) {
  auto started = app->update->start(true);
  if (!started) return std::unexpected(err(started.error()));
  return Json(nullptr);
}

Json update_status(jobs::App& app) {
  // A copy under the lock, then the disk and PATH without it: the job's lines never wait for them.
  const jobs::UpdateProgress job = app.update->progress.copy();
  Json lines = Json::array();
  for (const auto& line : job.lines) lines.push_back(quorlith::util::text(line));
  // From the disk, not the loaded set: the updater's files show here before a reload takes them.
  Json signatures = quorlith::clamav::to_json(quorlith::update::installed(quorlith::layout::clamav_dir(app.home)));
  auto last = quorlith::update::last(app.home);
  auto rules = quorlith::rules::manifest(quorlith::layout::yara_dir(app.home));
  auto updater = quorlith::bundle::find_clam_tool("freshclam", quorlith::update::kToolVariable);

  Json out = Json::object();
  out["running"] = job.running;
  out["lines"] = std::move(lines);
  out["last"] = last ? quorlith::update::to_json(*last) : Json(nullptr);
  out["signatures"] = std::move(signatures);
  out["rules"] = rules ? quorlith::rules::to_json(*rules) : Json(nullptr);
  out["load"] = app.load.copy().to_json();
  out["updater"] = updater ? quorlith::bundle::to_json(*updater) : Json(nullptr);
  return out;
}

}  // namespace quorlith_app
