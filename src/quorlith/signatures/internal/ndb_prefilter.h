// The multi-pattern prefilter of the body signatures: reports every occurrence of every anchor,
// overlapping ones and equal anchors of different signatures included.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorlith/util/blob_writer.h"
#include "quorlith/util/error.h"
#include "quorlith/util/json.h"

namespace quorlith::util {
class MappedFile;
}

namespace quorlith::ndb {

// An array built here and owned, or read in place from an index file.
template <class T>
class HeldArray {
 public:
  HeldArray() = default;
  explicit HeldArray(std::vector<T> owned) : owned_(std::move(owned)), view_(owned_) {}
  static HeldArray in_place(std::span<const T> view) {
    HeldArray a;
    a.view_ = view;
    return a;
  }
  // A moved vector keeps its buffer, so the view stays good; a copy would not.
  HeldArray(HeldArray&&) noexcept = default;
  HeldArray& operator=(HeldArray&&) noexcept = default;
  HeldArray(const HeldArray&) = delete;
  HeldArray& operator=(const HeldArray&) = delete;

  const T& operator[](size_t i) const { return view_[i]; }
  const T* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  std::span<const T> span() const { return view_; }
  uint64_t heap_bytes() const { return static_cast<uint64_t>(owned_.capacity()) * sizeof(T); }

 private:
  std::vector<T> owned_;
  std::span<const T> view_;
};

// Where the prefilter's tables lie in the index file; len 0: none stored.
struct PrefilterRef {
  uint64_t off = 0;
  uint64_t len = 0;
  bool operator==(const PrefilterRef&) const = default;

  util::Json to_json() const;
  static Result<PrefilterRef> from_json(const util::Json& value);
};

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
// A filter and a check, in the manner of q-gram filters. A key is four bytes of a pattern (fewer
// when a pattern is shorter). At a position of the text the key found there is hashed into two
// bitmaps of the keys of the patterns; only when both bits are set is the key looked up and the
// patterns holding it compared. The checks of one position do not depend on the previous one, so
// the processor overlaps the bitmap loads of many positions, and the bitmaps are small enough to
// stay near the core. (An automaton walks a state that depends on every earlier byte, and with a
// hundred thousand patterns most of its steps miss the cache.)
//
// When every pattern is longer than a key, not every position need be looked at: with patterns of
// at least 3 + s bytes (s up to 4), each occurrence covers a position that is a multiple of s with
// one of the pattern's first s keys, so those s keys go into the bitmaps and only every s-th
// position is looked at.
class Prefilter {
 public:
  // Every pattern must be non-empty; an empty one is a broken invariant (std::invalid_argument).
  static Prefilter build(std::span<const std::string_view> patterns);
  static Prefilter build(std::span<const std::string> patterns);

  // Calls `on_hit(PrefilterHit)` for each occurrence. The occurrences of one pattern come in
  // ascending start order; those of different patterns may interleave in any order.
  template <class F>
  void for_each_hit(std::string_view text, F&& on_hit) const;

  // The occurrences that start in [from, to) of `text`, which is read only as far as an occurrence
  // starting before `to` reaches (the longest pattern less one byte past it). A text that arrives
  // piece by piece is searched as it comes, each piece while it is in the cache: the pieces
  // together report what one search of the whole text does, each pattern's in ascending start.
  template <class F>
  void for_each_hit_in(std::string_view text, size_t from, size_t to, F&& on_hit) const;

  // Every occurrence, ordered by start, then end, then id.
  std::vector<PrefilterHit> find_all(std::string_view text) const;

  // The longest pattern's length (0 without patterns).
  size_t longest() const { return longest_; }

  size_t pattern_count() const { return patterns_.size(); }
  // Bytes held on the heap.
  uint64_t heap_bytes() const;

  // Writes the tables, aligned, so that a later start uses them in place instead of building them.
  Result<PrefilterRef> write_index(util::BlobWriter& writer) const;

  // The prefilter whose tables are `block` (8-byte aligned), used in place; `mapping`, when given,
  // is kept alive with it. Every table is checked first, so that no damage can lead a scan outside
  // the block or into an endless probe. None when the block is damaged or does not hold exactly
  // `patterns` patterns with the ids 0 through patterns - 1 (an empty block holds none).
  static std::optional<Prefilter> from_index(std::string_view block, uint64_t patterns,
                                             std::shared_ptr<const util::MappedFile> mapping = nullptr);

  // Whether the first filter may look at eight positions at once where the processor can (the
  // default), or must take them one at a time: tests compare both ways.
  void allow_vector_sift(bool allowed);

