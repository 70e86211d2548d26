// The schedule commands of the page.
#pragma once

#include "commands/answer.h"
#include "jobs/app.h"
#include "quorlith/watch/schedule.h"

namespace quorlith_app {

// Checks and stores a new schedule (its `since_unix` set to now, so no slot at or before the
// moment of saving ever runs) and answers the schedule status.
Answer schedule_set(jobs::App& app, quorlith::schedule::Schedule schedule);

}  // namespace quorlith_app
