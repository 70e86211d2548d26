// Reading ndb lines: fields, target, offset, and the translation of the hex pattern.
#include "quorlith/signatures/ndb.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "quorlith/signatures/internal/ndb_prefilter.h"
#include "quorlith/util/hex.h"
#include "quorlith/util/utf8.h"

namespace quorlith::ndb {
namespace {

// Marks the expression byte-oriented with a dot that matches every byte.
constexpr std::string_view kPatternPrefix = "(?s-u)";
constexpr std::string_view kAnyByte = "[\\x00-\\xff]";
constexpr uint64_t kMaxGap = 256;
constexpr size_t kMinAnchor = 4;
constexpr size_t kMaxAnchor = 16;

void append_byte(std::string& out, unsigned byte) { out += fmt::format("\\x{:02x}", byte & 0xFFu); }

std::optional<Offset> parse_offset(std::string_view field) {
  using util::parse_u64_plus;
  if (field == "*") return Offset::any();
  if (field.size() > 4 && field.starts_with("EOF-")) {
    auto n = parse_u64_plus(field.substr(4));
    if (!n) return std::nullopt;
    return Offset::from_end(*n);
  }
  if (auto comma = field.find(','); comma != std::string_view::npos) {
    auto n = parse_u64_plus(field.substr(0, comma));
    auto m = parse_u64_plus(field.substr(comma + 1));
    if (!n || !m) return std::nullopt;
    return Offset::range(*n, *m);
  }
  auto n = parse_u64_plus(field);
  if (!n) return std::nullopt;
  return Offset::at(*n);
}

std::optional<Target> parse_target(std::string_view field) {
  if (field == "0") return Target::Any;
  if (field == "1") return Target::Pe;
  if (field == "6") return Target::Elf;
  if (field == "9") return Target::MachO;
  if (field == "10") return Target::Pdf;
  return std::nullopt;
}

// A counted gap's bounds: {n}, {-n}, {n-}, {n-m}. `hi` is none for an open gap.
struct Gap {
  uint64_t lo = 0;
  std::optional<uint64_t> hi;
  bool exact = false;  // {n}
};

std::optional<uint64_t> gap_number(std::string_view text) { return util::parse_u64_plus(util::trim(text)); }

std::expected<Gap, Skip> parse_gap(std::string_view inner) {
  const auto bad = std::unexpected(Skip::PatternUnsupported);
  auto dash = inner.find('-');
  Gap g;
  if (dash == std::string_view::npos) {
    auto n = gap_number(inner);
    if (!n) return bad;
    g = {*n, *n, true};
  } else {
    std::string_view left = inner.substr(0, dash), right = inner.substr(dash + 1);
    if (right.find('-') != std::string_view::npos) return bad;
    bool has_left = !util::trim(left).empty(), has_right = !util::trim(right).empty();
    if (!has_left && !has_right) return bad;
    if (!has_left) {
      auto m = gap_number(right);
      if (!m) return bad;
      g = {0, *m, false};
    } else if (!has_right) {
      auto n = gap_number(left);
      if (!n) return bad;
      g = {*n, std::nullopt, false};
    } else {
      auto n = gap_number(left), m = gap_number(right);
      if (!n || !m) return bad;
      g = {*n, *m, false};
    }
  }
  if (g.lo > kMaxGap || (g.hi && *g.hi > kMaxGap)) return std::unexpected(Skip::GapTooLarge);
  if (g.hi && *g.hi < g.lo) return bad;
  return g;
}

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
  // A construct that is not a literal byte and may match up to `width` bytes (none: unbounded).
  void other(std::optional<uint64_t> width) {
    end_run();
    if (width)
      position_ += *width;
    else
      bounded_ = false;
  }
  void end_run() {
    if (current_.bytes.size() > best_.bytes.size()) best_ = current_;
    current_ = Run{};
  }