 private:
  // The last run of one byte value met by a scan: text[begin, end) are all equal and end is where
  // the run ends. Positions inside it are answered without reading the run again, so a long run
  // costs each position the same whatever the longest pattern.
  struct UniformRun {
    size_t begin = 0;
    size_t end = 0;
  };

  struct Pattern {
    uint32_t at = 0;  // index into bytes_
    uint32_t size = 0;
    uint32_t id = 0;
  };

  // The keys of the patterns, looked for at every `stride`-th position.
  class Table {
   public:
    // `keys` lists (key, pattern, offset of the key in the pattern), sorted by key, then
    // descending offset, then pattern: the hits of one position then come by ascending start.
    struct KeyAt {
      uint32_t key;
      uint32_t pattern;
      uint32_t offset;
    };
    Table() = default;
    Table(std::span<const KeyAt> keys, uint32_t key_len, uint32_t stride);

    uint64_t heap_bytes() const;

    template <class F>
    void scan(const Prefilter& pf, const uint8_t* text, size_t size, F& on_hit) const;

   private:
    friend class Prefilter;  // writes and reads the tables in the index

    // A key sets two bits of one 32-bit word of the first bitmap and three bits of one 64-bit word
    // of the second: the word under the `Hash` multiplier, the bits under the `Bits` one. One load
    // each, and about half and a third the false passes of one bit in a bitmap of the same size.
    static constexpr uint32_t kFirstHash = 0x9E3779B1u;
    static constexpr uint32_t kFirstBits = 0xC2B2AE3Du;
    static constexpr uint32_t kSecondHash = 0x2545F491u;
    static constexpr uint64_t kSecondBits = 0xD6E8FEB86659FD93ull;
    static constexpr uint32_t kBucketHash = 0x85EBCA77u;
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
    // A run of more entries than this is searched by bisection, so it must be sorted by bytes.
    static constexpr uint32_t kShortRun = 8;

    struct Entry {
      uint32_t pattern = 0;
      uint16_t offset = 0;
      uint16_t last = 0;  // the bucket's last entry
      uint32_t run = 1;   // on the first entry of a run of one key and offset: the run's length
    };
    // The entries of one key start at `begin` and run to the first marked last. Empty: kEmpty.
    struct Bucket {
      uint32_t key = 0;
      uint32_t begin = kEmpty;
    };

    uint32_t key_at(const uint8_t* text, size_t i) const {
      uint32_t key;
      std::memcpy(&key, text + i, 4);
      return key & key_mask_;
    }
    // The first bitmap's 32-bit word of a key, and the bits the key sets in it.
    uint32_t first_word(uint32_t key) const { return (key * kFirstHash) >> (bitmap_shift_ + 5); }
    static uint32_t first_bits(uint32_t key) {
      const uint32_t g = key * kFirstBits;
      return 1u << (g >> 27) | 1u << (g >> 22 & 31);
    }
    // The second bitmap's 64-bit word of a key, and the bits the key sets in it.
    uint32_t second_word(uint32_t key) const { return (key * kSecondHash) >> (bitmap_shift_ + 6); }
    static uint64_t second_bits(uint32_t key) {
      const uint64_t g = key * kSecondBits;
      return uint64_t{1} << (g >> 58) | uint64_t{1} << (g >> 52 & 63) | uint64_t{1} << (g >> 46 & 63);
    }
    // 1 when all the key's bits are set, else 0.
    uint32_t passes_first(uint32_t key) const {
      uint32_t word;
      std::memcpy(&word, reinterpret_cast<const char*>(first_.data()) + size_t{4} * first_word(key), 4);
      const uint32_t bits = first_bits(key);
      return (word & bits) == bits;
    }
    uint32_t passes_second(uint32_t key) const {
      const uint64_t bits = second_bits(key);
      return (second_[second_word(key)] & bits) == bits;
    }
    uint32_t bucket_of(uint32_t key) const { return (key * kBucketHash) >> bucket_shift_; }

    // Positions looked at per block of the scan; `sift` may write this many more candidates.
    static constexpr size_t kSiftBlock = 2048;
    static constexpr size_t kSiftSpare = 8;
    // The positions from, from + stride, ... before `to` whose key has its bits in the first bitmap:
    // writes their distances from `from` to `out`, in order, and returns how many. Eight positions
    // at a time where the processor has AVX2.
    size_t sift(const uint8_t* text, size_t size, size_t from, size_t to, uint32_t* out) const;
    // Whether this processor runs the eight-at-a-time sift.
    static bool vector_sift_available();

