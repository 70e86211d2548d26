// Finishing a loaded set (ignore list, compile check, prefilter) and matching buffers against it.
#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include <re2/re2.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "quorlith/signatures/internal/ndb_prefilter.h"
#include "quorlith/signatures/internal/ndb_shift_and.h"
#include "quorlith/signatures/ndb.h"
#include "quorlith/util/hex.h"

namespace quorlith::ndb {
namespace {

constexpr std::string_view kStoredPrefix = "(?s-u)";
// RE2 has no "u" flag; Latin-1 mode already makes every escape one byte. The empty group keeps
// RE2 from taking a literal prefix to skip ahead with: in Latin-1 mode it gets that prefix wrong
// when leading alternatives share a first byte of 0x80 or more, and then misses every match.
constexpr std::string_view kCompiledPrefix = "(?s)(?:)";
constexpr int64_t kMaxCompiledBytes = int64_t{8} << 20;
// The longest anchor, for the longest match of a windowed signature.
constexpr uint64_t kMaxAnchorBytes = 16;
// The bytes the prefilter runs over between two looks at the cancel.
constexpr size_t kPrefilterSlice = size_t{16} << 20;

constexpr uintptr_t kEmpty = 0;
constexpr uintptr_t kBuilding = 1;
constexpr uintptr_t kFailed = 2;

re2::StringPiece piece_of(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }

}  // namespace

// One compiled expression. A bounded pattern is searched bit-parallel: behind its gaps RE2's DFA
// would need a state per set of partial matches and falls back to a search of seconds per MiB.
// The results are RE2's; RE2 still decides whether a line is accepted.
struct Expression {
  std::unique_ptr<re2::RE2> re;
  std::optional<ShiftAnd> bits;
};

namespace {

// Work between two looks at the cancel, in bytes searched times program instructions: RE2's
// slowest search (its fallback once the DFA runs out of memory) costs about 10 ns per byte and
// instruction, so a look comes every third of a second, and a cancel acts within a second on a
// busy machine.
constexpr uint64_t kWorkPerLook = uint64_t{32} << 20;

// Searches `text` for a match of at most `longest` bytes, in pieces that overlap by `longest`,
// looking at `stop` between them. With `leftmost`, gives where the leftmost match starts;
// otherwise where some match starts. None when there is no match or the stop ended the search
// (then `stopped` is set).
std::optional<size_t> search_in_pieces(const Expression* expression, std::string_view text, uint64_t longest,
                                       bool leftmost, const std::atomic<bool>* stop, bool& stopped) {
  if (!expression || !expression->re) return std::nullopt;
  const re2::RE2* re = expression->re.get();
  const uint64_t step = std::max<uint64_t>(kWorkPerLook / std::max(re->ProgramSize(), 1), 4096);
  for (size_t from = 0; from < text.size() || from == 0; from += step) {
    if (stop && stop->load(std::memory_order_relaxed)) {
      stopped = true;
      return std::nullopt;
    }
    // Every match that starts in [from, from + step) lies wholly in the piece.
    const size_t last_start = std::min<uint64_t>(text.size(), from + step);
    const std::string_view piece = text.substr(from, std::min<uint64_t>(text.size() - from, step + longest));
    std::optional<size_t> found;
    if (expression->bits) {
      if (leftmost)
        found = expression->bits->leftmost_start(piece);
      else if (expression->bits->occurs_in(piece))
        found = 0;
    } else {
      re2::StringPiece whole = piece_of(piece), match;
      if (re->Match(whole, 0, whole.size(), re2::RE2::UNANCHORED, &match, leftmost ? 1 : 0))
        found = leftmost ? static_cast<size_t>(match.data() - whole.data()) : 0;
    }
    if (!found) {
      if (last_start == text.size()) return std::nullopt;
      continue;
    }
    if (!leftmost) return from;
    const size_t at = from + *found;
    // A match further on may hide an earlier one that runs past the piece: the next piece sees it.
    if (at < last_start || last_start == text.size()) return at;
  }
  return std::nullopt;
}

// A match that starts at the first byte of `text`.
bool match_at_start(const Expression* expression, std::string_view text) {
  if (!expression || !expression->re) return false;
  if (expression->bits) return expression->bits->matches_at_start(text);
  re2::StringPiece piece = piece_of(text);
  return expression->re->Match(piece, 0, piece.size(), re2::RE2::ANCHOR_START, nullptr, 0);
}

// Where the leftmost match in `text` starts.
std::optional<size_t> leftmost_start(const Expression* expression, std::string_view text) {
  if (!expression || !expression->re) return std::nullopt;
  if (expression->bits) return expression->bits->leftmost_start(text);
  const re2::RE2* re = expression->re.get();
  re2::StringPiece piece = piece_of(text), found;
  if (!re->Match(piece, 0, piece.size(), re2::RE2::UNANCHORED, &found, 1)) return std::nullopt;
  return static_cast<size_t>(found.data() - piece.data());
}

bool starts_with_bytes(std::string_view buffer, std::string_view magic) { return buffer.starts_with(magic); }

// Reads the decimal number at `at` in `text`, moving `at` past it.
uint64_t number_at(std::string_view text, size_t& at) {
  uint64_t n = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9')
    n = std::min<uint64_t>(n * 10 + (text[at++] - '0'), UINT32_MAX);
  return n;
}

// One element of a stored pattern, which is written as: a byte "\xhh"; a class "[…]" (one byte),
// bare or repeated by "{n}", "{n,m}", "{n,}" or "*?"; or a group of alternatives "(?:…|…)" of
// bytes and classes.
struct Element {
  enum class Kind : uint8_t { Byte, Counted, Star, Group };
  Kind kind;
  size_t end;                  // where the next element begins
  uint64_t lo;                 // the fewest bytes it spans
  std::optional<uint64_t> hi;  // the most; none when it has no upper bound
};

// The element at `at`, or none when the text there is not one.
std::optional<Element> element_at(std::string_view pattern, size_t at) {
  using Kind = Element::Kind;
  // The end of the byte or class at `i`, or npos.
  auto one_byte = [&](size_t i) -> size_t {
    if (pattern[i] == '\\') return i + 4 <= pattern.size() ? i + 4 : std::string_view::npos;
    if (pattern[i] == '[') {
      const size_t close = pattern.find(']', i);
      return close == std::string_view::npos ? close : close + 1;
    }
    return std::string_view::npos;
  };
  if (pattern.substr(at).starts_with("(?:")) {
    uint64_t shortest = UINT64_MAX, longest = 0, width = 0;
    for (size_t i = at + 3; i < pattern.size();) {
      if (pattern[i] == '|' || pattern[i] == ')') {
        shortest = std::min(shortest, width);
        longest = std::max(longest, width);
        width = 0;
        if (pattern[i++] == ')') return Element{Kind::Group, i, shortest, longest};
        continue;
      }
      i = one_byte(i);
      if (i == std::string_view::npos) return std::nullopt;
      ++width;
    }
    return std::nullopt;
  }
  size_t end = one_byte(at);
  if (end == std::string_view::npos) return std::nullopt;
  if (end < pattern.size() && pattern[end] == '*') {
    end += end + 1 < pattern.size() && pattern[end + 1] == '?' ? 2 : 1;
    return Element{Kind::Star, end, 0, std::nullopt};
  }
  if (end >= pattern.size() || pattern[end] != '{') return Element{Kind::Byte, end, 1, 1};
  ++end;
  const uint64_t lo = number_at(pattern, end);
  // Plain numbers, not an optional assigned twice: g++ 12 warns of an uninitialised read there.
  uint64_t hi = lo;
  bool open = false;
  if (end < pattern.size() && pattern[end] == ',') {
    ++end;
    open = end < pattern.size() && pattern[end] == '}';
    if (!open) hi = number_at(pattern, end);
  }
  if (end >= pattern.size() || pattern[end] != '}') return std::nullopt;
  return Element{Kind::Counted, end + 1, lo, open ? std::nullopt : std::optional<uint64_t>(hi)};
}

// Gaps make RE2 expensive in two ways. Each byte a pattern spans is at least one instruction of
// its program, however it is spelled ("??", "4?", "?4", "{n}", alternatives, literal bytes), and
// on a run of the bytes it accepts the DFA keeps one state per instruction, each as large as the
// program: past its memory RE2 falls back to a search that costs one step per byte and
// instruction. 772 instructions search a MiB of such a run in 2 ms, search after search; 1,012
// do so only while the DFA's memory is fresh (the next file costs 20 s per MiB), 4,000 cost 60 s.
// And the bytes a ranged gap or alternatives of different widths leave open ({0,256}) are
// positions the DFA must tell apart, up to two to their number of states. Real lines stay below
// all three bounds.
constexpr int kMaxProgramSize = 768;
constexpr uint64_t kMaxGapBytes = 1024;
constexpr uint64_t kMaxOpenGapBytes = 512;

// True when the gaps of a stored pattern pass either bound. A counted gap ("{n}", "{n,m}") counts
// its most bytes and leaves its range open; one with no upper bound ("{n,}") counts one byte more
// than its least and leaves one open; alternatives leave open the longest's width less the
// shortest's.
bool too_costly(std::string_view pattern) {
  uint64_t gap_bytes = 0, open_bytes = 0;
  for (size_t at = pattern.starts_with(kStoredPrefix) ? kStoredPrefix.size() : 0; at < pattern.size();) {
    const auto element = element_at(pattern, at);
    if (!element) break;
    at = element->end;
    const uint64_t hi = element->hi.value_or(element->lo + 1);
    if (element->kind == Element::Kind::Counted) gap_bytes += hi;
    if (element->kind == Element::Kind::Counted || element->kind == Element::Kind::Group)
      open_bytes += hi - element->lo;
  }
  return gap_bytes > kMaxGapBytes || open_bytes > kMaxOpenGapBytes;
}

// A stretch of a pattern between gaps with no upper bound.
struct StretchText {
  std::string_view text;  // its elements, in the stored form without the prefix
  uint64_t longest;       // the most bytes a match of it spans
  uint64_t gap_before;    // the fewest bytes between the end of the stretch before and its start
};

// The stretches of a stored pattern that has gaps with no upper bound; none for a bounded pattern
// (or a text that is not in the stored form).
std::vector<StretchText> stretches_of(std::string_view pattern) {
  if (!pattern.starts_with(kStoredPrefix)) return {};
  std::vector<StretchText> out;
  size_t begin = kStoredPrefix.size();
  uint64_t longest = 0, gap_before = 0;
  for (size_t at = begin; at < pattern.size();) {
    const auto element = element_at(pattern, at);
    if (!element) return {};
    if (!element->hi) {
      out.push_back({pattern.substr(begin, at - begin), longest, gap_before});
      begin = element->end;
      longest = 0;
      gap_before = element->lo;
    } else {
      longest += *element->hi;
    }
    at = element->end;
  }
  if (out.empty()) return {};
  out.push_back({pattern.substr(begin), longest, gap_before});
  return out;
}

}  // namespace

std::unique_ptr<re2::RE2> compile_body_regex(std::string_view pattern_text) {
  std::string text;
  if (pattern_text.starts_with(kStoredPrefix)) {
    text = kCompiledPrefix;
    text += pattern_text.substr(kStoredPrefix.size());
  } else {
    text = pattern_text;
  }
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_max_mem(kMaxCompiledBytes);
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(text, options);
  if (!re->ok() || re->ProgramSize() > kMaxProgramSize) return nullptr;
  return re;
}

// A bounded stretch of a pattern with gaps that have no upper bound, compiled.
struct Stretch {
  Expression expression;
  uint64_t longest = 0;
  uint64_t gap_before = 0;
};

struct CompiledPattern {
  Expression whole;
  std::vector<Stretch> stretches;  // empty for a bounded pattern
};

namespace {

// The bytes that the byte "\xhh" or the class "[…]" (of bytes and ranges "\xhh-\xhh") at `at`
// of a stored pattern accepts, and where it ends; none when the text there is neither.
std::optional<std::pair<ShiftAnd::ByteSet, size_t>> byte_set_at(std::string_view pattern, size_t at) {
  auto byte_at = [&](size_t i) -> std::optional<unsigned> {
    if (i + 4 > pattern.size() || pattern[i] != '\\' || pattern[i + 1] != 'x') return std::nullopt;
    const auto high = util::hex_digit(pattern[i + 2]), low = util::hex_digit(pattern[i + 3]);
    if (!high || !low) return std::nullopt;
    return unsigned{*high} << 4 | *low;
  };
  ShiftAnd::ByteSet set;
  if (const auto byte = byte_at(at)) return std::pair{set.set(*byte), at + 4};
  if (at >= pattern.size() || pattern[at] != '[') return std::nullopt;
  size_t i = at + 1;
  while (i < pattern.size() && pattern[i] != ']') {
    const auto first = byte_at(i);
    if (!first) return std::nullopt;
    i += 4;
    unsigned last = *first;
    if (i < pattern.size() && pattern[i] == '-') {
      const auto to = byte_at(i + 1);
      if (!to) return std::nullopt;
      last = *to;
      i += 5;
    }
    for (unsigned byte = *first; byte <= last; ++byte) set.set(byte);
  }
  if (i >= pattern.size()) return std::nullopt;
  return std::pair{set, i + 1};
}

// The bit-parallel form of a bounded pattern (stored form without its prefix) of bytes, classes,
// counted classes and alternatives of bytes and classes; none for any other pattern.
std::optional<ShiftAnd> shift_and_of(std::string_view pattern) {
  // The most positions a counted class may take; the cost bounds of loading keep real lines far
  // below it.
  constexpr uint64_t kMostRepeats = 4096;
  std::vector<ShiftAnd::Part> parts;
  for (size_t at = 0; at < pattern.size();) {
    const auto element = element_at(pattern, at);
    if (!element || !element->hi || *element->hi > kMostRepeats) return std::nullopt;
    ShiftAnd::Part part;
    if (element->kind == Element::Kind::Group) {
      for (size_t i = at + 3;;) {
        ShiftAnd::Branch branch;
        while (pattern[i] != '|' && pattern[i] != ')') {
          const auto one = byte_set_at(pattern, i);
          if (!one) return std::nullopt;
          branch.positions.push_back(one->first);
          i = one->second;
        }
        branch.least = branch.positions.size();
        part.push_back(std::move(branch));
        if (pattern[i++] == ')') break;
      }
      // Alternatives of single bytes are one position that accepts each.
      if (element->lo == 1 && element->hi == 1) {
        ShiftAnd::ByteSet either;
        for (const auto& branch : part) either |= branch.positions[0];
        part = {ShiftAnd::Branch{{either}, 1}};
      }
    } else {
      const auto one = byte_set_at(pattern, at);
      if (!one) return std::nullopt;
      part.push_back({std::vector<ShiftAnd::ByteSet>(*element->hi, one->first), element->lo});
    }
    parts.push_back(std::move(part));
    at = element->end;
  }
  return ShiftAnd::build(parts);
}

// The expression of a stored pattern, or none when RE2 refuses it.
std::optional<Expression> compile_expression(std::string_view pattern_text) {
  auto re = compile_body_regex(pattern_text);
  if (!re) return std::nullopt;
  Expression out{std::move(re), std::nullopt};
  if (pattern_text.starts_with(kStoredPrefix)) out.bits = shift_and_of(pattern_text.substr(kStoredPrefix.size()));
  return out;
}

// The whole expression, and the stretches of a pattern with gaps that have no upper bound. Each
// stretch is a part of a pattern that compiled, so it compiles too; if one did not, the whole
// expression is used alone.
std::unique_ptr<CompiledPattern> compile_pattern(std::string_view pattern_text) {
  auto whole = compile_expression(pattern_text);
  if (!whole) return nullptr;
  auto out = std::make_unique<CompiledPattern>();
  out->whole = std::move(*whole);
  for (const auto& stretch : stretches_of(pattern_text)) {
    auto expression = compile_expression(std::string(kStoredPrefix) + std::string(stretch.text));
    if (!expression) {
      out->stretches.clear();
      break;
    }
    out->stretches.push_back({std::move(*expression), stretch.longest, stretch.gap_before});
  }
  return out;
}

}  // namespace

RegexCell::~RegexCell() { reset(); }

void RegexCell::reset() noexcept {
  uintptr_t v = state_.exchange(kEmpty, std::memory_order_acq_rel);
  if (v > kFailed) delete reinterpret_cast<CompiledPattern*>(v);
}

RegexCell& RegexCell::operator=(const RegexCell& other) {
  if (this != &other) reset();
  return *this;
}

RegexCell::RegexCell(RegexCell&& other) noexcept : state_(other.state_.exchange(kEmpty, std::memory_order_acq_rel)) {}

RegexCell& RegexCell::operator=(RegexCell&& other) noexcept {
  if (this != &other) {
    reset();
    state_.store(other.state_.exchange(kEmpty, std::memory_order_acq_rel), std::memory_order_release);
  }
  return *this;
}

const CompiledPattern* RegexCell::get(std::string_view pattern_text) const {
  auto as_regex = [](uintptr_t v) { return v == kFailed ? nullptr : reinterpret_cast<const CompiledPattern*>(v); };
  uintptr_t v = state_.load(std::memory_order_acquire);
  if (v > kBuilding) return as_regex(v);
  if (v == kEmpty && state_.compare_exchange_strong(v, kBuilding, std::memory_order_acq_rel)) {
    std::unique_ptr<CompiledPattern> re;
    try {
      re = compile_pattern(pattern_text);
    } catch (...) {
      // Out of memory while compiling: the signature never matches, like any failed compile.
    }
    v = re ? reinterpret_cast<uintptr_t>(re.release()) : kFailed;
    state_.store(v, std::memory_order_release);
    state_.notify_all();
    return as_regex(v);
  }
  while ((v = state_.load(std::memory_order_acquire)) == kBuilding) state_.wait(kBuilding, std::memory_order_acquire);
  return as_regex(v);
}

bool target_matches(Target target, std::string_view buffer) {
  switch (target) {
    case Target::Any:
      return true;
    case Target::Pe:
      return starts_with_bytes(buffer, "MZ");
    case Target::Elf:
      return starts_with_bytes(buffer,
                               "\x7f"
                               "ELF");
    case Target::MachO: {
      static constexpr std::string_view kMagics[] = {"\xfe\xed\xfa\xce", "\xce\xfa\xed\xfe", "\xfe\xed\xfa\xcf",
                                                     "\xcf\xfa\xed\xfe", "\xca\xfe\xba\xbe", "\xbe\xba\xfe\xca"};
      return std::any_of(std::begin(kMagics), std::end(kMagics),
                         [&](std::string_view m) { return starts_with_bytes(buffer, m); });
    }
    case Target::Pdf:
      return buffer.substr(0, 1024).find("%PDF-") != std::string_view::npos;
  }
  return false;
}

const re2::RE2* BodySig::regex() const {
  const CompiledPattern* compiled = regex_.get(pattern);
  return compiled ? compiled->whole.re.get() : nullptr;
}

const CompiledPattern* BodySig::compiled() const { return regex_.get(pattern); }

namespace {

// Where the earliest-ending match of `stretch` ends, among those that start from `from` through
// `last_start` of `buffer`. The leftmost match start comes from a search in pieces; every match
// that ends first lies within the stretch's longest span after it, where the least end for which
// a match fits is found by bisection.
std::optional<uint64_t> earliest_end(const Stretch& stretch, std::string_view buffer, uint64_t from,
                                     uint64_t last_start, const std::atomic<bool>* stop, bool& stopped) {
  const uint64_t len = buffer.size();
  if (from > len || from > last_start) return std::nullopt;
  if (stretch.longest == 0) return from;  // matches nothing but the empty text
  const uint64_t reach = last_start >= len ? len : std::min(len, last_start + stretch.longest);
  const auto found =
      search_in_pieces(&stretch.expression, buffer.substr(from, reach - from), stretch.longest, true, stop, stopped);
  if (!found || from + *found > last_start) return std::nullopt;
  const uint64_t start = from + *found;
  auto fits = [&](uint64_t end) {
    const auto at = leftmost_start(&stretch.expression, buffer.substr(start, end - start));
    return at && start + *at <= last_start;
  };
  uint64_t lo = start, hi = std::min(len, start + stretch.longest);
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (fits(mid))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// Matches a pattern stretch by stretch: the first starts from `from` through `last_start`, each
// later one at or after the earliest end of the one before plus its gap's least width.
bool match_stretches(const std::vector<Stretch>& stretches, std::string_view buffer, uint64_t from, uint64_t last_start,
                     const std::atomic<bool>* stop, bool& stopped) {
  std::optional<uint64_t> end = earliest_end(stretches.front(), buffer, from, last_start, stop, stopped);
  for (size_t k = 1; end && k < stretches.size(); ++k) {
    const uint64_t next = *end + stretches[k].gap_before;
    if (next > buffer.size()) return false;
    if (k + 1 < stretches.size()) {
      end = earliest_end(stretches[k], buffer, next, UINT64_MAX, stop, stopped);
      continue;
    }
    return search_in_pieces(&stretches[k].expression, buffer.substr(next), stretches[k].longest, false, stop, stopped)
        .has_value();
  }
  return false;
}

}  // namespace

std::optional<uint64_t> BodySig::longest_match() const {
  if (!window) return std::nullopt;
  return uint64_t{window->before} + kMaxAnchorBytes + window->after;
}

namespace {

// The first and the last byte of a buffer of `len` bytes where a match may start by `offset`;
// none when the buffer is shorter than the offset.
std::optional<std::pair<uint64_t, uint64_t>> allowed_starts(const Offset& offset, uint64_t len) {
  if (offset.kind != Offset::Kind::Any && len < offset.n) return std::nullopt;
  switch (offset.kind) {
    case Offset::Kind::Any:
      return std::pair{uint64_t{0}, len};
    case Offset::Kind::At:
      return std::pair{offset.n, offset.n};
    case Offset::Kind::FromEnd:
      return std::pair{len - offset.n, len - offset.n};
    case Offset::Kind::Range:
      return std::pair{offset.n, offset.n + std::min(offset.m, len - offset.n)};
  }
  return std::nullopt;
}

}  // namespace

bool BodySig::is_match(std::string_view buffer, const std::atomic<bool>* stop) const {
  if (!target_matches(target, buffer)) return false;
  const uint64_t len = buffer.size();
  const auto starts = allowed_starts(offset, len);
  if (!starts) return false;
  const auto [first, last] = *starts;
  bool stopped = false;
  const CompiledPattern* compiled = regex_.get(pattern);
  if (compiled && !compiled->stretches.empty())
    return match_stretches(compiled->stretches, buffer, first, last, stop, stopped);
  const Expression* whole = compiled ? &compiled->whole : nullptr;
  // Bytes from `first` as far as a match starting at `last` can reach.
  const uint64_t end = longest_match() ? std::min(len, last + *longest_match()) : len;
  const std::string_view reach = buffer.substr(first, end - first);
  switch (offset.kind) {
    case Offset::Kind::Any:
      return search_in_pieces(whole, buffer, longest_match().value_or(len), false, stop, stopped).has_value();
    case Offset::Kind::At:
      return match_at_start(whole, reach);
    case Offset::Kind::FromEnd:
      return match_at_start(whole, buffer.substr(first));
    case Offset::Kind::Range: {
      // One leftmost search from n instead of one anchored try per start: the earliest match start
      // decides whether any start from n through n + m matches.
      auto found = longest_match() ? search_in_pieces(whole, reach, *longest_match(), true, stop, stopped)
                                   : leftmost_start(whole, reach);
      return found && *found <= last - first;
    }
  }
  return false;
}

SourceCounts BodySigs::retain_by(const std::vector<bool>& keep) {
  if (keep.size() < signatures.size()) throw std::logic_error("retain_by needs one flag per signature");
  SourceCounts removed;
  size_t out = 0;
  for (size_t i = 0; i < signatures.size(); ++i) {
    if (!keep[i]) {
      uint16_t s = signatures[i].source;
      ++removed[s < sources.size() ? sources[s] : std::string()];
      continue;
    }
    if (out != i) {
      signatures[out] = std::move(signatures[i]);
      anchors[out] = std::move(anchors[i]);
    }
    ++out;
  }
  signatures.resize(out);
  anchors.resize(out);
  prefilter.reset();
  return removed;
}

SourceCounts BodySigs::drop_names(const NameSet& names) {
  if (names.empty()) return {};
  std::vector<bool> keep(signatures.size());
  for (size_t i = 0; i < signatures.size(); ++i) keep[i] = !names.contains(signatures[i].name);
  SourceCounts removed = retain_by(keep);
  uint64_t total = 0;
  for (const auto& [source, n] : removed) total += n;
  if (total > 0) skips[Skip::Ignored] += total;
  return removed;
}

SourceCounts BodySigs::finish() {
  std::vector<char> compiles(signatures.size(), 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, signatures.size()), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      const BodySig& sig = signatures[i];
      try {
        compiles[i] = !too_costly(sig.pattern) && compile_body_regex(sig.pattern) != nullptr;
      } catch (...) {
        compiles[i] = 0;
      }
    }
  });
  size_t failures = std::count(compiles.begin(), compiles.end(), 0);
  if (failures == 0) {
    build_prefilter();
    return {};
  }
  SourceCounts removed = retain_by(std::vector<bool>(compiles.begin(), compiles.end()));
  skips[Skip::TooLarge] += failures;
  build_prefilter();
  return removed;
}

