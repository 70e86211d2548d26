// The hash store: digest signatures (MD5, SHA-1, SHA-256) with the size they apply to,
// a detection name and the list file they came from; owned in memory or read in place
// from the memory-mapped index file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorlith/signatures/hashes.h"
#include "quorlith/util/blob_writer.h"
#include "quorlith/util/error.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/json.h"
#include "quorlith/util/mapped_file.h"

namespace quorlith::hashdb {

// The size value that matches a buffer of any length.
inline constexpr uint32_t kAnySize = 0xFFFFFFFF;

// True when a stored size applies to a buffer of `size` bytes.
inline bool size_matches(uint32_t stored, uint64_t size) { return stored == kAnySize || stored == size; }

// One digest record; these exact bytes (little-endian, nothing between the fields) are the
// record of the index file's tables.
template <size_t N>
struct Item {
  std::array<uint8_t, N> digest;
  uint32_t size;      // kAnySize: any size
  uint32_t name_off;  // into the names blob
  uint16_t name_len;
  uint8_t source;   // index into the set's sources
  uint8_t dropped;  // 1 when the ignore list removed it
};
using Md5Item = Item<16>;
using Sha1Item = Item<20>;
using Sha256Item = Item<32>;
static_assert(sizeof(Md5Item) == 28 && sizeof(Sha1Item) == 32 && sizeof(Sha256Item) == 44);

// One match. Both views borrow from the store and stay valid while it lives unchanged.
struct HashHit {
  std::string_view name;
  std::string_view source;
  bool operator==(const HashHit&) const = default;
};

// What one list load did: entries added and lines refused.
struct Counts {
  uint64_t loaded = 0;
  uint64_t bad = 0;
  bool operator==(const Counts&) const = default;
};

// Signature names to drop (exact, case-sensitive); looked up by view, without copies.
using NameSet = std::set<std::string, std::less<>>;

// Where one stored digest table lies in the index file.
struct TableRef {
  uint64_t off = 0;    // file offset of the bucket index; 0 when the table is empty
  uint64_t count = 0;  // stored records
  // The table's filter of its digests, looked at before the records: 2^filter_log2 blocks of 64
  // bytes at filter_off (0: none).
  uint64_t filter_off = 0;
  uint64_t filter_log2 = 0;
  bool operator==(const TableRef&) const = default;

  util::Json to_json() const;
  // Every key required, unknown keys ignored.
  static Result<TableRef> from_json(const util::Json& value);
};

// Where one stored hash set lies in the index file; written into the file's header.
struct SetRef {
  TableRef md5, sha1, sha256;
  uint64_t names_off = 0;
  uint64_t names_len = 0;
  std::vector<std::string> sources;
  uint64_t distinct = 0;
  bool operator==(const SetRef&) const = default;

  util::Json to_json() const;
  static Result<SetRef> from_json(const util::Json& value);
};

// A byte source read front to back. A reader that meets an error returns it and keeps it
// for its owner to report; the list loader treats it as the end of input.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to out.size() bytes into out; 0 at the end of input.
  virtual Result<size_t> read(std::span<char> out) = 0;
};

// Reads bytes already in memory, as much as asked each time; the bytes must outlive it.
class SliceReader final : public ByteReader {
 public:
  explicit SliceReader(std::string_view bytes) : rest_(bytes) {}
  Result<size_t> read(std::span<char> out) override;

 private:
  std::string_view rest_;
};

// Reads an open file in pieces. A loose file's stated size may be all holes: it sizes nothing.
class FileReader final : public ByteReader {
 public:
  explicit FileReader(util::Fd fd) : fd_(std::move(fd)) {}
  Result<size_t> read(std::span<char> out) override;

 private:
  util::Fd fd_;
};

// Keeps the first read error of the reader it wraps: the list loaders take an error for the end of
// their input, and the caller must still fail the load.
class KeptError final : public ByteReader {
 public:
  explicit KeptError(ByteReader& inner) : inner_(inner) {}
  Result<size_t> read(std::span<char> out) override;
  const std::optional<Error>& error() const { return error_; }

 private:
  ByteReader& inner_;
  std::optional<Error> error_;
};

// The longest database line read; a downloaded list must not make one line cost gigabytes.
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;

// The lines of a ByteReader: "\n" ends a line, a last line without it counts. A line longer
// than the limit comes out cut at the limit and marked, the rest of it skipped, so memory
// stays bounded whatever the input holds. The reader's first error ends the lines.
class LineReader {
 public:
  struct Line {
    std::string_view text;  // valid until the next call
    bool too_long = false;
  };
  explicit LineReader(ByteReader& reader, size_t limit = kMaxLineBytes);
  // The next line, or none at the end of the input.
  std::optional<Line> next();

 private:
  ByteReader& reader_;
  size_t limit_;
  std::vector<char> chunk_;
  std::string_view rest_;  // what is left of the last chunk
  std::string line_;       // a line spread over chunks
  bool done_ = false;
};

// Whether a line (or the start of a cut-off one) is blank or a "#" comment: lists do not count those.
bool blank_or_comment(std::string_view line);

