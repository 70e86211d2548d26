// Splitting a byte stream into lines as it arrives, in time linear in the bytes read and with
// the memory of one capped line.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace quorlith::util {

// One line (without its line feed), or the first `cap` bytes of a longer one with `cut` set,
// handed over as soon as it passes the cap (the rest up to its line feed is dropped).
// Returning false stops the splitting.
using LineHandler = std::function<bool(std::string_view line, bool cut)>;

class LineSplitter {
 public:
  // Keeps at most `cap` bytes of a line.
  explicit LineSplitter(size_t cap = std::numeric_limits<size_t>::max()) : cap_(cap) {}

  // Hands every line the chunk completes to `on_line`; false once `on_line` asked to stop.
  bool feed(std::string_view chunk, const LineHandler& on_line);
  // Hands over a last line without a line feed, if any.
  bool finish(const LineHandler& on_line);

 private:
  size_t cap_;
  std::string pending_;
  bool skipping_ = false;  // inside the dropped rest of a cut line
};

}  // namespace quorlith::util
