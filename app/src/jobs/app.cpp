/*
 * Builds the one shared App from a data home and carries out its signature loads. Opening checks
 * the folder first, then cleans up, reads the settings and last report and constructs the jobs,
 * each given a reference back to the App; loading is a separate call the caller must make. A load
 * swaps in a whole new engine set and then publishes its state, so readers keep the set they
 * copied while newer ones replace it. The remaining calls forward between jobs or stop servers at
 * start-up and exit.
 */
#include "jobs/app.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <unistd.h>

#include "jobs/ai_job.h"
#include "jobs/last_report.h"
#include "jobs/scan_job.h"
#include "jobs/schedule_job.h"
#include "jobs/update_job.h"
#include "jobs/watch_job.h"
#include "quorlith/layout.h"
#include "quorlith/peers/rules.h"
#include "quorlith/scan/loader.h"
#include "quorlith/signatures/clamav.h"
#include "quorlith/util/clock.h"
#include "quorlith/util/daemon.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/thread.h"
#include "quorlith/util/trusted_folder.h"

namespace quorlith_app::jobs {

namespace fs = std::filesystem;
using quorlith::util::Json;

namespace {

// An empty list gives an empty array, never null.
Json texts(const std::vector<std::string>& lines) {
  Json out = Json::array();
  for (const auto& line : lines) out.push_back(quorlith::util::text(line));
  return out;
}

// Joins several lambdas into one visitor. An alternative added to LoadState without a matching
// lambda then fails to compile instead of being skipped.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Temporary siblings of our files left by saves and model copies killed midway. Nothing of
// this process writes them yet.
void remove_cut_writes(const fs::path& home) {
  namespace layout = quorlith::layout;
  const fs::path settings = layout::settings_file(home), ollama_pid = layout::ollama_pid(home);
  const fs::path last = layout::last_report_file(home), runs = layout::run_log_file(home);
  // Only leftovers belonging to these two names are matched; other temporary files in the folder
  // are not ours to judge.
  quorlith::util::remove_stale_temp_siblings(settings.parent_path(), [&](std::string_view base) {
    return base == settings.filename().native() || base == ollama_pid.filename().native();
  });
  // The work folder and the installed rules hold only files that we write.
  const fs::path work = layout::work_dir(home);
  // The full paths come from different roots, but only their file names are compared below. A new
  // file written to the work folder needs an entry here for its leftovers to be removed.
  const fs::path work_files[] = {layout::freshclam_conf(home), layout::last_update_file(home), layout::clamd_conf(work),
                                 layout::clamd_pid(work)};
  quorlith::util::remove_stale_temp_siblings(work, [&](std::string_view base) {
    return std::ranges::any_of(work_files, [&](const fs::path& file) { return base == file.filename().native(); });
  });
  quorlith::util::remove_stale_temp_siblings(layout::yara_dir(home), [](std::string_view base) {
    return base == quorlith::rules::kRuleFile || base == quorlith::rules::kManifestFile;
  });
  quorlith::util::remove_stale_temp_siblings(layout::reports_dir(home), [&](std::string_view base) {
    return base == last.filename().native() || base == runs.filename().native();
  });
  quorlith::runtime::remove_cut_copies(layout::models_dir(home));
}

}  // namespace

// The fields differ by state, so a reader must look at "state" before any other key;
// "no-signatures" carries nothing else.
Json LoadState::to_json() const {
  Json out = Json::object();
  std::visit(Overloaded{
                 [&](const Loading& s) {
                   out["state"] = "loading";
                   out["since_unix"] = s.since_unix;
                 },
                 [&](const Ready& s) {
                   out["state"] = "ready";
                   out["lines"] = texts(s.lines);
                   out["index"] = s.index ? quorlith::util::text(*s.index) : Json(nullptr);
                   out["seconds"] = s.seconds;
                   out["warnings"] = texts(s.warnings);
                 },
                 [&](const NoSignatures&) { out["state"] = "no-signatures"; },
                 [&](const Failed& s) {
                   out["state"] = "failed";
                   out["error"] = quorlith::util::text(s.error);
                 },
             },
             value);
  return out;
}

// Members are set up in the order the class declares them, so the home path and settings exist
// before any job is built. The descriptor is declared after the jobs and is therefore released
// before they are destroyed: a job's destructor must not reach files through home.
App::App(Home h, LoadState load_state, std::optional<quorlith::scan::ScanReport> last, Settings s)
    : home(std::move(h.path)),
      shown_home(std::move(h.shown)),
      refusal(std::move(h.refusal)),
      load(std::move(load_state)),
      settings(std::move(s)),
      last_report(std::make_unique<LastReport>(this->home, std::move(last))),
      scan(std::make_unique<ScanJob>(*this)),
      watch(std::make_unique<WatchJob>(*this)),
      update(std::make_unique<UpdateJob>(*this)),
      schedule(std::make_unique<ScheduleJob>(*this)),
      ai(std::make_unique<AiJob>(*this)),
      home_fd_(std::move(h.fd)) {}

// Defined here because the header only declares the job types, and destroying their unique_ptr
// needs the complete ones.
App::~App() = default;

App::Home App::check_home(const fs::path& home) {
  auto opened = quorlith::util::open_our_folder(home, true);
  // On refusal there is no descriptor, and both paths stay as given so that messages can still
  // name the folder.
  if (!opened)
    return {.path = home,
            .shown = home,
            .refusal = fmt::format("The data home {} is not used: {}. Make it and the folders above it yours "
                                   "alone, or set QUORLITH_HOME to a folder of your own.",
                                   quorlith::util::path_text(home), opened.error().chain())};
  // Read before the descriptor is moved: the braces below are evaluated in order, so opened->fd is
  // already empty when the path is formatted.
  const int fd = opened->fd.get();
  return {.fd = std::move(opened->fd),
          .path = fmt::format("/proc/{}/fd/{}", ::getpid(), fd),
          .shown = std::move(opened->path),
          .refusal = std::nullopt};
}

std::shared_ptr<App> App::open(const fs::path& given) {
  Home checked = check_home(given);
  if (checked.refusal) {
    // Nothing is read from a data home another user could have written.
    LoadState refused{LoadState::Failed{*checked.refusal}};
    // The constructor is private, so make_shared cannot reach it. The refusal was copied into the
    // load state before `checked` is moved away here.
    return std::shared_ptr<App>(new App(std::move(checked), std::move(refused), std::nullopt, Settings{}));
  }
  // A copy, since `checked` is moved into the App before this function ends.
  const fs::path home = checked.path;
  remove_cut_writes(home);
  SettingsOnDisk on_disk = read_settings_file(home);
  if (on_disk.problem) std::fprintf(stderr, "quorlith: %s\n", on_disk.problem->c_str());
  auto last = LastReport::read(home);
  // The state says loading although no load has begun. Until the caller starts one,
  // wait_for_first_load keeps waiting.
  LoadState loading{LoadState::Loading{quorlith::util::unix_now()}};
  std::shared_ptr<App> app(
      new App(std::move(checked), std::move(loading), std::move(last), std::move(on_disk.settings)));
  // Remembered so that the first save moves the unusable file aside instead of overwriting it with
  // defaults.
  app->keep_rejected_settings_ = on_disk.problem.has_value();
  return app;
}

// Replaces only whole path prefixes. With home "/proc/4100/fd/7", the text "/proc/4100/fd/7/a" is
// rewritten, while "/proc/4100/fd/70" stays because a digit follows the match.
std::string App::shown_text(std::string_view text) const {
  const std::string& from = home.native();
  // A refused home is already the path as given. An empty one must not reach the loop: it would
  // match without moving `at` forward, and the loop would never end.
  if (refusal || from.empty()) return std::string(text);
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = text.find(from, at)) != std::string_view::npos;) {
    const size_t end = hit + from.size();
    const bool whole = end == text.size() || text[end] == '/';
    out.append(text.substr(at, hit - at));
    out.append(whole ? shown_home.native() : from);
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

// Recurses through arrays and object values, moving each child out and back to avoid copying
// subtrees. Numbers, booleans and null come back unchanged.
Json App::shown_json(Json value) const {
  if (value.is_string()) return shown_text(value.get_ref<const std::string&>());
  if (value.is_structured())
    for (auto& item : value) item = shown_json(std::move(item));
  return value;
}

// Copies the pointer under the shared lock. The copy keeps its set alive after a later load swaps
// in another.
App::EngineSet App::engines() const {
  std::shared_lock lock(engines_lock_);
  return engines_;
}

void App::load_now() {
  // Reached before the load lock is taken, so a test that pauses here does not hold up other
  // loads.
  reach(kPointLoadRequested);
  // A load that ran beside another could read older databases and still finish last: its set
  // would stay in use and its index clean-up would remove the newer load's index.
  std::lock_guard one_at_a_time(loading_);
  // Only the state changes here; the engine set in use stays available to scans while the new one
  // loads.
  load.with([](LoadState& s) { s = LoadState{LoadState::Loading{quorlith::util::unix_now()}}; });
  const auto start = std::chrono::steady_clock::now();

  LoadState next;
  auto loaded = quorlith::loader::load(home, {});
  reach(kPointLoadDone);
  if (!loaded) {
    // The engine set is not touched, so scans go on with the previous one although the state says
    // failed.
    next.value = LoadState::Failed{loaded.error().chain()};
  } else if (loaded->engines.empty()) {
    // Unlike a failure, a load that finds no signatures takes the old set out of use. It is
    // swapped into a variable outside the lock's scope, so a lengthy release does not block
    // readers.
    EngineSet gone;
    {
      std::unique_lock lock(engines_lock_);
      engines_.swap(gone);
    }
    next.value = LoadState::NoSignatures{};
  } else {
    LoadState::Ready ready;
    // The description must be taken before the engines are moved into the shared set below.
    ready.lines = loaded->engines.describe();
    if (loaded->engines.clamav() && loaded->engines.clamav()->index_status())
      ready.index = loaded->engines.clamav()->index_status()->text();
    ready.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ready.warnings = std::move(loaded->warnings);
    // Built before the lock is taken, so readers wait only for a pointer swap.
    EngineSet fresh = std::make_shared<const quorlith::scan::Engines>(std::move(loaded->engines));
    {
      std::unique_lock lock(engines_lock_);
      engines_.swap(fresh);
    }
    // The previous set (now in `fresh`) is freed here or by its last holder.
    next.value = std::move(ready);
  }
  // Must be read before `next` is moved into the published state.
  const bool ready = std::holds_alternative<LoadState::Ready>(next.value);
  load.with([&](LoadState& s) { s = std::move(next); });
  // Still under the load lock, so the watch receives sets in the order they were loaded. The watch
  // must not call load_now from here, as it would wait on the lock this thread holds.
  if (ready) watch->take_new_engines();
}

// The same handler covers a failure on the thread and a thread that never starts; without it the
// state would stay at loading.
void App::load_in_background() {
  auto failed = [app = shared_from_this()](std::string_view what) {
    app->load.with([&](LoadState& s) { s = LoadState{LoadState::Failed{std::string(what)}}; });
  };
  auto launched = quorlith::util::start_thread([app = shared_from_this()] { app->load_now(); }, failed);
  if (!launched) failed(launched.error().chain());
}

// Gives up after 600 × 200 ms, about two minutes, and returns nothing either way, so the caller
// must look at the state again.
void App::wait_for_first_load() {
  for (int i = 0; i < 600; ++i) {
    if (!std::holds_alternative<LoadState::Loading>(load.copy().value)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The write happens inside the settings lock, so saves running together go to disk one after the
// other, each with the settings current at its turn.
void App::save_settings() {
  settings.with([&](const Settings& s) {
    if (keep_rejected_settings_) {
      // Settings of a newer version, say: the user's choices stay recoverable. (A folder in
      // the file's place is no settings and stays where it is.)
      std::error_code ignored;
      // The rename comes before the write, which would otherwise replace the rejected file. A
      // missing file just makes the rename fail, which is ignored.
      if (!fs::is_directory(quorlith::layout::settings_file(home), ignored))
        fs::rename(quorlith::layout::settings_file(home), rejected_settings_file(home), ignored);
      // Cleared even when the rename failed, so the move is tried once and later saves never set
      // aside settings we wrote ourselves.
      keep_rejected_settings_ = false;
    }
    (void)write_settings(home, s);
  });
}

quorlith::Result<void> App::start_scan(const ScanRequest& request) { return scan->start(request); }

bool App::scanning() { return scan->running(); }

std::optional<int64_t> App::scheduled_slot_scanning() { return scan->running_slot(); }

bool App::updating() { return update->running(); }

void App::publish_report(const quorlith::scan::ScanReport& report, std::vector<fs::path> roots) {
  last_report->publish(report, std::move(roots));
}

std::optional<quorlith::scan::ScanReport> App::last_scan_report() { return last_report->copy(); }

// Has to run before this program starts servers of its own, because those use the same pid files
// and would be the ones stopped.
void App::stop_left_servers() {
  (void)quorlith::util::stop_left_running(quorlith::layout::clamd_pid(quorlith::layout::work_dir(home)));
  (void)quorlith::util::stop_left_running(ai->runtime().pid_path());
}

void App::on_exit() {
  ai->stop_our_runtime();
  // Then whatever else we started and is still running: a server whose pid file a later start
  // replaced, a ClamAV daemon of a scan that is still running or whose start went wrong.
  quorlith::util::stop_all_spawned();
}

}  // namespace quorlith_app::jobs
