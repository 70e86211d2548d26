// The scan job: the application's one on-demand or scheduled scan at a time, its plan, and
// the progress of the running or last scan. A scan's report goes to the last report as the
// scan ends, and the job's status reads it from there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/app.h"
#include "jobs/guarded.h"
#include "quorlith/scan/places.h"
#include "quorlith/util/error.h"
#include "quorlith/util/json.h"

namespace quorlith_app::jobs {

inline constexpr std::string_view kPhaseListing = "listing files";
inline constexpr std::string_view kPhaseScanning = "scanning";
inline constexpr std::string_view kPhaseFullEngine = "full engine";
inline constexpr std::string_view kPhaseDone = "done";
inline constexpr std::string_view kPhaseStopped = "stopped";

class ScanJob {
 public:
  explicit ScanJob(App& app);
  ~ScanJob();

  // What a scan of `kind` ("quick", "full" or "folder" with `folder`) covers.
  quorlith::Result<quorlith::places::Plan> plan(std::string_view kind, const std::optional<std::string>& folder) const;

  // Plans and starts a scan on a thread of its own; refused while a scan runs.
  quorlith::Result<void> start(const ScanRequest& request);
  // Asks the running scan to stop; nothing when none runs.
  void cancel();

  // Whether a scan runs, and its schedule slot when it is a scheduled one.
  bool running();
  std::optional<int64_t> running_slot();

  // {"running": false, "report"} before the first scan; then {"running", "kind", "scheduled_slot",
  // "roots", "phase", "listing", "found", "done", "bytes", "infected", "current", "seconds",
  // "report"} of the running or last scan. The report is always the last report.
  quorlith::util::Json status();

  // Test seam: called by a scan thread just before it moves what it found into the vault (a test
  // changes the files at that moment).
  void set_before_quarantine_hook(std::function<void()> hook);

 private:
  struct Run;
  struct Thread;

  App& app_;
  // The running or last scan; a scan runs exactly when it holds a run that has not finished.
  Guarded<std::shared_ptr<Run>> current_;
  Guarded<std::function<void()>> before_quarantine_hook_;
};

}  // namespace quorlith_app::jobs
