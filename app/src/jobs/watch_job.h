// The running folder watch: its folders, stop flag, start time and quarantine choice.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "quorlith/watch.h"

namespace quorlith_app::jobs {

struct WatchJob {
  std::vector<std::filesystem::path> folders;  // what the watcher watches
  std::shared_ptr<std::atomic<bool>> stop;     // set once to end the watcher
  std::shared_ptr<std::atomic<bool>> ended;    // set by the watch thread as its last step
  // The watch itself, to give it new folders, engines or quarantine choice while it runs;
  // none when it could not be set up.
  std::shared_ptr<quorlith::watch::Watch> live;
  uint64_t since_unix = 0;
  bool quarantine = false;

  bool running() const { return !ended->load(); }
};

}  // namespace quorlith_app::jobs
