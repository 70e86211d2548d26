/*
 * Renders the outcome of one load as a line of text. Off leaves the switch and shares the final
 * return, so the function returns text for any form.
 */
#include "quorlith/signatures/index_status.h"

#include <fmt/format.h>

#include "quorlith/util/paths.h"

namespace quorlith::index {

std::string IndexStatus::text() const {
  switch (form) {
    case Form::Used:
      return fmt::format("used {}", util::path_text(path));
    case Form::Built:
      return fmt::format("built ({}) {}", reason, util::path_text(path));
    case Form::NotUsed:
      return fmt::format("not used ({}); signatures held in memory", reason);
    case Form::Off:
      break;
  }
  return "off; signatures held in memory";
}

}  // namespace quorlith::index