void BodySigs::build_prefilter() {
  if (anchors.empty()) {
    prefilter.reset();
    return;
  }
  prefilter = std::make_unique<const Prefilter>(Prefilter::build(anchors));
}

namespace {

// The scan's stop request as the pieces of one buffer see it: once one has seen it, all stop.
class Stopped {
 public:
  explicit Stopped(const std::atomic<bool>* stop) : stop_(stop) {}
  bool operator()() {
    if (cut_.load(std::memory_order_relaxed)) return true;
    if (!stop_ || !stop_->load(std::memory_order_relaxed)) return false;
    cut_.store(true, std::memory_order_relaxed);
    return true;
  }
  bool cut() const { return cut_.load(std::memory_order_relaxed); }
  const std::atomic<bool>* flag() const { return stop_; }

 private:
  const std::atomic<bool>* stop_;
  std::atomic<bool> cut_{false};
};

// What the anchor hits of one stretch of a buffer decided: signatures matched in a window, and
// signatures to check over the whole buffer.
struct Findings {
  std::vector<uint32_t> matched, whole;
};

// Follows the anchor hits of a buffer, stretch after stretch in ascending order. A hit's window is
// taken from the whole buffer and the target is the whole buffer's, so a stretch needs the bytes
// only as far as the longest anchor reaches past it, and the buffer's head: a window is checked
// once a later hit starts past its end, or at the close, on the whole buffer.
class HitFollower {
 public:
  HitFollower(const BodySigs& set, Stopped& stopped) : set_(set), stopped_(stopped) {}

