#include "commands/overview.h"

#include <fcntl.h>

#include "jobs/scan_job.h"
#include "jobs/update_job.h"
#include "jobs/watch_job.h"
#include "quorlith/bundle.h"
#include "quorlith/clamav.h"
#include "quorlith/engines.h"
#include "quorlith/layout.h"
#include "quorlith/quarantine.h"
#include "quorlith/update.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/version.h"

namespace quorlith_app {

namespace fs = std::filesystem;
using quorlith::util::Json;

namespace {

// The standard EICAR anti-malware test string, 68 characters.
constexpr std::string_view kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

Json tool(std::string_view name, std::string_view env_var) {
  auto found = quorlith::bundle::find_clam_tool(name, env_var);
  return found ? quorlith::bundle::to_json(*found) : Json(nullptr);
}

uint64_t vault_items(const fs::path& home) {
  auto vault = quorlith::quarantine::Vault::open(home);
  if (!vault) return 0;
  auto items = vault->list();
  return items ? items->size() : 0;
}

// Replaces the file's content without following a link at its name.
int write_test_file(const fs::path& path, std::string_view bytes) {
  quorlith::util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return errno;
  return quorlith::util::write_all(fd.get(), bytes);
}

}  // namespace

Json overview(jobs::App& app) {
  const fs::path db_dir = quorlith::layout::clamav_dir(app.home);
  const uint64_t items = vault_items(app.home);
  Json out = Json::object();
  out["version"] = std::string(quorlith::kVersion);
  out["os"] = "linux";
  out["home"] = quorlith::util::text(app.home.native());
  out["load"] = app.load.copy().to_json();
  const auto engines = app.engines();
  out["signatures"] = engines ? quorlith::clamav::to_json(engines->containers()) : Json::array();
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

Answer eicar_folder() {
  const fs::path folder = quorlith::util::temp_folder() / kTestFolderName;
  std::error_code ignored;
  fs::create_directories(folder.parent_path(), ignored);
  // A folder of ours, never a link someone planted in the shared temporary folder.
  if (auto made = quorlith::util::ensure_private_folder(folder, quorlith::util::LooseRights::TakeAway); !made)
    return std::unexpected(made.error().chain());
  if (int e = write_test_file(folder / quorlith::scan::kTestFileName, quorlith::scan::kTestFileText))
    return std::unexpected(quorlith::os_error(e).message());
  const int eicar_error = write_test_file(folder / kEicarName, kEicar);
  Json out = Json::object();
  out["dir"] = quorlith::util::text(folder.native());
  out["eicar"] = eicar_error == 0;
  out["eicar_error"] = eicar_error ? Json(quorlith::os_error(eicar_error).message()) : Json(nullptr);
  return out;
}

}  // namespace quorlith_app
