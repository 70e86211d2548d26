#include "jobs/watch_job.h"

#include "jobs/app.h"
#include "jobs/scan_paths.h"
#include "jobs/settings.h"
#include "quorlith/scan/scan.h"
#include "quorlith/util/clock.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/thread.h"
#include "quorlith/watch/watch.h"

namespace quorlith_app::jobs {

namespace fs = std::filesystem;
using quorlith::Result;
using quorlith::fail;
using quorlith::util::Json;

namespace {

constexpr auto kSettle = std::chrono::milliseconds(800);
constexpr std::string_view kStandardFolders[] = {"Downloads", "Desktop", "Documents"};

bool listed(const std::vector<fs::path>& list, const fs::path& folder) {
  return std::any_of(list.begin(), list.end(),
                     [&](const fs::path& p) { return quorlith::util::same_path(p.native(), folder.native()); });
}

void set_error(Guarded<std::optional<std::string>>& error, std::optional<std::string> text) {
  error.with([&](std::optional<std::string>& e) { e = std::move(text); });
}

Json paths_json(const std::vector<fs::path>& paths) {
  Json out = Json::array();
  for (const auto& p : paths) out.push_back(quorlith::util::text(p.native()));
  return out;
}

}  // namespace

WatchJob::WatchJob(App& app) : app_(app) {}

std::optional<WatchRun> WatchJob::current() { return run_.copy(); }

std::vector<fs::path> WatchJob::wanted_folders() {
  const Settings s = app_.settings.copy();
  std::vector<fs::path> wanted;
  const fs::path home_folder = quorlith::util::home_folder({});
  for (auto name : kStandardFolders) {
    fs::path folder = home_folder / name;
    if (!listed(s.watch_removed, folder)) wanted.push_back(std::move(folder));
  }
  for (const auto& folder : s.watch_extra)
    if (!listed(wanted, folder)) wanted.push_back(folder);
  return wanted;
}

std::vector<fs::path> WatchJob::folders() {
  auto folders = wanted_folders();
  std::erase_if(folders, [](const fs::path& f) { return !quorlith::util::is_folder(f); });
  return folders;
}

Result<void> WatchJob::start_locked(bool quarantine) {
  auto stored = run_.copy();
  const bool live = stored && stored->running() && stored->live;

  App::EngineSet set = app_.engines();
  std::vector<fs::path> folders = wanted_folders();
  // A watched folder that is away for the moment stays in the list: it is watched again when back.
  std::erase_if(folders, [&](const fs::path& f) {
    return !quorlith::util::is_folder(f) && !(live && listed(stored->folders, f));
  });
  std::optional<std::string> refusal;
  if (!set)
    refusal = "signatures are not loaded yet";
  else if (folders.empty())
    refusal = "no folders to watch";
  if (refusal) {
    if (stored) stop_locked();
    return fail(quorlith::Error(*refusal));
  }
  set_error(*error_, std::nullopt);
  // Before this call answers: a file being scanned with the old choice is not moved after it.
  quarantine_->set(quarantine);

  auto stop = live ? stored->stop : std::make_shared<std::atomic<bool>>(false);
  auto sink = sink_for(stop, quarantine);
  // The watch leaves the data home out, as scans do.
  quorlith::watch::Target target{set, folders, quorlith::scan::default_skips(app_.home), std::move(sink)};

  if (live) {
    // The running watch takes the new set, folders and choice without letting go of a change.
    if (auto moved = stored->live->retarget(std::move(target)); !moved) set_error(*error_, moved.error().chain());
    run_.with([&](std::optional<WatchRun>& job) {
      if (!job || job->stop != stop) return;
      job->folders = std::move(folders);
      job->quarantine = quarantine;
    });
    return {};
  }
  return launch_locked(std::move(target), std::move(stop), std::move(folders), quarantine);
}

WatchResultSink WatchJob::sink_for(std::shared_ptr<std::atomic<bool>> stop, bool quarantine) const {
  WatchResultSink sink{.stop = std::move(stop), .scanned = scanned_, .events = events_, .choice = quarantine_};
  if (quarantine) {
    // Without a vault the watch still records what it finds; the files stay in place.
    if (auto vault = quorlith::quarantine::Vault::open(app_.home)) sink.vault = std::move(*vault);
  }
  return sink;
}

Result<void> WatchJob::launch_locked(quorlith::watch::Target target, std::shared_ptr<std::atomic<bool>> stop,
                                     std::vector<fs::path> folders, bool quarantine) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const quorlith::watch::WatchOptions options{.settle = kSettle, .max_size = quorlith::scan::kMaxFileBytes};
  // Set up here, so a file written as soon as the switch answers is seen.
  auto started = quorlith::watch::Watch::start(
      std::move(target), options, [error = error_](const quorlith::Error& e) { set_error(*error, e.chain()); });
  std::shared_ptr<quorlith::watch::Watch> running;
  if (!started) {
    set_error(*error_, started.error().chain());
    ended->store(true);
  } else {
    running = std::move(*started);
    // No thread: the stored run stays as it was, and the call answers the error.
    QUORLITH_TRY(quorlith::util::start_thread(
        [running, stop, ended] {
          running->run(*stop);
          ended->store(true);
        },
        [ended, error = error_](std::string_view what) {
          set_error(*error, std::string(what));
          ended->store(true);
        }));
  }

