// The report of the last scan: in memory for the page, and kept in the data home so it
// outlives the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "jobs/guarded.h"
#include "quorlith/report.h"
#include "quorlith/util/error.h"

namespace quorlith_app::jobs {

class App;

class LastReport {
 public:
  // `last` is what read() found at the start.
  LastReport(App& app, std::optional<quorlith::scan::ScanReport> last);

  // Runs `fn` on the report (none before the first scan) under its lock.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    return report_.with(std::forward<Fn>(fn));
  }
  std::optional<quorlith::scan::ScanReport> copy() { return report_.copy(); }

  // Writes the file and makes `report` the last report, together under the lock. A failure
  // to write the file is ignored.
  void publish(const quorlith::scan::ScanReport& report);

  // Moves the file of an entry that has a detection into the vault and records the new item
  // id in the report, its file and a finished scan's report; answers the id. Takes this
  // report's lock, then the scan job's.
  quorlith::Result<std::string> quarantine(const std::filesystem::path& path);

  // The report kept in the data home, or none when it is missing or does not parse.
  static std::optional<quorlith::scan::ScanReport> read(const std::filesystem::path& home);

 private:
  App& app_;
  Guarded<std::optional<quorlith::scan::ScanReport>> report_;
};

}  // namespace quorlith_app::jobs
