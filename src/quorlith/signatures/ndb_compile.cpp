// Reading a hex pattern once into elements, and deriving from them the anchor, the cost bound,
// the expression RE2 compiles, the stretches and the bit-parallel form.
#include "quorlith/signatures/internal/ndb_compile.h"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "quorlith/util/hex.h"
#include "quorlith/util/utf8.h"

namespace quorlith::ndb {
namespace {

constexpr uint64_t kMaxGap = 256;

// ---- reading ---------------------------------------------------------------------------------

// One pair of pattern characters.
std::expected<Nibbles, Skip> nibbles(char high, char low) {
  const auto h = util::hex_digit(high), l = util::hex_digit(low);
  if ((!h && high != '?') || (!l && low != '?')) return std::unexpected(Skip::PatternUnsupported);
  return Nibbles{h, l};
}

std::optional<uint64_t> gap_number(std::string_view text) { return util::parse_u64_plus(util::trim(text)); }

// The inside of a counted gap: "n", "-m", "n-" or "n-m".
std::expected<Element, Skip> parse_gap(std::string_view inner) {
  const auto bad = std::unexpected(Skip::PatternUnsupported);
  const auto dash = inner.find('-');
  Element g;
  if (dash == std::string_view::npos) {
    const auto n = gap_number(inner);
    if (!n) return bad;
    g = Element::gap(*n, *n);
  } else {
    const std::string_view left = inner.substr(0, dash), right = inner.substr(dash + 1);
    if (right.find('-') != std::string_view::npos) return bad;
    const bool has_left = !util::trim(left).empty(), has_right = !util::trim(right).empty();
    const auto n = has_left ? gap_number(left) : std::optional<uint64_t>(0);
    const auto m = has_right ? gap_number(right) : std::nullopt;
    if ((!has_left && !has_right) || !n || (has_right && !m)) return bad;
    g = has_right ? Element::gap(*n, *m) : Element::open_gap(*n);
  }
  if (g.lo > kMaxGap || g.hi > kMaxGap) return std::unexpected(Skip::GapTooLarge);
  if (g.kind == Element::Kind::Gap && g.hi < g.lo) return bad;
  return g;
}

// The inside of a group of branches of byte pairs: "aa|bbcc".
std::expected<Element, Skip> parse_group(std::string_view inner) {
  const auto bad = std::unexpected(Skip::PatternUnsupported);
  if (inner == "L" || inner == "B") return bad;  // ClamAV's line and word boundaries
  std::vector<std::vector<Nibbles>> branches;
  for (size_t from = 0;;) {
    const size_t bar = inner.find('|', from);
    const std::string_view alt = inner.substr(from, bar == std::string_view::npos ? bar : bar - from);
    if (alt.empty() || alt.size() % 2 != 0) return bad;
    auto& branch = branches.emplace_back();
    for (size_t k = 0; k < alt.size(); k += 2) {
      QUORLITH_ASSIGN_OR_RETURN(const Nibbles one, nibbles(alt[k], alt[k + 1]));
      branch.push_back(one);
    }
    if (bar == std::string_view::npos) break;
    from = bar + 1;
  }
  return Element::group(std::move(branches));
}

// The element that starts at `at` of `hex`; `at` moves past it.
std::expected<Element, Skip> element_at(std::string_view hex, size_t& at) {
  const auto bad = std::unexpected(Skip::PatternUnsupported);
  const char c = hex[at];
  if (c == '?' || util::hex_digit(c)) {
    if (at + 1 >= hex.size()) return bad;
    QUORLITH_ASSIGN_OR_RETURN(const Nibbles one, nibbles(c, hex[at + 1]));
    at += 2;
    return Element::of(one);
  }
  if (c == '*') {
    at += 1;
    return Element::star();
  }
  if (c != '{' && c != '[' && c != '(') return bad;
  const char close = c == '{' ? '}' : c == '[' ? ']' : ')';
  if (c == '(' && at + 1 >= hex.size()) return bad;
  const size_t end = hex.find(close, at + 1);
  if (end == std::string_view::npos) return bad;
  const std::string_view inner = hex.substr(at + 1, end - at - 1);
  at = end + 1;
  return c == '(' ? parse_group(inner) : parse_gap(inner);
}

// ---- anchor ----------------------------------------------------------------------------------

// Tracks the literal runs of a pattern and the largest number of bytes matched so far.
class RunTracker {
 public:
  void literal(uint8_t byte) {
    if (current_.bytes.empty()) {
      current_.start = position_;
      current_.bounded = bounded_;
    }
    current_.bytes.push_back(static_cast<char>(byte));
    position_ += 1;
  }
  // An element that is not a literal byte and may match up to `width` bytes (none: unbounded).
  void other(std::optional<uint64_t> width) {
    end_run();
    if (width)
      position_ += *width;
    else
      bounded_ = false;
  }

