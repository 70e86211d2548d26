// The one shared state of the desktop application. Every part that changes sits behind its
// own lock, so commands and job threads work on different parts at the same time. Locks taken
// together always follow one order: `last_report`, then `scan`, then a scan job's report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "jobs/settings.h"
#include "quorlith/engines.h"
#include "quorlith/report.h"
#include "quorlith/util/json.h"

namespace quorlith_app::jobs {

inline constexpr std::string_view kReportsFolder = "reports";
inline constexpr std::string_view kLastReportFile = "last-scan.json";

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

// A value behind its own mutex.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value = {}) : value_(std::move(value)) {}
  // Runs `fn` on the value under the lock and returns what it returns.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(value_);
  }
  T copy() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  T value_;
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
  Guarded<std::optional<quorlith::scan::ScanReport>> last_report;
  Guarded<Settings> settings;

  // The engine set new scans use, or none. A caller keeps its copy as long as it needs it.
  EngineSet engines() const;

  // Runs a whole load on the calling thread and publishes it: the engine set first, then the
  // state, so a reader that sees "ready" finds the new set. A failed load keeps the set in use.
  void load_now();
  // One detached thread that calls load_now once.
  static void load_engines_in_background(std::shared_ptr<App> app);

  // Writes the current settings to the data home; a failure is ignored (the change lives in
  // memory until a later save succeeds).
  void save_settings();

  // Writes "last-scan.json" and makes `report` the last report, together under the
  // last-report lock. A failure to write the file is ignored.
  void publish_report(const quorlith::scan::ScanReport& report);

 private:
  App(std::filesystem::path home, LoadState load, std::optional<quorlith::scan::ScanReport> last, Settings settings);

  mutable std::shared_mutex engines_lock_;
  EngineSet engines_;
};

// The last report kept in the data home, or none when it is missing or does not parse.
std::optional<quorlith::scan::ScanReport> read_last_report(const std::filesystem::path& home);

}  // namespace quorlith_app::jobs
