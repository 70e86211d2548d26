// The folder watch: the switch and its folders (kept in the settings), the running watch, and
// what it leaves for the WATCH screen.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jobs/guarded.h"
#include "jobs/watch_events.h"
#include "quorlith/util/error.h"
#include "quorlith/util/json.h"
#include "quorlith/watch/watch.h"

namespace quorlith_app::jobs {

class App;

// The running watch: its folders, stop flag, start time and quarantine choice.
struct WatchRun {
  std::vector<std::filesystem::path> folders;  // what the watcher watches
  std::shared_ptr<std::atomic<bool>> stop;     // set once to end the watcher
  std::shared_ptr<std::atomic<bool>> ended;    // set by the watch thread as its last step
  // The watch itself, to give it new folders, engines or quarantine choice while it runs;
  // none when it could not be set up.
  std::shared_ptr<quorlith::watch::Watch> live;
  uint64_t since_unix = 0;
  bool quarantine = false;

  bool running() const { return !ended->load(); }
};

// What the switch sets.
struct WatchSwitch {
  bool on = false;
  bool quarantine = false;  // files with a detection go into the vault
};

class WatchJob {
 public:
  explicit WatchJob(App& app);

  // A copy of the stored run, none when no watch was started or it was stopped.
  std::optional<WatchRun> current();

  // The folders to watch now: the home folder's Downloads, Desktop and Documents that exist and
  // were not taken away, then the added folders that exist, each once.
  std::vector<std::filesystem::path> folders();

  // After a load that gave an engine set: a watch that is switched on scans with it from now on
  // (and starts, if the signatures were missing until now); a failure is the watch's error.
  void take_new_engines();
  // Takes the stored run out and sets its stop flag, without waiting for its thread.
  void stop();
  // At start-up: when the watch is switched on, waits for the first load (on a thread of its
  // own) and starts it.
  void resume();
  // The switch, in one step under the control lock: stores the choice, then starts the watch
  // when on (see start_locked) or stops it when off.
  quorlith::Result<void> set(WatchSwitch choice);
  // Adds or takes away a folder, restarting a watch that is switched on (one step, as `set`).
  quorlith::Result<void> add_folder(const std::filesystem::path& folder);
  quorlith::Result<void> remove_folder(const std::filesystem::path& folder);
  // {"on", "running", "quarantine", "folders", "extra", "since_unix", "quarantine_running",
  // "scanned", "error", "events"}; never fails.
  quorlith::util::Json status();

 private:
  // The list `folders` gives, before the test that each folder exists.
  std::vector<std::filesystem::path> wanted_folders();
  // Starts a watch thread with the current engine set, replacing a stored run that has ended;
  // a running watch is given the current engine set, folders and quarantine choice instead, so
  // no change in a watched folder goes unseen. When it refuses (no engine set, no folder) a
  // stored run is stopped. The caller holds control_.
  quorlith::Result<void> start_locked(bool quarantine);
  // What the watch does with each result: counted, recorded and, with `quarantine`, moved into
  // the vault (when it opens).
  WatchResultSink sink_for(std::shared_ptr<std::atomic<bool>> stop, bool quarantine) const;
  // Sets up a new watch of `target` and its thread, and stores it as the run, replacing the
  // stored one; a watch that cannot be set up is stored as ended, with its error shown.
  quorlith::Result<void> launch_locked(quorlith::watch::Target target, std::shared_ptr<std::atomic<bool>> stop,
                                       std::vector<std::filesystem::path> folders, bool quarantine);
  // Under control_: reads the stored switch and starts the watch when it is on.
  quorlith::Result<void> start_if_on();
  // Takes the stored run out and sets its stop flag; the caller holds control_.
  void stop_locked();
  quorlith::Result<void> change_folder(const std::filesystem::path& folder, bool add);

  App& app_;
  // Shared with the watch thread, which holds no reference to the App; never cleared.
  const std::shared_ptr<WatchEvents> events_ = std::make_shared<WatchEvents>();
  const std::shared_ptr<std::atomic<uint64_t>> scanned_ = std::make_shared<std::atomic<uint64_t>>(0);
  const std::shared_ptr<Guarded<std::optional<std::string>>> error_ =
      std::make_shared<Guarded<std::optional<std::string>>>();
  const std::shared_ptr<QuarantineChoice> quarantine_ = std::make_shared<QuarantineChoice>();
  // One start, change or stop of the watch at a time; taken before run_ and the settings.
  std::mutex control_;
  Guarded<std::optional<WatchRun>> run_;
};

}  // namespace quorlith_app::jobs
