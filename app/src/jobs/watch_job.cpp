#include "jobs/watch_job.h"

#include <thread>

#include "jobs/app.h"
#include "quorlith/util/clock.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"
#include "quorlith/watch.h"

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

// The home folder of the watch: HOME, else USERPROFILE, else the empty path.
fs::path watch_home() {
  if (const char* home = std::getenv("HOME")) return home;
  if (const char* profile = std::getenv("USERPROFILE")) return profile;
  return {};
}

}  // namespace

std::vector<fs::path> App::wanted_watch_folders() {
  const Settings s = settings.copy();
  std::vector<fs::path> wanted;
  const fs::path home_folder = watch_home();
  for (auto name : kStandardFolders) {
    fs::path folder = home_folder / name;
    if (!listed(s.watch_removed, folder)) wanted.push_back(std::move(folder));
  }
  for (const auto& folder : s.watch_extra)
    if (!listed(wanted, folder)) wanted.push_back(folder);
  return wanted;
}

std::vector<fs::path> App::watch_folders() {
  auto folders = wanted_watch_folders();
  std::erase_if(folders, [](const fs::path& f) { return !quorlith::util::is_folder(f); });
  return folders;
}

Result<void> App::start_watch_thread(bool quarantine) {
  std::lock_guard control(watch_control_);
  auto stored = watch.with([](const std::optional<WatchJob>& job) { return job; });
  const bool live = stored && stored->running() && stored->live;

  EngineSet set = engines();
  std::vector<fs::path> folders = wanted_watch_folders();
  // A watched folder that is away for the moment stays in the list: it is watched again when back.
  std::erase_if(folders, [&](const fs::path& f) {
    return !quorlith::util::is_folder(f) && !(live && listed(stored->folders, f));
  });
  std::optional<std::string> refusal;
  if (!set) refusal = "signatures are not loaded yet";
  else if (folders.empty()) refusal = "no folders to watch";
  if (refusal) {
    if (stored) stop_watch_locked();
    return fail(quorlith::Error(*refusal));
  }
  set_error(*watch_error, std::nullopt);

  auto stop = live ? stored->stop : std::make_shared<std::atomic<bool>>(false);
  WatchResultSink sink{.stop = stop, .scanned = watch_scanned, .events = watch_events};
  if (quarantine) {
    // Without a vault the watch still records what it finds; the files stay in place.
    if (auto vault = quorlith::quarantine::Vault::open(home)) sink.vault = std::move(*vault);
  }
  // The watch leaves the data home out, as scans do.
  quorlith::watch::Target target{set, folders, quorlith::scan::default_skips(home), std::move(sink)};

  if (live) {
    // The running watch takes the new set, folders and choice without letting go of a change.
    if (auto moved = stored->live->retarget(std::move(target)); !moved) set_error(*watch_error, moved.error().chain());
    watch.with([&](std::optional<WatchJob>& job) {
      if (!job || job->stop != stop) return;
      job->folders = std::move(folders);
      job->quarantine = quarantine;
    });
    return {};
  }

  auto ended = std::make_shared<std::atomic<bool>>(false);
  const quorlith::watch::WatchOptions options{.settle = kSettle, .max_size = quorlith::scan::kMaxFileBytes};
  // Set up here, so a file written as soon as the switch answers is seen.
  auto started = quorlith::watch::Watch::start(
      std::move(target), options, [error = watch_error](const quorlith::Error& e) { set_error(*error, e.chain()); });
  std::shared_ptr<quorlith::watch::Watch> running;
  if (!started) {
    set_error(*watch_error, started.error().chain());
    ended->store(true);
  } else {
    running = std::move(*started);
    std::thread([running, stop, ended, error = watch_error] {
      try {
        running->run(*stop);
      } catch (const std::exception& e) {
        set_error(*error, e.what());
      }
      ended->store(true);
    }).detach();
  }

  WatchJob job{.folders = std::move(folders), .stop = stop, .ended = ended, .live = std::move(running),
               .since_unix = quorlith::util::unix_now(), .quarantine = quarantine};
  watch.with([&](std::optional<WatchJob>& old) {
    if (old) old->stop->store(true);
    old = std::move(job);
  });
  return {};
}

void App::stop_watch_locked() {
  auto job = watch.with([](std::optional<WatchJob>& stored) { return std::exchange(stored, std::nullopt); });
  if (job) job->stop->store(true);
}

void App::stop_watch_thread() {
  std::lock_guard control(watch_control_);
  stop_watch_locked();
}

void App::watch_new_engines() {
  const Settings s = settings.copy();
  if (!s.watch_on) return;
  if (auto started = start_watch_thread(s.watch_quarantine); !started)
    set_error(*watch_error, started.error().chain());
}

void App::resume_watch(std::shared_ptr<App> app) {
  std::thread([app = std::move(app)] {
    try {
      if (!app->settings.copy().watch_on) return;
      app->wait_for_first_load();
      // A load that ended meanwhile has started it already.
      if (app->watch.with([](const std::optional<WatchJob>& job) { return job && job->running(); })) return;
      // Read afresh: the user may have switched the watch while the signatures loaded.
      const Settings now = app->settings.copy();
      if (!now.watch_on) return;
      if (auto started = app->start_watch_thread(now.watch_quarantine); !started)
        set_error(*app->watch_error, started.error().chain());
    } catch (const std::exception& e) {
      set_error(*app->watch_error, e.what());
    }
  }).detach();
}

Result<void> App::set_watch(std::shared_ptr<App> app, bool on, bool quarantine) {
  // Switched on again (or given other folders or choice) the running watch goes on without a gap.
  if (!on) app->stop_watch_thread();
  app->settings.with([&](Settings& s) {
    s.watch_on = on;
    s.watch_quarantine = quarantine;
  });
  app->save_settings();
  if (on) return app->start_watch_thread(quarantine);
  return {};
}

Result<void> App::watch_folder(std::shared_ptr<App> app, const fs::path& folder, bool add) {
  if (auto text = check_folder_text(folder.native()); !text) return std::unexpected(std::move(text.error()));
  app->settings.with([&](Settings& s) {
    auto& drop_from = add ? s.watch_removed : s.watch_extra;
    auto& keep_in = add ? s.watch_extra : s.watch_removed;
    std::erase_if(drop_from, [&](const fs::path& p) { return quorlith::util::same_path(p.native(), folder.native()); });
    if (!listed(keep_in, folder)) keep_in.push_back(folder);
  });
  app->save_settings();
  const Settings s = app->settings.copy();
  if (s.watch_on) return set_watch(app, true, s.watch_quarantine);
  return {};
}

Json App::watch_status() {
  const Settings s = settings.copy();
  return watch.with([&](const std::optional<WatchJob>& job) {
    Json out = Json::object();
    out["on"] = s.watch_on;
    out["running"] = job && job->running();
    out["quarantine"] = s.watch_quarantine;
    out["folders"] = paths_json(job ? job->folders : watch_folders());
    out["extra"] = paths_json(s.watch_extra);
    out["since_unix"] = job ? Json(job->since_unix) : Json(nullptr);
    out["quarantine_running"] = job ? Json(job->quarantine) : Json(nullptr);
    out["scanned"] = watch_scanned->load();
    auto error = watch_error->copy();
    out["error"] = error ? quorlith::util::text(*error) : Json(nullptr);
    out["events"] = watch_events->to_json();
    return out;
  });
}

}  // namespace quorlith_app::jobs