  std::expected<Translation, Skip> finish(Elements elements) {
    end_run();
    if (best_.bytes.size() < kMinAnchor) return std::unexpected(Skip::NoAnchor);
    size_t window = 0;
    const size_t len = std::min(best_.bytes.size(), kMaxAnchor);
    if (best_.bytes.size() > kMaxAnchor) window = most_distinct_window(best_.bytes);
    Translation t;
    t.elements = std::move(elements);
    t.anchor = best_.bytes.substr(window, len);
    if (best_.bounded) {
      const uint64_t before = best_.start + window;
      t.before = before;
      if (bounded_) t.after = position_ - before - len;
    }
    return t;
  }

 private:
  struct Run {
    std::string bytes;
    uint64_t start = 0;
    bool bounded = true;
  };

  void end_run() {
    if (current_.bytes.size() > best_.bytes.size()) best_ = current_;
    current_ = Run{};
  }

  // The first window of kMaxAnchor bytes with the most distinct byte values.
  static size_t most_distinct_window(std::string_view run) {
    size_t best_at = 0, best_distinct = 0;
    for (size_t at = 0; at + kMaxAnchor <= run.size(); ++at) {
      bool seen[256] = {};
      size_t distinct = 0;
      for (size_t i = at; i < at + kMaxAnchor; ++i) {
        const auto b = static_cast<uint8_t>(run[i]);
        if (!seen[b]) {
          seen[b] = true;
          ++distinct;
        }
      }
      if (distinct > best_distinct) {
        best_distinct = distinct;
        best_at = at;
      }
      if (distinct == kMaxAnchor) break;
    }
    return best_at;
  }

