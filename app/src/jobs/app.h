// The one shared state of the desktop application: the data home, the settings, the engine
// set and its load, and the jobs (scan, last report, watch, update, schedule, local model),
// each with its own type, private state and locks. Every part that changes sits behind its own
// lock, so commands and job threads work on different parts at the same time. A job includes
// this header and no other job's: what one job asks of another goes through the App's calls
// below. Locks taken together always follow one order: the scan job's, then a scan run's
// progress; the watch's control lock before the watch's run and the settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "jobs/guarded.h"
#include "jobs/settings.h"
#include "quorlith/scan/engines.h"
#include "quorlith/scan/report.h"
#include "quorlith/util/error.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/json.h"

namespace quorlith_app::jobs {

class AiJob;
class LastReport;
class ScanJob;
class ScheduleJob;
class UpdateJob;
class WatchJob;

// Points at which job threads call App::checkpoint.
inline constexpr std::string_view kPointLoadRequested = "load requested";
inline constexpr std::string_view kPointLoadDone = "load done, not yet published";
inline constexpr std::string_view kPointFilesScanned = "files scanned";

// What to scan and how.
struct ScanRequest {
  std::string kind;                   // "quick", "full" or "folder"
  std::optional<std::string> folder;  // the folder of a "folder" scan
  bool quarantine = false;            // moves every file with a detection into the vault
  bool official = false;              // adds the full ClamAV engine (folder scans only)
  std::optional<int64_t> slot;        // marks a scheduled scan: shown in the status, kept in the report
  // Called on the scan's thread: as it starts, and at its end with the report, before the report
  // is published (the schedule keeps its run log through them).
  std::function<void()> on_start;
  std::function<void(const quorlith::scan::ScanReport&)> on_end;
};

// The state of engine loading, written as {"state": …, fields…}.
struct LoadState {
  // No default member initializers here: a variant of nested types needs them complete.
  struct Loading {
    uint64_t since_unix;
  };
  struct Ready {
    std::vector<std::string> lines;    // the engine set's description lines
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

class App : public std::enable_shared_from_this<App> {
 public:
  using EngineSet = std::shared_ptr<const quorlith::scan::Engines>;

  // What the start-up does before the window's commands arrive: checks the data home from "/"
  // down, creating what is missing (util::open_our_folder), reads the settings (defaults when
  // missing or bad, with a note on standard error when bad) and the last report (none when
  // missing or bad); the load state is "loading" since now. A data home that fails the check
  // gives an App that is refused: nothing is read from it, the load state is "failed" with the
  // refusal, and no job may start (the caller starts none; every command answers the refusal).
  static std::shared_ptr<App> open(const std::filesystem::path& home);
  ~App();

  // Where every file of the data home is reached: "/proc/{pid}/fd/{n}" of a descriptor of the
  // folder taken when it was checked and held as long as the App lives, so a folder of its path
  // swapped for a link later redirects nothing, neither here nor in the tools we start with
  // paths in it. (As given when refused.)
  const std::filesystem::path home;
  // The data home's real path (every link resolved), as the user knows it: shown, and left out
  // of scans.
  const std::filesystem::path shown_home;
  // Why the data home is not used ("The data home {path} is not used: …"), or none.
  const std::optional<std::string> refusal;
  // The held descriptor (none when refused).
  int home_fd() const { return home_fd_.get(); }
  // `text` with every path in `home` written in `shown_home` instead; in a JSON value, every
  // string (keys left as they are).
  std::string shown_text(std::string_view text) const;
  quorlith::util::Json shown_json(quorlith::util::Json value) const;
  Guarded<LoadState> load;
  Guarded<Settings> settings;

  // The jobs. Their threads hold the App (shared_from_this), never a job alone.
  const std::unique_ptr<LastReport> last_report;
  const std::unique_ptr<ScanJob> scan;
  const std::unique_ptr<WatchJob> watch;
  const std::unique_ptr<UpdateJob> update;
  const std::unique_ptr<ScheduleJob> schedule;
  const std::unique_ptr<AiJob> ai;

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
  // to the same (the latest) load. A load that gives a set hands it to the watch.
  void load_now();
  // One detached thread that calls load_now once.
  void load_in_background();
  // Waits while the first load runs (at most 600 looks, 200 ms apart).
  void wait_for_first_load();

  // Writes the current settings to the data home; a failure is ignored (the change lives in
  // memory until a later save succeeds).
  void save_settings();

  // What the jobs ask of one another (each forwards to the job named).
  // ScanJob::start, ScanJob::running and ScanJob::running_slot.
  quorlith::Result<void> start_scan(const ScanRequest& request);
  bool scanning();
  std::optional<int64_t> scheduled_slot_scanning();
  // UpdateJob::running.
  bool updating();
  // LastReport::publish and LastReport::copy.
  void publish_report(const quorlith::scan::ScanReport& report, std::vector<std::filesystem::path> roots);
  std::optional<quorlith::scan::ScanReport> last_scan_report();

  // At start-up of the desktop program, which holds the data home alone: stops the ClamAV
  // daemon and the model server that an earlier run started and left running when it was
  // killed (their pid files name those very processes of this user); anything else a pid file
  // names is left alone.
  void stop_left_servers();

  // At exit: stops every model server and ClamAV daemon this program started (also one whose
  // start timed out, or whose pid file a later start replaced); failures are ignored.
  void on_exit();

 private:
  struct Home {
    quorlith::util::Fd fd;
    std::filesystem::path path, shown;
    std::optional<std::string> refusal;
  };
  App(Home home, LoadState load, std::optional<quorlith::scan::ScanReport> last, Settings settings);
  // The check of `open`.
  static Home check_home(const std::filesystem::path& home);

  quorlith::util::Fd home_fd_;

  // The settings file could not be used at start-up: the first save keeps it beside, under the
  // settings lock.
  bool keep_rejected_settings_ = false;

  // Held for a whole load, so loads run one after the other.
  std::mutex loading_;
  mutable std::shared_mutex engines_lock_;
  EngineSet engines_;
};

}  // namespace quorlith_app::jobs
