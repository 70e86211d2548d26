// Detached threads that never end the program: a thread that cannot be created is an error
// for the caller, and what its body throws stays inside it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "quorlith/util/error.h"

namespace quorlith::util {

// Starts a detached thread that runs `body`. An exception the body throws is handed to
// `on_error` (its message; "unknown failure" for anything but a std::exception) on that
// thread and goes no further. Fails with "cannot start a thread: {}" when the system has no
// thread to give; `body` has not run then and is destroyed on the calling thread.
Result<void> start_thread(std::function<void()> body, std::function<void(std::string_view)> on_error = {});

// Inside a catch block: the message of what was thrown ("unknown failure" for anything but a
// std::exception).
std::string current_failure();

}  // namespace quorlith::util
