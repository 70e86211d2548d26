// Searching a pattern whose every match spans the same number of bytes, each byte from a set of
// its own position (literal bytes, nibbles, "??", "{n}", single-byte alternatives).
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quorlith::ndb {

// Such a pattern searched bit-parallel (Shift-And): one bit per position tells whether the bytes
// read so far end a partial match there. The cost is one step per byte and 64 positions, whatever
// the bytes, where a DFA has to tell apart every set of partial matches at once (behind "42 ??x700 43"
// every 42 of the last 700 bytes) and RE2 falls back to its slow search.
class FixedWidth {
 public:
  using ByteSet = std::bitset<256>;

  // The pattern whose position i accepts the bytes of positions[i]; at least one position.
  explicit FixedWidth(std::span<const ByteSet> positions);

  // The number of bytes every match spans.
  size_t width() const { return width_; }

  // True when a match starts at the first byte of `text`.
  bool matches_at_start(std::string_view text) const;

  // Where the leftmost match in `text` starts. Every match has the same width, so it is also the
  // match that ends first.
  std::optional<size_t> leftmost_start(std::string_view text) const;

 private:
  size_t width_ = 0;
  size_t words_ = 0;
  std::vector<uint64_t> masks_;  // per byte value, words_ words: bit i when position i accepts it
};

}  // namespace quorlith::ndb
