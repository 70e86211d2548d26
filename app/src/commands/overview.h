// The page's overall status in one answer.
#pragma once

#include <filesystem>

#include "commands/answer.h"
#include "jobs/app.h"

namespace quorlith_app {

// Version, platform, data home, load state, databases, last update, tools, vault size, watch,
// and whether an update or a scan runs. Never fails: a failing source gives a neutral value.
quorlith::util::Json overview(jobs::App& app);

}  // namespace quorlith_app
