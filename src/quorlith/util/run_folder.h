// The folder where this process keeps what lives only while it runs (the engine's fallback
// sockets, the test files): a place no other user can take ahead of us.
#pragma once

#include <filesystem>

#include "quorlith/util/error.h"

namespace quorlith::util {

// XDG_RUNTIME_DIR when it is set and a folder of this user that no one else may enter; else a
// folder made fresh for this process in the temporary folder, "quorlith-run-{pid}-XXXXXX" with
// a random tail, removed at exit. Its first use also removes such folders of ours whose process
// is gone. The same folder for the whole process. Errors: "creating {folder}: …".
Result<std::filesystem::path> run_folder();

// Removes the folder run_folder made, if it made one (also registered to run at a normal exit;
// callers that end with _Exit call it first). Never fails.
void remove_run_folder();

}  // namespace quorlith::util
