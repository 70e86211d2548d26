// The multi-pattern prefilter of the body signatures: reports every occurrence of every anchor,
// overlapping ones and equal anchors of different signatures included.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlith::ndb {

// One occurrence: bytes [start, end) of the text equal pattern `id`.
struct PrefilterHit {
  size_t start = 0;
  size_t end = 0;
  uint32_t id = 0;
  bool operator==(const PrefilterHit&) const = default;
};

// Built once, then read by any number of threads. Pattern ids are indexes into the list given to
// `build`.
//
// A filter and a check, in the manner of q-gram filters. Every pattern begins with a key: its
// first `key_len` bytes (4, or fewer when a pattern is shorter). At each position of the text the
// key found there is hashed into a bitmap of the keys of all patterns; only when its bit is set is
// the key looked up and the patterns that begin with it compared. The checks of one position do not
// depend on the previous one, so the processor overlaps the bitmap loads of many positions, and
// the bitmap is small enough to stay in the core's cache. An automaton walks a state that depends
// on every earlier byte, and with a hundred thousand patterns most steps miss the cache.
class Prefilter {
 public:
  // Every pattern must be non-empty; an empty one is a broken invariant (std::invalid_argument).
  static Prefilter build(std::span<const std::string> patterns);

  // Calls `on_hit(PrefilterHit)` for each occurrence, ordered by start position, then by end,
  // then by ascending id.
  template <class F>
  void for_each_hit(std::string_view text, F&& on_hit) const;

  // Every occurrence, in the order of for_each_hit.
  std::vector<PrefilterHit> find_all(std::string_view text) const;

  size_t pattern_count() const { return entries_.size(); }
  // Bytes held on the heap.
  uint64_t heap_bytes() const;

 private:
  static constexpr uint32_t kBitmapHash = 0x9E3779B1u;
  static constexpr uint32_t kBucketHash = 0x85EBCA77u;

  // One pattern; `at` indexes `bytes_`.
  struct Entry {
    uint32_t at = 0;
    uint32_t size = 0;
    uint32_t id = 0;
  };
  // The patterns with one key: entries_[begin, end). An empty bucket has end == 0.
  struct Bucket {
    uint32_t key = 0;
    uint32_t begin = 0;
    uint32_t end = 0;
  };

  bool maybe(uint32_t key) const {
    const uint32_t h = (key * kBitmapHash) >> bitmap_shift_;
    return (bitmap_[h >> 6] >> (h & 63)) & 1;
  }

  uint32_t bucket_of(uint32_t key) const { return (key * kBucketHash) >> bucket_shift_; }

  template <class F>
  void check(const uint8_t* text, size_t size, size_t at, uint32_t key, F& on_hit) const;

  std::vector<uint64_t> bitmap_;
  std::vector<Bucket> buckets_;  // open addressing, a power of two long
  std::vector<Entry> entries_;   // sorted by pattern bytes, then id
  std::string bytes_;
  uint32_t key_len_ = 4;
  uint32_t key_mask_ = 0xFFFFFFFFu;
  uint32_t bitmap_shift_ = 20;
  uint32_t bucket_shift_ = 20;
};

template <class F>
void Prefilter::check(const uint8_t* text, size_t size, size_t at, uint32_t key, F& on_hit) const {
  const uint32_t mask = static_cast<uint32_t>(buckets_.size() - 1);
  for (uint32_t b = bucket_of(key);; b = (b + 1) & mask) {
    const Bucket& bucket = buckets_[b];
    if (bucket.end == 0) return;
    if (bucket.key != key) continue;
    for (uint32_t e = bucket.begin; e < bucket.end; ++e) {
      const Entry& entry = entries_[e];
      if (entry.size > size - at) continue;
      if (std::memcmp(text + at + key_len_, bytes_.data() + entry.at + key_len_, entry.size - key_len_) == 0)
        on_hit(PrefilterHit{at, at + entry.size, entry.id});
    }
    return;
  }
}

template <class F>
void Prefilter::for_each_hit(std::string_view text, F&& on_hit) const {
  if (entries_.empty()) return;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const uint32_t mask = key_mask_;
  const uint64_t* bitmap = bitmap_.data();
  const uint32_t shift = bitmap_shift_;
  auto key_at = [&](size_t i) {
    uint32_t key;
    std::memcpy(&key, p + i, 4);
    return key & mask;
  };
  // A block's candidates are gathered without a branch, then checked with the bucket of a later
  // candidate already on its way from memory: the bucket table is too large for the cache.
  constexpr size_t kBlock = 4096;
  constexpr size_t kAhead = 8;
  uint32_t candidates[kBlock];
  size_t i = 0;
  // Four bytes are loaded at every position; the key keeps the first key_len of them.
  while (i + 4 <= n) {
    const size_t block_end = std::min(n - 3, i + kBlock);
    const size_t base = i;
    size_t found = 0;
    for (; i < block_end; ++i) {
      const uint32_t h = (key_at(i) * kBitmapHash) >> shift;
      candidates[found] = static_cast<uint32_t>(i - base);
      found += (bitmap[h >> 6] >> (h & 63)) & 1;
    }
    for (size_t c = 0; c < found; ++c) {
      if (c + kAhead < found) __builtin_prefetch(&buckets_[bucket_of(key_at(base + candidates[c + kAhead]))]);
      check(p, n, base + candidates[c], key_at(base + candidates[c]), on_hit);
    }
  }
  for (; i + key_len_ <= n; ++i) {
    uint32_t key = 0;
    std::memcpy(&key, p + i, n - i);
    key &= mask;
    if (maybe(key)) check(p, n, i, key, on_hit);
  }
}

}  // namespace quorlith::ndb
