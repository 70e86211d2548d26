// The desktop program's start-up, before and beside its window: the data home checked, the
// instance lock taken, what a killed run left behind stopped, and the background jobs started.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "jobs/app.h"
#include "jobs/instance.h"

namespace quorlith_app::jobs {

struct Started {
  std::shared_ptr<App> app;
  std::optional<InstanceLock> lock;  // none when the data home was refused
};

struct NotStarted {
  std::string message;  // why, on standard error
  bool raised = false;  // the desktop that holds the data home was asked to come forward
};

// Opens the App on `home`. A refused data home (App::refusal) starts nothing at all: no lock,
// no sweep, no load, watch, update or schedule; the App answers every command with the refusal.
// Else takes the instance lock (not started when another desktop holds it or the lock file
// cannot be used), stops the servers a killed run left, and starts the engine load, the watch,
// the automatic update and the schedule runner, which calls `attention` after a scheduled scan
// found something.
std::expected<Started, NotStarted> start_up(const std::filesystem::path& home,
                                            std::function<void(uint64_t)> attention = {});

}  // namespace quorlith_app::jobs
