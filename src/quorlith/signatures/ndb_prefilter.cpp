#include "quorlith/signatures/internal/ndb_prefilter.h"

#include <bit>
#include <limits>
#include <numeric>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <tbb/parallel_sort.h>

#include "quorlith/util/coding.h"
#include "quorlith/util/mapped_file.h"

namespace quorlith::ndb {
namespace {

// The largest step between the positions looked at.
constexpr uint32_t kMaxStride = 4;

// Bitmap bits per distinct key, and the largest size of each bitmap: 2^22 bits (512 KiB) stays
// close to the core; at 300,000 keys the two let through about one position in two hundred.
constexpr uint64_t kBitsPerKey = 32;
constexpr uint32_t kMinBitmapLog2 = 12;
constexpr uint32_t kMaxBitmapLog2 = 22;

uint32_t log2_at_least(uint64_t n) { return n <= 1 ? 0 : static_cast<uint32_t>(std::bit_width(n - 1)); }

// `len` bytes of `bytes` from `offset` as a key, the way the scan loads them.
uint32_t key_of(std::string_view bytes, size_t offset, uint32_t len) {
  uint32_t key = 0;
  std::memcpy(&key, bytes.data() + offset, len);
  return key;
}

#if defined(__x86_64__)
// Groups of eight positions in one call of sift_avx2: a block's worth.
constexpr size_t kGroups = 256;

// For each 8-bit mask, the numbers of its set bits in ascending order, one per byte.
constexpr std::array<uint64_t, 256> kSetBits = [] {
  std::array<uint64_t, 256> table{};
  for (uint32_t m = 0; m < 256; ++m) {
    uint32_t n = 0;
    for (uint32_t b = 0; b < 8; ++b)
      if (m >> b & 1) table[m] |= uint64_t{b} << (8 * n++);
  }
  return table;
}();

// The first bitmap's test of eight positions at once, as Table::passes_first does it: the keys of
// i, i + stride, ..., i + 7 * stride are shuffled out of two 16-byte loads (at i and at
// i + 4 * stride), hashed and looked up together. The groups' results are kept first and the
// positions that passed packed into `out` after, without a branch: a gather waits for the address
// of an earlier store, so packing each group at once made every gather wait for the one before.
// Stops before a group that would reach `to` or load past `size`; returns the count and sets
// `next` to the first position not looked at.
__attribute__((target("avx2"))) size_t sift_avx2(const uint8_t* text, size_t size, size_t from, size_t to,
                                                 uint32_t stride, uint32_t key_mask, uint32_t word_hash,
                                                 uint32_t word_shift, uint32_t bits_hash, const uint64_t* bitmap,
                                                 uint32_t* out, size_t& next) {
  alignas(32) uint8_t order[32];
  for (uint32_t half = 0; half < 2; ++half)
    for (uint32_t k = 0; k < 4; ++k)
      for (uint32_t b = 0; b < 4; ++b) order[half * 16 + k * 4 + b] = static_cast<uint8_t>(k * stride + b);
  const __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i*>(order));
  const __m256i mask = _mm256_set1_epi32(static_cast<int>(key_mask));
  const __m256i word_multiplier = _mm256_set1_epi32(static_cast<int>(word_hash));
  const __m256i bits_multiplier = _mm256_set1_epi32(static_cast<int>(bits_hash));
  const __m128i count = _mm_cvtsi32_si128(static_cast<int>(word_shift));
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i low_five = _mm256_set1_epi32(31);
  const __m256i steps =
      _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(static_cast<int>(stride)));
  const int* words = reinterpret_cast<const int*>(bitmap);
  uint8_t passed[kGroups];
  size_t groups = 0;
  size_t i = from;
  for (; groups < kGroups && i + 7 * stride < to && i + 4 * stride + 16 <= size; i += 8 * stride) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + 4 * stride));
    const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    const __m256i keys = _mm256_and_si256(_mm256_shuffle_epi8(bytes, shuffle), mask);
    const __m256i word_at = _mm256_srl_epi32(_mm256_mullo_epi32(keys, word_multiplier), count);
    const __m256i word = _mm256_i32gather_epi32(words, word_at, 4);
    const __m256i g = _mm256_mullo_epi32(keys, bits_multiplier);
    const __m256i bits = _mm256_or_si256(_mm256_sllv_epi32(one, _mm256_srli_epi32(g, 27)),
                                         _mm256_sllv_epi32(one, _mm256_and_si256(_mm256_srli_epi32(g, 22), low_five)));
    const __m256i all = _mm256_cmpeq_epi32(_mm256_and_si256(word, bits), bits);
    passed[groups++] = static_cast<uint8_t>(_mm256_movemask_ps(_mm256_castsi256_ps(all)));
  }
  size_t found = 0;
  for (size_t g = 0; g < groups; ++g) {
    const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(g * 8 * stride)), steps);
    const __m256i pick = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kSetBits[passed[g]])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + found), _mm256_permutevar8x32_epi32(at, pick));
    found += static_cast<size_t>(std::popcount(passed[g]));
  }
  next = i;
  return found;
}
#endif

}  // namespace

