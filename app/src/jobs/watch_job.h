// The running folder watch: its folders, stop flag, start time and quarantine choice.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace quorlith_app::jobs {

struct WatchJob {
  std::vector<std::filesystem::path> folders;  // what the watcher was started on
  std::shared_ptr<std::atomic<bool>> stop;     // set once to end the watcher
  std::shared_ptr<std::atomic<bool>> ended;    // set by the watch thread as its last step
  uint64_t since_unix = 0;
  bool quarantine = false;

  bool running() const { return !ended->load(); }
};

}  // namespace quorlith_app::jobs