  // Follows the hits that start in [from, to) of `read`, the buffer's first bytes: they reach as
  // far as the longest anchor less one byte past `to` (or are the whole buffer) and hold the head
  // that targets are told by (BodySigs::kTargetBytes, or the whole buffer). The prefilter runs
  // over slices, the cancel looked at between them.
  void follow(std::string_view read, size_t from, size_t to) {
    for (size_t at = from; at == from || at < to; at += kPrefilterSlice) {
      if (stopped_()) break;
      set_.prefilter->for_each_hit_in(read, at, std::min(to, at + kPrefilterSlice),
                                      [&](const PrefilterHit& hit) { on_hit(read, hit); });
    }
  }

  // What the hits decided, the windows still pending checked on the whole `buffer`.
  Findings close(std::string_view buffer) {
    Findings out;
    for (auto& [i, e] : seen_) {
      if (stopped_()) break;
      if (e.state == State::Pending && window_matches(buffer, i, e.start, e.end)) e.state = State::Matched;
      if (e.state == State::Matched)
        out.matched.push_back(i);
      else if (e.state == State::Whole)
        out.whole.push_back(i);
    }
    return out;
  }

 private:
  enum class State : uint8_t { Pending, Whole, Unfit, Matched };
  struct Entry {
    State state;
    size_t start = 0, end = 0;  // the pending window; its end may lie past the buffer's
  };

