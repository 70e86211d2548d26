// Searching a bounded pattern bit-parallel: a sequence of parts, each a run of byte sets of its own
// (literal bytes, nibbles, "??", classes), a run of one set repeated a range of times ("{n}",
// "{n-m}"), or alternatives of such runs, of any widths.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlith::ndb {

// Such a pattern searched as a position automaton (Shift-And, widened to ranges and alternatives):
// one bit per position tells whether the bytes read so far end a partial match there. A step
// shifts the bits by one position, carries the few bits that skip ahead (out of a range, into and
// out of alternatives) and keeps those whose position accepts the byte read. The cost is one step
// per byte and 64 positions, whatever the bytes, where a DFA has to tell apart every set of
// partial matches at once (behind "42 ??x700 43" every 42 of the last 700 bytes) and RE2 falls
// back to its slow search.
class ShiftAnd {
 public:
  using ByteSet = std::bitset<256>;

  // One way through a part: its positions in order, of which the first `least` must be taken and
  // the rest may be left off from the end.
  struct Branch {
    std::vector<ByteSet> positions;
    size_t least = 0;
  };
  // A part of the pattern: one of its branches.
  using Part = std::vector<Branch>;

  // The pattern of `parts` in order. None when no match spans a byte (every part may be empty).
  static std::optional<ShiftAnd> build(std::span<const Part> parts);

  // The fewest and the most bytes a match spans.
  size_t shortest() const { return shortest_; }
  size_t longest() const { return longest_; }

  // True when a match starts at the first byte of `text`.
  bool matches_at_start(std::string_view text) const;

  // True when a match lies anywhere in `text`.
  bool occurs_in(std::string_view text) const;

  // Where the leftmost match in `text` starts.
  std::optional<size_t> leftmost_start(std::string_view text) const;

 private:
  ShiftAnd() = default;

  // Bits of the position words: (word, mask) pairs.
  using Bits = std::vector<std::pair<size_t, uint64_t>>;
  // A move that is not to the next position: when any position of the words from_words[from,
  // from + from_count) of the state, which start at word first_word, holds a partial match, the
  // positions of to_words[to, to + to_count) may take the next byte. Offsets into shared arrays
  // keep the search's inner loop to plain loads.
  struct Skip {
    uint32_t first_word = 0;
    uint32_t from = 0, from_count = 0;
    uint32_t to = 0, to_count = 0;
  };

  // Where the first match to end in `text` ends (one past its last byte); with `anchored`, only
  // matches that start at the first byte count.
  std::optional<size_t> first_end(std::string_view text, bool anchored) const;

  size_t words_ = 0;
  size_t shortest_ = 0;
  size_t longest_ = 0;
  std::vector<uint64_t> masks_;  // per byte value, words_ words: bit i when position i accepts it
  std::vector<uint64_t> next_;   // bit i when position i follows position i - 1
  Bits starts_;                  // positions a match may begin at
  Bits ends_;                    // positions a match may end at
  std::vector<Skip> skips_;
  std::vector<uint64_t> from_words_;
  Bits to_words_;
  ByteSet begins_;         // bytes some start position accepts
  size_t starts_end_ = 0;  // one past the last word that holds a start position
};

}  // namespace quorlith::ndb
