// The scan commands of the page: plan, start, status and cancel.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "commands/answer.h"
#include "jobs/app.h"

namespace quorlith_app {

// The plan as {"roots", "skip", "notes"}; null when a path in it is not valid UTF-8.
Answer scan_plan(jobs::App& app, const std::string& kind, const std::optional<std::string>& folder);
// Null once the scan thread is started.
Answer scan_start(const std::shared_ptr<jobs::App>& app, const std::string& kind,
                  const std::optional<std::string>& folder, bool quarantine, bool official);
// The running or last job's progress and report; never fails.
quorlith::util::Json scan_status(jobs::App& app);
// Asks the current job to stop; null.
quorlith::util::Json scan_cancel(jobs::App& app);

}  // namespace quorlith_app
