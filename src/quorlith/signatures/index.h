// The signature index file: a whole loaded ClamAV database (digest tables, body
// signatures, load counts) in one file that later starts map read-only and use in place.
// Its counting, buffered writer; the fingerprint that names it; writing, opening, and the
// open-or-rebuild step of every load.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlith/signatures/clamav.h"
#include "quorlith/signatures/index_status.h"
#include "quorlith/util/blob_writer.h"
#include "quorlith/util/error.h"
#include "quorlith/util/json.h"

namespace quorlith::index {

// The index file's writer: write errors read "writing the index file: …".
class BlobWriter : public util::BlobWriter {
 public:
  explicit BlobWriter(int fd) : util::BlobWriter(fd, "the index file") {}
};

// One input file of the folder.
struct InputFile {
  std::string name;  // lossy UTF-8
  uint64_t size = 0;
  uint64_t mtime_ns = 0;            // since 1970; 0 before it (fits 64 bits until 2554)
  std::optional<uint64_t> version;  // a container's header version; none otherwise

  friend bool operator==(const InputFile&, const InputFile&) = default;
};

// The index format's revision: a change rebuilds every index. 4 and 5: body signatures too costly to
// match are refused by the reader, so an index that kept them is not used. 6: the prefilter's
// tables are stored. 7: the cost bound counts every spelling of a gap, and loose files are read
// line by line under the line cap as members are. 8: a key sets several bits of one word of each
// prefilter bitmap. 9: a body signature record holds its hex pattern, not an expression text.
inline constexpr uint32_t kIndexRevision = 10;

struct Fingerprint {
  uint32_t revision = kIndexRevision;
  std::string app;  // the program's version text
  bool pua = false;
  std::string dir;               // canonical folder path, lossy UTF-8
  std::vector<InputFile> files;  // sorted by name bytes

  // Containers and every readable kind (the potentially-unwanted ones whatever `pua`
  // says); entries whose metadata cannot be read, and non-regular files, are left out.
  static Result<Fingerprint> of(const std::filesystem::path& folder, bool pua);
  // 8 hex digits naming the folder in index file names.
  static std::string dir_tag(std::string_view dir);
  // "clamav-{tag}-{id}.qlx".
  std::string file_name() const;
  // "clamav-{tag}-": every index file of this folder begins so.
  std::string file_prefix() const;

  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

util::Json to_json(const Fingerprint& fingerprint);
Result<Fingerprint> fingerprint_from_json(const util::Json& value);

// Writes `db` (owned stores only: "only a database read from its files can be indexed")
// with its fingerprint to `path`, created or truncated, flushed and synced. On a write
// error the partial file stays; the caller removes it.
Result<void> write(const clamav::ClamDb& db, const Fingerprint& fingerprint, const std::filesystem::path& path);

// Opens an index file read-only, mapped: the digest tables and the prefilter are used in
// place, the body signature records copied. Errors: "not an index file or cut short", "bad
// header", "header outside the file", "header: …", "built from other inputs", "body
// signatures outside the file", "prefilter outside the file", "body signatures damaged", "hash table damaged", or the
// system's.
Result<clamav::ClamDb> open(const std::filesystem::path& path, const Fingerprint& expected);

// The load of a ClamAV folder through its index: opens the index file named by the
// folder's fingerprint, or reads the folder, writes a new index (under a temporary name
// unique to this writer), deletes the folder's older index files and opens the new one.
// Fails only when the folder itself cannot be fingerprinted or read; any trouble with the
// index ends in a working database whose index_status says what happened.
Result<clamav::ClamDb> open_or_build(const std::filesystem::path& clamav_dir, const std::filesystem::path& index_dir,
                                     bool pua);

}  // namespace quorlith::index
