// The signature-update commands of the page.
#pragma once

#include <memory>
#include <string>

#include "commands/answer.h"
#include "jobs/app.h"

namespace quorlith_app {

// Starts a whole update (the ClamAV updater, then the rules); null, or the refusal.
Answer update_start(const std::shared_ptr<jobs::App>& app);
// {"running", "lines", "last", "signatures", "rules", "load", "updater", "mirror"}; never fails.
quorlith::util::Json update_status(jobs::App& app);
// Stores the host freshclam fetches from (used from the next update on) and answers
// update_status; a value that is not a host name is refused and the stored one kept.
Answer update_mirror_set(jobs::App& app, std::string mirror);

}  // namespace quorlith_app
