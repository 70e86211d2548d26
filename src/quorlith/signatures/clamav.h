// The ClamAV database: container headers, member kinds, the load of a database folder
// (containers and loose member files) into digest stores and body signatures, its load
// counts, and the lookups a scan makes.
#pragma once

#include <atomic>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorlith/signatures/hashdb.h"
#include "quorlith/signatures/index_status.h"
#include "quorlith/signatures/ndb.h"
#include "quorlith/util/error.h"
#include "quorlith/util/json.h"

namespace quorlith::clamav {

// The 512-byte text header of one CVD/CLD container. Field order is the JSON key order.
struct CvdHeader {
  std::string file;  // the container's file name (lossy UTF-8)
  std::string built;
  uint64_t version = 0;
  uint64_t signatures = 0;
  uint64_t functionality_level = 0;
  std::string builder;

  friend bool operator==(const CvdHeader&, const CvdHeader&) = default;
};

// Size of a container header.
inline constexpr size_t kHeaderSize = 512;

// Parses the header bytes (callers pass the first 512 bytes of the file). Only the magic
// and the field count are checked; numbers that do not parse read as 0.
// Error: "{name}: not a ClamAV database header".
Result<CvdHeader> parse_header(std::string_view name, std::string_view bytes);

// Reads and parses the header of the container file at `path`, named `name` in errors. The
// open does not block: a FIFO named like a container cannot hang the caller. Errors: the
// system's, "{name}: shorter than a container header", and those of parse_header.
Result<CvdHeader> read_header(const std::filesystem::path& path, std::string_view name);

// Whether members of `kind` are loaded; the potentially-unwanted kinds only with `pua`.
// Containers (cvd, cld) are not members: false.
bool wanted(std::string_view kind, bool pua);

// Every member kind the loader can read, with the potentially-unwanted kinds.
bool readable_kind(std::string_view kind);
// Whether files of `kind` are containers (cvd, cld) that hold member files.
bool is_container_kind(std::string_view kind);

// What a load read and skipped. Maps are ordered by key bytes; field order is JSON key order.
struct Coverage {
  std::vector<CvdHeader> containers;
  std::map<std::string, std::pair<uint64_t, uint64_t>> by_type;  // kind -> (loaded, skipped)
  std::map<std::string, uint64_t> ndb_skips;                     // skip reason -> count
  std::map<std::string, uint64_t> unread;                        // kind -> lines; "cbc (files)"

  friend bool operator==(const Coverage&, const Coverage&) = default;
};

util::Json to_json(const CvdHeader& header);
util::Json to_json(const std::vector<CvdHeader>& headers);
util::Json to_json(const Coverage& coverage);
// Strict readers: every key required, duplicates refused by the parser, unknown keys
// ignored; the array form (values in key order) is accepted too.
Result<CvdHeader> cvd_header_from_json(const util::Json& value);
Result<Coverage> coverage_from_json(const util::Json& value);

// One signature found in a PE section: (signature name, list file name).
using SectionHit = std::pair<std::string, std::string>;

// A loaded ClamAV database, only read once made, by any number of scan threads at once. Made
// by load_dir (owned stores, through a ClamDbBuilder) or opened from the index file (mapped
// stores).
class ClamDb {
 public:
  ClamDb() = default;
  // A finished database from its stores: the index reader's way in (a load goes through
  // ClamDbBuilder).
  ClamDb(hashdb::HashStore file_hashes, hashdb::HashStore section_hashes, hashdb::HashStore allow_list,
         ndb::BodySigs body, Coverage coverage);
  ClamDb(ClamDb&&) noexcept = default;
  ClamDb& operator=(ClamDb&&) noexcept = default;

  const hashdb::HashStore& file_hashes() const { return file_hashes_; }        // hdb, hsb (+ hdu, hsu)
  const hashdb::HashStore& section_hashes() const { return section_hashes_; }  // mdb, msb (+ mdu, msu)
  const hashdb::HashStore& allow_list() const { return allow_list_; }          // fp, sfp
  const ndb::BodySigs& body() const { return body_; }                          // ndb (+ ndu)
  const Coverage& coverage() const { return coverage_; }

  // Whether the stores came from the index, were built into it or stay in memory: set by
  // whoever opened or built it.
  const std::optional<index::IndexStatus>& index_status() const { return index_status_; }
  void set_index_status(index::IndexStatus status) { index_status_ = std::move(status); }

  // Reads every regular file of `folder` (links followed, subfolders not entered) in byte
  // order of the names: containers (cvd, cld) and loose member files of the loaded kinds,
  // then finishes the database. Any file that fails fails the whole load.
  static Result<ClamDb> load_dir(const std::filesystem::path& folder, bool pua);

  // The section signatures that match a whole file's bytes, in section order (MD5, SHA-1,
  // then SHA-256 hits within a section). Only the digests with a non-empty table are
  // computed; without section signatures the buffer is not parsed. Sections that name the same
  // bytes are hashed once; the bytes hashed stop at twice the buffer's size, the sections past
  // that left out (then `capped` is set). A set `stop` is looked at between sections (then
  // `cut_short` is set when sections were left).
  std::vector<SectionHit> scan_sections(std::string_view buffer, const std::atomic<bool>* stop = nullptr,
                                        bool* cut_short = nullptr, bool* capped = nullptr) const;

  // An estimate of the heap the database holds (mapped tables not counted).
  uint64_t heap_bytes() const;

 private:
  hashdb::HashStore file_hashes_;
  hashdb::HashStore section_hashes_;
  hashdb::HashStore allow_list_;
  ndb::BodySigs body_;
  Coverage coverage_;
  std::optional<index::IndexStatus> index_status_;
};

// Gathers a database from containers and member files; finish() applies what only the whole
// set can settle (the ignore lists, the body signatures' compile check and prefilter).
class ClamDbBuilder {
 public:
  // Reads one container: its header goes to coverage.containers before any member; the
  // loaded kinds go into the stores, the others are counted in coverage.unread. Errors of
  // the file, the header, the archive and every member read are returned; running out of
  // memory is an error too.
  Result<void> load_container(const std::filesystem::path& path, bool pua);

  // Loads one member's bytes by the kind of its name (lossy UTF-8). Kinds not wanted are
  // ignored.
  void load_member(std::string_view name, std::string_view bytes, bool pua);

  // Loads a wanted kind from a stream, line by line under the line cap: neither a member nor a
  // loose file is ever held whole. `size_hint` (0: none) only sizes the digest tables. Read
  // errors are returned, running out of memory too (naming the member).
  Result<void> load_stream(hashdb::ByteReader& reader, const std::string& name, uint64_t size_hint, bool pua);

  // Loads one loose database file of a wanted kind, streamed like a member.
  Result<void> load_file(const std::filesystem::path& path, const std::string& name, bool pua);

  // Adds to the (loaded, skipped) counts of a kind.
  void add(std::string_view kind, uint64_t loaded, uint64_t skipped);

  // Counts a body signature line that was not loaded.
  void skip_body(std::string_view kind, ndb::Skip why);

  // Applies the ignore set, finishes the body signatures and settles by_type and ndb_skips.
  ClamDb finish() &&;

  // The three digest stores a member kind can load into.
  enum class Store { FileHashes, SectionHashes, AllowList };

 private:
  hashdb::HashStore& store(Store which);

  hashdb::HashStore file_hashes_;
  hashdb::HashStore section_hashes_;
  hashdb::HashStore allow_list_;
  Coverage coverage_;
  ndb::BodySigsBuilder body_;
  hashdb::NameSet ignore_;  // from ign, ign2
};

}  // namespace quorlith::clamav
