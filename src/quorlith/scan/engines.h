// The loaded engine set and the check of one buffer against every engine, in a fixed order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorlith/scan/report.h"
#include "quorlith/scan/yara.h"
#include "quorlith/signatures/clamav.h"
#include "quorlith/signatures/hashdb.h"
#include "quorlith/signatures/hashes.h"

namespace quorlith::scan {

// The program's own harmless test file, which the application writes for the user, and the
// SHA-256 of exactly these bytes, which every scan detects. One fact: change both together
// (a test checks that they agree).
inline constexpr std::string_view kTestFileName = "quorlith-test-file.txt";
inline constexpr std::string_view kTestFileText =
    "QUORLITH-TEST-FILE\n"
    "This harmless file is Quorlith's own test file. Quorlith flags it to show that its scan works;\n"
    "no other antivirus is meant to. It contains nothing that runs. You can delete it.\n"
    "https://corvendrake.com/quorlith/download\n";
inline constexpr hashes::Sha256 kTestFileDigest{0xfb, 0xf7, 0x55, 0xe1, 0x0f, 0x3a, 0x92, 0x8a, 0xe3, 0xcc, 0x44,
                                                0xcb, 0x54, 0xa7, 0x5b, 0x9e, 0xba, 0x17, 0xd0, 0x52, 0xd6, 0x64,
                                                0x68, 0x2a, 0xcb, 0x74, 0x28, 0xc0, 0xc9, 0x12, 0x2d, 0x6d};

// What one buffer check found.
struct BufferScan {
  std::vector<Detection> detections;       // engine order, adjacent repeats removed
  std::optional<std::string> allowlisted;  // "{name} ({source})"; then no detections
  hashes::FileDigests digests;             // always computed
  std::optional<std::string> error;        // "yara: {}" when the YARA scan failed; or PE sections left unchecked
  bool cut_short = false;                  // the stop left checks undone: the result is incomplete
};

// The engines of one load. Filled by the load, then never changed; any number of threads scan
// with it.
class Engines {
 public:
  // Every plain hash list in one store, and the names of the list files read into it.
  const hashdb::HashSet3& hash_lists() const { return hash_lists_; }
  const std::vector<std::string>& hash_list_files() const { return hash_list_files_; }
  const std::optional<clamav::ClamDb>& clamav() const { return clamav_; }
  const std::optional<yara::YaraRules>& yara() const { return yara_; }

  // The load's steps, before the set is shared. A plain hash list is read whole into the one
  // store (see HashSet3::load_plain_reader) and its file's name `source` is kept.
  hashdb::Counts add_hash_list(hashdb::ByteReader& reader, std::string source, std::string_view default_name);
  hashdb::Counts add_hash_list(std::string_view text, std::string source, std::string_view default_name);
  void set_clamav(clamav::ClamDb db) { clamav_ = std::move(db); }
  void set_yara(yara::YaraRules rules) { yara_ = std::move(rules); }

  // Checks a whole file's bytes: allow list (a hit ends the checks), hash lists, the test-file
  // digest, ClamAV file digests, PE sections, body signatures, then YARA when a scanner is
  // given (the caller's, made from `yara`). Never fails: a YARA failure comes back in `error`.
  // `parallel` runs the digests and the engines side by side on the pool, the body-signature
  // search itself in pieces (for one big file while the other workers wait); the result is the
  // same. A set `stop` (the scan's cancel) cuts the body-signature checks short between windows
  // of the file and the PE section checks between sections (then `cut_short` is set).
  // Without `parallel` it is BufferChecks fed the whole buffer at once.
  BufferScan scan_bytes(std::string_view bytes, yara::Scanner* scanner, bool parallel = false,
                        const std::atomic<bool>* stop = nullptr) const;

  // The headers of the ClamAV containers this set loaded (none without ClamAV).
  const std::vector<clamav::CvdHeader>& containers() const;

  // One line per loaded engine (hash lists, ClamAV, YARA), for reports and the load state.
  std::vector<std::string> describe() const;

  // No ClamAV signature, no YARA rule (a rule folder that is empty or whose files all failed
  // holds none) and no digest in the hash lists: "no signatures" to the callers, never a scan
  // that would report clean without a single signature to check against.
  bool empty() const;

 private:
  bool has_hash_digests() const;

  hashdb::HashSet3 hash_lists_;
  std::vector<std::string> hash_list_files_;
  std::optional<clamav::ClamDb> clamav_;
  std::optional<yara::YaraRules> yara_;
};

// The checks of one buffer fed as it is read, in pieces of kDigestStep: the three digests and the
// body signatures' anchor search read each piece while it is in the cache, so a file's bytes come
// from memory once; the checks that need the whole buffer run at the end, in scan_bytes's order,
// with the same result. Used by one thread; the engine set must outlive it.
class BufferChecks {
 public:
  // A set `stop` (the scan's cancel) cuts the checks short, as in scan_bytes.
  explicit BufferChecks(const Engines& engines, const std::atomic<bool>* stop = nullptr);
  BufferChecks(BufferChecks&&) noexcept;
  ~BufferChecks();

  // `read` is the buffer's first bytes so far: what the last call saw and more after it.
  void add(std::string_view read);
  // `bytes` is the whole buffer (what the last add saw, and any more); YARA runs with `scanner`
  // when one is given. Call once.
  BufferScan finish(std::string_view bytes, yara::Scanner* scanner);

 private:
  const Engines& engines_;
  const std::atomic<bool>* stop_;
  hashes::Digester digester_;
  size_t hashed_ = 0;
  std::optional<ndb::BodyScan> body_;
};

// The checks of a file read through a window rather than whole, for a file that turns out to need
// no check of the whole buffer: the three digests, and the anchor search only to tell whether any
// anchor occurs. A file that begins like a PE file, or in which an anchor occurs, needs the whole
// buffer (the section and body-signature checks): `add` says so at once, and the file must then be
// read and checked again whole. Without YARA only. Used by one thread; the engine set must outlive it.
class WindowChecks {
 public:
  explicit WindowChecks(const Engines& engines);

  // The bytes a window must keep past the position the anchor search has reached.
  static size_t carry(const Engines& engines);

  // `window` holds the file's bytes from some offset on; the digests take [fresh, end) of it, the
  // new bytes, and the anchor search the positions [from, to) (with the carry after `to` unless
  // the file ends there). `head` says the window begins at the file's start. False when the file
  // needs the whole buffer.
  bool add(std::string_view window, size_t fresh, size_t from, size_t to, bool head);

  // What the digest checks found: the allow list, the digest lists, the test file. Call once, when
  // every byte was added and `add` never said false.
  BufferScan finish();

 private:
  const Engines& engines_;
  hashes::Digester digester_;
};

}  // namespace quorlith::scan
