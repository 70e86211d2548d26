/*
 * Takes each scan result of the folder watch through the stop flag, the counter and, for
 * detections, an optional move into the vault, then stores it in a bounded list that readers copy
 * under its mutex.
 */
#include "jobs/watch_events.h"

#include <utility>

#include <fmt/format.h>

#include "quorlith/util/clock.h"

namespace quorlith_app::jobs {

void WatchEvents::add(const quorlith::scan::FileResult& result) {
  std::lock_guard lock(mutex_);
  quorlith::util::Json event = quorlith::util::Json::object();
  event["unix"] = quorlith::util::unix_now();
  event["result"] = quorlith::scan::to_json(result);
  events_.push_front(std::move(event));
  while (events_.size() > kMax) events_.pop_back();
}

quorlith::util::Json WatchEvents::to_json() const {
  std::lock_guard lock(mutex_);
  quorlith::util::Json out = quorlith::util::Json::array();
  for (const auto& event : events_) out.push_back(event);
  return out;
}

void QuarantineChoice::set(bool on) {
  // Stored before the wait: a move that locks later reads the new choice, and one already holding
  // the mutex is waited out.
  on_.store(on);
  std::lock_guard wait(moving_);
}

void WatchResultSink::operator()(quorlith::scan::FileResult result) const {
  if (stop->load()) return;
  scanned->fetch_add(1);
  if (result.detections.empty()) return;
  if (vault && choice) {
    choice->move_if_on([&] {
      auto item = vault->put(result.path, result.sha256, result.detections);
      if (item)
        result.quarantined = item->id;
      else
        result.error = fmt::format("not quarantined: {}", item.error().chain());
    });
  }
  // Added after the move, so the event carries the vault id or the error.
  events->add(result);
}

}  // namespace quorlith_app::jobs
