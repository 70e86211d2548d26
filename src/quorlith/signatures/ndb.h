// Body signatures: ClamAV ndb/ndu lines turned into byte-oriented regular expressions, each with a
// literal anchor that a multi-pattern prefilter looks for; the matching of whole-file buffers; and the
// block that stores a finished set in the index file.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorlith/util/blob_writer.h"
#include "quorlith/util/error.h"
#include "quorlith/util/json.h"
#include "quorlith/util/mapped_file.h"
#include "quorlith/util/prefault.h"

namespace re2 {
class RE2;
}

namespace quorlith::ndb {

// The prefilter lives in ndb_prefilter.h; only the files that build, store or run it need its tables.
class Prefilter;
struct PrefilterRef;

// The file type a signature applies to; the value is ClamAV's target code.
enum class Target : uint8_t { Any = 0, Pe = 1, Elf = 6, MachO = 9, Pdf = 10 };

// The target with that ClamAV code, if it is one of ours.
std::optional<Target> target_from_code(uint8_t code);

// True when `buffer` is of the type `target` names (Pe: starts "MZ"; Elf: 7F "ELF"; MachO: one of the
// six magic numbers; Pdf: "%PDF-" wholly within the first 1024 bytes; Any: always).
bool target_matches(Target target, std::string_view buffer);

// Where a match must start.
struct Offset {
  enum class Kind : uint8_t { Any = 0, At = 1, Range = 2, FromEnd = 3 };
  Kind kind = Kind::Any;
  uint64_t n = 0;  // At, Range, FromEnd
  uint64_t m = 0;  // Range: starts n through n + m

  static Offset any() { return {}; }
  static Offset at(uint64_t n) { return {Kind::At, n, 0}; }
  static Offset range(uint64_t n, uint64_t m) { return {Kind::Range, n, m}; }
  static Offset from_end(uint64_t n) { return {Kind::FromEnd, n, 0}; }
  bool operator==(const Offset&) const = default;
};

// Why a line was refused; the code orders the skip counters.
enum class Skip : uint8_t {
  Malformed = 0,
  Ignored = 1,
  TargetUnsupported = 2,
  OffsetUnsupported = 3,
  PatternUnsupported = 4,
  NoAnchor = 5,
  TooLarge = 6,
  GapTooLarge = 7,
};

// The text load counts show for a reason ("malformed line", "on the ignore list", …).
std::string_view skip_text(Skip reason);

// Signature names, compared exactly.
using NameSet = std::set<std::string, std::less<>>;

// Removed signatures per source name.
using SourceCounts = std::map<std::string, uint64_t>;

// Largest distances from a match's start to its anchor's start, and from the anchor's end to the
// match's end. Only a signature with a window is tested in a window around an anchor hit.
struct Window {
  uint32_t before = 0;
  uint32_t after = 0;
  bool operator==(const Window&) const = default;
};

// A signature's pattern compiled for matching (internal/ndb_compile.h).
struct CompiledPattern;

// A compiled pattern built on first use. Readers after the first need no lock; a thread that
// arrives while another builds it waits. A failed compile is stored too and reads as null.
class RegexCell {
 public:
  RegexCell() = default;
  ~RegexCell();
  // Copies start empty; a move takes the compiled value (only before the cell is shared).
  RegexCell(const RegexCell&) {}
  RegexCell& operator=(const RegexCell&);
  RegexCell(RegexCell&& other) noexcept;
  RegexCell& operator=(RegexCell&& other) noexcept;

  // The pattern compiled from the hex pattern field `hex`, built once.
  const CompiledPattern* get(std::string_view hex) const;

 private:
  void reset() noexcept;
  mutable std::atomic<uintptr_t> state_{0};
};

// One accepted signature. Its texts lie in the set that holds it (or the index file it was read
// from), so signatures are cheap to read and to move.
class BodySig {
 public:
  BodySig() = default;
  BodySig(std::string_view name, uint16_t source, Target target, Offset offset, std::string_view hex,
          std::optional<Window> window)
      : name_(name), source_(source), target_(target), offset_(offset), hex_(hex), window_(window) {}

  std::string_view name() const { return name_; }  // the line's first field as written
  uint16_t source() const { return source_; }      // index into the set's sources
  Target target() const { return target_; }
  const Offset& offset() const { return offset_; }
  std::string_view hex() const { return hex_; }  // the pattern field as written
  const std::optional<Window>& window() const { return window_; }