    template <class F>
    void check(const Prefilter& pf, const uint8_t* text, size_t size, size_t at, uint32_t key, UniformRun& run,
               F& on_hit) const;
    // A position past `at` such that no occurrence is reported at a position in [at, it); `at`
    // itself when there is none.
    size_t quiet_until(const Prefilter& pf, const uint8_t* text, size_t size, size_t at, uint32_t key,
                       UniformRun& run) const;
    // The patterns of entries [first, first + count) (sorted by their bytes) that occur at `start`.
    template <class F>
    void check_run(const Prefilter& pf, const uint8_t* text, size_t size, size_t start, uint32_t first, uint32_t count,
                   UniformRun& run, F& on_hit) const;

    HeldArray<uint64_t> first_;  // read as 32-bit words (host order)
    HeldArray<uint64_t> second_;
    HeldArray<Bucket> buckets_;  // open addressing, a power of two long
    HeldArray<Entry> entries_;
    uint32_t key_len_ = 4;
    uint32_t key_mask_ = 0xFFFFFFFFu;
    uint32_t stride_ = 1;
    uint32_t bitmap_shift_ = 20;  // 32 less the log2 of each bitmap's bits
    bool vector_sift_ = vector_sift_available();
    uint32_t bucket_shift_ = 20;
  };

  // Lists the patterns made of one byte value repeated, by that value, and the longest length.
  void list_uniform();
  // Where the text from `start` is one byte repeated as far as any pattern reaches, only patterns
  // made of that byte can occur there: reports those and returns true. False elsewhere.
  template <class F>
  bool check_uniform(const uint8_t* text, size_t size, size_t start, UniformRun& run, F& on_hit) const;
  // Where the stretch of text[start]'s byte value that begins at `start` ends; kept in `run`.
  static size_t uniform_end(const uint8_t* text, size_t size, size_t start, UniformRun& run);

