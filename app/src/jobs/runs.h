// The run log of scheduled scans: "scheduled.json" in the reports folder, oldest first, at
// most 30 records. A scheduled start appends a record and its scan thread completes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorlith/util/error.h"
#include "quorlith/util/json.h"

namespace quorlith_app::jobs {

inline constexpr size_t kRunLogKeep = 30;

struct ScheduledRun {
  int64_t slot_unix = 0;
  uint64_t started_unix = 0;
  std::string kind;
  double seconds = 0;
  uint64_t files = 0;
  uint64_t found = 0;
  uint64_t in_vault = 0;
  uint64_t errors = 0;
  uint64_t skipped = 0;
  uint64_t unreadable_folders = 0;
  uint64_t cloud_only = 0;
  bool cancelled = false;
  bool finished = false;

  bool operator==(const ScheduledRun&) const = default;
};

quorlith::util::Json to_json(const ScheduledRun& run);
// Every key but `finished` is required; a missing `finished` reads as true.
quorlith::Result<ScheduledRun> scheduled_run_from_json(const quorlith::util::Json& value);

// The run log's records in file order; empty when it is missing or not a valid list.
std::vector<ScheduledRun> scheduled_runs(const std::filesystem::path& home);
// Keeps the last 30 and replaces the run log; failures are ignored.
void save_runs(const std::filesystem::path& home, std::vector<ScheduledRun> runs);

}  // namespace quorlith_app::jobs
