// The application's own files for the crash trials, which kill it at random points:
//   app_files_step write HOME   starts as the application does, then saves numbered settings
//                               and publishes numbered reports, one after the other, until killed
//   app_files_step check HOME   starts as the application does and prints the numbers of the
//                               settings and the last report it found ("none" for defaults or
//                               no report); exits 1 when either is not exactly a written state
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "jobs/app.h"
#include "jobs/last_report.h"
#include "jobs/runs.h"
#include "jobs/schedule_job.h"

namespace {

using quorlith_app::jobs::App;
using quorlith_app::jobs::Settings;

// Each state is a function of its number, so a torn or mixed file shows.
Settings settings_number(int64_t n) {
  Settings s;
  s.watch_on = n % 2 == 0;
  s.watch_quarantine = n % 3 == 0;
  s.watch_extra = {fmt::format("/watch/extra-{}", n), "/watch/name with spaces"};
  if (n % 2) s.watch_removed = {fmt::format("/home/user/Downloads-{}", n)};
  quorlith::schedule::Schedule rule;
  rule.on = true;
  rule.every = n % 2 ? quorlith::schedule::Every::week : quorlith::schedule::Every::day;
  rule.weekday = static_cast<uint8_t>(n % 7);
  rule.hour = static_cast<uint8_t>(n % 24);
  rule.minute = static_cast<uint8_t>(n % 60);
  rule.kind = n % 2 ? "full" : "quick";
  rule.since_unix = n;
  s.schedule = rule;
  s.schedule_handled = n * 60;
  return s;
}

quorlith::scan::ScanReport report_number(uint64_t n) {
  quorlith::scan::ScanReport r;
  r.started_unix = 1'700'000'000 + n;
  r.seconds = static_cast<double>(n) / 4;
  r.files_scanned = n;
  r.infected = 300;
  r.engines = {"hash lists: 1 file", fmt::format("run {}", n)};
  // Big enough that a write takes a while, so kills land inside it.
  for (uint64_t i = 0; i < 300; ++i) {
    quorlith::scan::FileResult f;
    f.path = fmt::format("/data/run-{}/folder-{}/file-{}.bin", n, i % 17, i);
    f.size = n * 1000 + i;
    f.sha256 = std::string(64, "0123456789abcdef"[(n + i) % 16]);
    f.detections = {{quorlith::scan::Engine::ClamavBody, fmt::format("Trial.Body.{}", i), "trial.ndb"}};
    r.results.push_back(std::move(f));
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: app_files_step write|check HOME\n", stderr);
    return 2;
  }
  const std::string_view op = argv[1];
  auto app = App::open(argv[2]);
  const Settings settings = app->settings.copy();
  const auto last = app->last_report->copy();

  int64_t settings_n = 0;
  if (settings != Settings{}) {
    settings_n = settings.schedule ? settings.schedule->since_unix : -1;
    if (settings_n <= 0 || settings != settings_number(settings_n)) {
      std::fputs("the settings are not a state that was written\n", stderr);
      return 1;
    }
  }
  uint64_t report_n = 0;
  if (last) {
    report_n = last->files_scanned;
    if (report_n == 0 || *last != report_number(report_n)) {
      std::fputs("the last report is not a report that was written\n", stderr);
      return 1;
    }
  }

  if (op == "check") {
    auto number = [](auto n) { return n ? std::to_string(n) : std::string("none"); };
    std::printf("%s %s\n", number(settings_n).c_str(), number(report_n).c_str());
    return 0;
  }
  if (op != "write") return 2;
  for (;;) {
    ++settings_n;
    ++report_n;
    app->settings.with([&](Settings& s) { s = settings_number(settings_n); });
    app->save_settings();
    app->last_report->publish(report_number(report_n));
    quorlith_app::jobs::save_runs(
        app->home, {quorlith_app::jobs::ScheduledRun{.slot_unix = static_cast<int64_t>(report_n), .finished = true}});
  }
}
