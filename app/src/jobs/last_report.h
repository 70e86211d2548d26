// The report of the last scan: in memory for the page, and kept in the data home so it
// outlives the program. A scan publishes its report here as it ends; readers (the scan job's
// status, the model's explanations) read it from here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/guarded.h"
#include "quorlith/scan/report.h"
#include "quorlith/util/error.h"

namespace quorlith_app::jobs {

class LastReport {
 public:
  // `last` is what read() found at the start.
  LastReport(std::filesystem::path home, std::optional<quorlith::scan::ScanReport> last);

  // The report; none before the first scan.
  std::optional<quorlith::scan::ScanReport> copy();

  // Writes the file and makes `report` the last report, together under the lock; `roots` are
  // the roots of the scan that made it. A failure to write the file is ignored.
  void publish(const quorlith::scan::ScanReport& report, std::vector<std::filesystem::path> roots = {});

  // The entry of `path` that has a detection; fails with "no scan report" or "{path} has no
  // detection in the last scan".
  quorlith::Result<quorlith::scan::FileResult> detected(std::string_view path);

  // Moves the file of an entry that has a detection into the vault and records the new item
  // id in the report and its file; answers the id.
  quorlith::Result<std::string> quarantine(const std::filesystem::path& path);

  // The report kept in the data home, or none when it is missing or does not parse.
  static std::optional<quorlith::scan::ScanReport> read(const std::filesystem::path& home);

 private:
  struct Last {
    std::optional<quorlith::scan::ScanReport> report;
    std::vector<std::filesystem::path> roots;  // of the scan that made the report
  };

  const std::filesystem::path home_;
  Guarded<Last> last_;
};

}  // namespace quorlith_app::jobs
