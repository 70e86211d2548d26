// Gathering body signatures: ndb lines read (fields, target, offset; the hex pattern is read by
// ndb_compile.cpp), names dropped and signatures retained; and telling a buffer's file type.
#include "quorlith/signatures/ndb.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "quorlith/signatures/internal/ndb_compile.h"
#include "quorlith/signatures/internal/ndb_prefilter.h"
#include "quorlith/util/utf8.h"

namespace quorlith::ndb {
namespace {

// Reads signature lines into the records of a set, later removes some of them, and tells whether a
// buffer is of a target's file type. load_text settles the source number and hands each line to
// add_line, which parses the fields in order and either stores one record with its anchor or
// counts one skip reason. Records hold views of texts that the set owns. Signatures and anchors
// are parallel arrays, so retain_by, which drop_names goes through, compacts both together.
std::optional<Offset> parse_offset(std::string_view field) {
  using util::parse_u64_plus;
  if (field == "*") return Offset::any();
  if (field.size() > 4 && field.starts_with("EOF-")) {
    auto n = parse_u64_plus(field.substr(4));
    if (!n) return std::nullopt;
    return Offset::from_end(*n);
  }
  if (auto comma = field.find(','); comma != std::string_view::npos) {
    auto n = parse_u64_plus(field.substr(0, comma));
    auto m = parse_u64_plus(field.substr(comma + 1));
    if (!n || !m) return std::nullopt;
    return Offset::range(*n, *m);
  }
  auto n = parse_u64_plus(field);
  if (!n) return std::nullopt;
  return Offset::at(*n);
}

// Compares the text exactly, so "01" is refused although its number is known. The codes accepted
// here and in target_from_code have to stay in step.
std::optional<Target> parse_target(std::string_view field) {
  if (field == "0") return Target::Any;
  if (field == "1") return Target::Pe;
  if (field == "6") return Target::Elf;
  if (field == "9") return Target::MachO;
  if (field == "10") return Target::Pdf;
  return std::nullopt;
}

}  // namespace

// A plain cast would let a code such as 2 become a Target without an enumerator; the switch gives
// none instead.
std::optional<Target> target_from_code(uint8_t code) {
  switch (code) {
    case 0:
      return Target::Any;
    case 1:
      return Target::Pe;
    case 6:
      return Target::Elf;
    case 9:
      return Target::MachO;
    case 10:
      return Target::Pdf;
    default:
      return std::nullopt;
  }
}

std::string_view skip_text(Skip reason) {
  switch (reason) {
    case Skip::Malformed:
      return "malformed line";
    case Skip::Ignored:
      return "on the ignore list";
    case Skip::TargetUnsupported:
      return "target type not supported";
    case Skip::OffsetUnsupported:
      return "offset form not supported";
    case Skip::PatternUnsupported:
      return "pattern form not supported";
    case Skip::NoAnchor:
      return "no fixed run of 4+ bytes";
    case Skip::TooLarge:
      return "pattern too large to compile";
    case Skip::GapTooLarge:
      return "byte gap over 256 (not yet supported)";
  }
  return "unknown";
}

size_t BodySigsBuilder::load_text(std::string_view text, const NameSet& ignore, std::string_view source) {
  auto& sources = set_.sources_;
  // A source name is stored once, so two texts loaded under the same name share one number.
  auto it = std::find(sources.begin(), sources.end(), source);
  if (it == sources.end()) it = sources.insert(sources.end(), std::string(source));
  current_source_ = static_cast<uint16_t>(it - sources.begin());
  size_t added = 0;
  for (std::string_view line : util::lines(text))
    if (add_line(line, ignore)) ++added;
  return added;
}

// The checks run in field order and the first that fails gives the one reason counted. Nothing is
// stored until all have passed, so a refused line leaves no texts behind.
bool BodySigsBuilder::add_line(std::string_view raw, const NameSet& ignore) {
  std::string_view line = util::trim(raw);
  if (line.empty() || line.front() == '#') return false;

  std::string_view fields[4];
  size_t n_fields = 0, from = 0;
  // "A:0:*:4d5a:51" gives "A", "0", "*" and "4d5a", while "A:0:*" stops at three fields and is
  // malformed. An empty field between two colons still counts as a field.
  while (n_fields < 4) {
    size_t colon = line.find(':', from);
    fields[n_fields++] = line.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from);
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  auto refuse = [&](Skip reason) {
    skip(reason);
    return false;
  };
  // Fields after the fourth (ClamAV's functionality levels) are not read.
  if (n_fields < 4) return refuse(Skip::Malformed);

  if (!ignore.empty() && ignore.contains(fields[0])) return refuse(Skip::Ignored);
  auto target = parse_target(fields[1]);
  if (!target) return refuse(Skip::TargetUnsupported);
  auto offset = parse_offset(fields[2]);
  if (!offset) return refuse(Skip::OffsetUnsupported);
  auto translated = translate_full(fields[3]);
  if (!translated) return refuse(translated.error());

  std::optional<Window> window;
  constexpr uint64_t kLimit = uint64_t{1} << 32;
  // A distance that is unknown or does not fit in 32 bits leaves the window empty; the signature
  // is still added.
  if (translated->before && translated->after && *translated->before < kLimit && *translated->after < kLimit)
    window = Window{static_cast<uint32_t>(*translated->before), static_cast<uint32_t>(*translated->after)};
  // The fields are views of the caller's text, so they are copied into the set before the record
  // refers to them.
  const std::string_view name = set_.keep(std::string(fields[0]));
  const std::string_view hex = set_.keep(std::string(fields[3]));
  BodySig sig(name, current_source_, *target, *offset, hex, window);
  set_.signatures_.push_back(std::move(sig));
  set_.anchors_.push_back(set_.keep(std::move(translated->anchor)));
  return true;
}

void BodySigsBuilder::skip(Skip reason) { ++set_.skips_[reason]; }

// Out of line, where the prefilter's type is complete.
BodySigs::BodySigs() = default;
// The records' views survive a move because the deque hands over its strings in place, without
// copying them.
BodySigs::BodySigs(BodySigs&&) noexcept = default;
BodySigs& BodySigs::operator=(BodySigs&&) noexcept = default;
BodySigs::~BodySigs() = default;

// The view is taken of the stored string, not of the argument, whose bytes may lie inside the
// string object itself when it is short.
std::string_view BodySigs::keep(std::string text) { return texts_.emplace_back(std::move(text)); }

uint64_t BodySigs::skipped_total() const {
  return std::accumulate(skips_.begin(), skips_.end(), uint64_t{0},
                         [](uint64_t sum, const auto& kv) { return sum + kv.second; });
}

bool target_matches(Target target, std::string_view buffer) {
  switch (target) {
    case Target::Any:
      return true;
    case Target::Pe:
      return buffer.starts_with("MZ");
    case Target::Elf:
      return buffer.starts_with(
          "\x7f"
          "ELF");
    case Target::MachO: {
      static constexpr std::string_view kMagics[] = {"\xfe\xed\xfa\xce", "\xce\xfa\xed\xfe", "\xfe\xed\xfa\xcf",
                                                     "\xcf\xfa\xed\xfe", "\xca\xfe\xba\xbe", "\xbe\xba\xfe\xca"};
      return std::any_of(std::begin(kMagics), std::end(kMagics),
                         [&](std::string_view m) { return buffer.starts_with(m); });
    }
    case Target::Pdf:
      // The marker may start at byte 1019 at the latest, as its five bytes must end by 1024. A
      // shorter buffer is searched whole.
      return buffer.substr(0, 1024).find("%PDF-") != std::string_view::npos;
  }
  return false;
}

// Compacts in place and keeps the order: flags true, false, true move record 2 into slot 1 and
// leave two. The texts of removed records stay in the set. Indexes change, so this has to come
// before a prefilter is built, whose pattern ids are these indexes. No skip counter is touched;
// that is left to the caller.
SourceCounts BodySigsBuilder::retain_by(const std::vector<bool>& keep) {
  auto& signatures = set_.signatures_;
  auto& anchors = set_.anchors_;
  // Thrown before anything is changed. Surplus flags are not read.
  if (keep.size() < signatures.size()) throw std::logic_error("retain_by needs one flag per signature");
  SourceCounts removed;
  size_t out = 0;
  for (size_t i = 0; i < signatures.size(); ++i) {
    if (!keep[i]) {
      const uint16_t s = signatures[i].source();
      ++removed[s < set_.sources_.size() ? set_.sources_[s] : std::string()];
      continue;
    }
    // Until the first removal both indexes are equal, and a record would be moved onto itself.
    if (out != i) {
      signatures[out] = std::move(signatures[i]);
      anchors[out] = anchors[i];
    }
    ++out;
  }
  signatures.resize(out);
  anchors.resize(out);
  return removed;
}

SourceCounts BodySigsBuilder::drop_names(const NameSet& names) {
  if (names.empty()) return {};
  const auto& signatures = set_.signatures_;
  std::vector<bool> keep(signatures.size());
  for (size_t i = 0; i < signatures.size(); ++i) keep[i] = !names.contains(signatures[i].name());
  SourceCounts removed = retain_by(keep);
  uint64_t total = 0;
  for (const auto& [source, n] : removed) total += n;
  // Adding only a positive total keeps a zero entry for the reason out of the counters.
  if (total > 0) set_.skips_[Skip::Ignored] += total;
  return removed;
}

}  // namespace quorlith::ndb
