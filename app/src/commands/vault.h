// The vault commands of the page: list, restore and delete items, and move a file of the
// last scan report into the vault.
#pragma once

#include <string>

#include "commands/answer.h"
#include "jobs/app.h"
#include "quorlith/vault/quarantine.h"

namespace quorlith_app {

// The page's view of an item: {"id", "original_path", "size", "sha256", "detections",
// "quarantined_unix"} (the mode is not passed on).
quorlith::util::Json vault_item(const quorlith::quarantine::Item& item);

// {"dir", "items"}, items by ascending id.
Answer vault_list(jobs::App& app);
// The path written.
Answer vault_restore(jobs::App& app, const std::string& id);
// The deleted item's original path.
Answer vault_delete(jobs::App& app, const std::string& id);
// The new item's id; every failure answers its whole chain.
Answer quarantine_file(jobs::App& app, const std::string& path);

}  // namespace quorlith_app