  // The compiled pattern, or null when it does not compile. Run it anchored at a start or as a
  // search of a stretch of bytes; never as a search for a "^"-prefixed form.
  const re2::RE2* regex() const;
  // The same, with the bit-parallel form of a bounded pattern that matching uses instead.
  const CompiledPattern* compiled() const;

  // The most bytes a match can span, when it is bounded (windowed signatures).
  std::optional<uint64_t> longest_match() const;

  // True when the signature matches the whole-file `buffer` by its target and offset. A set
  // `stop` is looked at during long searches, which then give false. A pattern with gaps that
  // have no upper bound is matched stretch by stretch, each searched in bounded pieces: a
  // stretch must start at or after the earliest end of the one before, plus the gap's least
  // width.
  bool is_match(std::string_view buffer, const std::atomic<bool>* stop = nullptr) const;

 private:
  std::string_view name_;
  uint16_t source_ = 0;
  Target target_ = Target::Any;
  Offset offset_;
  std::string_view hex_;
  std::optional<Window> window_;
  RegexCell regex_;
};

// Where the body block lies in the index file, and the source names its records index.
struct BodyRef {
  uint64_t off = 0;
  uint64_t len = 0;
  uint64_t count = 0;
  std::vector<std::string> sources;
  bool operator==(const BodyRef&) const = default;

  util::Json to_json() const;
  // Every key required; the wrong JSON type names "struct BodyRef".
  static Result<BodyRef> from_json(const util::Json& value);
};

// The body signatures of one ClamAV database, finished (by a BodySigsBuilder, or read from the
// index file): only read, by any number of threads at once (scan), and written to the index.
//
// Invariants: the signatures and their anchors have the same length and order; a prefilter hit's
// pattern id is the index of its signature.
class BodySigs {
 public:
  BodySigs();
  BodySigs(BodySigs&&) noexcept;
  BodySigs& operator=(BodySigs&&) noexcept;
  ~BodySigs();

  using Signatures = std::vector<BodySig, util::PrefaultAllocator<BodySig>>;
  // Views into the set's texts, or into the index file the set was read from.
  using Anchors = std::vector<std::string_view, util::PrefaultAllocator<std::string_view>>;

  const Signatures& signatures() const { return signatures_; }
  // The literal bytes the prefilter looks for, one per signature.
  const Anchors& anchors() const { return anchors_; }
  // The source names signatures refer to by number.
  const std::vector<std::string>& sources() const { return sources_; }
  // The lines refused, per reason.
  const std::map<Skip, uint64_t>& skips() const { return skips_; }
  // The sum of all skip counters.
  uint64_t skipped_total() const;
  // Built over the anchors; null when there are none.
  const Prefilter* prefilter() const { return prefilter_.get(); }

  // The names of the signatures matching the whole-file `buffer`, each once, in signature order.
  // Views into this set. Without a prefilter nothing matches. A set `stop` is looked at between
  // the checks of one buffer; the names found until then come back, and `cut_short` (when given)
  // says whether the stop left checks undone.
  std::vector<std::string_view> scan(std::string_view buffer, const std::atomic<bool>* stop = nullptr,
                                     bool* cut_short = nullptr) const;

  // Stretches of this many bytes are searched side by side by scan_in_pieces.
  static constexpr size_t kPieceBytes = size_t{4} << 20;

  // The same names as scan, with the anchor search and the checks it calls for spread over the
  // pool: the buffer is searched in stretches of `piece_bytes`, each seeing the next one's first
  // bytes as far as an anchor reaches, and windows and offsets are still taken from the whole
  // buffer. For one big file, while the other workers wait for it.
  std::vector<std::string_view> scan_in_pieces(std::string_view buffer, size_t piece_bytes = kPieceBytes,
                                               const std::atomic<bool>* stop = nullptr,
                                               bool* cut_short = nullptr) const;

  // Whether an anchor occurs in `text` starting in [from, to); `text` is read as far as such an
  // occurrence reaches (anchor_reach() bytes past `to`, or its end). Every signature has an anchor,
  // so a buffer in which none occurs matches no signature.
  bool any_anchor_in(std::string_view text, size_t from, size_t to) const;
  // How far an anchor reaches past its first byte: the longest anchor less one byte (0 without).
  size_t anchor_reach() const;

