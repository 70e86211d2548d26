// The scheduled scans: a runner thread that looks at the rule every tick and starts the due
// slot's scan when nothing stands in its way, the run log of those scans, and the SCHEDULE
// screen's status.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/app.h"
#include "jobs/guarded.h"
#include "quorlith/scan/report.h"
#include "quorlith/util/json.h"
#include "quorlith/watch/schedule.h"

namespace quorlith_app::jobs {

// The runner's pause for a QUORLITH_SCHEDULE_TICK value: whole seconds up to a day ("+"
// allowed, 0 for none); missing, unreadable or out of range gives 30.
inline constexpr uint64_t kMaxTickSeconds = 86400;
std::chrono::seconds schedule_tick(const char* value);

class ScheduleJob {
 public:
  using Cycle = std::function<void(const std::shared_ptr<App>&)>;

  explicit ScheduleJob(App& app);

  // Why a due scheduled scan has not started yet; none when nothing waits.
  std::optional<std::string> note();
  // How the desktop asks for the user's attention, called after a scheduled scan found something
  // with the number of files found.
  void on_attention(std::function<void(uint64_t)> hook);

  // The runner: one detached thread that pauses for the tick (QUORLITH_SCHEDULE_TICK seconds,
  // 30 by default) and then runs a cycle, until stop(). `cycle` stands in for the real one in
  // tests (the default reads the local time and calls cycle_at). A cycle that throws is noted;
  // the next tick runs as usual.
  void run(Cycle cycle = {});
  // Ends every runner: wakes it from its pause and returns once it has ended, a running cycle
  // finished and let go of. Returns at once when no runner runs.
  void stop();
  // One cycle at `now`: starts the due slot's scan, or notes why it cannot start yet.
  void cycle_at(const quorlith::schedule::Now& now);
  // {"schedule", "next_unix", "due_slot", "waiting", "runs", "zone"} at the current local time;
  // when no time zone could be found the zone is UTC and says why after the offset.
  quorlith::util::Json status();

  // `request` as the scheduled scan of `slot`: the run log records its start and its end, and
  // an end that found something asks for the user's attention.
  ScanRequest scheduled(int64_t slot, ScanRequest request);

 private:
  void record_start(int64_t slot, const std::string& kind);
  void record_end(int64_t slot, const std::string& kind, const quorlith::scan::ScanReport& report);
  void set_note(std::optional<std::string> text);
  // Pauses for `tick`; false when stop() ends the pause (or came before it).
  bool pause(std::chrono::seconds tick);
  void runner_ended();
  void note_failure(std::string_view what) noexcept;

  struct Runners {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    int running = 0;
  };

  App& app_;
  Guarded<std::optional<std::string>> note_;
  Guarded<std::function<void(uint64_t)>> attention_hook_;
  Runners runners_;
};

}  // namespace quorlith_app::jobs
