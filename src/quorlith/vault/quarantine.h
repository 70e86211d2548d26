// The quarantine vault: detected files moved into a private folder as scrambled,
// SHA-256-verified copies, each beside a JSON record of where it came from.
//
// An item is two files named after its id: "{id}.vault" (the bytes, scrambled by
// `keystream`, same length) and "{id}.json" (the `Item`). The folder's record files are
// the list; the vault keeps nothing in memory between calls, so any thread may use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorlith/scan/report.h"
#include "quorlith/util/error.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/json.h"

namespace quorlith::quarantine {

// One vault item; the field order is the key order of its record file.
struct Item {
  std::string id;                       // "{unix seconds}-{first 12 hex of sha256}", "-2"… on a clash
  std::filesystem::path original_path;  // canonical when it could be made so
  std::string sha256;                   // lower-case hex of the original bytes
  uint64_t size = 0;
  std::vector<scan::Detection> detections;
  uint64_t quarantined_unix = 0;
  std::optional<uint32_t> mode;   // permission bits (& 07777); none in old records
  std::optional<uint32_t> owner;  // the original's user and group ids; none in old records
  std::optional<uint32_t> group;

  bool operator==(const Item&) const = default;
};

// The record as a JSON value. A path that is not UTF-8 is written as text with U+FFFD for
// its invalid bytes, and its exact bytes go beside it as "original_path_bytes" (lower-case
// hex), so the file is restored under its own name; the key is absent for a UTF-8 path.
Result<util::Json> to_json(const Item& item);
// The record file's bytes: two-space indent, no final line feed.
Result<std::string> write_record(const Item& item);
// Reads a record: every key but `original_path_bytes`, `mode`, `owner` and `group` required,
// those may be missing or null, unknown keys ignored, a repeated key or trailing text an error.
Result<Item> read_record(std::string_view bytes);

// Scrambles or unscrambles `bytes` in place for the item `id` (XOR with a SHA-256 chain
// seeded by the id, so a content file only unscrambles under its own id).
void keystream(std::string_view id, std::span<char> bytes);

// True for a non-empty id of ASCII letters, digits and "-" only: it can never name a file
// outside the vault folder.
bool valid_id(std::string_view id);

// The points between the steps of a put; a test stops a put at each to show that a crash
// anywhere leaves the original or a complete item.
enum class PutStep {
  Read,            // the file is read and hashed; nothing written yet
  ContentCreated,  // the content file exists (empty), reserving the id
  ContentWritten,  // content written and flushed
  RecordWritten,   // record in place
  Verified,        // both read back and checked; the original is still there
  Taken,           // the original is taken away from its name, not yet checked and removed
  Removed,         // the original is gone: the move is complete
};
using PutObserver = std::function<void(PutStep)>;

// How a restore words its refusal of a target that exists, given the target as text.
using TakenMessage = std::string (*)(std::string_view target);
// "{} already exists; restore with --to <other path>".
std::string taken_pass_another(std::string_view target);

class Vault {
 public:
  // The vault of a base folder (the data home): its folder "quarantine", created with its
  // parents and set to mode 0700 (a failure of that last step is ignored). Leftovers of puts,
  // restores and deletes cut short are settled here.
  static Result<Vault> open(const std::filesystem::path& base);

  const std::filesystem::path& dir() const { return dir_; }

  // Where originals taken away by moves cut short still are, one sentence each, while their
  // folders cannot be reached: such a file is removed at the first open that reaches it.
  const std::vector<std::string>& warnings() const { return warnings_; }

  // (content path, record path) of an id. Error: "not a quarantine id: {}".
  Result<std::pair<std::filesystem::path, std::filesystem::path>> paths(std::string_view id) const;

  // The item's record. Errors: "no quarantined item {}" over the read error, or the reader's.
  Result<Item> get(std::string_view id) const;

  // Moves a regular file into the vault: its bytes and record are written and read back
  // before the original is removed. `scanned_sha256` is the digest of the bytes the scan
  // saw; the file is moved only when it still holds them (none: a finding of an engine that
  // read the file itself, whose bytes we never saw). The original is taken away from its name
  // before its last check, so a file saved over the name meanwhile is never removed. On any
  // failure the vault files written so far are removed and the original stays; a put cut
  // short after its check is settled when the vault is next opened.
  // With `scanned_as`, the file must also be that very file (a scanned root that linked to it):
  // another file that now holds the same bytes is "{} changed since it was scanned".
  // Errors: "reading {}", "{} is not a regular file", "{} changed since it was scanned",
  // "vault copy of {} did not verify; original left in place",
  // "could not remove {}: {}; nothing quarantined", the record writer's, or an I/O error.
  Result<Item> put(const std::filesystem::path& file, std::optional<std::string_view> scanned_sha256,
                   std::span<const scan::Detection> detections, const PutObserver& observe = nullptr,
                   std::optional<scan::FileIdentity> scanned_as = std::nullopt) const;

  // Every record of the folder that parses, by id ascending; fails when the folder or one
  // of its ".json" files cannot be read.
  Result<std::vector<Item>> list() const;

  // Writes the item back to `target` (else its original path) with its mode, then removes
  // the item; returns the path written. Refuses a target that exists, even as a dangling
  // link (`taken` of the target as text; by default "{} already exists; restore with --to
  // <other path>", for a caller that can pass another target), and an item whose bytes no
  // longer match ("vault item {} is damaged (SHA-256 mismatch); not restored").
  Result<std::filesystem::path> restore(std::string_view id,
                                        const std::optional<std::filesystem::path>& target = std::nullopt,
                                        TakenMessage taken = taken_pass_another) const;

  // Deletes an item for good (`delete` is taken by the language): removes its content file
  // (already missing is fine) and then its record; returns the item as recorded.
  Result<Item> remove(std::string_view id) const;

 private:
  // An item's record held under an exclusive lock until its restore or delete is done.
  struct Claim {
    Item item;
    util::Fd lock;
    std::filesystem::path content, record_path;
  };
  Result<Claim> claim(std::string_view id) const;
  // The state and steps of one put.
  struct Put;

  Vault(std::filesystem::path dir, std::vector<std::string> warnings)
      : dir_(std::move(dir)), warnings_(std::move(warnings)) {}
  std::filesystem::path dir_;
  std::vector<std::string> warnings_;
};

}  // namespace quorlith::quarantine
