// The one shared state of the desktop application. Every part that changes sits behind its
// own lock, so commands and job threads work on different parts at the same time. Locks taken
// together always follow one order: `last_report`, then `scan`, then a scan job's report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "jobs/ai_job.h"
#include "jobs/guarded.h"
#include "jobs/runs.h"
#include "jobs/scan_job.h"
#include "jobs/settings.h"
#include "jobs/update_job.h"
#include "jobs/watch_events.h"
#include "jobs/watch_job.h"
#include "quorlith/schedule.h"
#include "quorlith/places.h"
#include "quorlith/engines.h"
#include "quorlith/report.h"
#include "quorlith/runtime.h"
#include "quorlith/util/json.h"

namespace quorlith_app::jobs {

// Points at which job threads call App::checkpoint.
inline constexpr std::string_view kPointLoadRequested = "load requested";
inline constexpr std::string_view kPointLoadDone = "load done, not yet published";
inline constexpr std::string_view kPointFilesScanned = "files scanned";

// The state of engine loading, written as {"state": …, fields…}.
struct LoadState {
  // No default member initializers here: a variant of nested types needs them complete.
  struct Loading {
    uint64_t since_unix;
  };
  struct Ready {
    std::vector<std::string> lines;  // the engine set's description lines
    std::optional<std::string> index;  // the index outcome's text, when there is one
    double seconds = 0;
    std::vector<std::string> warnings;
  };
  struct NoSignatures {};
  struct Failed {
    std::string error;  // the whole chain
  };
  std::variant<Loading, Ready, NoSignatures, Failed> value;

  quorlith::util::Json to_json() const;
};

class App {
 public:
  using EngineSet = std::shared_ptr<const quorlith::scan::Engines>;

  // What the start-up does before the window's commands arrive: creates the data home (a
  // failure is left to later file operations), reads the settings (defaults when missing or
  // bad) and the last report (none when missing or bad); the load state is "loading" since now.
  static std::shared_ptr<App> open(std::filesystem::path home);

  const std::filesystem::path home;
  Guarded<LoadState> load;
  // The running or last scan job; a scan runs exactly when it holds a job without a report.
  Guarded<std::shared_ptr<ScanJob>> scan;
  Guarded<std::optional<quorlith::scan::ScanReport>> last_report;
  Guarded<std::optional<WatchJob>> watch;
  // Shared with the watch thread, which holds no reference to the App; never cleared.
  const std::shared_ptr<WatchEvents> watch_events = std::make_shared<WatchEvents>();
  const std::shared_ptr<std::atomic<uint64_t>> watch_scanned = std::make_shared<std::atomic<uint64_t>>(0);
  const std::shared_ptr<Guarded<std::optional<std::string>>> watch_error =
      std::make_shared<Guarded<std::optional<std::string>>>();
  Guarded<Settings> settings;
  Guarded<UpdateJob> update;
  // Why a due scheduled scan has not started yet.
  Guarded<std::optional<std::string>> schedule_note;
  // Asks the desktop for the user's attention (after a scheduled scan found something).
  Guarded<std::function<void(uint64_t)>> attention_hook;
  // Called by a scan thread just before it moves what it found into the vault (a test
  // changes the files at that moment).
  Guarded<std::function<void()>> before_quarantine_hook;

  // The local-model job slot; shared because a model download's progress callback holds it.
  const std::shared_ptr<Guarded<AiJob>> ai = std::make_shared<Guarded<AiJob>>();
  // Claims the slot for `task`, or fails with "the local model is busy: {}".
  quorlith::Result<void> ai_begin(std::string_view task);
  // Releases the slot, keeping the failure's whole chain as the error.
  void ai_end(const std::optional<quorlith::Error>& failure);
  // A handle on a running model runtime, started (and marked as ours) when none runs.
  quorlith::Result<quorlith::runtime::Runtime> ensure_runtime();
  // The installed model that explains: the pick when installed, else the first permissive
  // installed catalogue model that is not too big.
  std::optional<std::string> explain_model();
  // The MODELS screen: hardware, budgets, pick, judged catalogue, runtime, stores and the job.
  quorlith::util::Json models();
  // At exit: stops every model server and ClamAV daemon this program started (also one whose
  // start timed out, or whose pid file a later start replaced); failures are ignored.
  void on_exit();

  // Test seam: job threads call it at named points (kPointLoadRequested, kPointLoadDone,
  // kPointFilesScanned); a test may pause there or throw. Set before the jobs start; unset in
  // the program.
  std::function<void(std::string_view point)> checkpoint;
  void reach(std::string_view point) {
    if (checkpoint) checkpoint(point);
  }

  // The engine set new scans use, or none. A caller keeps its copy as long as it needs it.
  EngineSet engines() const;

  // Runs a whole load on the calling thread and publishes it: the engine set first, then the
  // state, so a reader that sees "ready" finds the new set. A failed load keeps the set in use.
  // One load runs at a time: a call while another runs waits for it and then loads, so the
  // newest databases always win, and the set, the state and the index on disk always belong
  // to the same (the latest) load.
  void load_now();
  // One detached thread that calls load_now once.
  static void load_engines_in_background(std::shared_ptr<App> app);

  // Writes the current settings to the data home; a failure is ignored (the change lives in
  // memory until a later save succeeds).
  void save_settings();

