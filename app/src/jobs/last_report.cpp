#include "jobs/last_report.h"

#include <algorithm>

#include "jobs/app.h"
#include "jobs/scan_job.h"
#include "quorlith/layout.h"
#include "quorlith/quarantine.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"

namespace quorlith_app::jobs {

namespace fs = std::filesystem;
using quorlith::Result;
using quorlith::fail;

namespace {

// Replaced whole, so a crash never leaves it empty; a failure is ignored.
void write_last_report(const fs::path& home, const quorlith::scan::ScanReport& report) {
  (void)quorlith::util::write_file_atomic(quorlith::layout::last_report_file(home), quorlith::scan::to_pretty(report));
}

}  // namespace

LastReport::LastReport(App& app, std::optional<quorlith::scan::ScanReport> last)
    : app_(app), report_(std::move(last)) {}

void LastReport::publish(const quorlith::scan::ScanReport& report) {
  report_.with([&](std::optional<quorlith::scan::ScanReport>& last) {
    std::error_code ignored;
    fs::create_directories(quorlith::layout::reports_dir(app_.home), ignored);
    write_last_report(app_.home, report);
    last = report;
  });
}

Result<std::string> LastReport::quarantine(const fs::path& path) {
  return report_.with([&](std::optional<quorlith::scan::ScanReport>& last) -> Result<std::string> {
    if (!last) return fail("no scan report");
    auto& results = last->results;
    auto entry = std::find_if(results.begin(), results.end(), [&](const quorlith::scan::FileResult& r) {
      return !r.detections.empty() && quorlith::util::same_path(r.path.native(), path.native());
    });
    if (entry == results.end()) return fail("{} has no detection in the last scan", path.native());
    if (entry->quarantined) return fail("already in the vault as {}", *entry->quarantined);
    auto vault = quorlith::quarantine::Vault::open(app_.home);
    if (!vault) return std::unexpected(std::move(vault.error()));
    // A root that links to a file is moved by its real file, as the scan's own moves are.
    const auto roots = app_.scan->current.with(
        [](const std::shared_ptr<ScanRun>& job) { return job ? job->roots : std::vector<fs::path>{}; });
    auto item = vault->put(real_file(entry->path, roots), entry->sha256, entry->detections);
    if (!item) return std::unexpected(std::move(item.error()));
    entry->quarantined = item->id;
    write_last_report(app_.home, *last);
    // A finished job shows the new id too; a running one shows the last report anyway.
    app_.scan->current.with([&](const std::shared_ptr<ScanRun>& job) {
      if (job)
        job->report.with([&](auto& report) {
          if (report) report = *last;
        });
    });
    return item->id;
  });
}

std::optional<quorlith::scan::ScanReport> LastReport::read(const fs::path& home) {
  auto bytes = quorlith::util::read_file(quorlith::layout::last_report_file(home));
  if (!bytes) return std::nullopt;
  auto report = quorlith::scan::read_report(*bytes);
  if (!report) return std::nullopt;
  return std::move(*report);
}

}  // namespace quorlith_app::jobs
