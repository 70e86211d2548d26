/*
 * Serves the page's vault commands. List, restore and delete each open the vault under the data
 * home anew, so no open vault is shared between calls; quarantining goes through the last report
 * instead. Failures to open or list answer the outermost message, while a failed restore, removal
 * or quarantine answers its whole chain.
 */
#include "commands/vault.h"
#include "jobs/last_report.h"

namespace quorlith_app {

using quorlith::util::Json;
using quorlith::quarantine::Vault;

// Paths go through util::text rather than straight into the JSON, since a Linux file name can hold
// bytes that are not UTF-8.
Json vault_item(const quorlith::quarantine::Item& item) {
  Json out = Json::object();
  out["id"] = item.id;
  out["original_path"] = quorlith::util::text(item.original_path.native());
  out["size"] = item.size;
  out["sha256"] = item.sha256;
  out["detections"] = quorlith::scan::to_json(item.detections);
  out["quarantined_unix"] = item.quarantined_unix;
  return out;
}

Answer vault_list(jobs::App& app) {
  auto vault = Vault::open(app.home);
  if (!vault) return std::unexpected(err(vault.error()));
  auto items = vault->list();
  // A list that cannot be read is an error here, unlike in the overview, where it counts as 0
  // items.
  if (!items) return std::unexpected(err(items.error()));
  Json list = Json::array();
  for (const auto& item : *items) list.push_back(vault_item(item));
  Json out = Json::object();
  out["dir"] = quorlith::util::text(app.shown_text(vault->dir().native()));
  out["items"] = std::move(list);
  // Files that moves cut short left out of reach: the screen says where they are.
  if (!vault->warnings().empty()) {
    // The key exists only when there is something to warn about, so a reader must take its absence
    // as no warnings.
    Json warnings = Json::array();
    for (const auto& warning : vault->warnings()) warnings.push_back(quorlith::util::text(warning));
    out["warnings"] = std::move(warnings);
  }
  return out;
}

namespace {
// The window cannot pass another target: the refusal says what the user can do instead.
std::string taken_in_window(std::string_view target) {
  return fmt::format("{} already exists: move or rename it, then restore again", target);
}
}  // namespace

Answer vault_restore(jobs::App& app, const std::string& id) {
  auto vault = Vault::open(app.home);
  if (!vault) return std::unexpected(err(vault.error()));
  // Passes no target of its own (nullopt), and taken_in_window as the wording for a target that is
  // already taken.
  auto written = vault->restore(id, std::nullopt, taken_in_window);
  if (!written) return std::unexpected(written.error().chain());
  return quorlith::util::text(written->native());
}

Answer vault_delete(jobs::App& app, const std::string& id) {
  auto vault = Vault::open(app.home);
  if (!vault) return std::unexpected(err(vault.error()));
  auto item = vault->remove(id);
  if (!item) return std::unexpected(item.error().chain());
  // The path comes from the item that `remove` hands back, so it need not be looked up before the
  // deletion.
  return quorlith::util::text(item->original_path.native());
}

Answer quarantine_file(jobs::App& app, const std::string& path) {
  auto id = app.last_report->quarantine(path);
  if (!id) return std::unexpected(id.error().chain());
  return Json(*id);
}

}  // namespace quorlith_app