  Run current_, best_;
  uint64_t position_ = 0;
  bool bounded_ = true;
};

}  // namespace

std::optional<uint8_t> Nibbles::byte() const {
  if (!high || !low) return std::nullopt;
  return static_cast<uint8_t>(*high << 4 | *low);
}

ShiftAnd::ByteSet Nibbles::accepts() const {
  ShiftAnd::ByteSet set;
  for (unsigned b = 0; b < 256; ++b)
    if ((!high || b >> 4 == *high) && (!low || (b & 0xF) == *low)) set.set(b);
  return set;
}

uint64_t Element::shortest() const {
  switch (kind) {
    case Kind::Byte:
    case Kind::Class:
      return 1;
    case Kind::Gap:
    case Kind::OpenGap:
      return lo;
    case Kind::Star:
      return 0;
    case Kind::Group: {
      uint64_t least = UINT64_MAX;
      for (const auto& branch : branches) least = std::min<uint64_t>(least, branch.size());
      return least;
    }
  }
  return 0;
}

std::optional<uint64_t> Element::longest() const {
  switch (kind) {
    case Kind::Byte:
    case Kind::Class:
      return 1;
    case Kind::Gap:
      return hi;
    case Kind::OpenGap:
    case Kind::Star:
      return std::nullopt;
    case Kind::Group: {
      uint64_t most = 0;
      for (const auto& branch : branches) most = std::max<uint64_t>(most, branch.size());
      return most;
    }
  }
  return std::nullopt;
}

std::expected<Elements, Skip> parse_pattern(std::string_view hex) {
  // ClamAV's negations are refused wherever they appear.
  if (hex.find('!') != std::string_view::npos) return std::unexpected(Skip::PatternUnsupported);
  Elements out;
  for (size_t at = 0; at < hex.size();) {
    QUORLITH_ASSIGN_OR_RETURN(Element element, element_at(hex, at));
    out.push_back(std::move(element));
  }
  return out;
}

std::expected<Translation, Skip> translate_full(std::string_view hex) {
  QUORLITH_ASSIGN_OR_RETURN(Elements elements, parse_pattern(hex));
  RunTracker runs;
  for (const Element& e : elements) {
    if (e.kind == Element::Kind::Byte)
      runs.literal(*e.one.byte());
    else
      runs.other(e.longest());
  }
  return runs.finish(std::move(elements));
}

// ---- the expression --------------------------------------------------------------------------

namespace {

// Byte-oriented with a dot that matches every byte (what other engines write "(?s-u)": RE2 has
// no "u" flag, and Latin-1 mode already makes every escape one byte). The empty group keeps RE2
// from taking a literal prefix to skip ahead with: in Latin-1 mode it gets that prefix wrong when
// leading alternatives share a first byte of 0x80 or more, and then misses every match.
constexpr std::string_view kRegexPrefix = "(?s)(?:)";
constexpr std::string_view kAnyByte = "[\\x00-\\xff]";
constexpr int64_t kMaxCompiledBytes = int64_t{8} << 20;

void append_byte(std::string& out, unsigned byte) { out += fmt::format("\\x{:02x}", byte & 0xFFu); }

void append_position(std::string& out, const Nibbles& n) {
  if (const auto b = n.byte()) {
    append_byte(out, *b);
  } else if (n.high) {
    out += "[";
    append_byte(out, *n.high << 4);
    out += "-";
    append_byte(out, *n.high << 4 | 0xF);
    out += "]";
  } else if (n.low) {
    out += "[";
    for (unsigned hi = 0; hi < 16; ++hi) append_byte(out, hi << 4 | *n.low);
    out += "]";
  } else {
    out += kAnyByte;
  }
}

void append_element(std::string& out, const Element& e) {
  using Kind = Element::Kind;
  switch (e.kind) {
    case Kind::Byte:
    case Kind::Class:
      append_position(out, e.one);
      return;
    case Kind::Gap:
      out += kAnyByte;
      out += e.lo == e.hi ? fmt::format("{{{}}}", e.lo) : fmt::format("{{{},{}}}", e.lo, e.hi);
      return;
    case Kind::OpenGap:
      out += kAnyByte;
      out += fmt::format("{{{},}}", e.lo);
      return;
    case Kind::Star:
      out += kAnyByte;
      out += "*?";
      return;
    case Kind::Group:
      out += "(?:";
      for (size_t k = 0; k < e.branches.size(); ++k) {
        if (k > 0) out += "|";
        for (const Nibbles& n : e.branches[k]) append_position(out, n);
      }
      out += ")";
      return;
  }
}

}  // namespace

std::string regex_text(std::span<const Element> elements) {
  std::string out(kRegexPrefix);
  for (const Element& e : elements) append_element(out, e);
  return out;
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
namespace {
constexpr int kMaxProgramSize = 768;
constexpr uint64_t kMaxGapBytes = 1024;
constexpr uint64_t kMaxOpenGapBytes = 512;
}  // namespace

// A counted gap counts its most bytes and leaves its range open; one with no upper bound ("{n-}")
// counts one byte more than its least and leaves one open; a group leaves open its longest
// branch's width less its shortest's.
bool too_costly(std::span<const Element> elements) {
  using Kind = Element::Kind;
  uint64_t gap_bytes = 0, open_bytes = 0;
  for (const Element& e : elements) {
    const uint64_t hi = e.longest().value_or(e.shortest() + 1);
    if (e.kind == Kind::Gap || e.kind == Kind::OpenGap) gap_bytes += hi;
    if (e.kind == Kind::Gap || e.kind == Kind::OpenGap || e.kind == Kind::Group) open_bytes += hi - e.shortest();
  }
  return gap_bytes > kMaxGapBytes || open_bytes > kMaxOpenGapBytes;
}

std::unique_ptr<re2::RE2> compile_body_regex(std::span<const Element> elements) {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_max_mem(kMaxCompiledBytes);
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(regex_text(elements), options);
  if (!re->ok() || re->ProgramSize() > kMaxProgramSize) return nullptr;
  return re;
}

// ---- compiled forms --------------------------------------------------------------------------

namespace {

// The bit-parallel form of a bounded pattern; none when an element has no upper bound or one
// too large to spell out.
std::optional<ShiftAnd> shift_and_of(std::span<const Element> elements) {
  // The most positions a counted gap may take; the cost bounds of loading keep real lines far
  // below it.
  constexpr uint64_t kMostRepeats = 4096;
  std::vector<ShiftAnd::Part> parts;
  for (const Element& e : elements) {
    const auto longest = e.longest();
    if (!longest || *longest > kMostRepeats) return std::nullopt;
    ShiftAnd::Part part;
    if (e.kind == Element::Kind::Group && e.shortest() == 1 && *longest == 1) {
      // Branches of single bytes are one position that accepts each.
      ShiftAnd::ByteSet either;
      for (const auto& branch : e.branches) either |= branch[0].accepts();
      part = {ShiftAnd::Branch{{either}, 1}};
    } else if (e.kind == Element::Kind::Group) {
      for (const auto& branch : e.branches) {
        ShiftAnd::Branch& b = part.emplace_back();
        for (const Nibbles& n : branch) b.positions.push_back(n.accepts());
        b.least = b.positions.size();
      }
    } else {
      const ShiftAnd::ByteSet set = e.kind == Element::Kind::Gap ? ShiftAnd::ByteSet().set() : e.one.accepts();
      part.push_back({std::vector<ShiftAnd::ByteSet>(*longest, set), e.shortest()});
    }
    parts.push_back(std::move(part));
  }
  return ShiftAnd::build(parts);
}

// The expression of `elements`, or none when RE2 refuses it.
std::optional<Expression> compile_expression(std::span<const Element> elements) {
  auto re = compile_body_regex(elements);
  if (!re) return std::nullopt;
  return Expression{std::move(re), shift_and_of(elements)};
}

// The stretches of a pattern between its gaps with no upper bound, compiled; none for a bounded
// pattern. Each stretch is a part of a pattern that compiled, so it compiles too; if one did not,
// none are given and the whole expression is used alone.
std::vector<Stretch> compile_stretches(std::span<const Element> elements) {
  const auto open = [](const Element& e) { return !e.longest(); };
  if (std::none_of(elements.begin(), elements.end(), open)) return {};
  std::vector<Stretch> out;
  size_t begin = 0;
  uint64_t gap_before = 0;
  for (size_t at = 0; at <= elements.size(); ++at) {
    if (at < elements.size() && !open(elements[at])) continue;
    const auto part = elements.subspan(begin, at - begin);
    auto expression = compile_expression(part);
    if (!expression) return {};
    uint64_t longest = 0;
    for (const Element& e : part) longest += *e.longest();
    out.push_back({std::move(*expression), longest, gap_before});
    if (at < elements.size()) gap_before = elements[at].shortest();
    begin = at + 1;
  }
  return out;
}

}  // namespace

std::unique_ptr<CompiledPattern> compile_pattern(std::string_view hex) {
  const auto elements = parse_pattern(hex);
  if (!elements) return nullptr;
  auto whole = compile_expression(*elements);
  if (!whole) return nullptr;
  auto out = std::make_unique<CompiledPattern>();
  out->whole = std::move(*whole);
  out->stretches = compile_stretches(*elements);
  return out;
}

bool compiles(std::string_view hex) {
  const auto elements = parse_pattern(hex);
  return elements && !too_costly(*elements) && compile_body_regex(*elements) != nullptr;
}

// ---- built on first use ----------------------------------------------------------------------

namespace {
constexpr uintptr_t kEmpty = 0;
constexpr uintptr_t kBuilding = 1;
constexpr uintptr_t kFailed = 2;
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

const CompiledPattern* RegexCell::get(std::string_view hex) const {
  auto as_regex = [](uintptr_t v) { return v == kFailed ? nullptr : reinterpret_cast<const CompiledPattern*>(v); };
  uintptr_t v = state_.load(std::memory_order_acquire);
  if (v > kBuilding) return as_regex(v);
  if (v == kEmpty && state_.compare_exchange_strong(v, kBuilding, std::memory_order_acq_rel)) {
    std::unique_ptr<CompiledPattern> re;
    try {
      re = compile_pattern(hex);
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

const re2::RE2* BodySig::regex() const {
  const CompiledPattern* compiled = regex_.get(hex_);
  return compiled ? compiled->whole.re.get() : nullptr;
}

const CompiledPattern* BodySig::compiled() const { return regex_.get(hex_); }

}  // namespace quorlith::ndb