  HeldArray<Pattern> patterns_;
  HeldArray<char> bytes_;
  Table table_;
  std::vector<uint32_t> uniform_;              // indexes into patterns_, by byte value, then length
  std::array<uint32_t, 257> uniform_at_ = {};  // the byte value b's patterns: [uniform_at_[b], uniform_at_[b + 1])
  uint32_t longest_ = 0;
  std::shared_ptr<const util::MappedFile> mapping_;
};

template <class F>
void Prefilter::Table::check(const Prefilter& pf, const uint8_t* text, size_t size, size_t at, uint32_t key,
                             UniformRun& run, F& on_hit) const {
  const uint32_t mask = static_cast<uint32_t>(buckets_.size() - 1);
  for (uint32_t b = bucket_of(key);; b = (b + 1) & mask) {
    const Bucket& bucket = buckets_[b];
    if (bucket.begin == kEmpty) return;
    if (bucket.key != key) continue;
    for (uint32_t e = bucket.begin;;) {
      const Entry& entry = entries_[e];
      if (entry.offset <= at) check_run(pf, text, size, at - entry.offset, e, entry.run, run, on_hit);
      e += entry.run;
      if (entries_[e - 1].last) return;
    }
  }
}

template <class F>
bool Prefilter::check_uniform(const uint8_t* text, size_t size, size_t start, UniformRun& run, F& on_hit) const {
  const size_t reach = std::min<size_t>(size - start, longest_);
  const uint8_t b = text[start];
  if (uniform_end(text, size, start, run) - start < reach) return false;
  for (uint32_t u = uniform_at_[b]; u < uniform_at_[b + 1]; ++u) {
    const Pattern& p = patterns_[uniform_[u]];
    if (p.size <= reach) on_hit(PrefilterHit{start, start + p.size, p.id});
  }
  return true;
}

template <class F>
void Prefilter::Table::check_run(const Prefilter& pf, const uint8_t* text, size_t size, size_t start, uint32_t first,
                                 uint32_t count, UniformRun& run, F& on_hit) const {
  // On a run of one byte (zeros, say) that patterns share, a position costs the same for one or a
  // thousand of them: every pattern of this run holds the key found in the run.
  if (pf.check_uniform(text, size, start, run, on_hit)) return;
  const uint8_t* rest = text + start;
  const size_t room = size - start;
  auto bytes_of = [&](uint32_t e) -> const Pattern& { return pf.patterns_[entries_[e].pattern]; };
  if (count <= kShortRun) {
    for (uint32_t e = first; e < first + count; ++e) {
      const Pattern& p = bytes_of(e);
      if (p.size <= room && std::memcmp(rest, pf.bytes_.data() + p.at, p.size) == 0)
        on_hit(PrefilterHit{start, start + p.size, p.id});
    }
    return;
  }
  // Many patterns share this key: narrow the sorted run byte by byte, so the cost grows with the
  // length of the patterns and the log of their number, not with their number. Among the patterns
  // that agree with the text on their first `depth` bytes, those exactly `depth` long come first.
  // Where the first and last of the range agree all between do, and no search is needed: on a run
  // of one byte (zeros, say) that anchors share, a position costs the same for ten or a thousand.
  uint32_t lo = first, hi = first + count;
  for (size_t depth = 0; lo < hi; ++depth) {
    while (lo < hi && bytes_of(lo).size == depth) {
      on_hit(PrefilterHit{start, start + depth, bytes_of(lo).id});
      ++lo;
    }
    if (lo == hi || depth == room) return;
    const uint8_t want = rest[depth];
    auto byte_at = [&](uint32_t e) { return static_cast<uint8_t>(pf.bytes_[bytes_of(e).at + depth]); };
    const uint8_t low = byte_at(lo), high = byte_at(hi - 1);
    if (want < low || want > high) return;
    if (low == high) continue;
    uint32_t a = lo, b = hi;  // first entry whose byte is not below `want`
    while (a < b) {
      const uint32_t mid = a + (b - a) / 2;
      if (byte_at(mid) < want)
        a = mid + 1;
      else
        b = mid;
    }
    uint32_t c = a, d = hi;  // first entry whose byte is above `want`
    while (c < d) {
      const uint32_t mid = c + (d - c) / 2;
      if (byte_at(mid) <= want)
        c = mid + 1;
      else
        d = mid;
    }
    lo = a;
    hi = c;
  }
}

template <class F>
void Prefilter::Table::scan(const Prefilter& pf, const uint8_t* text, size_t size, F& on_hit) const {
  if (entries_.empty()) return;
  // A block's candidates are gathered without a branch and sifted by the second bitmap, which
  // sends for the bucket of each one it keeps: the bucket table is too large for the cache, and
  // the few kept in a block are then checked with their buckets on the way from memory.
  uint32_t candidates[kSiftBlock + kSiftSpare];
  const size_t stride = stride_;
  UniformRun run;
  size_t quiet = 0;  // no occurrence is reported at a position below it
  size_t i = 0;
  // Four bytes are loaded at each position; the key keeps the first key_len of them.
  while (i + 4 <= size) {
    const size_t base = i;
    const size_t block_end = std::min(size - 3, i + kSiftBlock * stride);
    const size_t found = sift(text, size, base, block_end, candidates);
    i = base + (block_end - base + stride - 1) / stride * stride;
    size_t kept = 0;
    for (size_t c = 0; c < found; ++c) {
      const uint32_t key = key_at(text, base + candidates[c]);
      const uint32_t pass = passes_second(key);
      if (pass) __builtin_prefetch(&buckets_[bucket_of(key)]);
      candidates[kept] = candidates[c];
      kept += pass;
    }
    for (size_t c = 0; c < kept; ++c) {
      const size_t at = base + candidates[c];
      if (at < quiet) continue;
      const uint32_t key = key_at(text, at);
      if (const size_t until = quiet_until(pf, text, size, at, key, run); until > at) {
        quiet = until;
        continue;
      }
      check(pf, text, size, at, key, run, on_hit);
    }
    // A long run is passed over whole, not a position at a time.
    if (quiet > i) i = (quiet + stride - 1) / stride * stride;
  }
  // Short keys reach closer to the end than a four-byte load.
  for (; i + key_len_ <= size; i += stride) {
    uint32_t key = 0;
    std::memcpy(&key, text + i, size - i);
    key &= key_mask_;
    if (passes_first(key) && passes_second(key)) check(pf, text, size, i, key, run, on_hit);
  }
}

template <class F>
void Prefilter::for_each_hit(std::string_view text, F&& on_hit) const {
  table_.scan(*this, reinterpret_cast<const uint8_t*>(text.data()), text.size(), on_hit);
}

template <class F>
void Prefilter::for_each_hit_in(std::string_view text, size_t from, size_t to, F&& on_hit) const {
  to = std::min(to, text.size());
  if (from >= to || longest_ == 0) return;
  const size_t reach = text.size() - to >= longest_ - 1 ? to + longest_ - 1 : text.size();
  auto own = [&](PrefilterHit hit) {
    if (hit.start >= to - from) return;
    hit.start += from;
    hit.end += from;
    on_hit(hit);
  };
  table_.scan(*this, reinterpret_cast<const uint8_t*>(text.data() + from), reach - from, own);
}

}  // namespace quorlith::ndb
