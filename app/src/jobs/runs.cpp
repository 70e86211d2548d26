/*
 * Converts records of scheduled scans to and from JSON and stores them as one array in the run
 * log. scheduled_runs() and save_runs() handle the whole list, so a change to one record means
 * load, edit and save. No lock is taken here, so callers must keep such sequences from
 * overlapping. The two converters must agree on key names.
 */
#include "jobs/runs.h"

#include "quorlith/layout.h"
#include "quorlith/util/fs.h"

namespace quorlith_app::jobs {

namespace fs = std::filesystem;
using quorlith::util::Json;

Json to_json(const ScheduledRun& run) {
  Json out = Json::object();
  out["slot_unix"] = run.slot_unix;
  out["started_unix"] = run.started_unix;
  out["kind"] = quorlith::util::text(run.kind);
  out["seconds"] = run.seconds;
  out["files"] = run.files;
  out["found"] = run.found;
  out["in_vault"] = run.in_vault;
  out["errors"] = run.errors;
  out["skipped"] = run.skipped;
  out["unreadable_folders"] = run.unreadable_folders;
  out["cloud_only"] = run.cloud_only;
  out["cancelled"] = run.cancelled;
  out["finished"] = run.finished;
  return out;
}

quorlith::Result<ScheduledRun> scheduled_run_from_json(const Json& value) {
  QUORLITH_ASSIGN_OR_RETURN(auto f, quorlith::util::Fields::of(value, {}, "ScheduledRun"));
  ScheduledRun r;
  std::optional<bool> finished;
  using quorlith::util::read_into;
  // All the reads run, in the order listed, before first_error gets their results. On an error the
  // partly filled record is dropped.
  QUORLITH_TRY(quorlith::util::first_error({
      read_into(f.i64("slot_unix"), r.slot_unix),
      read_into(f.u64("started_unix"), r.started_unix),
      read_into(f.str("kind"), r.kind),
      read_into(f.f64("seconds"), r.seconds),
      read_into(f.u64("files"), r.files),
      read_into(f.u64("found"), r.found),
      read_into(f.u64("in_vault"), r.in_vault),
      read_into(f.u64("errors"), r.errors),
      read_into(f.u64("skipped"), r.skipped),
      read_into(f.u64("unreadable_folders"), r.unreadable_folders),
      read_into(f.u64("cloud_only"), r.cloud_only),
      read_into(f.boolean("cancelled"), r.cancelled),
      read_into(f.opt_boolean("finished"), finished),
  }));
  // The optional tells an absent key from a stored false: absent gives true, false stays false.
  r.finished = finished.value_or(true);
  return r;
}

std::vector<ScheduledRun> scheduled_runs(const fs::path& home) {
  auto value = quorlith::util::read_json_file(quorlith::layout::run_log_file(home));
  if (!value) return {};
  auto runs = quorlith::util::read_array<ScheduledRun>(*value, scheduled_run_from_json);
  return runs ? std::move(*runs) : std::vector<ScheduledRun>{};
}

void save_runs(const fs::path& home, std::vector<ScheduledRun> runs) {
  // With 32 records, end minus 30 is index 2, so the two oldest, 0 and 1, go. The size check
  // matters: on a shorter list that iterator would fall before begin.
  if (runs.size() > kRunLogKeep) runs.erase(runs.begin(), runs.end() - kRunLogKeep);
  (void)quorlith::util::create_folders(quorlith::layout::reports_dir(home), 0755);
  Json out = Json::array();
  for (const auto& run : runs) out.push_back(to_json(run));
  (void)quorlith::util::write_file_atomic(quorlith::layout::run_log_file(home), quorlith::util::to_pretty(out));
}

}  // namespace quorlith_app::jobs