  // Estimated heap bytes: signature records with their names and patterns, anchors, prefilter.
  uint64_t heap_bytes() const;

  // The bytes a signature's target is told by: the head of a buffer.
  static constexpr size_t kTargetBytes = 1024;

  // Writes the alignment bytes and the block of records; returns where the block lies.
  Result<BodyRef> write_index(util::BlobWriter& writer) const;
  // Writes the prefilter's tables (none stored when there is no prefilter).
  Result<PrefilterRef> write_prefilter(util::BlobWriter& writer) const;

  // Rebuilds a set from the block's bytes; none when the block is damaged. The prefilter is used in
  // place from `prefilter_block` when one is given (a damaged one fails the read), else built. With
  // the `mapping` the blocks lie in, the records' pages are let go once read and the mapping is kept
  // alive by the prefilter.
  static std::optional<BodySigs> from_index(std::string_view block, const BodyRef& ref,
                                            std::shared_ptr<const util::MappedFile> mapping = nullptr,
                                            std::optional<std::string_view> prefilter_block = std::nullopt);

 private:
  friend class BodySigsBuilder;

  // Keeps `text` as long as the set lives; the view is what a signature holds.
  std::string_view keep(std::string text);
  // Builds the prefilter over the anchors; none when there are no anchors.
  void build_prefilter();

  Signatures signatures_;
  Anchors anchors_;
  std::vector<std::string> sources_;
  std::unique_ptr<const Prefilter> prefilter_;
  std::map<Skip, uint64_t> skips_;
  std::deque<std::string> texts_;  // a deque never moves what it holds
  std::shared_ptr<const util::MappedFile> mapping_;
};

// Gathers the body signatures of a database from its member texts; finish() applies what only the
// whole set can settle (the compile check and the prefilter).
class BodySigsBuilder {
 public:
  // Reads every line of one member's text under the source name; lines whose name is in `ignore`
  // are refused as Ignored. Returns the number of signatures added.
  size_t load_text(std::string_view text, const NameSet& ignore, std::string_view source);

  // Reads one line. True when a signature was added; false for a blank or comment line and for a
  // refused line (which is counted under its reason).
  bool add_line(std::string_view line, const NameSet& ignore);

  // Adds one to the counter of `reason`.
  void skip(Skip reason);

  // Removes the signatures named in `names` (counted as Ignored). Returns the removals per source.
  SourceCounts drop_names(const NameSet& names);

  // Keeps the signatures whose flag is true (one flag per signature), with their anchors. Returns
  // the removals per source.
  SourceCounts retain_by(const std::vector<bool>& keep);

  // What is gathered so far.
  const BodySigs::Signatures& signatures() const { return set_.signatures(); }
  const BodySigs::Anchors& anchors() const { return set_.anchors(); }
  const std::vector<std::string>& sources() const { return set_.sources(); }
  const std::map<Skip, uint64_t>& skips() const { return set_.skips(); }
  uint64_t skipped_total() const { return set_.skipped_total(); }

  // Removes the signatures whose expression does not compile within the size limit, or whose
  // counted gaps would make compiling or matching too costly (counted as TooLarge; checked in
  // parallel), and builds the prefilter. `removed` (when given) gets the removals per source.
  BodySigs finish(SourceCounts* removed = nullptr) &&;

 private:
  BodySigs set_;
  uint16_t current_source_ = 0;
};

// The search of one buffer with a set's body signatures while the buffer is being read: each
// piece is searched for anchors as it arrives, while it is in the cache, and what needs more of
// the buffer (a window past what is read, the whole-buffer checks) waits for the rest. The names
// are those BodySigs::scan gives for the whole buffer. Used by one thread; the set must outlive it.
class BodyScan {
 public:
  // A set `stop` is looked at between the checks, as in BodySigs::scan.
  explicit BodyScan(const BodySigs& set, const std::atomic<bool>* stop = nullptr);
  BodyScan(BodyScan&&) noexcept;
  ~BodyScan();

  // `read` is the buffer's first bytes so far: what the last call saw and more after it.
  void add(std::string_view read);
  // `buffer` is the whole buffer (what the last add saw, and any more). Call once.
  std::vector<std::string_view> finish(std::string_view buffer, bool* cut_short = nullptr);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorlith::ndb