void Prefilter::allow_vector_sift(bool allowed) { table_.vector_sift_ = allowed && Table::vector_sift_available(); }

bool Prefilter::Table::vector_sift_available() {
#if defined(__x86_64__)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

size_t Prefilter::Table::sift(const uint8_t* text, size_t size, size_t from, size_t to, uint32_t* out) const {
  size_t found = 0;
  size_t i = from;
#if defined(__x86_64__)
  static_assert(kSiftBlock == 8 * kGroups, "one call of sift_avx2 covers a block");
  if (vector_sift_)
    found = sift_avx2(text, size, from, to, stride_, key_mask_, kFirstHash, bitmap_shift_ + 5, kFirstBits,
                      first_.data(), out, i);
#endif
  for (; i < to; i += stride_) {
    out[found] = static_cast<uint32_t>(i - from);
    found += passes_first(key_at(text, i));
  }
  return found;
}

size_t Prefilter::uniform_end(const uint8_t* text, size_t size, size_t start, UniformRun& run) {
  if (start >= run.begin && start < run.end) return run.end;
  // Starts come in ascending order, less a pattern's offset: one met before the known run is at
  // most the longest pattern before it, so reading up to the run costs no more than a check.
  const size_t join = start < run.begin ? run.begin : size;
  const uint8_t b = text[start];
  const uint64_t word = 0x0101010101010101ull * b;
  size_t end = start + 1;
  for (uint64_t w; end + 8 <= join; end += 8) {
    std::memcpy(&w, text + end, 8);
    if (w != word) break;
  }
  while (end < join && text[end] == b) ++end;
  if (end == join && join < size && text[join] == b) end = run.end;  // the known run goes on
  if (end > run.begin) run = {start, end};
  return end;
}

size_t Prefilter::Table::quiet_until(const Prefilter& pf, const uint8_t* text, size_t size, size_t at, uint32_t key,
                                     UniformRun& run) const {
  // Inside a run of one byte value that no pattern is made of, an occurrence reported here would
  // lie wholly in the run, which none can: the position needs no look, nor do those after it
  // as far as the longest pattern from the run's end. Zero runs are the common case.
  if (key != ((key & 0xFFu) * 0x01010101u & key_mask_)) return at;
  const uint8_t b = text[at];
  if (pf.uniform_at_[b] != pf.uniform_at_[b + 1]) return at;
  const size_t end = uniform_end(text, size, at, run);
  // Occurrences reported at `at` start up to stride - 1 before it, which must be in the run too.
  if (at < run.begin + stride_ - 1 || end - at < pf.longest_) return at;
  return end - pf.longest_ + 1;
}

Prefilter::Table::Table(std::span<const KeyAt> keys, uint32_t key_len, uint32_t stride)
    : key_len_(key_len), key_mask_(key_of("\xff\xff\xff\xff", 0, key_len)), stride_(stride) {
  if (keys.empty()) return;
  size_t distinct = 0;
  for (size_t k = 0; k < keys.size(); ++k) distinct += k == 0 || keys[k].key != keys[k - 1].key;

  const uint32_t bitmap_log2 = std::clamp(log2_at_least(distinct * kBitsPerKey), kMinBitmapLog2, kMaxBitmapLog2);
  std::vector<uint64_t> first((uint64_t{1} << bitmap_log2) / 64, 0);
  std::vector<uint64_t> second(first.size(), 0);
  bitmap_shift_ = 32 - bitmap_log2;
  // The first bitmap as its 32-bit words are read: word w is half w % 2 of 64-bit word w / 2.
  auto set_first = [&](uint32_t key) {
    const uint32_t w = first_word(key);
    first[w / 2] |= uint64_t{first_bits(key)} << (32 * (w % 2));
  };
  // At most two buckets in three in use keeps the probes short.
  const uint32_t bucket_log2 = std::max<uint32_t>(log2_at_least(distinct * 3 / 2 + 1), 1);
  std::vector<Bucket> buckets(size_t{1} << bucket_log2, Bucket{});
  bucket_shift_ = 32 - bucket_log2;
  const uint32_t mask = static_cast<uint32_t>(buckets.size() - 1);

  std::vector<Entry> entries;
  entries.reserve(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    const uint32_t key = keys[k].key;
    const bool first_of_key = k == 0 || keys[k - 1].key != key;
    if (first_of_key) {
      set_first(key);
      second[second_word(key)] |= second_bits(key);
      uint32_t b = bucket_of(key);
      while (buckets[b].begin != kEmpty) b = (b + 1) & mask;
      buckets[b] = {key, static_cast<uint32_t>(entries.size())};
    }
    const bool last = k + 1 == keys.size() || keys[k + 1].key != key;
    entries.push_back({keys[k].pattern, static_cast<uint16_t>(keys[k].offset), static_cast<uint16_t>(last), 1});
  }
  // Runs of one key and offset: their patterns come sorted by their bytes.
  for (size_t k = 0; k < keys.size();) {
    size_t end = k + 1;
    while (end < keys.size() && keys[end].key == keys[k].key && keys[end].offset == keys[k].offset) ++end;
    entries[k].run = static_cast<uint32_t>(end - k);
    k = end;
  }
  first_ = HeldArray<uint64_t>(std::move(first));
  second_ = HeldArray<uint64_t>(std::move(second));
  buckets_ = HeldArray<Bucket>(std::move(buckets));
  entries_ = HeldArray<Entry>(std::move(entries));
}

uint64_t Prefilter::Table::heap_bytes() const {
  return first_.heap_bytes() + second_.heap_bytes() + buckets_.heap_bytes() + entries_.heap_bytes();
}

Prefilter Prefilter::build(std::span<const std::string> patterns) {
  std::vector<std::string_view> views(patterns.begin(), patterns.end());
  return build(views);
}

Prefilter Prefilter::build(std::span<const std::string_view> patterns) {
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
  if (patterns.size() >= (size_t{1} << 30) || total > std::numeric_limits<uint32_t>::max())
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
  std::vector<char> bytes;
  std::vector<Pattern> sorted;
  bytes.reserve(total);
  sorted.reserve(patterns.size());
  for (const auto& [prefix, id] : order) {
    sorted.push_back({static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(patterns[id].size()), id});
    bytes.insert(bytes.end(), patterns[id].begin(), patterns[id].end());
  }
  pf.bytes_ = HeldArray<char>(std::move(bytes));
  pf.patterns_ = HeldArray<Pattern>(std::move(sorted));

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
  pf.list_uniform();
  return pf;
}

// ---- the tables in the index file ----------------------------------------------------------------
//
// A fixed head of five u64 counts and four u32 parameters, then the arrays in host order (the
// index is read on the machine that wrote it), each starting at a multiple of 8 bytes.

namespace {

static_assert(std::endian::native == std::endian::little, "the tables are stored in host order");
constexpr size_t kHead = 5 * 8 + 4 * 4;

uint64_t padded(uint64_t n) { return (n + 7) / 8 * 8; }

// Takes aligned arrays off the front of a block; every take is checked against what is left.
class ArrayReader {
 public:
  explicit ArrayReader(std::string_view block) : block_(block) {}

  template <class T>
  bool take(uint64_t count, std::span<const T>& out) {
    const uint64_t left = block_.size() - at_;
    if (count > left / sizeof(T)) return false;
    const char* p = block_.data() + at_;
    if (reinterpret_cast<uintptr_t>(p) % alignof(T) != 0) return false;
    out = {reinterpret_cast<const T*>(p), static_cast<size_t>(count)};
    at_ += std::min<uint64_t>(padded(count * sizeof(T)), left);
    return true;
  }
  bool at_end() const { return at_ == block_.size(); }

 private:
  std::string_view block_;
  uint64_t at_ = 0;
};

}  // namespace

Result<PrefilterRef> Prefilter::write_index(util::BlobWriter& writer) const {
  QUORLITH_ASSIGN_OR_RETURN(const uint64_t off, writer.align());
  if (patterns_.empty()) return PrefilterRef{off, 0};
  const Table& t = table_;
  std::string head;
  for (uint64_t n : {uint64_t{patterns_.size()}, uint64_t{bytes_.size()}, uint64_t{t.first_.size()},
                     uint64_t{t.buckets_.size()}, uint64_t{t.entries_.size()}})
    util::put_fixed(head, n);
  for (uint32_t n : {t.key_len_, t.stride_, t.bitmap_shift_, t.bucket_shift_}) util::put_fixed(head, n);
  auto raw = [](const auto& array) {
    return std::string_view(reinterpret_cast<const char*>(array.data()), array.size() * sizeof(array[0]));
  };
  for (std::string_view part : {std::string_view(head), raw(patterns_), raw(bytes_), raw(t.first_), raw(t.second_),
                                raw(t.buckets_), raw(t.entries_)}) {
    QUORLITH_TRY(writer.write(part));
    QUORLITH_TRY(writer.align());
  }
  return PrefilterRef{off, writer.position() - off};
}

std::optional<Prefilter> Prefilter::from_index(std::string_view block, uint64_t expected,
                                               std::shared_ptr<const util::MappedFile> mapping) {
  Prefilter pf;
  if (block.empty()) return expected == 0 ? std::optional(std::move(pf)) : std::nullopt;
  if (block.size() < kHead) return std::nullopt;
  const uint64_t pattern_count = util::u64_at(block, 0), byte_count = util::u64_at(block, 8),
                 bitmap_words = util::u64_at(block, 16), bucket_count = util::u64_at(block, 24),
                 entry_count = util::u64_at(block, 32);
  Table t;
  t.key_len_ = util::u32_at(block, 40);
  t.stride_ = util::u32_at(block, 44);
  t.bitmap_shift_ = util::u32_at(block, 48);
  t.bucket_shift_ = util::u32_at(block, 52);
  // The bit and bucket numbers a key hashes to must fall inside the tables.
  if (t.key_len_ < 1 || t.key_len_ > 4 || t.stride_ < 1 || t.stride_ > kMaxStride) return std::nullopt;
  if (t.bitmap_shift_ < 1 || t.bitmap_shift_ > 32 - kMinBitmapLog2 ||
      bitmap_words != (uint64_t{1} << (32 - t.bitmap_shift_)) / 64)
    return std::nullopt;
  if (t.bucket_shift_ < 1 || t.bucket_shift_ > 31 || bucket_count != uint64_t{1} << (32 - t.bucket_shift_))
    return std::nullopt;
  t.key_mask_ = key_of("\xff\xff\xff\xff", 0, t.key_len_);

  ArrayReader in(block.substr(padded(kHead)));
  std::span<const Pattern> patterns;
  std::span<const char> bytes;
  std::span<const uint64_t> first, second;
  std::span<const Table::Bucket> buckets;
  std::span<const Table::Entry> entries;
  if (block.size() < padded(kHead) || !in.take(pattern_count, patterns) || !in.take(byte_count, bytes) ||
      !in.take(bitmap_words, first) || !in.take(bitmap_words, second) || !in.take(bucket_count, buckets) ||
      !in.take(entry_count, entries) || !in.at_end() || patterns.size() != expected || entries.empty())
    return std::nullopt;

  std::vector<bool> seen(patterns.size());
  for (const Pattern& p : patterns) {
    if (p.size == 0 || p.at > bytes.size() || p.size > bytes.size() - p.at || p.id >= seen.size() || seen[p.id])
      return std::nullopt;
    seen[p.id] = true;
  }
  // A probe ends at an empty bucket, and an entry walk at a marked last entry, inside the table.
  bool has_empty = false;
  for (const Table::Bucket& b : buckets) {
    if (b.begin == Table::kEmpty)
      has_empty = true;
    else if (b.begin >= entries.size())
      return std::nullopt;
  }
  if (!has_empty || !entries.back().last) return std::nullopt;
  for (size_t e = 0; e < entries.size(); ++e)
    if (entries[e].pattern >= patterns.size() || entries[e].run == 0 || entries[e].run > entries.size() - e)
      return std::nullopt;
  // A run of many entries is narrowed byte by byte, which stays within each pattern only when the
  // run is sorted by the patterns' bytes; a short run is compared entry by entry, in any order.
  // Any entry may start a run, so every pair of neighbours inside a long one is compared.
  auto pattern_bytes = [&](size_t e) {
    const Pattern& p = patterns[entries[e].pattern];
    return std::string_view(bytes.data() + p.at, p.size);
  };
  size_t long_runs_end = 0;  // where the long runs that start before e end, the furthest
  for (size_t e = 0; e < entries.size(); ++e) {
    if (e < long_runs_end && pattern_bytes(e - 1) > pattern_bytes(e)) return std::nullopt;
    if (entries[e].run > Table::kShortRun) long_runs_end = std::max<size_t>(long_runs_end, e + entries[e].run);
  }

  pf.patterns_ = HeldArray<Pattern>::in_place(patterns);
  pf.bytes_ = HeldArray<char>::in_place(bytes);
  t.first_ = HeldArray<uint64_t>::in_place(first);
  t.second_ = HeldArray<uint64_t>::in_place(second);
  t.buckets_ = HeldArray<Table::Bucket>::in_place(buckets);
  t.entries_ = HeldArray<Table::Entry>::in_place(entries);
  pf.table_ = std::move(t);
  pf.mapping_ = std::move(mapping);
  pf.list_uniform();
  return pf;
}

void Prefilter::list_uniform() {
  uniform_.clear();
  uniform_at_.fill(0);
  longest_ = 0;
  // The patterns come sorted by their bytes: those of one byte value together, shortest first.
  for (uint32_t n = 0; n < patterns_.size(); ++n) {
    const Pattern& p = patterns_[n];
    const std::string_view bytes(bytes_.data() + p.at, p.size);
    longest_ = std::max(longest_, p.size);
    if (bytes.find_first_not_of(bytes.front()) != std::string_view::npos) continue;
    uniform_.push_back(n);
    ++uniform_at_[static_cast<uint8_t>(bytes.front()) + 1];
  }
  for (size_t b = 1; b < uniform_at_.size(); ++b) uniform_at_[b] += uniform_at_[b - 1];
}

util::Json PrefilterRef::to_json() const {
  util::Json j = util::Json::object();
  j["off"] = off;
  j["len"] = len;
  return j;
}

Result<PrefilterRef> PrefilterRef::from_json(const util::Json& value) {
  QUORLITH_ASSIGN_OR_RETURN(auto fields, util::Fields::of(value, {"off", "len"}, "PrefilterRef"));
  PrefilterRef ref;
  QUORLITH_TRY(
      util::first_error({util::read_into(fields.u64("off"), ref.off), util::read_into(fields.u64("len"), ref.len)}));
  return ref;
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
  return patterns_.heap_bytes() + bytes_.heap_bytes() + table_.heap_bytes() + uniform_.capacity() * sizeof(uint32_t);
}

}  // namespace quorlith::ndb
