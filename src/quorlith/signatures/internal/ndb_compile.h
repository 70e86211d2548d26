// A body signature's hex pattern read once into a list of elements, and everything matching needs
// derived from that list: the anchor and window, the cost bound of loading, the expression RE2
// compiles, the bounded stretches between open gaps and the bit-parallel form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorlith/signatures/internal/ndb_shift_and.h"
#include "quorlith/signatures/ndb.h"

namespace re2 {
class RE2;
}

namespace quorlith::ndb {

// An anchor is a literal run of this many bytes at least, and at most this many are looked for.
inline constexpr size_t kMinAnchor = 4;
inline constexpr size_t kMaxAnchor = 16;

// One byte position of a pattern: each nibble known or left open ("4?", "?4", "??").
struct Nibbles {
  std::optional<uint8_t> high, low;
  friend bool operator==(const Nibbles&, const Nibbles&) = default;

  // The byte, when both nibbles are known.
  std::optional<uint8_t> byte() const;
  // The bytes the position accepts.
  ShiftAnd::ByteSet accepts() const;
};

// One element of a hex pattern.
struct Element {
  enum class Kind : uint8_t {
    Byte,     // one literal byte ("4d")
    Class,    // one byte with a nibble left open ("4?", "?d", "??")
    Gap,      // lo through hi bytes of anything ("{n}", "{-m}", "{n-m}", "[n-m]")
    OpenGap,  // lo bytes or more ("{n-}")
    Star,     // any number of bytes ("*")
    Group,    // one of its branches ("(aa|bbcc)"), each a run of bytes and classes
  };
  Kind kind = Kind::Byte;
  Nibbles one;                                 // Byte, Class
  uint64_t lo = 0, hi = 0;                     // Gap: lo..hi; OpenGap: lo
  std::vector<std::vector<Nibbles>> branches;  // Group
  friend bool operator==(const Element&, const Element&) = default;

  static Element byte(uint8_t b) { return {Kind::Byte, {static_cast<uint8_t>(b >> 4), static_cast<uint8_t>(b & 0xF)}}; }
  static Element of(Nibbles n) { return {n.high && n.low ? Kind::Byte : Kind::Class, n}; }
  static Element gap(uint64_t lo, uint64_t hi) { return {Kind::Gap, {}, lo, hi}; }
  static Element open_gap(uint64_t lo) { return {Kind::OpenGap, {}, lo, 0}; }
  static Element star() { return {Kind::Star}; }
  static Element group(std::vector<std::vector<Nibbles>> branches) {
    return {Kind::Group, {}, 0, 0, std::move(branches)};
  }

  // The fewest and the most bytes it spans (the most: none for an open gap or a star).
  uint64_t shortest() const;
  std::optional<uint64_t> longest() const;
};

using Elements = std::vector<Element>;

// The elements of a hex pattern field, or the reason it is refused (PatternUnsupported,
// GapTooLarge).
std::expected<Elements, Skip> parse_pattern(std::string_view hex);

// What a hex pattern translates to.
struct Translation {
  Elements elements;
  std::string anchor;              // kMinAnchor to kMaxAnchor literal bytes
  std::optional<uint64_t> before;  // bytes from a match's start to the anchor, when bounded
  std::optional<uint64_t> after;   // bytes from the anchor's end to a match's end, when bounded
};

// Translates the pattern field of a line, or gives the reason it is refused
// (PatternUnsupported, NoAnchor or GapTooLarge).
std::expected<Translation, Skip> translate_full(std::string_view hex);

// The expression RE2 is given for `elements`: byte-oriented, a dot that matches every byte.
std::string regex_text(std::span<const Element> elements);

// True when the gaps of a pattern would make compiling or matching too costly.
bool too_costly(std::span<const Element> elements);

// Compiles `elements` the way matching does: Latin-1 bytes, 8 MiB limit. Null when it does not
// compile, or when its program is too large to search in bounded time (however its gaps are spelled).
std::unique_ptr<re2::RE2> compile_body_regex(std::span<const Element> elements);

// One compiled expression. A bounded pattern is searched bit-parallel: behind its gaps RE2's DFA
// would need a state per set of partial matches and falls back to a search of seconds per MiB.
// The results are RE2's; RE2 still decides whether a line is accepted.
struct Expression {
  std::unique_ptr<re2::RE2> re;
  std::optional<ShiftAnd> bits;
};

// A bounded stretch of a pattern with gaps that have no upper bound, compiled.
struct Stretch {
  Expression expression;
  uint64_t longest = 0;     // the most bytes a match of it spans
  uint64_t gap_before = 0;  // the fewest bytes between the end of the stretch before and its start
};

// A pattern compiled for matching: the whole expression, and for a pattern with gaps that have no
// upper bound the bounded stretches between them.
struct CompiledPattern {
  Expression whole;
  std::vector<Stretch> stretches;  // empty for a bounded pattern
};

// The compiled form of a hex pattern field; null when it does not parse or RE2 refuses it.
std::unique_ptr<CompiledPattern> compile_pattern(std::string_view hex);

// True when a hex pattern field parses, is not too costly and compiles within the size limit.
bool compiles(std::string_view hex);

}  // namespace quorlith::ndb
