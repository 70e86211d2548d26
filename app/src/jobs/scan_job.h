// One scan job: the application's one on-demand or scheduled scan at a time, shared between
// `App::scan`, its scan thread and the status readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/guarded.h"
#include "quorlith/report.h"
#include "quorlith/scan.h"
#include "quorlith/util/json.h"

namespace quorlith_app::jobs {

inline constexpr std::string_view kPhaseListing = "listing files";
inline constexpr std::string_view kPhaseScanning = "scanning";
inline constexpr std::string_view kPhaseFullEngine = "full engine";
inline constexpr std::string_view kPhaseDone = "done";
inline constexpr std::string_view kPhaseStopped = "stopped";

struct ScanJob {
  std::optional<int64_t> scheduled_slot;  // the schedule slot; none for a scan from the page
  std::string kind;                       // as asked: "quick", "full" or "folder"
  std::vector<std::filesystem::path> roots;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  quorlith::scan::ScanControl control;
  Guarded<std::string> phase{std::string(kPhaseListing)};
  // Unset while the job runs; set as the scan thread's very last step.
  Guarded<std::optional<quorlith::scan::ScanReport>> report;
  Guarded<std::optional<double>> finished_seconds;

  bool running() {
    return report.with([](const auto& r) { return !r.has_value(); });
  }
  double elapsed_seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
};

}  // namespace quorlith_app::jobs
