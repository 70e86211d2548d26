/*
 * Gathers one JSON snapshot of the program from the data home, the jobs and the ClamAV tools. A
 * source that fails is replaced on the spot by null, zero or an empty array, so the page still
 * gets the other values. They are read one after another under no common lock, so two of them can
 * describe slightly different moments.
 */
#include "commands/overview.h"

#include "jobs/scan_job.h"
#include "jobs/update_job.h"
#include "jobs/watch_job.h"
#include "quorlith/bundle.h"
#include "quorlith/layout.h"
#include "quorlith/peers/update.h"
#include "quorlith/scan/engines.h"
#include "quorlith/signatures/clamav.h"
#include "quorlith/util/version.h"
#include "quorlith/vault/quarantine.h"

namespace quorlith_app {

namespace fs = std::filesystem;
using quorlith::util::Json;

namespace {

// A tool that is not found gives null, so its key stays in the answer.
Json tool(std::string_view name, std::string_view env_var) {
  auto found = quorlith::bundle::find_clam_tool(name, env_var);
  return found ? quorlith::bundle::to_json(*found) : Json(nullptr);
}

// Opens the vault anew on each call. One that cannot be opened or listed counts as 0, just like an
// empty one, so 0 does not prove that the vault is empty.
uint64_t vault_items(const fs::path& home) {
  auto vault = quorlith::quarantine::Vault::open(home);
  if (!vault) return 0;
  auto items = vault->list();
  return items ? items->size() : 0;
}

}  // namespace

Json overview(jobs::App& app) {
  const fs::path db_dir = quorlith::layout::clamav_dir(app.home);
  const uint64_t items = vault_items(app.home);
  Json out = Json::object();
  out["version"] = std::string(quorlith::kVersion);
  out["os"] = "linux";
  out["home"] = quorlith::util::text(app.shown_home.native());
  out["load"] = app.load.copy().to_json();
  // Held in a local so that the test and the read below see the same engines.
  const auto engines = app.engines();
  out["signatures"] = engines ? quorlith::clamav::to_json(engines->containers()) : Json::array();
  // Built from `home`, not `shown_home`: run_task passes the whole answer through shown_json
  // before the page gets it.
  out["db_dir"] = quorlith::util::text(db_dir.native());
  auto last = quorlith::update::last(app.home);
  out["last_update"] = last ? quorlith::update::to_json(*last) : Json(nullptr);
  out["engine"] = tool("clamd", "QUORLITH_CLAMD");
  out["updater"] = tool("freshclam", "QUORLITH_FRESHCLAM");
  out["vault_items"] = items;
  out["watch"] = app.watch->status();
  out["updating"] = app.update->running();
  out["scanning"] = app.scan->running();
  return out;
}

}  // namespace quorlith_app
