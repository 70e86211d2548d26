// A value behind its own mutex, for the parts of the application state that change.
#pragma once

#include <mutex>
#include <utility>

namespace quorlith_app::jobs {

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

}  // namespace quorlith_app::jobs
