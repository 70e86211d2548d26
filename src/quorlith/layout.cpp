/*
 * Builds paths by appending fixed names to a folder. Nothing here touches the disk, so a returned
 * path may not exist and its parent may still have to be created. Functions below a subfolder
 * chain through that folder's own function, so a changed folder name moves everything under it.
 */
#include "quorlith/layout.h"

namespace quorlith::layout {

namespace fs = std::filesystem;

// An empty home gives the relative path "db", which the system resolves against the current
// folder.
fs::path db_dir(const fs::path& home) { return home / "db"; }
fs::path clamav_dir(const fs::path& home) { return db_dir(home) / "clamav"; }
fs::path index_dir(const fs::path& home) { return db_dir(home) / "index"; }
fs::path yara_dir(const fs::path& home) { return db_dir(home) / "yara"; }
fs::path hashes_dir(const fs::path& home) { return db_dir(home) / "hashes"; }

fs::path work_dir(const fs::path& home) { return home / "engine"; }
fs::path freshclam_conf(const fs::path& home) { return work_dir(home) / "freshclam.conf"; }
fs::path freshclam_log(const fs::path& home) { return work_dir(home) / "freshclam.log"; }
fs::path last_update_file(const fs::path& home) { return work_dir(home) / "last-update.json"; }

// These take the work folder itself; passing home would put the files one level too high, beside
// "engine" instead of inside it.
fs::path clamd_conf(const fs::path& work) { return work / "clamd.conf"; }
fs::path clamd_log(const fs::path& work) { return work / "clamd.log"; }
fs::path clamd_out(const fs::path& work) { return work / "clamd.out"; }
fs::path clamd_pid(const fs::path& work) { return work / "clamd.pid"; }
fs::path clamd_socket(const fs::path& work) { return work / "clamd.sock"; }
fs::path clamd_temp_dir(const fs::path& work) { return work / "tmp"; }

fs::path quarantine_dir(const fs::path& home) { return home / "quarantine"; }

fs::path models_dir(const fs::path& home) { return home / "models"; }
fs::path ollama_pid(const fs::path& home) { return home / "ollama.pid"; }
fs::path ollama_log(const fs::path& home) { return home / "ollama.log"; }
fs::path instance_lock(const fs::path& home) { return home / "instance.lock"; }

fs::path settings_file(const fs::path& home) { return home / "app-settings.json"; }
fs::path reports_dir(const fs::path& home) { return home / "reports"; }
fs::path last_report_file(const fs::path& home) { return reports_dir(home) / "last-scan.json"; }
fs::path run_log_file(const fs::path& home) { return reports_dir(home) / "scheduled.json"; }

}  // namespace quorlith::layout
