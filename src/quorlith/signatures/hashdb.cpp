/*
 * Keeps digest signatures in three tables, one per digest length, and looks digests up by binary
 * search. A load pulls bytes through a ByteReader, lets LineReader cut them into lines of bounded
 * length, inserts one record per usable line and then calls seal. Lookups depend on the order that
 * seal makes, so they must not run between an insert and the next seal. Names lie end to end in
 * one shared string, and records refer to them by offset. HashStore puts the same lookups in front
 * of either an owned set or a read-only mapped one.
 */
#include "quorlith/signatures/hashdb.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

#include "quorlith/util/hex.h"
#include "quorlith/util/utf8.h"

namespace quorlith::hashdb {
namespace {

static_assert(std::endian::native == std::endian::little, "records are stored in host order");

// The largest length that the 16-bit name_len can hold.
constexpr size_t kMaxNameLen = 65535;
// The largest index that the 8-bit source field can hold.
constexpr size_t kLastSourceId = 255;
// A member size from a container header is not trusted beyond this for reservations.
constexpr uint64_t kReserveCap = 64ull << 20;
constexpr size_t kReadChunk = 64 * 1024;

// Byte order of the digest alone; find_in must compare the same way or its binary search misses
// records.
template <size_t N>
bool digest_less(const Item<N>& a, const Item<N>& b) {
  return std::memcmp(a.digest.data(), b.digest.data(), N) < 0;
}

// Sorts what the last load appended and merges it into the sorted front: the same order
// as sorting the whole table, without sorting millions of records again per list.
template <size_t N>
void seal_table(std::vector<Item<N>>& table, size_t sorted) {
  // Everything before mid is already in order from the previous seal. With 1,000 sorted records
  // and 10 new ones, only the 10 are sorted before the merge.
  const auto mid = table.begin() + static_cast<std::ptrdiff_t>(std::min(sorted, table.size()));
  std::sort(mid, table.end(), digest_less<N>);
  std::inplace_merge(table.begin(), mid, table.end(), digest_less<N>);
  table.shrink_to_fit();
}

// Equal digests must be neighbours, so the table has to be sorted. A, A, B counts as 2, or as 1 if
// both A records are dropped and skip_dropped is set.
template <size_t N>
uint64_t distinct_in(const std::vector<Item<N>>& table, bool skip_dropped) {
  uint64_t count = 0;
  const Item<N>* last = nullptr;
  for (const auto& item : table) {
    if (skip_dropped && item.dropped) continue;
    if (!last || std::memcmp(last->digest.data(), item.digest.data(), N) != 0) ++count;
    // Set only for records that were counted in, so a dropped record cannot hide the next live one
    // with the same digest.
    last = &item;
  }
  return count;
}

template <size_t N>
void find_in(const std::vector<Item<N>>& table, std::span<const uint8_t> digest, uint64_t size,
             const std::string& names, const std::vector<std::string>& sources, std::vector<HashHit>& hits) {
  // Finds the first record that is not below the digest. The comparison reads N bytes of it, so
  // the caller has to pick the table that fits its length.
  auto it = std::lower_bound(table.begin(), table.end(), digest, [](const Item<N>& item, std::span<const uint8_t> d) {
    return std::memcmp(item.digest.data(), d.data(), N) < 0;
  });
  // One digest may stand in several records with different sizes, names or sources, and each that
  // matches gives its own hit.
  for (; it != table.end() && std::memcmp(it->digest.data(), digest.data(), N) == 0; ++it) {
    if (it->dropped || !size_matches(it->size, size)) continue;
    hits.push_back({std::string_view(names).substr(it->name_off, it->name_len), sources.at(it->source)});
  }
}

template <size_t N>
void drop_in(std::vector<Item<N>>& table, const NameSet& ignore, const std::string& names,
             const std::vector<std::string>& sources, std::map<std::string, uint64_t>& dropped) {
  for (auto& item : table) {
    if (item.dropped) continue;
    if (!ignore.contains(std::string_view(names).substr(item.name_off, item.name_len))) continue;
    // Records are marked, not erased, so the order holds and no table has to be rebuilt. Table
    // sizes therefore still include dropped records.
    item.dropped = 1;
    ++dropped[sources.at(item.source)];
  }
}

template <size_t N>
void reserve_more(std::vector<Item<N>>& table, uint64_t more) {
  // Relative to what is already there, as one set takes in several lists one after another.
  table.reserve(table.size() + more);
}

bool is_plain_separator(char32_t c) { return c == ',' || c == ';' || util::is_unicode_space(c); }

std::string_view strip_quotes(std::string_view token) {
  while (!token.empty() && token.front() == '"') token.remove_prefix(1);
  while (!token.empty() && token.back() == '"') token.remove_suffix(1);
  return token;
}

}  // namespace

Result<size_t> SliceReader::read(std::span<char> out) {
  const size_t n = std::min(out.size(), rest_.size());
  std::memcpy(out.data(), rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

Result<size_t> FileReader::read(std::span<char> out) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    // A signal that interrupts the read is no failure, so the call is repeated; other errors go to
    // the caller.
    if (errno != EINTR) return fail(os_error(errno));
  }
}

// After a failure each further read returns the same error without touching the inner reader. The
// error stays available to callers whose line reader saw only an end.
Result<size_t> KeptError::read(std::span<char> out) {
  if (error_) return fail(*error_);
  auto n = inner_.read(out);
  if (!n) error_ = n.error();
  return n;
}

// Reuses the index of a known name and otherwise appends it. Indexes stop at 255, so every source
// added after the 256th shares that id and is reported under the 256th name.
uint8_t HashSet3::source_id(std::string_view name) {
  auto it = std::find(sources_.begin(), sources_.end(), name);
  size_t index = static_cast<size_t>(it - sources_.begin());
  if (it == sources_.end()) sources_.emplace_back(name);
  return static_cast<uint8_t>(std::min(index, kLastSourceId));
}

bool HashSet3::insert_id(std::string_view hash, std::optional<uint64_t> size, std::string_view name, uint8_t source) {
  hash = util::trim(hash);
  name = util::cut_utf8(name, kMaxNameLen);
  // name_off is 32 bits wide: a blob that would outgrow it takes no more entries.
  if (names_.size() + name.size() > kAnySize) return false;
  // A size too large for the field is stored with the same value as no size at all.
  const uint32_t stored_size = size && *size < kAnySize ? static_cast<uint32_t>(*size) : kAnySize;
  const auto name_off = static_cast<uint32_t>(names_.size());
  const auto name_len = static_cast<uint16_t>(name.size());
  auto add = [&](auto& table, auto item) {
    // Decoding comes first, so a line with bad hex leaves neither a record nor stray name bytes
    // behind.
    if (!util::decode_hex(hash, item.digest)) return false;
    item.size = stored_size;
    item.name_off = name_off;
    item.name_len = name_len;
    item.source = source;
    item.dropped = 0;
    names_.append(name);
    table.push_back(item);
    return true;
  };
  // The digest kind follows from the number of hex digits, two per byte: 32 for MD5, 40 for SHA-1,
  // 64 for SHA-256. Any other length is refused.
  switch (hash.size()) {
    case 32:
      return add(md5_, Md5Item{});
    case 40:
      return add(sha1_, Sha1Item{});
    case 64:
      return add(sha256_, Sha256Item{});
    default:
      return false;
  }
}

// Reserves from the input size before lines are read. 5,500,000 bytes give room for 100,000 + 64
// records and 2,200,000 bytes of names; sizes above kReserveCap count as kReserveCap. Too small a
// guess only costs later growth.
void HashSet3::reserve_for(uint64_t member_size, bool sha256) {
  const uint64_t s = std::min(member_size, kReserveCap);
  if (sha256)
    reserve_more(sha256_, s / 55 + 64);
  else
    reserve_more(md5_, s / 55 + 64);
  names_.reserve(names_.size() + s * 2 / 5);
}

void HashSet3::seal() {
  // The old sorted_ values mark where this load's records begin, so they may be replaced only
  // after all three merges.
  seal_table(md5_, sorted_[0]);
  seal_table(sha1_, sorted_[1]);
  seal_table(sha256_, sorted_[2]);
  sorted_ = {md5_.size(), sha1_.size(), sha256_.size()};
  // Each table is counted by itself, so one file listed by both MD5 and SHA-256 counts twice.
  distinct_ = distinct_in(md5_, false) + distinct_in(sha1_, false) + distinct_in(sha256_, false);
  names_.shrink_to_fit();
}

LineReader::LineReader(ByteReader& reader, size_t limit) : reader_(reader), limit_(limit), chunk_(kReadChunk) {}

// The returned text points into chunk_ or line_, so it holds only until the next call. Nothing is
// returned once the input has ended.
std::optional<LineReader::Line> LineReader::next() {
  line_.clear();
  bool started = false, too_long = false;
  for (;;) {
    if (rest_.empty()) {
      if (!done_) {
        auto got = reader_.read(chunk_);
        // A read error ends the lines just as the end of the input does. A line already begun is
        // still handed out, so callers that care must check the reader's error afterwards.
        if (!got || *got == 0)
          done_ = true;
        else
          rest_ = std::string_view(chunk_.data(), *got);
      }
      if (done_) {
        if (!started) return std::nullopt;
        return Line{line_, too_long};
      }
    }
    started = true;
    const size_t nl = rest_.find('\n');
    const std::string_view piece = rest_.substr(0, nl);
    rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
    // A whole line inside one chunk is handed over without a copy.
    if (nl != std::string_view::npos && line_.empty() && !too_long && piece.size() <= limit_) return Line{piece, false};
    if (!too_long) {
      // Only the first limit_ bytes are kept while the rest is read past, so memory stays bounded.
      // With a limit of 10 and pieces of 7 and 6 bytes, 3 more bytes fit and the line is marked
      // too long.
      const size_t room = limit_ - line_.size();
      too_long = piece.size() > room;
      line_.append(piece.substr(0, room));
    }
    if (nl != std::string_view::npos) return Line{line_, too_long};
  }
}

bool blank_or_comment(std::string_view line) {
  line = util::trim_start(line);
  return line.empty() || line.front() == '#';
}

namespace {

// One line of a ClamAV hash list: counted into `counts` unless blank or a comment.
void clamav_line(HashSet3& set, std::string_view bytes, uint8_t source, int layout, Counts& counts) {
  // Filled only if the bytes are not valid UTF-8, so ordinary lines are not copied. It is declared
  // out here because text may point into it until the end.
  std::string repaired;
  std::string_view text = bytes;
  if (!util::is_utf8(bytes)) {
    repaired = util::lossy_utf8(bytes);
    text = repaired;
  }
  if (blank_or_comment(text)) return;
  text = util::trim(text);
  const size_t c1 = text.find(':');
  // If the first colon is missing, c2 takes npos as well, so the single test below covers lines
  // with no colon and with one.
  const size_t c2 = c1 == std::string_view::npos ? c1 : text.find(':', c1 + 1);
  if (c2 == std::string_view::npos) {
    ++counts.bad;
    return;
  }
  const std::string_view first = text.substr(0, c1), second = text.substr(c1 + 1, c2 - c1 - 1);
  std::string_view name = text.substr(c2 + 1);
  // Fields after the name are cut off: "Foo-1:73" leaves "Foo-1".
  name = name.substr(0, name.find(':'));
  const std::string_view hash = layout == 0 ? first : second;
  const std::string_view size_field = layout == 0 ? second : first;
  std::optional<uint64_t> size;
  // A star means any size, so size stays empty. Anything else that is not a number makes the line
  // bad.
  if (size_field != "*") {
    size = util::parse_u64_plus(size_field);
    if (!size) {
      ++counts.bad;
      return;
    }
  }
  if (set.insert_id(hash, size, name, source))
    ++counts.loaded;
  else
    ++counts.bad;
}

}  // namespace

// The source is entered even if no line loads. Sealing once at the end, not per line, keeps the
// sorting cost to one merge per list.
Counts HashSet3::load_clamav_reader(ByteReader& reader, std::string_view source, int layout) {
  const uint8_t id = source_id(source);
  Counts counts;
  LineReader lines(reader);
  while (auto line = lines.next()) {
    if (!line->too_long)
      clamav_line(*this, line->text, id, layout, counts);
    else if (!blank_or_comment(line->text))
      ++counts.bad;
  }
  seal();
  return counts;
}

Counts HashSet3::load_clamav_text(std::string_view bytes, std::string_view source, int layout) {
  SliceReader reader(bytes);
  return load_clamav_reader(reader, source, layout);
}

// Takes lists of bare digests, which carry no size, so each record is stored without one. The
// first token is the digest, and the first later token that is not empty names it.
Counts HashSet3::load_plain_reader(ByteReader& reader, std::string_view source, std::string_view default_name) {
  const uint8_t id = source_id(source);
  Counts counts;
  LineReader lines(reader);
  while (auto read = lines.next()) {
    if (read->too_long) {
      if (!blank_or_comment(read->text)) ++counts.bad;
      continue;
    }
    const std::string_view line = util::trim(read->text);
    if (line.empty() || line.front() == '#') continue;
    const auto tokens = util::split_at(line, is_plain_separator);
    const std::string_view hash = strip_quotes(tokens.front());
    std::string_view name = default_name;
    // Tokens that are empty once unquoted are passed over, so `<hash>,"","Foo"` is named Foo and a
    // lone hash gets default_name.
    for (size_t i = 1; i < tokens.size(); ++i) {
      if (auto t = strip_quotes(tokens[i]); !t.empty()) {
        name = t;
        break;
      }
    }
    if (insert_id(hash, std::nullopt, name, id))
      ++counts.loaded;
    else
      ++counts.bad;
  }
  seal();
  return counts;
}

Counts HashSet3::load_plain_lines(std::string_view text, std::string_view source, std::string_view default_name) {
  SliceReader reader(text);
  return load_plain_reader(reader, source, default_name);
}

// Dispatches on the length in bytes: 16, 20 or 32. Another length finds nothing and is no error.
void HashSet3::find(std::span<const uint8_t> digest, uint64_t size, std::vector<HashHit>& hits) const {
  switch (digest.size()) {
    case 16:
      return find_in(md5_, digest, size, names_, sources_, hits);
    case 20:
      return find_in(sha1_, digest, size, names_, sources_, hits);
    case 32:
      return find_in(sha256_, digest, size, names_, sources_, hits);
    default:
      return;
  }
}

// Hits come strongest digest first, and one signature file may be hit through more than one table.
// HashStore::lookup keeps the same order for mapped sets.
std::vector<HashHit> HashSet3::lookup(const hashes::FileDigests& d) const {
  std::vector<HashHit> hits;
  find(d.sha256, d.size, hits);
  find(d.sha1, d.size, hits);
  find(d.md5, d.size, hits);
  return hits;
}

// Returns how many records each source lost. Records dropped earlier are skipped, so a second call
// with the same names reports nothing.
std::map<std::string, uint64_t> HashSet3::drop_names(const NameSet& ignore) {
  std::map<std::string, uint64_t> dropped;
  if (ignore.empty()) return dropped;
  drop_in(md5_, ignore, names_, sources_, dropped);
  drop_in(sha1_, ignore, names_, sources_, dropped);
  drop_in(sha256_, ignore, names_, sources_, dropped);
  distinct_ = distinct_in(md5_, true) + distinct_in(sha1_, true) + distinct_in(sha256_, true);
  return dropped;
}

// Counts capacity, not size, because reserved room takes memory too. The list of source names is
// left out.
uint64_t HashSet3::heap_bytes() const {
  return sizeof(Md5Item) * md5_.capacity() + sizeof(Sha1Item) * sha1_.capacity() +
         sizeof(Sha256Item) * sha256_.capacity() + names_.capacity();
}

// --- HashStore ---

HashSet3& HashStore::owned() {
  // Loading and dropping go through here, so a mapped set fails with an exception before anything
  // can be changed.
  if (auto* set = std::get_if<HashSet3>(&form_)) return *set;
  throw std::logic_error("a mapped hash set is read-only");
}

void HashStore::find(std::span<const uint8_t> digest, uint64_t size, std::vector<HashHit>& hits) const {
  if (const auto* set = owned_set())
    set->find(digest, size, hits);
  else
    mapped_set()->find(digest, size, hits);
}

std::vector<HashHit> HashStore::lookup(const hashes::FileDigests& d) const {
  if (const auto* set = owned_set()) return set->lookup(d);
  std::vector<HashHit> hits;
  find(d.sha256, d.size, hits);
  find(d.sha1, d.size, hits);
  find(d.md5, d.size, hits);
  return hits;
}

// The number of records, not of distinct digests; in an owned set it includes dropped ones.
uint64_t HashStore::md5_count() const {
  if (const auto* set = owned_set()) return set->md5().size();
  return mapped_set()->ref().md5.count;
}
uint64_t HashStore::sha1_count() const {
  if (const auto* set = owned_set()) return set->sha1().size();
  return mapped_set()->ref().sha1.count;
}
uint64_t HashStore::sha256_count() const {
  if (const auto* set = owned_set()) return set->sha256().size();
  return mapped_set()->ref().sha256.count;
}

uint64_t HashStore::distinct() const {
  if (const auto* set = owned_set()) return set->distinct();
  return mapped_set()->ref().distinct;
}

const std::vector<std::string>& HashStore::sources() const {
  if (const auto* set = owned_set()) return set->sources();
  return mapped_set()->ref().sources;
}

// For a mapped set only the source names are counted, not the mapped records.
uint64_t HashStore::heap_bytes() const {
  if (const auto* set = owned_set()) return set->heap_bytes();
  uint64_t total = 0;
  for (const auto& s : mapped_set()->ref().sources) total += s.size() + sizeof(std::string);
  return total;
}

}  // namespace quorlith::hashdb