  // What a scan of `kind` ("quick", "full" or "folder" with `folder`) covers.
  quorlith::Result<quorlith::places::Plan> plan(std::string_view kind, const std::optional<std::string>& folder) const;

  // Plans and starts a scan job on a thread of its own. `official` adds the full ClamAV engine
  // (folder scans only); `quarantine` moves every file with a detection into the vault;
  // `slot` marks a scheduled scan, whose run is recorded in the run log.
  static quorlith::Result<void> start_scan_as(std::shared_ptr<App> app, std::string_view kind,
                                              const std::optional<std::string>& folder, bool quarantine,
                                              bool official, std::optional<int64_t> slot);

  // The run log's records in file order; empty when it is missing or not a valid list.
  static std::vector<ScheduledRun> scheduled_runs(const std::filesystem::path& home);
  // Keeps the last 30 and replaces the run log; failures are ignored.
  void save_runs(std::vector<ScheduledRun> runs) const;

  // The folders to watch now: the home folder's Downloads, Desktop and Documents that exist and
  // were not taken away, then the added folders that exist, each once.
  std::vector<std::filesystem::path> watch_folders();
  // The same list before the test that each folder exists.
  std::vector<std::filesystem::path> wanted_watch_folders();
  // Starts a watch thread with the current engine set, replacing a stored job that has ended;
  // a running watch is given the current engine set, folders and quarantine choice instead, so
  // no change in a watched folder goes unseen. When it refuses (no engine set, no folder) a
  // stored job is stopped.
  quorlith::Result<void> start_watch_thread(bool quarantine);
  // After a load that gave an engine set: a watch that is switched on scans with it from now on
  // (and starts, if the signatures were missing until now); a failure goes to watch_error.
  void watch_new_engines();
  // Takes the stored job out and sets its stop flag, without waiting for its thread.
  void stop_watch_thread();
  // At start-up: when the watch is switched on, waits for the first load and starts it.
  static void resume_watch(std::shared_ptr<App> app);
  // The switch: stops the watch, stores the choice, starts it again when `on`.
  static quorlith::Result<void> set_watch(std::shared_ptr<App> app, bool on, bool quarantine);
  // Adds or takes away a folder, restarting a watch that is switched on.
  static quorlith::Result<void> watch_folder(std::shared_ptr<App> app, const std::filesystem::path& folder, bool add);
  // {"on", "running", "quarantine", "folders", "extra", "since_unix", "quarantine_running",
  // "scanned", "error", "events"}; never fails.
  quorlith::util::Json watch_status();

  // Starts the update job on a thread of its own: the ClamAV updater when `run_updater`, then
  // the rule package, then a reload when something changed or nothing is loaded.
  static quorlith::Result<void> start_update(std::shared_ptr<App> app, bool run_updater);
  // The automatic-update thread: after the first load, every six hours, starts the parts that
  // are due (ClamAV after an hour, the rules after a day).
  static void auto_update(std::shared_ptr<App> app);
  // Waits while the first load runs (at most 600 looks, 200 ms apart).
  void wait_for_first_load();

  // The schedule runner: one detached thread that pauses for the tick (QUORLITH_SCHEDULE_TICK
  // seconds, 30 by default) and then runs a cycle, for the life of the process.
  // `cycle` stands in for the real one in tests (the default reads the local time and calls
  // schedule_cycle). A cycle that throws is noted in schedule_note; the next tick runs as usual.
  static void run_schedule(std::shared_ptr<App> app, std::function<void(const std::shared_ptr<App>&)> cycle = {});
  // One cycle at `now`: starts the due slot's scan, or notes why it cannot start yet.
  static void schedule_cycle(std::shared_ptr<App> app, const quorlith::schedule::Now& now);
  // {"schedule", "next_unix", "due_slot", "waiting", "runs", "zone"} at the current local time;
  // when no time zone could be found the zone is UTC and says why after the offset.
  quorlith::util::Json schedule_status();

  // Writes "last-scan.json" and makes `report` the last report, together under the
  // last-report lock. A failure to write the file is ignored.
  void publish_report(const quorlith::scan::ScanReport& report);

  // Moves the file of an entry of the last report that has a detection into the vault and
  // records the new item id in the report, its file and a finished job's report; answers the id.
  quorlith::Result<std::string> quarantine_from_last_scan(const std::filesystem::path& path);

 private:
  App(std::filesystem::path home, LoadState load, std::optional<quorlith::scan::ScanReport> last, Settings settings);

  // Held for a whole load, so loads run one after the other.
  std::mutex loading_;

  // Takes the stored job out and sets its stop flag; the caller holds watch_control_.
  void stop_watch_locked();

  mutable std::shared_mutex engines_lock_;
  EngineSet engines_;
  // One start, change or stop of the watch at a time; taken before `watch` and `settings`.
  std::mutex watch_control_;
};

// Refuses a folder path sent by the page that holds a NUL byte: the system would read only the
// part before it, another folder.
quorlith::Result<void> check_folder_text(std::string_view folder);

// The schedule runner's pause for a QUORLITH_SCHEDULE_TICK value: whole seconds up to a day
// ("+" allowed, 0 for none); missing, unreadable or out of range gives 30.
inline constexpr uint64_t kMaxTickSeconds = 86400;
std::chrono::seconds schedule_tick(const char* value);

// The last report kept in the data home, or none when it is missing or does not parse.
std::optional<quorlith::scan::ScanReport> read_last_report(const std::filesystem::path& home);

}  // namespace quorlith_app::jobs
