// Finishing a loaded set (compile check, prefilter) and matching buffers against it.
#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include <re2/re2.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "quorlith/signatures/internal/ndb_compile.h"
#include "quorlith/signatures/internal/ndb_prefilter.h"
#include "quorlith/signatures/ndb.h"

namespace quorlith::ndb {
namespace {

// The bytes the prefilter runs over between two looks at the cancel.
constexpr size_t kPrefilterSlice = size_t{16} << 20;

re2::StringPiece piece_of(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }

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

}  // namespace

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
  if (!window_) return std::nullopt;
  return uint64_t{window_->before} + kMaxAnchor + window_->after;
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
  if (!target_matches(target_, buffer)) return false;
  const uint64_t len = buffer.size();
  const auto starts = allowed_starts(offset_, len);
  if (!starts) return false;
  const auto [first, last] = *starts;
  bool stopped = false;
  const CompiledPattern* compiled = regex_.get(hex_);
  if (compiled && !compiled->stretches.empty())
    return match_stretches(compiled->stretches, buffer, first, last, stop, stopped);
  const Expression* whole = compiled ? &compiled->whole : nullptr;
  // Bytes from `first` as far as a match starting at `last` can reach.
  const uint64_t end = longest_match() ? std::min(len, last + *longest_match()) : len;
  const std::string_view reach = buffer.substr(first, end - first);
  switch (offset_.kind) {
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

BodySigs BodySigsBuilder::finish(SourceCounts* removed) && {
  const auto& signatures = set_.signatures_;
  std::vector<char> fit(signatures.size(), 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, signatures.size()), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      try {
        fit[i] = compiles(signatures[i].hex());
      } catch (...) {
        fit[i] = 0;
      }
    }
  });
  const size_t failures = std::count(fit.begin(), fit.end(), 0);
  SourceCounts dropped;
  if (failures > 0) {
    dropped = retain_by(std::vector<bool>(fit.begin(), fit.end()));
    set_.skips_[Skip::TooLarge] += failures;
  }
  if (removed) *removed = std::move(dropped);
  set_.build_prefilter();
  return std::move(set_);
}

void BodySigs::build_prefilter() {
  if (anchors_.empty()) {
    prefilter_.reset();
    return;
  }
  prefilter_ = std::make_unique<const Prefilter>(Prefilter::build(anchors_));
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
      set_.prefilter()->for_each_hit_in(read, at, std::min(to, at + kPrefilterSlice),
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
    const BodySig& sig = set_.signatures()[i];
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
    const BodySig& sig = set_.signatures()[hit.id];
    if (sig.offset().kind != Offset::Kind::Any || !sig.window()) {
      e.state = State::Whole;
      return;
    }
    // The end is cut to the buffer's when the window is checked: a later hit's window starts
    // inside the buffer, so whether it joins this one comes out the same.
    const size_t start = hit.start > sig.window()->before ? hit.start - sig.window()->before : 0;
    const size_t end = hit.end + sig.window()->after;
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
    if (!target_matches(sig.target(), read)) {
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
    if (!stopped()) whole_matches[k] = set.signatures()[found.whole[k]].is_match(buffer, stopped.flag());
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
  for (uint32_t i : found.matched) names.emplace_back(set.signatures()[i].name());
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
  if (!prefilter_) return {};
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
  if (!s.set.prefilter() || read.size() < BodySigs::kTargetBytes) return;
  // A hit that starts here may run on past what is read, by the longest anchor less one byte.
  const size_t carry = s.set.prefilter()->longest() - 1;
  if (read.size() - s.done <= carry) return;
  const size_t to = read.size() - carry;
  s.follower.follow(read, s.done, to);
  s.done = to;
}

std::vector<std::string_view> BodyScan::finish(std::string_view buffer, bool* cut_short) {
  State& s = *state_;
  if (!s.set.prefilter()) return {};
  s.follower.follow(buffer, s.done, buffer.size());
  s.done = buffer.size();
  return names_of(s.set, s.follower.close(buffer), buffer, s.stopped, false, cut_short);
}

bool BodySigs::any_anchor_in(std::string_view text, size_t from, size_t to) const {
  bool found = false;
  if (prefilter_) prefilter_->for_each_hit_in(text, from, to, [&](const PrefilterHit&) { found = true; });
  return found;
}

size_t BodySigs::anchor_reach() const {
  return prefilter_ && prefilter_->longest() > 0 ? prefilter_->longest() - 1 : 0;
}

uint64_t BodySigs::heap_bytes() const {
  uint64_t total = 0;
  total += signatures_.capacity() * sizeof(BodySig);
  for (const auto& text : texts_) total += sizeof(std::string) + text.capacity();
  total += anchors_.capacity() * sizeof(std::string_view);  // their bytes are among the texts
  if (prefilter_) total += prefilter_->heap_bytes();
  return total;
}

}  // namespace quorlith::ndb
