#include "quorlith/signatures/internal/ndb_shift_and.h"

#include <algorithm>

namespace quorlith::ndb {
namespace {

// The positions `at`, as bits of their words.
std::vector<std::pair<size_t, uint64_t>> bits_of(std::vector<size_t> at) {
  std::sort(at.begin(), at.end());
  std::vector<std::pair<size_t, uint64_t>> out;
  for (size_t i : at) {
    if (out.empty() || out.back().first != i / 64) out.emplace_back(i / 64, 0);
    out.back().second |= uint64_t{1} << (i % 64);
  }
  return out;
}

}  // namespace

std::optional<ShiftAnd> ShiftAnd::build(std::span<const Part> parts) {
  std::vector<ByteSet> sets;
  std::vector<bool> follows;  // position i follows position i - 1
  std::vector<size_t> starts;
  std::vector<std::pair<std::vector<size_t>, std::vector<size_t>>> skips;
  // The positions a partial match may end at after the parts so far, and whether all of those
  // parts may be left out.
  std::vector<size_t> lasts;
  bool all_optional = true;
  size_t shortest = 0, longest = 0;
  for (const Part& part : parts) {
    if (part.empty()) return std::nullopt;
    std::vector<size_t> firsts, ends;
    bool optional = false;
    size_t part_shortest = SIZE_MAX, part_longest = 0;
    for (const Branch& branch : part) {
      const size_t n = branch.positions.size(), least = std::min(branch.least, n);
      part_shortest = std::min(part_shortest, least);
      part_longest = std::max(part_longest, n);
      optional = optional || least == 0;
      if (n == 0) continue;
      const size_t at = sets.size();
      for (size_t i = 0; i < n; ++i) {
        sets.push_back(branch.positions[i]);
        follows.push_back(i > 0);
      }
      firsts.push_back(at);
      for (size_t i = least == 0 ? 0 : least - 1; i < n; ++i) ends.push_back(at + i);
    }
    shortest += part_shortest;
    longest += part_longest;
    if (firsts.empty()) continue;  // a part that spans no byte
    if (all_optional) starts.insert(starts.end(), firsts.begin(), firsts.end());
    if (lasts.size() == 1 && firsts.size() == 1 && firsts[0] == lasts[0] + 1)
      follows[firsts[0]] = true;
    else if (!lasts.empty())
      skips.emplace_back(lasts, firsts);
    if (!optional) lasts.clear();
    lasts.insert(lasts.end(), ends.begin(), ends.end());
    all_optional = all_optional && optional;
  }
  if (all_optional) return std::nullopt;

  ShiftAnd out;
  out.words_ = (sets.size() + 63) / 64;
  out.shortest_ = shortest;
  out.longest_ = longest;
  out.masks_.assign(256 * out.words_, 0);
  out.next_.assign(out.words_, 0);
  for (size_t i = 0; i < sets.size(); ++i) {
    const uint64_t bit = uint64_t{1} << (i % 64);
    for (unsigned byte = 0; byte < 256; ++byte)
      if (sets[i][byte]) out.masks_[byte * out.words_ + i / 64] |= bit;
    if (follows[i]) out.next_[i / 64] |= bit;
  }
  out.starts_ = bits_of(starts);
  out.ends_ = bits_of(lasts);
  for (auto& [from, to] : skips) {
    Skip skip;
    const auto from_bits = bits_of(std::move(from));
    const auto to_bits = bits_of(std::move(to));
    skip.first_word = static_cast<uint32_t>(from_bits.front().first);
    skip.from = static_cast<uint32_t>(out.from_words_.size());
    skip.from_count = static_cast<uint32_t>(from_bits.back().first + 1 - skip.first_word);
    out.from_words_.resize(skip.from + skip.from_count, 0);
    for (const auto& [word, mask] : from_bits) out.from_words_[skip.from + word - skip.first_word] = mask;
    skip.to = static_cast<uint32_t>(out.to_words_.size());
    skip.to_count = static_cast<uint32_t>(to_bits.size());
    out.to_words_.insert(out.to_words_.end(), to_bits.begin(), to_bits.end());
    out.skips_.push_back(skip);
  }
  for (size_t i : starts) out.begins_ |= sets[i];
  out.starts_end_ = out.starts_.back().first + 1;
  return out;
}

std::optional<size_t> ShiftAnd::first_end(std::string_view text, bool anchored) const {
  // The partial matches before and after a step. Most patterns fit in a few words, searched in
  // windows of a few dozen bytes: no allocation then.
  constexpr size_t kLocalWords = 16;
  uint64_t local[2 * kLocalWords] = {};
  std::vector<uint64_t> heap;
  if (words_ > kLocalWords) heap.assign(2 * words_, 0);
  uint64_t* state = words_ > kLocalWords ? heap.data() : local;
  uint64_t* next = state + words_;
  const uint64_t* follows = next_.data();
  const Skip* const skips_begin = skips_.data();
  const Skip* const skips_end = skips_begin + skips_.size();
  const uint64_t* const from_words = from_words_.data();
  const std::pair<size_t, uint64_t>* const to_words = to_words_.data();
  // From these words on, `state` and `next` are all zero.
  size_t live = 0, next_live = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<uint8_t>(text[at]);
    const bool begin = !anchored || at == 0;
    if (live == 0) {
      if (!begin) return std::nullopt;
      // With no partial match, only a byte a start position accepts begins one.
      if (!begins_[byte]) continue;
    }
    size_t used = std::min(live + 1, words_);
    uint64_t carry = 0;
    for (size_t k = 0; k < used; ++k) {
      next[k] = (state[k] << 1 | carry) & follows[k];
      carry = state[k] >> 63;
    }
    for (const Skip* skip = skips_begin; skip != skips_end; ++skip) {
      if (skip->first_word >= live) continue;
      const uint64_t* from = from_words + skip->from;
      const uint64_t* held = state + skip->first_word;
      size_t words = live - skip->first_word;
      if (words > skip->from_count) words = skip->from_count;
      size_t k = 0;
      while (k < words && !(held[k] & from[k])) ++k;
      if (k == words) continue;
      for (const auto* to = to_words + skip->to; to != to_words + skip->to + skip->to_count; ++to) {
        for (; used <= to->first; ++used) next[used] = 0;
        next[to->first] |= to->second;
      }
    }
    if (begin) {
      for (; used < starts_end_; ++used) next[used] = 0;
      for (const auto& [word, bits] : starts_) next[word] |= bits;
    }
    const uint64_t* mask = masks_.data() + byte * words_;
    for (size_t k = 0; k < used; ++k) next[k] &= mask[k];
    for (size_t k = used; k < next_live; ++k) next[k] = 0;  // an older step's bits
    std::swap(state, next);
    next_live = live;
    live = used;
    while (live > 0 && state[live - 1] == 0) --live;
    for (const auto& [word, bits] : ends_)
      if (word < live && (state[word] & bits)) return at + 1;
  }
  return std::nullopt;
}

bool ShiftAnd::matches_at_start(std::string_view text) const { return first_end(text, true).has_value(); }

bool ShiftAnd::occurs_in(std::string_view text) const { return first_end(text, false).has_value(); }

std::optional<size_t> ShiftAnd::leftmost_start(std::string_view text) const {
  const auto end = first_end(text, false);
  if (!end) return std::nullopt;
  // The match that ends first starts from end - longest through end - shortest; no match starts
  // earlier, or it would end earlier. The leftmost start is the first of those where one starts.
  const size_t last = *end - shortest_;
  if (shortest_ == longest_) return last;
  for (size_t start = *end > longest_ ? *end - longest_ : 0; start < last; ++start)
    if (matches_at_start(text.substr(start))) return start;
  return last;
}

}  // namespace quorlith::ndb
