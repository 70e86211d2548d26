// The data home's layout: every file and folder the program keeps under the data home is
// named here once, as a function from the home (or from the folder it lies in) to its path.
#pragma once

#include <filesystem>

namespace quorlith::layout {

// ---- the database folder "db" ----

// home/db: the signatures and rules that a scan loads.
std::filesystem::path db_dir(const std::filesystem::path& home);
// home/db/clamav: the ClamAV database folder that the updater fills.
std::filesystem::path clamav_dir(const std::filesystem::path& home);
// home/db/index: the index files built from the ClamAV database folder.
std::filesystem::path index_dir(const std::filesystem::path& home);
// home/db/yara: YARA rule files, among them the installed rule package and its manifest.
std::filesystem::path yara_dir(const std::filesystem::path& home);
// home/db/hashes: plain hash lists, one list per file.
std::filesystem::path hashes_dir(const std::filesystem::path& home);

// ---- the work folder "engine" (not the engine folder the ClamAV tools ship in) ----

// home/engine: the tools' generated configuration, logs and process files.
std::filesystem::path work_dir(const std::filesystem::path& home);
// home/engine/freshclam.conf, freshclam.log and last-update.json: the updater's.
std::filesystem::path freshclam_conf(const std::filesystem::path& home);
std::filesystem::path freshclam_log(const std::filesystem::path& home);
std::filesystem::path last_update_file(const std::filesystem::path& home);

// The resident engine's files in a work folder `work` (home/engine, or any folder given).
std::filesystem::path clamd_conf(const std::filesystem::path& work);
std::filesystem::path clamd_log(const std::filesystem::path& work);
std::filesystem::path clamd_out(const std::filesystem::path& work);
std::filesystem::path clamd_pid(const std::filesystem::path& work);
std::filesystem::path clamd_socket(const std::filesystem::path& work);
std::filesystem::path clamd_temp_dir(const std::filesystem::path& work);

// ---- the vault ----

// home/quarantine: vault entries "{id}.vault" and "{id}.json".
std::filesystem::path quarantine_dir(const std::filesystem::path& home);

// ---- the model runtime ----

// home/models: the private model store.
std::filesystem::path models_dir(const std::filesystem::path& home);
// home/ollama.pid and home/ollama.log: the model runtime's process files.
std::filesystem::path ollama_pid(const std::filesystem::path& home);
std::filesystem::path ollama_log(const std::filesystem::path& home);

// ---- the application ----

// home/instance.lock: held by the desktop program for its whole run, one per data home; it
// holds that process's pid record.
std::filesystem::path instance_lock(const std::filesystem::path& home);
// home/app-settings.json: the user's settings.
std::filesystem::path settings_file(const std::filesystem::path& home);
// home/reports: the last report and the run log of scheduled scans.
std::filesystem::path reports_dir(const std::filesystem::path& home);
// home/reports/last-scan.json and home/reports/scheduled.json.
std::filesystem::path last_report_file(const std::filesystem::path& home);
std::filesystem::path run_log_file(const std::filesystem::path& home);

}  // namespace quorlith::layout
