// The hash set's stored form in the index file: writing its tables, describing them in the
// header, and reading them in place from the mapping.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "quorlith/signatures/hashdb.h"
#include "quorlith/util/coding.h"
#include "quorlith/util/utf8.h"

namespace quorlith::hashdb {
namespace {

using util::u32_at;

constexpr uint64_t kBuckets = 65536;
constexpr uint64_t kBucketBytes = (kBuckets + 1) * 4;  // 262,148
constexpr size_t kStage = 1 << 20;
constexpr std::string_view kUnknown = "?";

uint32_t bucket_key(const uint8_t* digest) { return uint32_t{digest[0]} << 8 | digest[1]; }

// Each table's digests are also in a filter read before the records: most files are in no
// table, and the filter's few pages answer them where a search would touch a page of the
// records each (on a virtual machine the first touch of a page costs microseconds). A blocked
// Bloom filter: a digest sets six bits of one 64-byte block; about 16 bits per digest let
// through about one absent digest in a thousand. A digest's own bytes are the hash (every
// digest is at least 16 bytes).
constexpr uint64_t kFilterBlockBytes = 64;
constexpr uint64_t kFilterBitsPerDigest = 16;
constexpr uint64_t kMaxFilterLog2 = 32;

uint64_t filter_log2_for(uint64_t count) {
  const uint64_t blocks = std::max<uint64_t>(1, count * kFilterBitsPerDigest / (kFilterBlockBytes * 8));
  return std::min<uint64_t>(std::bit_width(blocks - 1), kMaxFilterLog2);
}

// The block's first 64-bit word, and the six bits (of 512) a digest sets in it.
template <class F>
void for_filter_bits(const uint8_t* digest, uint64_t log2, F&& bit) {
  const char* bytes = reinterpret_cast<const char*>(digest);
  const uint64_t mixed = util::decode_fixed<uint64_t>(bytes) * 0x9E3779B97F4A7C15ull;
  const uint64_t block = log2 == 0 ? 0 : mixed >> (64 - log2);
  const uint64_t bits = util::decode_fixed<uint64_t>(bytes + 8);
  for (int k = 0; k < 6; ++k) {
    const uint64_t b = bits >> (9 * k) & 511;
    bit(block * (kFilterBlockBytes / 8) + b / 64, uint64_t{1} << (b % 64));
  }
}

std::string_view bytes_of(const void* p, size_t n) { return {static_cast<const char*>(p), n}; }

template <size_t N>
Result<TableRef> write_table(const std::vector<Item<N>>& table, util::BlobWriter& w, uint64_t& distinct) {
  uint64_t count = 0;
  std::vector<uint32_t> buckets(kBuckets + 1, 0);
  for (const auto& item : table) {
    if (item.dropped) continue;
    ++count;
    ++buckets[bucket_key(item.digest.data()) + 1];
  }
  if (count == 0) return TableRef{};
  if (count > std::numeric_limits<uint32_t>::max()) return fail("a digest table is too large for the index");
  for (uint64_t k = 1; k <= kBuckets; ++k) buckets[k] += buckets[k - 1];

  const uint64_t filter_log2 = filter_log2_for(count);
  std::vector<uint64_t> filter((uint64_t{1} << filter_log2) * (kFilterBlockBytes / 8), 0);
  for (const auto& item : table)
    if (!item.dropped)
      for_filter_bits(item.digest.data(), filter_log2, [&](uint64_t word, uint64_t bit) { filter[word] |= bit; });
  QUORLITH_ASSIGN_OR_RETURN(const uint64_t filter_off, w.align());
  QUORLITH_TRY(w.write(bytes_of(filter.data(), filter.size() * 8)));

  QUORLITH_ASSIGN_OR_RETURN(const uint64_t off, w.align());
  QUORLITH_TRY(w.write(bytes_of(buckets.data(), kBucketBytes)));

  std::string stage;
  stage.reserve(kStage + sizeof(Item<N>));
  const Item<N>* last = nullptr;
  for (const auto& item : table) {
    if (item.dropped) continue;
    if (!last || std::memcmp(last->digest.data(), item.digest.data(), N) != 0) ++distinct;
    last = &item;
    // Stored records are never dropped, so the in-memory bytes are the stored bytes.
    stage.append(bytes_of(&item, sizeof item));
    if (stage.size() > kStage) {
      QUORLITH_TRY(w.write(stage));
      stage.clear();
    }
  }
  QUORLITH_TRY(w.write(stage));
  return TableRef{off, count, filter_off, filter_log2};
}

// a + b, or none on overflow.
std::optional<uint64_t> add(uint64_t a, uint64_t b) {
  uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// The end of a stored table (bucket index and records), or none when it overflows or
// lies outside a file of `len` bytes.
std::optional<uint64_t> table_end(const TableRef& t, uint64_t record, uint64_t len) {
  uint64_t records;
  if (__builtin_mul_overflow(t.count, record, &records)) return std::nullopt;
  const auto first = add(t.off, kBucketBytes);
  if (!first) return std::nullopt;
  const auto end = add(*first, records);
  if (!end || *first > len || *end > len) return std::nullopt;
  return end;
}

uint64_t record_size(size_t digest_len) { return digest_len + 12; }

}  // namespace

// --- JSON ---

util::Json TableRef::to_json() const {
  return util::Json{{"off", off}, {"count", count}, {"filter_off", filter_off}, {"filter_log2", filter_log2}};
}

Result<TableRef> TableRef::from_json(const util::Json& value) {
  if (!value.is_object()) return fail("invalid type: {}, expected struct TableRef", util::describe_value(value));
  QUORLITH_ASSIGN_OR_RETURN(auto f, util::Fields::of(value));
  TableRef t;
  QUORLITH_TRY(util::first_error({util::read_into(f.u64("off"), t.off), util::read_into(f.u64("count"), t.count),
                                  util::read_into(f.u64("filter_off"), t.filter_off),
                                  util::read_into(f.u64("filter_log2"), t.filter_log2)}));
  return t;
}

util::Json SetRef::to_json() const {
  util::Json out = util::Json::object();
  out["md5"] = md5.to_json();
  out["sha1"] = sha1.to_json();
  out["sha256"] = sha256.to_json();
  out["names_off"] = names_off;
  out["names_len"] = names_len;
  util::Json list = util::Json::array();
  for (const auto& s : sources) list.push_back(util::text(s));
  out["sources"] = std::move(list);
  out["distinct"] = distinct;
  return out;
}

Result<SetRef> SetRef::from_json(const util::Json& value) {
  if (!value.is_object()) return fail("invalid type: {}, expected struct SetRef", util::describe_value(value));
  QUORLITH_ASSIGN_OR_RETURN(auto f, util::Fields::of(value));
  SetRef s;
  QUORLITH_TRY(util::first_error({
      util::read_into(f.value("md5", TableRef::from_json), s.md5),
      util::read_into(f.value("sha1", TableRef::from_json), s.sha1),
      util::read_into(f.value("sha256", TableRef::from_json), s.sha256),
      util::read_into(f.u64("names_off"), s.names_off),
      util::read_into(f.u64("names_len"), s.names_len),
      util::read_into(f.strings("sources"), s.sources),
      util::read_into(f.u64("distinct"), s.distinct),
  }));
  return s;
}

// --- writing ---

Result<SetRef> HashSet3::write_index(util::BlobWriter& w) const {
  SetRef ref;
  uint64_t distinct = 0;
  QUORLITH_ASSIGN_OR_RETURN(ref.md5, write_table(md5_, w, distinct));
  QUORLITH_ASSIGN_OR_RETURN(ref.sha1, write_table(sha1_, w, distinct));
  QUORLITH_ASSIGN_OR_RETURN(ref.sha256, write_table(sha256_, w, distinct));
  QUORLITH_ASSIGN_OR_RETURN(ref.names_off, w.align());
  QUORLITH_TRY(w.write(names_));
  ref.names_len = names_.size();
  ref.sources = sources_;
  ref.distinct = distinct;
  return ref;
}

// --- reading in place ---

std::optional<MappedSet> MappedSet::make(std::shared_ptr<const util::MappedFile> file, SetRef ref) {
  if (!file) return std::nullopt;
  const std::string_view bytes = file->bytes();
  const uint64_t len = bytes.size();
  for (auto [table, digest_len] : {std::pair{&ref.md5, 16}, {&ref.sha1, 20}, {&ref.sha256, 32}}) {
    if (table->count == 0) continue;
    if (!table_end(*table, record_size(digest_len), len)) return std::nullopt;
    if (u32_at(bytes, table->off + kBucketBytes - 4) != table->count) return std::nullopt;
    if (table->filter_off != 0) {
      if (table->filter_log2 > kMaxFilterLog2 || table->filter_off % 8 != 0) return std::nullopt;
      const auto filter_end = add(table->filter_off, kFilterBlockBytes << table->filter_log2);
      if (!filter_end || *filter_end > len) return std::nullopt;
    }
  }
  const auto names_end = add(ref.names_off, ref.names_len);
  if (!names_end || *names_end > len) return std::nullopt;
  return MappedSet(std::move(file), std::move(ref));
}

void MappedSet::find(std::span<const uint8_t> digest, uint64_t size, std::vector<HashHit>& hits) const {
  switch (digest.size()) {
    case 16:
      return find(ref_.md5, digest, size, hits);
    case 20:
      return find(ref_.sha1, digest, size, hits);
    case 32:
      return find(ref_.sha256, digest, size, hits);
    default:
      return;
  }
}

void MappedSet::find(const TableRef& table, std::span<const uint8_t> digest, uint64_t size,
                     std::vector<HashHit>& hits) const {
  const size_t n = digest.size();
  if (table.count == 0 || (n != 16 && n != 20 && n != 32)) return;
  const std::string_view bytes = file_->bytes();
  const uint64_t record = record_size(n);
  if (!table_end(table, record, bytes.size())) return;

  if (table.filter_off != 0) {
    // Inside the file: checked when the set was made.
    bool maybe = true;
    for_filter_bits(digest.data(), table.filter_log2, [&](uint64_t word, uint64_t bit) {
      maybe = maybe && (util::u64_at(bytes, table.filter_off + word * 8) & bit) != 0;
    });
    if (!maybe) return;
  }

  const uint64_t records_at = table.off + kBucketBytes;
  const uint64_t key = bucket_key(digest.data());
  uint64_t lo = u32_at(bytes, table.off + key * 4);
  const uint64_t hi = std::min<uint64_t>(u32_at(bytes, table.off + (key + 1) * 4), table.count);
  auto digest_at = [&](uint64_t i) { return reinterpret_cast<const uint8_t*>(bytes.data() + records_at + i * record); };

  // First record in [lo, hi) whose digest is not less than the one sought.
  uint64_t end = hi;
  while (lo < end) {
    const uint64_t mid = lo + (end - lo) / 2;
    if (std::memcmp(digest_at(mid), digest.data(), n) < 0)
      lo = mid + 1;
    else
      end = mid;
  }
  for (uint64_t i = lo; i < hi && std::memcmp(digest_at(i), digest.data(), n) == 0; ++i) {
    const uint64_t at = records_at + i * record + n;
    if (!size_matches(u32_at(bytes, at), size)) continue;
    const uint64_t name_off = u32_at(bytes, at + 4);
    const uint16_t name_len = util::u16_at(bytes, at + 8);
    const auto source = static_cast<uint8_t>(bytes[at + 10]);

    std::string_view name = kUnknown;
    // names_off + names_len lies inside the file (checked when the set was made).
    if (name_off + name_len <= ref_.names_len) {
      const std::string_view candidate = bytes.substr(ref_.names_off + name_off, name_len);
      if (util::is_utf8(candidate)) name = candidate;
    }
    const std::string_view src = source < ref_.sources.size() ? std::string_view(ref_.sources[source]) : kUnknown;
    hits.push_back({name, src});
  }
}

}  // namespace quorlith::hashdb
