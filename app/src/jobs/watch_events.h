// What the folder watch leaves for the WATCH screen: the count of scanned files and the recent
// detections, written by the result callback on the watch thread and read by watch_status.
// Both live for the program's life and accumulate over every watch run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "quorlith/scan/report.h"
#include "quorlith/util/json.h"
#include "quorlith/vault/quarantine.h"

namespace quorlith_app::jobs {

// The recent detections of the watch, newest first, at most kMax, behind their own mutex.
class WatchEvents {
 public:
  static constexpr size_t kMax = 200;

  // Puts {"unix": now, "result": result} first, built under the lock, and drops the oldest
  // beyond kMax.
  void add(const quorlith::scan::FileResult& result);

  // Every event as a JSON array, newest first.
  quorlith::util::Json to_json() const;

 private:
  mutable std::mutex mutex_;
  std::deque<quorlith::util::Json> events_;
};

// The quarantine choice of the running watch. A file being scanned when the choice changes was
// handed a sink of the old choice, so each move reads this instead; and once `set` has
// returned, no move of the old choice is still under way.
class QuarantineChoice {
 public:
  // Stores the choice, then waits for a move under way to end.
  void set(bool on);
  // Runs `move` when the choice is on, holding off `set` until it has returned.
  template <typename Move>
  void move_if_on(Move&& move) {
    std::lock_guard moving(moving_);
    if (on_.load()) move();
  }

 private:
  std::atomic<bool> on_{false};
  std::mutex moving_;
};

// The result callback the watch thread hands to quorlith::watch::run. Copies share the
// counter, the events, the stop flag and the quarantine choice.
struct WatchResultSink {
  std::shared_ptr<const std::atomic<bool>> stop;  // the watch job's stop flag
  std::shared_ptr<std::atomic<uint64_t>> scanned;
  std::shared_ptr<WatchEvents> events;
  std::optional<quorlith::quarantine::Vault> vault;  // set when the watch quarantines
  std::shared_ptr<QuarantineChoice> choice;          // read before each move into `vault`

  // Drops the result once the stop flag is set; otherwise counts it and, when it has a
  // detection, moves the file into the vault (if any, and while the choice is on) and records
  // the event. A failed move leaves the file in place and says so in the result's `error`.
  void operator()(quorlith::scan::FileResult result) const;
};

}  // namespace quorlith_app::jobs