  std::expected<Translation, Skip> finish(std::string pattern) {
    end_run();
    if (best_.bytes.size() < kMinAnchor) return std::unexpected(Skip::NoAnchor);
    size_t window = 0;
    size_t len = std::min(best_.bytes.size(), kMaxAnchor);
    if (best_.bytes.size() > kMaxAnchor) window = most_distinct_window(best_.bytes);
    Translation t;
    t.pattern = std::move(pattern);
    t.anchor = best_.bytes.substr(window, len);
    if (best_.bounded) {
      uint64_t before = best_.start + window;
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

  // The first 16-byte window with the most distinct byte values.
  static size_t most_distinct_window(std::string_view run) {
    size_t best_at = 0, best_distinct = 0;
    for (size_t at = 0; at + kMaxAnchor <= run.size(); ++at) {
      bool seen[256] = {};
      size_t distinct = 0;
      for (size_t i = at; i < at + kMaxAnchor; ++i) {
        auto b = static_cast<uint8_t>(run[i]);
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

std::optional<Target> target_from_code(uint8_t code) {
  switch (code) {
    case 0:
      return Target::Any;
    case 1:
      return Target::Pe;
    case 6:
      return Target::Elf;
    case 9:
      return Target::MachO;
    case 10:
      return Target::Pdf;
    default:
      return std::nullopt;
  }
}

std::string_view skip_text(Skip reason) {
  switch (reason) {
    case Skip::Malformed:
      return "malformed line";
    case Skip::Ignored:
      return "on the ignore list";
    case Skip::TargetUnsupported:
      return "target type not supported";
    case Skip::OffsetUnsupported:
      return "offset form not supported";
    case Skip::PatternUnsupported:
      return "pattern form not supported";
    case Skip::NoAnchor:
      return "no fixed run of 4+ bytes";
    case Skip::TooLarge:
      return "pattern too large to compile";
    case Skip::GapTooLarge:
      return "byte gap over 256 (not yet supported)";
  }
  return "unknown";
}

std::expected<Atom, Skip> atom(char high, char low) {
  auto h = util::hex_digit(high), l = util::hex_digit(low);
  Atom a;
  if (h && l) {
    a.byte = static_cast<uint8_t>(*h << 4 | *l);
    append_byte(a.fragment, *a.byte);
  } else if (h && low == '?') {
    a.fragment = "[";
    append_byte(a.fragment, *h << 4);
    a.fragment += "-";
    append_byte(a.fragment, *h << 4 | 0xF);
    a.fragment += "]";
  } else if (high == '?' && l) {
    a.fragment = "[";
    for (unsigned hi = 0; hi < 16; ++hi) append_byte(a.fragment, hi << 4 | *l);
    a.fragment += "]";
  } else if (high == '?' && low == '?') {
    a.fragment = kAnyByte;
  } else {
    return std::unexpected(Skip::PatternUnsupported);
  }
  return a;
}

std::expected<Translation, Skip> translate_full(std::string_view hex) {
  const auto bad = std::unexpected(Skip::PatternUnsupported);
  // ClamAV's negations are refused wherever they appear.
  if (hex.find('!') != std::string_view::npos) return bad;

  std::string out(kPatternPrefix);
  RunTracker runs;
  size_t i = 0;
  while (i < hex.size()) {
    const char c = hex[i];
    if (c == '?' || util::hex_digit(c)) {
      if (i + 1 >= hex.size()) return bad;
      auto a = atom(c, hex[i + 1]);
      if (!a) return std::unexpected(a.error());
      out += a->fragment;
      if (a->byte)
        runs.literal(*a->byte);
      else
        runs.other(1);
      i += 2;
    } else if (c == '*') {
      out += kAnyByte;
      out += "*?";
      runs.other(std::nullopt);
      i += 1;
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      auto end = hex.find(close, i + 1);
      if (end == std::string_view::npos) return bad;
      auto gap = parse_gap(hex.substr(i + 1, end - i - 1));
      if (!gap) return std::unexpected(gap.error());
      out += kAnyByte;
      if (gap->exact)
        out += fmt::format("{{{}}}", gap->lo);
      else if (gap->hi)
        out += fmt::format("{{{},{}}}", gap->lo, *gap->hi);
      else
        out += fmt::format("{{{},}}", gap->lo);
      runs.other(gap->hi);
      i = end + 1;
    } else if (c == '(') {
      if (i + 1 >= hex.size()) return bad;
      auto end = hex.find(')', i + 1);
      if (end == std::string_view::npos) return bad;
      std::string_view inner = hex.substr(i + 1, end - i - 1);
      if (inner == "L" || inner == "B") return bad;  // ClamAV's line and word boundaries
      out += "(?:";
      uint64_t longest = 0;
      size_t from = 0;
      for (bool first = true;; first = false) {
        size_t bar = inner.find('|', from);
        std::string_view alt = inner.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from);
        if (alt.empty() || alt.size() % 2 != 0) return bad;
        if (!first) out += "|";
        for (size_t k = 0; k < alt.size(); k += 2) {
          auto a = atom(alt[k], alt[k + 1]);
          if (!a) return std::unexpected(a.error());
          out += a->fragment;
        }
        longest = std::max<uint64_t>(longest, alt.size() / 2);
        if (bar == std::string_view::npos) break;
        from = bar + 1;
      }
      out += ")";
      runs.other(longest);
      i = end + 1;
    } else {
      return bad;
    }
  }
  return runs.finish(std::move(out));
}

size_t BodySigs::load_text(std::string_view text, const NameSet& ignore, std::string_view source) {
  auto it = std::find(sources.begin(), sources.end(), source);
  if (it == sources.end()) it = sources.insert(sources.end(), std::string(source));
  current_source = static_cast<uint16_t>(it - sources.begin());
  size_t added = 0;
  for (std::string_view line : util::lines(text))
    if (add_line(line, ignore)) ++added;
  return added;
}

bool BodySigs::add_line(std::string_view raw, const NameSet& ignore) {
  std::string_view line = util::trim(raw);
  if (line.empty() || line.front() == '#') return false;

  std::string_view fields[4];
  size_t n_fields = 0, from = 0;
  while (n_fields < 4) {
    size_t colon = line.find(':', from);
    fields[n_fields++] = line.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  auto refuse = [&](Skip reason) {
    skip(reason);
    return false;
  };
  // Fields after the fourth (ClamAV's functionality levels) are not read.
  if (n_fields < 4) return refuse(Skip::Malformed);

  if (!ignore.empty() && ignore.contains(fields[0])) return refuse(Skip::Ignored);
  auto target = parse_target(fields[1]);
  if (!target) return refuse(Skip::TargetUnsupported);
  auto offset = parse_offset(fields[2]);
  if (!offset) return refuse(Skip::OffsetUnsupported);
  auto translated = translate_full(fields[3]);
  if (!translated) return refuse(translated.error());

  BodySig sig;
  sig.name = keep(std::string(fields[0]));
  sig.source = current_source;
  sig.target = *target;
  sig.offset = *offset;
  sig.pattern = keep(std::move(translated->pattern));
  constexpr uint64_t kLimit = uint64_t{1} << 32;
  if (translated->before && translated->after && *translated->before < kLimit && *translated->after < kLimit)
    sig.window = Window{static_cast<uint32_t>(*translated->before), static_cast<uint32_t>(*translated->after)};
  signatures.push_back(std::move(sig));
  anchors.push_back(std::move(translated->anchor));
  prefilter.reset();
  return true;
}

void BodySigs::skip(Skip reason) { ++skips[reason]; }

// Out of line, where the prefilter's type is complete.
BodySigs::BodySigs() = default;
BodySigs::BodySigs(BodySigs&&) noexcept = default;
BodySigs& BodySigs::operator=(BodySigs&&) noexcept = default;
BodySigs::~BodySigs() = default;

std::string_view BodySigs::keep(std::string text) { return texts_.emplace_back(std::move(text)); }

uint64_t BodySigs::skipped_total() const {
  return std::accumulate(skips.begin(), skips.end(), uint64_t{0},
                         [](uint64_t sum, const auto& kv) { return sum + kv.second; });
}

}  // namespace quorlith::ndb
