#include "quorlith/util/lines.h"

#include <algorithm>

namespace quorlith::util {

bool LineSplitter::feed(std::string_view chunk, const LineHandler& on_line) {
  // Only the new bytes are searched, so an endless line costs no more than many short ones.
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, nl);
    chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
    const bool ends = nl != std::string_view::npos;
    if (skipping_) {
      // The rest of a line already handed over as cut.
      skipping_ = !ends;
      continue;
    }
    const size_t room = cap_ - pending_.size();
    if (piece.size() > room) {
      // Handed over as soon as it passes the cap: a line without end must not wait for its end.
      pending_.append(piece.substr(0, room));
      const bool go_on = on_line(pending_, true);
      pending_.clear();
      skipping_ = !ends;
      if (!go_on) return false;
      continue;
    }
    pending_.append(piece);
    if (!ends) break;
    const bool go_on = on_line(pending_, false);
    pending_.clear();
    if (!go_on) return false;
  }
  return true;
}

bool LineSplitter::finish(const LineHandler& on_line) {
  skipping_ = false;
  if (pending_.empty()) return true;
  const bool go_on = on_line(pending_, false);
  pending_.clear();
  return go_on;
}

}  // namespace quorlith::util
