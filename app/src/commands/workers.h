// The command workers: a bounded pool of threads, started as calls need them, that run the
// page's commands so that no caller can make the program start threads without end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "quorlith/util/error.h"

namespace quorlith_app {

// At most `most` threads; a job that waits (a picker, a vault move) holds only its own worker.
// Its threads never end, so it is made once and never destroyed.
class Workers {
 public:
  explicit Workers(size_t most) : most_(most) {}

  // Queues `job`. Another worker is started when fewer are free than jobs wait; when that
  // fails the job still runs on a busy worker once it is free. Fails only when no worker
  // exists and none can be started, since then nothing would ever run the job.
  quorlith::Result<void> post(std::function<void()> job);

 private:
  void loop();

  const size_t most_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t free_ = 0;  // workers waiting for a job
};

}  // namespace quorlith_app