// The owned, in-memory hash set that the loaders fill. After each load its tables are
// sealed (sorted by digest) and answer lookups by binary search.
class HashSet3 {
 public:
  // One ClamAV hash list ("hash:size:name" for layout 0, "size:hash:name" for layout 1).
  // Refused lines count as bad; blank and "#" lines are not counted; a read error ends the
  // list quietly. Ends with seal().
  Counts load_clamav_reader(ByteReader& reader, std::string_view source, int layout);
  // The same over bytes already in memory.
  Counts load_clamav_text(std::string_view bytes, std::string_view source, int layout);
  // One plain hash list of the `hashes` folder: a hash and an optional name per line, each
  // entry of any size; entries without a name get `default_name`. Read line by line under the
  // line cap (a longer line counts as bad); a read error ends the list quietly. Ends with seal().
  Counts load_plain_reader(ByteReader& reader, std::string_view source, std::string_view default_name);
  // The same over bytes already in memory.
  Counts load_plain_lines(std::string_view text, std::string_view source, std::string_view default_name);

  // Decodes a 32, 40 or 64 digit hex hash and appends a record; false (nothing added) for
  // anything else. No size means any size, as does a size of 0xFFFFFFFF or more.
  bool insert_id(std::string_view hash, std::optional<uint64_t> size, std::string_view name, uint8_t source);
  // The id of a list file's name, added when new; lists from the 256th on share id 255.
  uint8_t source_id(std::string_view name);
  // Room ahead of streaming one list member of `member_size` bytes.
  void reserve_for(uint64_t member_size, bool sha256);
  // Sorts each table by digest, shrinks the storage and counts the distinct digests.
  void seal();

  // Appends the hits of one digest (16, 20 or 32 bytes; other lengths find nothing) for a
  // buffer of `size` bytes, in table order.
  void find(std::span<const uint8_t> digest, uint64_t size, std::vector<HashHit>& hits) const;
  // Every hit of one buffer: SHA-256 table first, then SHA-1, then MD5.
  std::vector<HashHit> lookup(const hashes::FileDigests& digests) const;

  // Marks the records whose name is in `ignore`; returns how many each list file lost.
  std::map<std::string, uint64_t> drop_names(const NameSet& ignore);

  // Writes the tables of the records not dropped, and the names blob, at the writer's
  // position; returns where they went, or the first write error.
  Result<SetRef> write_index(util::BlobWriter& writer) const;

  const std::vector<Md5Item>& md5() const { return md5_; }
  const std::vector<Sha1Item>& sha1() const { return sha1_; }
  const std::vector<Sha256Item>& sha256() const { return sha256_; }
  const std::string& names() const { return names_; }
  const std::vector<std::string>& sources() const { return sources_; }
  uint64_t distinct() const { return distinct_; }
  // Storage the tables and the names blob hold (room, not length).
  uint64_t heap_bytes() const;

 private:
  std::vector<Md5Item> md5_;
  std::vector<Sha1Item> sha1_;
  std::vector<Sha256Item> sha256_;
  std::string names_;
  std::vector<std::string> sources_;
  uint64_t distinct_ = 0;
  std::array<size_t, 3> sorted_{};  // sealed prefix of each table
};

// A hash set read in place from the mapped index file. Read-only; any number of threads
// look digests up at once. Holds the mapping alive.
class MappedSet {
 public:
  // None when the SetRef does not fit the file (its tables or names outside it, a bucket
  // index that disagrees with its count).
  static std::optional<MappedSet> make(std::shared_ptr<const util::MappedFile> file, SetRef ref);

  // Appends the hits of one digest of the table's length for a buffer of `size` bytes.
  // Never reads outside the file; damage only makes hits go missing or names read "?".
  void find(const TableRef& table, std::span<const uint8_t> digest, uint64_t size, std::vector<HashHit>& hits) const;
  // The same, the table chosen by the digest's length (16, 20, 32).
  void find(std::span<const uint8_t> digest, uint64_t size, std::vector<HashHit>& hits) const;

  const SetRef& ref() const { return ref_; }

 private:
  MappedSet(std::shared_ptr<const util::MappedFile> file, SetRef ref) : file_(std::move(file)), ref_(std::move(ref)) {}
  std::shared_ptr<const util::MappedFile> file_;
  SetRef ref_;
};

// What the rest of the program holds: an owned set, or a mapped one from the index file.
class HashStore {
 public:
  HashStore() = default;  // an empty owned set
  explicit HashStore(HashSet3 set) : form_(std::move(set)) {}
  explicit HashStore(MappedSet set) : form_(std::move(set)) {}

  bool is_mapped() const { return std::holds_alternative<MappedSet>(form_); }
  // The owned set, to load into or drop from. A mapped store is read-only: asking is a
  // broken invariant (throws std::logic_error "a mapped hash set is read-only").
  HashSet3& owned();
  const HashSet3* owned_set() const { return std::get_if<HashSet3>(&form_); }
  const MappedSet* mapped_set() const { return std::get_if<MappedSet>(&form_); }

  // Every hit of one buffer: SHA-256, then SHA-1, then MD5.
  std::vector<HashHit> lookup(const hashes::FileDigests& digests) const;
  // The hits of one digest (16, 20 or 32 bytes) for a buffer of `size` bytes.
  void find(std::span<const uint8_t> digest, uint64_t size, std::vector<HashHit>& hits) const;

  // Entries per table (records of an owned set, stored counts of a mapped one).
  uint64_t md5_count() const;
  uint64_t sha1_count() const;
  uint64_t sha256_count() const;
  bool empty() const { return md5_count() == 0 && sha1_count() == 0 && sha256_count() == 0; }

  uint64_t distinct() const;
  const std::vector<std::string>& sources() const;
  // Owned: the room of the tables and names blob. Mapped: only its source names (the
  // tables stay in the mapped file).
  uint64_t heap_bytes() const;

 private:
  std::variant<HashSet3, MappedSet> form_;
};

}  // namespace quorlith::hashdb