  bool window_matches(std::string_view read, uint32_t i, size_t start, size_t end) const {
    const BodySig& sig = set_.signatures[i];
    end = std::min(end, read.size());
    bool cut = false;
    const CompiledPattern* compiled = sig.compiled();
    return search_in_pieces(compiled ? &compiled->whole : nullptr, read.substr(start, end - start),
                            *sig.longest_match(), false, stopped_.flag(), cut)
        .has_value();
  }

  void on_hit(std::string_view read, const PrefilterHit& hit) {
    if (stopped_()) return;
    auto [it, fresh] = seen_.try_emplace(hit.id, Entry{State::Pending});
    Entry& e = it->second;
    if (!fresh && e.state != State::Pending) return;
    const BodySig& sig = set_.signatures[hit.id];
    if (sig.offset.kind != Offset::Kind::Any || !sig.window) {
      e.state = State::Whole;
      return;
    }
    // The end is cut to the buffer's when the window is checked: a later hit's window starts
    // inside the buffer, so whether it joins this one comes out the same.
    const size_t start = hit.start > sig.window->before ? hit.start - sig.window->before : 0;
    const size_t end = hit.end + sig.window->after;
    if (!fresh) {
      if (start <= e.end) {
        e.end = std::max(e.end, end);
        return;
      }
      // The old window ends before this hit starts: its bytes are read.
      const size_t old_start = e.start, old_end = e.end;
      e.start = start;
      e.end = end;
      if (window_matches(read, hit.id, old_start, old_end)) e.state = State::Matched;
      return;
    }
    if (!target_matches(sig.target, read)) {
      e.state = State::Unfit;
      return;
    }
    e.start = start;
    e.end = end;
  }

