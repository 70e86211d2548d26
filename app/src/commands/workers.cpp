#include "commands/workers.h"

#include "quorlith/util/thread.h"

namespace quorlith_app {

quorlith::Result<void> Workers::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (free_ < jobs_.size() + 1 && threads_ < most_) {
    auto started = quorlith::util::start_thread([this] { loop(); });
    if (started) {
      ++threads_;
    } else if (threads_ == 0) {
      return started;
    }
  }
  jobs_.push_back(std::move(job));
  wake_.notify_one();
  return {};
}

void Workers::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Counted free from here until it holds a job, so `post` knows exactly how many can take one.
    ++free_;
    wake_.wait(lock, [this] { return !jobs_.empty(); });
    --free_;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();  // the job catches everything
    job = nullptr;
    lock.lock();
  }
}

}  // namespace quorlith_app
