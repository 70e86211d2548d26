#include "jobs/app.h"

#include <chrono>
#include <thread>

#include "jobs/ai_job.h"
#include "jobs/last_report.h"
#include "jobs/scan_job.h"
#include "jobs/schedule_job.h"
#include "jobs/update_job.h"
#include "jobs/watch_job.h"
#include "quorlith/clamav.h"
#include "quorlith/layout.h"
#include "quorlith/loader.h"
#include "quorlith/util/clock.h"
#include "quorlith/util/daemon.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/thread.h"

namespace quorlith_app::jobs {

namespace fs = std::filesystem;
using quorlith::util::Json;

namespace {

Json texts(const std::vector<std::string>& lines) {
  Json out = Json::array();
  for (const auto& line : lines) out.push_back(quorlith::util::text(line));
  return out;
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Temporary siblings of our files left by saves and model copies killed midway. Nothing of
// this process writes them yet.
void remove_cut_writes(const fs::path& home) {
  const fs::path settings = quorlith::layout::settings_file(home);
  const fs::path last = quorlith::layout::last_report_file(home), runs = quorlith::layout::run_log_file(home);
  quorlith::util::remove_stale_temp_siblings(settings.parent_path(),
                                             [&](std::string_view base) { return base == settings.filename().native(); });
  quorlith::util::remove_stale_temp_siblings(quorlith::layout::reports_dir(home), [&](std::string_view base) {
    return base == last.filename().native() || base == runs.filename().native();
  });
  quorlith::runtime::remove_cut_copies(quorlith::layout::models_dir(home));
}

}  // namespace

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

App::App(fs::path home, LoadState load_state, std::optional<quorlith::scan::ScanReport> last, Settings s)
    : home(std::move(home)),
      load(std::move(load_state)),
      settings(std::move(s)),
      last_report(std::make_unique<LastReport>(*this, std::move(last))),
      scan(std::make_unique<ScanJob>(*this)),
      watch(std::make_unique<WatchJob>(*this)),
      update(std::make_unique<UpdateJob>(*this)),
      schedule(std::make_unique<ScheduleJob>(*this)),
      ai(std::make_unique<AiJob>(this->home)) {}

App::~App() = default;

std::shared_ptr<App> App::open(fs::path home) {
  std::error_code ignored;
  fs::create_directories(home, ignored);
  remove_cut_writes(home);
  Settings settings = load_settings(home);
  auto last = LastReport::read(home);
  LoadState loading{LoadState::Loading{quorlith::util::unix_now()}};
  return std::shared_ptr<App>(new App(std::move(home), std::move(loading), std::move(last), std::move(settings)));
}

App::EngineSet App::engines() const {
  std::shared_lock lock(engines_lock_);
  return engines_;
}

void App::load_now() {
  reach(kPointLoadRequested);
  // A load that ran beside another could read older databases and still finish last: its set
  // would stay in use and its index clean-up would remove the newer load's index.
  std::lock_guard one_at_a_time(loading_);
  load.with([](LoadState& s) { s = LoadState{LoadState::Loading{quorlith::util::unix_now()}}; });
  const auto start = std::chrono::steady_clock::now();

  LoadState next;
  auto loaded = quorlith::loader::load(home, {});
  reach(kPointLoadDone);
  if (!loaded) {
    next.value = LoadState::Failed{loaded.error().chain()};
  } else if (loaded->engines.empty()) {
    EngineSet gone;
    {
      std::unique_lock lock(engines_lock_);
      engines_.swap(gone);
    }
    next.value = LoadState::NoSignatures{};
  } else {
    LoadState::Ready ready;
    ready.lines = loaded->engines.describe();
    if (loaded->engines.clamav && loaded->engines.clamav->index_status)
      ready.index = loaded->engines.clamav->index_status->text();
    ready.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ready.warnings = std::move(loaded->warnings);
    EngineSet fresh = std::make_shared<const quorlith::scan::Engines>(std::move(loaded->engines));
    {
      std::unique_lock lock(engines_lock_);
      engines_.swap(fresh);
    }
    // The previous set (now in `fresh`) is freed here or by its last holder.
    next.value = std::move(ready);
  }
  const bool ready = std::holds_alternative<LoadState::Ready>(next.value);
  load.with([&](LoadState& s) { s = std::move(next); });
  if (ready) watch->take_new_engines();
}

void App::load_in_background() {
  auto failed = [app = shared_from_this()](std::string_view what) {
    app->load.with([&](LoadState& s) { s = LoadState{LoadState::Failed{std::string(what)}}; });
  };
  auto launched = quorlith::util::start_thread([app = shared_from_this()] { app->load_now(); }, failed);
  if (!launched) failed(launched.error().chain());
}

void App::wait_for_first_load() {
  for (int i = 0; i < 600; ++i) {
    if (!std::holds_alternative<LoadState::Loading>(load.copy().value)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void App::save_settings() {
  settings.with([&](const Settings& s) { (void)write_settings(home, s); });
}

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