  const BodySigs& set_;
  Stopped& stopped_;
  std::unordered_map<uint32_t, Entry> seen_;
};

void sort_unique(std::vector<uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The names of the signatures the hits decided on, with the whole-buffer checks they call for
// (side by side on the pool when `parallel`).
std::vector<std::string_view> names_of(const BodySigs& set, Findings found, std::string_view buffer, Stopped& stopped,
                                       bool parallel, bool* cut_short) {
  // A signature seen in several pieces is checked over the whole buffer once and named once.
  sort_unique(found.whole);
  std::vector<char> whole_matches(found.whole.size(), 0);
  auto check_whole = [&](size_t k) {
    if (!stopped()) whole_matches[k] = set.signatures[found.whole[k]].is_match(buffer, stopped.flag());
  };
  if (!parallel) {
    for (size_t k = 0; k < found.whole.size(); ++k) check_whole(k);
  } else {
    tbb::parallel_for(size_t{0}, found.whole.size(), check_whole);
  }
  for (size_t k = 0; k < found.whole.size(); ++k)
    if (whole_matches[k]) found.matched.push_back(found.whole[k]);
  // A check the stop ended came back as no match: the buffer's result is then incomplete.
  stopped();
  sort_unique(found.matched);

  std::vector<std::string_view> names;
  names.reserve(found.matched.size());
  for (uint32_t i : found.matched) names.emplace_back(set.signatures[i].name);
  if (cut_short) *cut_short = stopped.cut();
  return names;
}

}  // namespace

std::vector<std::string_view> BodySigs::scan(std::string_view buffer, const std::atomic<bool>* stop,
                                             bool* cut_short) const {
  return scan_in_pieces(buffer, SIZE_MAX, stop, cut_short);
}

std::vector<std::string_view> BodySigs::scan_in_pieces(std::string_view buffer, size_t piece_bytes,
                                                       const std::atomic<bool>* stop, bool* cut_short) const {
  if (!prefilter) return {};
  Stopped stopped(stop);
  piece_bytes = std::max<size_t>(piece_bytes, 1);
  const size_t pieces = buffer.empty() ? 1 : (buffer.size() - 1) / piece_bytes + 1;

  Findings found;
  if (pieces == 1) {
    HitFollower follower(*this, stopped);
    follower.follow(buffer, 0, buffer.size());
    found = follower.close(buffer);
  } else {
    std::vector<Findings> each(pieces);
    tbb::parallel_for(size_t{0}, pieces, [&](size_t k) {
      const size_t from = k * piece_bytes;
      HitFollower follower(*this, stopped);
      follower.follow(buffer, from, std::min(buffer.size(), from + piece_bytes));
      each[k] = follower.close(buffer);
    });
    for (auto& f : each) {
      found.matched.insert(found.matched.end(), f.matched.begin(), f.matched.end());
      found.whole.insert(found.whole.end(), f.whole.begin(), f.whole.end());
    }
  }
  return names_of(*this, std::move(found), buffer, stopped, pieces > 1, cut_short);
}

struct BodyScan::State {
  State(const BodySigs& set, const std::atomic<bool>* stop) : set(set), stopped(stop), follower(set, stopped) {}
  const BodySigs& set;
  Stopped stopped;
  HitFollower follower;
  size_t done = 0;  // hits that start before it are followed
};

BodyScan::BodyScan(const BodySigs& set, const std::atomic<bool>* stop) : state_(std::make_unique<State>(set, stop)) {}
BodyScan::BodyScan(BodyScan&&) noexcept = default;
BodyScan::~BodyScan() = default;

void BodyScan::add(std::string_view read) {
  State& s = *state_;
  // Below the head that targets are told by, nothing is followed yet.
  if (!s.set.prefilter || read.size() < BodySigs::kTargetBytes) return;
  // A hit that starts here may run on past what is read, by the longest anchor less one byte.
  const size_t carry = s.set.prefilter->longest() - 1;
  if (read.size() - s.done <= carry) return;
  const size_t to = read.size() - carry;
  s.follower.follow(read, s.done, to);
  s.done = to;
}

std::vector<std::string_view> BodyScan::finish(std::string_view buffer, bool* cut_short) {
  State& s = *state_;
  if (!s.set.prefilter) return {};
  s.follower.follow(buffer, s.done, buffer.size());
  s.done = buffer.size();
  return names_of(s.set, s.follower.close(buffer), buffer, s.stopped, false, cut_short);
}

uint64_t BodySigs::heap_bytes() const {
  uint64_t total = 0;
  total += signatures.capacity() * sizeof(BodySig);
  for (const auto& text : texts_) total += sizeof(std::string) + text.capacity();
  for (const auto& a : anchors) total += a.size() + sizeof(std::string);
  if (prefilter) total += prefilter->heap_bytes();
  return total;
}

}  // namespace quorlith::ndb
