/*
 * Passes each change of the folder watch to the App's watch job and answers through one shared
 * helper, so the page gets the new state without a second call.
 */
#include "commands/watch.h"
#include "jobs/watch_job.h"

namespace quorlith_app {

namespace {

// `change` is the result of a call made in the argument list, so the change is over before the
// status is read. After a refusal the status is not read at all.
Answer status_after(const std::shared_ptr<jobs::App>& app, const quorlith::Result<void>& change) {
  if (!change) return std::unexpected(err(change.error()));
  return app->watch->status();
}

}  // namespace

Answer watch_set(const std::shared_ptr<jobs::App>& app, bool on, bool quarantine) {
  return status_after(app, app->watch->set({.on = on, .quarantine = quarantine}));
}

Answer watch_add_folder(const std::shared_ptr<jobs::App>& app, const std::string& folder) {
  return status_after(app, app->watch->add_folder(folder));
}

Answer watch_remove_folder(const std::shared_ptr<jobs::App>& app, const std::string& folder) {
  return status_after(app, app->watch->remove_folder(folder));
}

}  // namespace quorlith_app
