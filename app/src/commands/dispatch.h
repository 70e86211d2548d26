// The one road from the page to the host: a command call is matched by its name, moved into a
// task of its own on the command workers, and answered exactly once through its responder.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/answer.h"
#include "jobs/app.h"
#include "quorlith/util/json.h"

namespace quorlith_app {

// How many command workers run at most; calls beyond them wait for a free one.
inline constexpr size_t kCommandWorkers = 16;

// Takes the answer of one call; called once, on a command worker (or, when no worker can be
// started at all, on the calling thread with that error).
using Responder = std::function<void(Answer)>;
// Opens a folder picker for the calling window and waits until it closes: the chosen folder's
// path as raw bytes, or none when cancelled.
using FolderPicker = std::function<std::optional<std::string>()>;

// One command call as the shell hands it over.
struct CommandCall {
  quorlith::util::Json args;  // the named arguments (anything but an object reads as empty)
  Responder respond;
  FolderPicker pick_folder;  // unset: the picker answers none
};

// When a command of that name exists, moves the call into a new task and returns true; the
// task refuses the call when `app` is null (not registered yet), answers every call with the
// App's refusal when its data home failed the start-up's check, refuses the call when an
// argument is missing or of the wrong type, else runs the command and answers. Otherwise drops the call unanswered
// and returns false. Never waits for a command and reads no argument on the calling thread.
bool dispatch_command(std::string_view name, CommandCall call, std::shared_ptr<jobs::App> app);

}  // namespace quorlith_app
