#include "quorlith/ndb_prefilter.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

namespace quorlith::ndb {
namespace {

// Bitmap bits per distinct key, and its largest size: 2^22 bits (512 KiB) stays in a core's cache
// and lets through about one position in thirty at 150,000 keys.
constexpr uint64_t kBitsPerKey = 32;
constexpr uint32_t kMinBitmapLog2 = 12;
constexpr uint32_t kMaxBitmapLog2 = 22;

template <class T>
uint64_t vector_bytes(const std::vector<T>& v) {
  return static_cast<uint64_t>(v.capacity()) * sizeof(T);
}

uint32_t log2_at_least(uint64_t n) { return n <= 1 ? 0 : static_cast<uint32_t>(std::bit_width(n - 1)); }

// The first `len` bytes of `bytes` as a key, the same way the scan loads them.
uint32_t key_of(std::string_view bytes, uint32_t len) {
  uint32_t key = 0;
  std::memcpy(&key, bytes.data(), len);
  return key;
}

}  // namespace

Prefilter Prefilter::build(std::span<const std::string> patterns) {
  Prefilter pf;
  if (patterns.empty()) return pf;
  size_t total = 0;
  size_t shortest = std::numeric_limits<size_t>::max();
  for (const auto& p : patterns) {
    if (p.empty()) throw std::invalid_argument("prefilter pattern is empty");
    shortest = std::min(shortest, p.size());
    total += p.size();
  }
  if (patterns.size() > std::numeric_limits<uint32_t>::max() / 2 || total > std::numeric_limits<uint32_t>::max())
    throw std::length_error("prefilter too large");
  pf.key_len_ = static_cast<uint32_t>(std::min<size_t>(shortest, 4));
  pf.key_mask_ = key_of("\xff\xff\xff\xff", pf.key_len_);

  // Sorted by key, the patterns of one key lie together; within a key, by bytes and id, the hits of
  // one position come in the promised order. Comparing the keys first keeps the sort quick.
  std::vector<std::pair<uint32_t, uint32_t>> order(patterns.size());  // key, id
  for (uint32_t id = 0; id < patterns.size(); ++id) order[id] = {key_of(patterns[id], pf.key_len_), id};
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    if (int c = patterns[a.second].compare(patterns[b.second]); c != 0) return c < 0;
    return a.second < b.second;
  });
  pf.bytes_.reserve(total);
  pf.entries_.reserve(patterns.size());
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // key, first entry
  for (const auto [key, id] : order) {
    const std::string& p = patterns[id];
    if (runs.empty() || runs.back().first != key) runs.emplace_back(key, static_cast<uint32_t>(pf.entries_.size()));
    pf.entries_.push_back({static_cast<uint32_t>(pf.bytes_.size()), static_cast<uint32_t>(p.size()), id});
    pf.bytes_ += p;
  }

  const uint32_t bitmap_log2 =
      std::clamp(log2_at_least(runs.size() * kBitsPerKey), kMinBitmapLog2, kMaxBitmapLog2);
  pf.bitmap_.assign((uint64_t{1} << bitmap_log2) / 64, 0);
  pf.bitmap_shift_ = 32 - bitmap_log2;
  // At most half the buckets in use keeps the probes short.
  const uint32_t bucket_log2 = std::max<uint32_t>(log2_at_least(runs.size() * 2), 1);
  pf.buckets_.assign(size_t{1} << bucket_log2, Bucket{});
  pf.bucket_shift_ = 32 - bucket_log2;
  const uint32_t mask = static_cast<uint32_t>(pf.buckets_.size() - 1);
  for (size_t r = 0; r < runs.size(); ++r) {
    const auto [key, begin] = runs[r];
    const uint32_t end = r + 1 < runs.size() ? runs[r + 1].second : static_cast<uint32_t>(pf.entries_.size());
    const uint32_t h = (key * kBitmapHash) >> pf.bitmap_shift_;
    pf.bitmap_[h >> 6] |= uint64_t{1} << (h & 63);
    uint32_t b = pf.bucket_of(key);
    while (pf.buckets_[b].end != 0) b = (b + 1) & mask;
    pf.buckets_[b] = {key, begin, end};
  }
  return pf;
}

std::vector<PrefilterHit> Prefilter::find_all(std::string_view text) const {
  std::vector<PrefilterHit> hits;
  for_each_hit(text, [&](const PrefilterHit& h) { hits.push_back(h); });
  return hits;
}

uint64_t Prefilter::heap_bytes() const {
  return vector_bytes(bitmap_) + vector_bytes(buckets_) + vector_bytes(entries_) + bytes_.capacity();
}

}  // namespace quorlith::ndb
