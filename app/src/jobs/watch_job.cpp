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

std::vector<fs::path> App::watch_folders() {
  const Settings s = settings.copy();
  std::vector<fs::path> kept;
  const fs::path home_folder = watch_home();
  for (auto name : kStandardFolders) {
    fs::path folder = home_folder / name;
    if (quorlith::util::is_folder(folder) && !listed(s.watch_removed, folder)) kept.push_back(std::move(folder));
  }
  for (const auto& folder : s.watch_extra)
    if (quorlith::util::is_folder(folder) && !listed(kept, folder)) kept.push_back(folder);
  return kept;
}

Result<void> App::start_watch_thread(bool quarantine) {
  EngineSet set = engines();
  if (!set) return fail("signatures are not loaded yet");
  std::vector<fs::path> folders = watch_folders();
  if (folders.empty()) return fail("no folders to watch");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  set_error(*watch_error, std::nullopt);

  WatchResultSink sink{.stop = stop, .scanned = watch_scanned, .events = watch_events};
  quorlith::watch::WatchOptions options{.settle = kSettle, .max_size = quorlith::scan::kMaxFileBytes};
  // The watch leaves the data home out, as scans do.
  options.skip = quorlith::scan::default_skips(home);
  std::thread([home = home, folders, set, stop, ended, quarantine, sink = std::move(sink),
               options = std::move(options), error = watch_error]() mutable {
    try {
      if (quarantine) {
        // Without a vault the watch still records what it finds; the files stay in place.
        if (auto vault = quorlith::quarantine::Vault::open(home)) sink.vault = std::move(*vault);
      }
      auto run = quorlith::watch::run(*set, folders, options, *stop, sink);
      if (!run) set_error(*error, run.error().chain());
    } catch (const std::exception& e) {
      set_error(*error, e.what());
    }
    ended->store(true);
  }).detach();

  WatchJob job{.folders = std::move(folders), .stop = stop, .ended = ended,
               .since_unix = quorlith::util::unix_now(), .quarantine = quarantine};
  watch.with([&](std::optional<WatchJob>& stored) {
    if (stored) stored->stop->store(true);
    stored = std::move(job);
  });
  return {};
}

void App::stop_watch_thread() {
  auto job = watch.with([](std::optional<WatchJob>& stored) { return std::exchange(stored, std::nullopt); });
  if (job) job->stop->store(true);
}

void App::resume_watch(std::shared_ptr<App> app) {
  std::thread([app = std::move(app)] {
    try {
      if (!app->settings.copy().watch_on) return;
      app->wait_for_first_load();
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
  app->stop_watch_thread();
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
