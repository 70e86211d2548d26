// The signature-update commands of the page.
#pragma once

#include <memory>

#include "commands/answer.h"
#include "jobs/app.h"

namespace quorlith_app {

// Starts a whole update (the ClamAV updater, then the rules); null, or the refusal.
Answer update_start(const std::shared_ptr<jobs::App>& app);
// {"running", "lines", "last", "signatures", "rules", "load", "updater"}; never fails.
quorlith::util::Json update_status(jobs::App& app);

}  // namespace quorlith_app
