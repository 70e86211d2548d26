#include "commands/watch.h"

namespace quorlith_app {

namespace {

Answer status_after(const std::shared_ptr<jobs::App>& app, const quorlith::Result<void>& change) {
  if (!change) return std::unexpected(err(change.error()));
  return app->watch_status();
}

}  // namespace

Answer watch_set(const std::shared_ptr<jobs::App>& app, bool on, bool quarantine) {
  return status_after(app, jobs::App::set_watch(app, on, quarantine));
}

Answer watch_add_folder(const std::shared_ptr<jobs::App>& app, const std::string& folder) {
  return status_after(app, jobs::App::watch_folder(app, folder, true));
}

Answer watch_remove_folder(const std::shared_ptr<jobs::App>& app, const std::string& folder) {
  return status_after(app, jobs::App::watch_folder(app, folder, false));
}

}  // namespace quorlith_app
