/*
 * Keeps the last scan's report in memory and in a file of the data home, and moves detected files
 * from it into the vault. The report and its scan roots share one guarded value, so publish()
 * replaces both together and quarantine() reads a matching pair. read() is static and takes no
 * lock; its result is meant for the constructor.
 */
#include "jobs/last_report.h"

#include <algorithm>

#include "jobs/scan_paths.h"
#include "quorlith/layout.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"
#include "quorlith/vault/quarantine.h"

namespace quorlith_app::jobs {

namespace fs = std::filesystem;
using quorlith::Result;
using quorlith::fail;
using quorlith::scan::FileResult;
using quorlith::scan::ScanReport;

namespace {

// Replaced whole, so a crash never leaves it empty; a failure is ignored.
void write_last_report(const fs::path& home, const ScanReport& report) {
  (void)quorlith::util::write_file_atomic(quorlith::layout::last_report_file(home), quorlith::scan::to_pretty(report));
}

// The entry of `path` with a detection in `report`.
Result<FileResult*> find_detected(std::optional<ScanReport>& report, std::string_view path) {
  if (!report) return fail("no scan report");
  auto& results = report->results;
  // An entry with the same path but no detections is passed over, and the first match wins. The
  // pointer returned leads into the report's own results, so it may be used only while the caller
  // holds the lock.
  auto entry = std::find_if(results.begin(), results.end(), [&](const FileResult& r) {
    return !r.detections.empty() && quorlith::util::same_path(r.path.native(), path);
  });
  if (entry == results.end()) return fail("{} has no detection in the last scan", path);
  return &*entry;
}

}  // namespace

// The roots start out empty, even with a report given, and stay so until the first publish().
LastReport::LastReport(fs::path home, std::optional<ScanReport> last)
    : home_(std::move(home)), last_(Last{.report = std::move(last)}) {}

std::optional<ScanReport> LastReport::copy() {
  return last_.with([](const Last& last) { return last.report; });
}

void LastReport::publish(const ScanReport& report, std::vector<fs::path> roots) {
  last_.with([&](Last& last) {
    (void)quorlith::util::create_folders(quorlith::layout::reports_dir(home_), 0755);
    // Written while the lock is held, so two publishers cannot leave one report in the file and
    // the other in memory.
    write_last_report(home_, report);
    last.report = report;
    last.roots = std::move(roots);
  });
}

Result<FileResult> LastReport::detected(std::string_view path) {
  return last_.with([&](Last& last) -> Result<FileResult> {
    QUORLITH_ASSIGN_OR_RETURN(auto entry, find_detected(last.report, path));
    // Returns a copy, since the entry itself may be replaced once the lock is released.
    return *entry;
  });
}

Result<std::string> LastReport::quarantine(const fs::path& path) {
  return last_.with([&](Last& last) -> Result<std::string> {
    QUORLITH_ASSIGN_OR_RETURN(auto found, find_detected(last.report, path.native()));
    FileResult& entry = *found;
    // A repeated request ends here with the existing item id, before the vault is opened.
    if (entry.quarantined) return fail("already in the vault as {}", *entry.quarantined);
    QUORLITH_ASSIGN_OR_RETURN(auto vault, quorlith::quarantine::Vault::open(home_));
    // A root that links to a file is moved by its real file, as the scan's own moves are, and
    // only when the link still leads to the file scanned.
    QUORLITH_ASSIGN_OR_RETURN(auto target, move_target(entry, last.roots));
    QUORLITH_ASSIGN_OR_RETURN(auto item,
                              vault.put(target.file, entry.sha256, entry.detections, nullptr, target.identity));
    // Set only after put() succeeded: an earlier failure returns with the entry unchanged, so the
    // move can be tried again.
    entry.quarantined = item.id;
    write_last_report(home_, *last.report);
    return item.id;
  });
}

std::optional<ScanReport> LastReport::read(const fs::path& home) {
  auto bytes = quorlith::util::read_file(quorlith::layout::last_report_file(home));
  if (!bytes) return std::nullopt;
  auto report = quorlith::scan::read_report(*bytes);
  if (!report) return std::nullopt;
  return std::move(*report);
}

}  // namespace quorlith_app::jobs
