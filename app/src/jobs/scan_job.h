// The scan job: the application's one on-demand or scheduled scan at a time, its plan, and
// the record of the running or last scan that the status readers share with its thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/guarded.h"
#include "quorlith/places.h"
#include "quorlith/report.h"
#include "quorlith/scan.h"
#include "quorlith/util/error.h"

namespace quorlith_app::jobs {

class App;

inline constexpr std::string_view kPhaseListing = "listing files";
inline constexpr std::string_view kPhaseScanning = "scanning";
inline constexpr std::string_view kPhaseFullEngine = "full engine";
inline constexpr std::string_view kPhaseDone = "done";
inline constexpr std::string_view kPhaseStopped = "stopped";

// One scan, shared between the job, its scan thread and the status readers.
struct ScanRun {
  std::optional<int64_t> scheduled_slot;  // the schedule slot; none for a scan from the page
  std::string kind;                       // as asked: "quick", "full" or "folder"
  std::vector<std::filesystem::path> roots;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  quorlith::scan::ScanControl control;
  Guarded<std::string> phase{std::string(kPhaseListing)};
  // Unset while the scan runs; set as the scan thread's very last step.
  Guarded<std::optional<quorlith::scan::ScanReport>> report;
  Guarded<std::optional<double>> finished_seconds;

  bool running() {
    return report.with([](const auto& r) { return !r.has_value(); });
  }
  double elapsed_seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
};

// The file a move takes for a detected entry: a root that links to a file was scanned under the
// link's name, but what is moved is the file it links to.
std::filesystem::path real_file(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// What to scan and how.
struct ScanRequest {
  std::string kind;                   // "quick", "full" or "folder"
  std::optional<std::string> folder;  // the folder of a "folder" scan
  bool quarantine = false;            // moves every file with a detection into the vault
  bool official = false;              // adds the full ClamAV engine (folder scans only)
  std::optional<int64_t> slot;        // marks a scheduled scan, recorded in the run log
};

class ScanJob {
 public:
  explicit ScanJob(App& app);

  // The running or last scan; a scan runs exactly when it holds a run without a report.
  Guarded<std::shared_ptr<ScanRun>> current;
  // Called by a scan thread just before it moves what it found into the vault (a test
  // changes the files at that moment).
  Guarded<std::function<void()>> before_quarantine_hook;

  // Whether a scan runs, and its schedule slot when it is a scheduled one.
  bool running();
  std::optional<int64_t> running_slot();

  // What a scan of `kind` ("quick", "full" or "folder" with `folder`) covers.
  quorlith::Result<quorlith::places::Plan> plan(std::string_view kind, const std::optional<std::string>& folder) const;

  // Plans and starts a scan on a thread of its own.
  quorlith::Result<void> start(const ScanRequest& request);

 private:
  App& app_;
};

// Refuses a folder path sent by the page that holds a NUL byte: the system would read only the
// part before it, another folder.
quorlith::Result<void> check_folder_text(std::string_view folder);

}  // namespace quorlith_app::jobs
