// Which parts of an update the automatic-update thread finds due.
#pragma once

#include <cstdint>
#include <optional>

#include "quorlith/rules.h"
#include "quorlith/update.h"

namespace quorlith_app::jobs {

struct DueParts {
  bool updater = false;  // no record, or the last updater run ended an hour ago or more
  bool rules = false;    // no manifest, or the rules were checked a day ago or more
};

// `now` is Unix seconds (0 when the clock reads before 1970: then nothing recorded is due).
// A time in the future counts as now.
DueParts due_parts(uint64_t now, const std::optional<quorlith::update::LastUpdate>& last,
                   const std::optional<quorlith::rules::Manifest>& manifest);

}  // namespace quorlith_app::jobs