  WatchRun job{.folders = std::move(folders),
               .stop = stop,
               .ended = ended,
               .live = std::move(running),
               .since_unix = quorlith::util::unix_now(),
               .quarantine = quarantine};
  run_.with([&](std::optional<WatchRun>& old) {
    if (old) old->stop->store(true);
    old = std::move(job);
  });
  return {};
}

void WatchJob::stop_locked() {
  auto job = run_.with([](std::optional<WatchRun>& stored) { return std::exchange(stored, std::nullopt); });
  if (job) job->stop->store(true);
}

void WatchJob::stop() {
  std::lock_guard control(control_);
  stop_locked();
}

Result<void> WatchJob::start_if_on() {
  std::lock_guard control(control_);
  // Read under the control lock: a switch turned off meanwhile is never started again.
  const Settings s = app_.settings.copy();
  if (!s.watch_on) return {};
  return start_locked(s.watch_quarantine);
}

void WatchJob::take_new_engines() {
  if (auto started = start_if_on(); !started) set_error(*error_, started.error().chain());
}

void WatchJob::resume() {
  auto failed = [error = error_](std::string_view what) { set_error(*error, std::string(what)); };
  auto launched = quorlith::util::start_thread(
      [app = app_.shared_from_this()] {
        WatchJob& watch = *app->watch;
        if (!app->settings.copy().watch_on) return;
        app->wait_for_first_load();
        // A load that ended meanwhile has started it already.
        if (watch.run_.with([](const std::optional<WatchRun>& job) { return job && job->running(); })) return;
        // The user may have switched the watch while the signatures loaded.
        if (auto started = watch.start_if_on(); !started) set_error(*watch.error_, started.error().chain());
      },
      failed);
  if (!launched) failed(launched.error().chain());
}

Result<void> WatchJob::set(WatchSwitch choice) {
  // One step under the control lock: a concurrent "on" and "off" end with the watch running
  // exactly when the stored switch is on, whatever order they take.
  std::lock_guard control(control_);
  app_.settings.with([&](Settings& s) {
    s.watch_on = choice.on;
    s.watch_quarantine = choice.quarantine;
  });
  app_.save_settings();
  // Switched on again (or given other folders or choice) the running watch goes on without a gap.
  if (choice.on) return start_locked(choice.quarantine);
  stop_locked();
  return {};
}

Result<void> WatchJob::add_folder(const fs::path& folder) { return change_folder(folder, true); }

Result<void> WatchJob::remove_folder(const fs::path& folder) { return change_folder(folder, false); }

Result<void> WatchJob::change_folder(const fs::path& folder, bool add) {
  QUORLITH_TRY(check_folder_text(folder.native()));
  std::lock_guard control(control_);
  const Settings s = app_.settings.with([&](Settings& stored) {
    auto& drop_from = add ? stored.watch_removed : stored.watch_extra;
    auto& keep_in = add ? stored.watch_extra : stored.watch_removed;
    std::erase_if(drop_from, [&](const fs::path& p) { return quorlith::util::same_path(p.native(), folder.native()); });
    if (!listed(keep_in, folder)) keep_in.push_back(folder);
    return stored;
  });
  app_.save_settings();
  if (s.watch_on) return start_locked(s.watch_quarantine);
  return {};
}

Json WatchJob::status() {
  const Settings s = app_.settings.copy();
  return run_.with([&](const std::optional<WatchRun>& job) {
    Json out = Json::object();
    out["on"] = s.watch_on;
    out["running"] = job && job->running();
    out["quarantine"] = s.watch_quarantine;
    out["folders"] = paths_json(job ? job->folders : folders());
    out["extra"] = paths_json(s.watch_extra);
    out["since_unix"] = job ? Json(job->since_unix) : Json(nullptr);
    out["quarantine_running"] = job ? Json(job->quarantine) : Json(nullptr);
    out["scanned"] = scanned_->load();
    auto text = error_->copy();
    out["error"] = text ? quorlith::util::text(*text) : Json(nullptr);
    out["events"] = events_->to_json();
    return out;
  });
}

}  // namespace quorlith_app::jobs
