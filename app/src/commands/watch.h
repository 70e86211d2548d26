// The folder-watch commands of the page.
#pragma once

#include <memory>
#include <string>

#include "commands/answer.h"
#include "jobs/app.h"

namespace quorlith_app {

// Each answers the watch status after its change, or the error's outermost message.
Answer watch_set(const std::shared_ptr<jobs::App>& app, bool on, bool quarantine);
Answer watch_add_folder(const std::shared_ptr<jobs::App>& app, const std::string& folder);
Answer watch_remove_folder(const std::shared_ptr<jobs::App>& app, const std::string& folder);

}  // namespace quorlith_app
