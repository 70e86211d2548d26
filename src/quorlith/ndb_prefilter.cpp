#include "quorlith/ndb_prefilter.h"

#include <bit>
#include <limits>
#include <numeric>
#include <stdexcept>

#include <tbb/parallel_sort.h>

namespace quorlith::ndb {
namespace {

// The largest step between the positions looked at.
constexpr uint32_t kMaxStride = 4;

// Bitmap bits per distinct key, and the largest size of each bitmap: 2^22 bits (512 KiB) stays
// close to the core; at 300,000 keys the two let through about one position in two hundred.
constexpr uint64_t kBitsPerKey = 32;
constexpr uint32_t kMinBitmapLog2 = 12;
constexpr uint32_t kMaxBitmapLog2 = 22;

template <class T>
uint64_t vector_bytes(const std::vector<T>& v) {
  return static_cast<uint64_t>(v.capacity()) * sizeof(T);
}

uint32_t log2_at_least(uint64_t n) { return n <= 1 ? 0 : static_cast<uint32_t>(std::bit_width(n - 1)); }

// `len` bytes of `bytes` from `offset` as a key, the way the scan loads them.
uint32_t key_of(std::string_view bytes, size_t offset, uint32_t len) {
  uint32_t key = 0;
  std::memcpy(&key, bytes.data() + offset, len);
  return key;
}

}  // namespace

Prefilter::Table::Table(std::span<const KeyAt> keys, uint32_t key_len, uint32_t stride)
    : key_len_(key_len), key_mask_(key_of("\xff\xff\xff\xff", 0, key_len)), stride_(stride) {
  if (keys.empty()) return;
  size_t distinct = 0;
  for (size_t k = 0; k < keys.size(); ++k) distinct += k == 0 || keys[k].key != keys[k - 1].key;

  const uint32_t bitmap_log2 = std::clamp(log2_at_least(distinct * kBitsPerKey), kMinBitmapLog2, kMaxBitmapLog2);
  first_.assign((uint64_t{1} << bitmap_log2) / 64, 0);
  second_.assign(first_.size(), 0);
  bitmap_shift_ = 32 - bitmap_log2;
  auto set = [&](std::vector<uint64_t>& bitmap, uint32_t hash, uint32_t key) {
    const uint32_t h = (key * hash) >> bitmap_shift_;
    bitmap[h >> 6] |= uint64_t{1} << (h & 63);
  };
  // At most two buckets in three in use keeps the probes short.
  const uint32_t bucket_log2 = std::max<uint32_t>(log2_at_least(distinct * 3 / 2 + 1), 1);
  buckets_.assign(size_t{1} << bucket_log2, Bucket{});
  bucket_shift_ = 32 - bucket_log2;
  const uint32_t mask = static_cast<uint32_t>(buckets_.size() - 1);

  entries_.reserve(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    const uint32_t key = keys[k].key;
    const bool first = k == 0 || keys[k - 1].key != key;
    if (first) {
      set(first_, kFirstHash, key);
      set(second_, kSecondHash, key);
      uint32_t b = bucket_of(key);
      while (buckets_[b].begin != kEmpty) b = (b + 1) & mask;
      buckets_[b] = {key, static_cast<uint32_t>(entries_.size())};
    }
    const bool last = k + 1 == keys.size() || keys[k + 1].key != key;
    entries_.push_back({keys[k].pattern, static_cast<uint16_t>(keys[k].offset), static_cast<uint16_t>(last), 1});
  }
  // Runs of one key and offset: their patterns come sorted by their bytes.
  for (size_t k = 0; k < keys.size();) {
    size_t end = k + 1;
    while (end < keys.size() && keys[end].key == keys[k].key && keys[end].offset == keys[k].offset) ++end;
    entries_[k].run = static_cast<uint32_t>(end - k);
    k = end;
  }
}

uint64_t Prefilter::Table::heap_bytes() const {
  return vector_bytes(first_) + vector_bytes(second_) + vector_bytes(buckets_) + vector_bytes(entries_);
}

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
  // Pattern numbers take 30 bits in the packed keys below.
  if (patterns.size() >= (size_t{1} << 30) ||
      total > std::numeric_limits<uint32_t>::max())
    throw std::length_error("prefilter too large");

  // Patterns numbered by their bytes, then id: the hits of one start then come by end, then id.
  // The first eight bytes, read as a big-endian number, decide most comparisons without a memcmp.
  std::vector<std::pair<uint64_t, uint32_t>> order(patterns.size());  // prefix, id
  for (uint32_t id = 0; id < patterns.size(); ++id) {
    uint64_t prefix = 0;
    for (size_t k = 0; k < 8; ++k)
      prefix = prefix << 8 | (k < patterns[id].size() ? static_cast<uint8_t>(patterns[id][k]) : 0);
    order[id] = {prefix, id};
  }
  tbb::parallel_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    if (int c = patterns[a.second].compare(patterns[b.second]); c != 0) return c < 0;
    return a.second < b.second;
  });
  pf.bytes_.reserve(total);
  pf.patterns_.reserve(patterns.size());
  for (const auto& [prefix, id] : order) {
    pf.patterns_.push_back({static_cast<uint32_t>(pf.bytes_.size()), static_cast<uint32_t>(patterns[id].size()), id});
    pf.bytes_ += patterns[id];
  }

  const auto key_len = static_cast<uint32_t>(std::min<size_t>(shortest, 4));
  const auto stride = static_cast<uint32_t>(std::clamp<size_t>(shortest - key_len + 1, 1, kMaxStride));
  // Sorted by key, then descending offset, then pattern number, packed into one number each.
  std::vector<uint64_t> packed;
  packed.reserve(pf.patterns_.size() * stride);
  for (uint32_t n = 0; n < pf.patterns_.size(); ++n) {
    const Pattern& p = pf.patterns_[n];
    const std::string_view bytes(pf.bytes_.data() + p.at, p.size);
    for (uint32_t offset = 0; offset < stride; ++offset)
      packed.push_back(uint64_t{key_of(bytes, offset, key_len)} << 32 | uint64_t{kMaxStride - 1 - offset} << 30 | n);
  }
  tbb::parallel_sort(packed.begin(), packed.end());
  std::vector<Table::KeyAt> keys(packed.size());
  for (size_t k = 0; k < packed.size(); ++k) {
    const uint64_t v = packed[k];
    keys[k] = {static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v & 0x3FFFFFFFu),
               kMaxStride - 1 - static_cast<uint32_t>(v >> 30 & 3)};
  }
  packed = {};
  pf.table_ = Table(keys, key_len, stride);
  return pf;
}

std::vector<PrefilterHit> Prefilter::find_all(std::string_view text) const {
  std::vector<PrefilterHit> hits;
  for_each_hit(text, [&](const PrefilterHit& h) { hits.push_back(h); });
  std::sort(hits.begin(), hits.end(), [](const PrefilterHit& a, const PrefilterHit& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    return a.id < b.id;
  });
  return hits;
}

uint64_t Prefilter::heap_bytes() const {
  return vector_bytes(patterns_) + bytes_.capacity() + table_.heap_bytes();
}

}  // namespace quorlith::ndb
