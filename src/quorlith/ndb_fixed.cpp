/*
 * Turns the position sets into a row of mask words per byte value, which both searches only read:
 * one tests position after position, the other shifts a bit set of partial matches through the
 * text.
 */
#include "quorlith/ndb_fixed.h"

#include <algorithm>
#include <stdexcept>

namespace quorlith::ndb {

FixedWidth::FixedWidth(std::span<const ByteSet> positions)
    : width_(positions.size()), words_((positions.size() + 63) / 64), masks_(256 * words_, 0) {
  // leftmost_start reads mask[0] and takes width_ - 1, so it needs at least one position.
  if (positions.empty()) throw std::logic_error("a fixed-width pattern needs a position");
  // With 70 positions a row is two words, and position 69 accepting byte 0x41 sets bit 5 of
  // masks_[131].
  for (size_t i = 0; i < width_; ++i)
    for (unsigned byte = 0; byte < 256; ++byte)
      if (positions[i][byte]) masks_[byte * words_ + i / 64] |= uint64_t{1} << (i % 64);
}

bool FixedWidth::matches_at_start(std::string_view text) const {
  if (text.size() < width_) return false;
  for (size_t i = 0; i < width_; ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if (!(masks_[byte * words_ + i / 64] >> (i % 64) & 1)) return false;
  }
  return true;
}

std::optional<size_t> FixedWidth::leftmost_start(std::string_view text) const {
  std::vector<uint64_t> words(words_, 0);
  uint64_t* state = words.data();
  const uint64_t* masks = masks_.data();
  const uint64_t last_bit = uint64_t{1} << ((width_ - 1) % 64);
  size_t live = 0;  // the words from here on are all zero
  for (size_t at = 0; at < text.size(); ++at) {
    const uint64_t* mask = masks + static_cast<uint8_t>(text[at]) * words_;
    // With no partial match, only a byte the first position accepts starts one.
    if (live == 0 && !(mask[0] & 1)) continue;
    // A byte moves partial matches on by one position, so bits reach at most one word past the
    // live ones.
    const size_t used = std::min(live + 1, words_);
    uint64_t carry = 1;  // a match may start at every byte
    for (size_t k = 0; k < used; ++k) {
      const uint64_t next_carry = state[k] >> 63;
      state[k] = (state[k] << 1 | carry) & mask[k];
      carry = next_carry;
    }
    live = used;
    while (live > 0 && state[live - 1] == 0) --live;
    // With width 3, a match ending on byte 4 starts at 2.
    if (live == words_ && (state[words_ - 1] & last_bit)) return at + 1 - width_;
  }
  return std::nullopt;
}

}  // namespace quorlith::ndb
