/*
 * Builds a ClamDb from a folder of ClamAV databases and matches the sections of PE files against
 * it. load_dir sends containers through load_container and loose files through load_file; both end
 * in load_stream, which streams digest lists into hash sets and passes other text in batches to
 * load_member. Ignored names only collect in ignore_ during loading. finish applies them, so it
 * has to come after the last load, and it uses up the builder. Coverage is kept along the way, and
 * later removals move counts from loaded to skipped.
 */
#include "quorlith/signatures/clamav.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "quorlith/signatures/hashes.h"
#include "quorlith/signatures/internal/clamav_container.h"
#include "quorlith/signatures/pe.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/memtrace.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/utf8.h"

namespace quorlith::clamav {
namespace {

constexpr size_t kPiece = 1 << 16;

// Reads a member that is not loaded, counting its lines into the unread counts.
Result<void> count_unread(Member& member, const std::string& kind, Coverage& coverage) {
  uint64_t lines = 0;
  // Starting with a line feed makes an empty member count as 0 lines. For "a\nb" the loop finds
  // one line feed and the final "b" adds one more, giving 2.
  char last = '\n';
  std::vector<char> piece(kPiece);
  for (;;) {
    QUORLITH_ASSIGN_OR_RETURN(const size_t n, member.read(piece));
    if (n == 0) break;
    for (size_t i = 0; i < n; ++i) lines += piece[i] == '\n';
    last = piece[n - 1];
  }
  if (last != '\n') ++lines;  // a last line without its line feed
  // These members are read to the end, so damage or the size cap still fails the load, but they
  // leave no entry in the unread counts.
  if (kind.empty() || kind == "info" || kind == "cfg") return {};
  if (kind == "cbc")
    ++coverage.unread["cbc (files)"];
  else
    coverage.unread[kind] += lines;
  return {};
}

struct ListKind {
  std::string_view kind;
  ClamDbBuilder::Store store;
  // Field order of a line: 0 means digest, then size; 1 means size, then digest.
  int layout;
  // Whether the size hint may reserve memory up front.
  bool reserve;
  // Picks the table that the reservation goes to. It does not limit what is accepted, as insert_id
  // chooses the table by digest length.
  bool sha256;
};

constexpr auto kFile = ClamDbBuilder::Store::FileHashes;
constexpr auto kSection = ClamDbBuilder::Store::SectionHashes;
constexpr auto kAllow = ClamDbBuilder::Store::AllowList;

// The digest lists, which are streamed rather than read whole.
constexpr ListKind kLists[] = {
    {"hdb", kFile, 0, true, false},    {"hsb", kFile, 0, true, true},     {"hdu", kFile, 0, true, false},
    {"hsu", kFile, 0, true, true},     {"mdb", kSection, 1, true, false}, {"msb", kSection, 1, true, true},
    {"mdu", kSection, 1, true, false}, {"msu", kSection, 1, true, true},  {"fp", kAllow, 0, false, false},
    {"sfp", kAllow, 0, false, false},
};

// Null means the kind is not a digest list, and callers use that to choose the text path.
const ListKind* list_kind(std::string_view kind) {
  for (const auto& list : kLists)
    if (list.kind == kind) return &list;
  return nullptr;
}

constexpr size_t kBatch = size_t{1} << 20;

// Body signature and ignore lines go to load_member a batch of whole lines at a time, so what a
// member or file holds never sits in memory at once.
Result<void> load_text_stream(ClamDbBuilder& db, hashdb::KeptError& reader, const std::string& name,
                              const std::string& kind, bool pua) {
  hashdb::LineReader lines(reader);
  std::string batch;
  bool loaded = false;
  // The batch goes in under the full member name each time, so the counts of all batches add up
  // under one kind.
  auto flush = [&] {
    db.load_member(name, batch, pua);
    batch.clear();
    loaded = true;
  };
  while (auto line = lines.next()) {
    if (line->too_long) {
      // An overlong body signature is counted as malformed unless it is blank or a comment. An
      // overlong ignore line is passed over without a count.
      if ((kind == "ndb" || kind == "ndu") && !hashdb::blank_or_comment(line->text))
        db.skip_body(kind, ndb::Skip::Malformed);
      continue;
    }
    batch.append(line->text);
    batch.push_back('\n');
    // The test follows the append, so a batch ends on a whole line and can exceed kBatch by part
    // of one.
    if (batch.size() >= kBatch) flush();
  }
  // LineReader ends the same way on an error as at the end of the input, so the kept error has to
  // be asked for. Batches flushed earlier stay loaded; the pending one is dropped.
  if (reader.error()) return fail(*reader.error());
  // An empty input is still flushed once, which gives an empty ndb or ndu file its by_type entry
  // of 0 loaded and 0 skipped.
  if (!batch.empty() || !loaded) flush();
  return {};
}

}  // namespace

Result<void> ClamDbBuilder::load_container(const std::filesystem::path& path, bool pua) {
  auto on_header = [&](CvdHeader header) { coverage_.containers.push_back(std::move(header)); };
  auto on_member = [&](Member& member) -> Result<void> {
    const std::string kind = util::db_kind(member.name());
    // An unwanted member is read too, because its lines are reported as unread.
    if (!wanted(kind, pua)) return count_unread(member, kind, coverage_);
    auto loaded = load_stream(member, member.name(), member.stated_size(), pua);
    if (loaded) util::memtrace(member.name());
    return loaded;
  };
  return read_container(path, on_header, on_member);
}

Result<void> ClamDbBuilder::load_stream(hashdb::ByteReader& source, const std::string& name, uint64_t size_hint,
                                        bool pua) {
  const std::string kind = util::db_kind(name);
  if (!wanted(kind, pua)) return {};
  // The line readers drop the error of a failed read. This wrapper remembers it so that it can be
  // checked once they have finished.
  hashdb::KeptError reader(source);
  // Growing the tables can throw on huge input. Both exceptions become an ordinary error here, so
  // callers see one kind of failure.
  try {
    if (const ListKind* list = list_kind(kind)) {
      hashdb::HashSet3& set = store(list->store).owned();
      // The hint only saves reallocations: a size of 0, or a wrong one, changes no result.
      if (list->reserve) set.reserve_for(size_hint, list->sha256);
      const auto counts = set.load_clamav_reader(reader, name, list->layout);
      // This comes before add, so a list that broke off midway reports an error and not a partial
      // count. Records inserted up to then remain in the set.
      if (reader.error()) return fail(*reader.error());
      add(kind, counts.loaded, counts.bad);
    } else if (auto r = load_text_stream(*this, reader, name, kind, pua); !r) {
      return r;
    }
  } catch (const std::bad_alloc&) {
    return fail("out of memory loading {}", name);
  } catch (const std::length_error&) {
    return fail("out of memory loading {}", name);
  }
  return {};
}

Result<void> ClamDbBuilder::load_file(const std::filesystem::path& path, const std::string& name, bool pua) {
  QUORLITH_ASSIGN_OR_RETURN(auto fd, util::open_regular(path));
  // A file's stated size may be all holes: it sizes nothing.
  hashdb::FileReader reader(std::move(fd));
  return load_stream(reader, name, 0, pua);
}

void ClamDbBuilder::load_member(std::string_view name, std::string_view bytes, bool pua) {
  const std::string kind = util::db_kind(name);
  if (!wanted(kind, pua)) return;
  if (const ListKind* list = list_kind(kind)) {
    // The list reader decodes line by line, as lossily as decoding the whole text would.
    const auto counts = store(list->store).owned().load_clamav_text(bytes, name, list->layout);
    add(kind, counts.loaded, counts.bad);
    return;
  }
  const std::string text = util::lossy_utf8(bytes);
  if (kind == "ndb" || kind == "ndu") {
    // skipped_total runs over everything loaded so far, so only its growth belongs to this text.
    // If it goes from 40 to 43 while 100 signatures are added, the kind gains 100 loaded and 3
    // skipped.
    const uint64_t skipped_before = body_.skipped_total();
    const size_t added = body_.load_text(text, {}, name);
    add(kind, added, body_.skipped_total() - skipped_before);
    return;
  }
  // ign2 lines start with the signature name ("name:digest"); ign lines end with it.
  const bool name_first = kind == "ign2";
  for (std::string_view line : util::lines(text)) {
    line = util::trim(line);
    if (line.empty()) continue;
    // "Foo-1:abcd" in an ign2 file and "x.ndb:12:Foo-1" in an ign file both yield "Foo-1". Without
    // a colon the whole line is the name.
    size_t colon = name_first ? line.find(':') : line.rfind(':');
    if (colon == std::string_view::npos)
      ignore_.emplace(line);
    else
      ignore_.emplace(name_first ? line.substr(0, colon) : line.substr(colon + 1));
  }
}

void ClamDbBuilder::add(std::string_view kind, uint64_t loaded, uint64_t skipped) {
  auto& counts = coverage_.by_type[std::string(kind)];
  counts.first += loaded;
  counts.second += skipped;
}

// Records the skip by reason in body_ and by kind in the coverage. load_member measures growth
// only around its own load_text call, so it does not count this skip again.
void ClamDbBuilder::skip_body(std::string_view kind, ndb::Skip why) {
  body_.skip(why);
  add(kind, 0, 1);
}

namespace {

// Moves removed entries from loaded to skipped under the kind of each source name.
void move_to_skipped(Coverage& coverage, const std::map<std::string, uint64_t>& removed) {
  for (const auto& [source, count] : removed) {
    // Several sources can share one kind, and their removals then add up in the same entry.
    auto it = coverage.by_type.find(util::db_kind(source));
    if (it == coverage.by_type.end()) continue;
    // The counts are unsigned, so the subtraction stops at 0 instead of wrapping. With 10 loaded
    // and 2 skipped, removing 3 leaves 7 and 5.
    it->second.first -= std::min(it->second.first, count);
    it->second.second += count;
  }
}

}  // namespace

ClamDb ClamDbBuilder::finish() && {
  // The names are applied here and not during loading, because an ignore list may be read after
  // the signatures it names. The allow list is left as loaded.
  const hashdb::NameSet names = std::move(ignore_);
  ignore_.clear();
  Coverage& coverage = coverage_;
  move_to_skipped(coverage, file_hashes_.owned().drop_names(names));
  move_to_skipped(coverage, section_hashes_.owned().drop_names(names));
  // The body signatures have to lose their ignored names before finish consumes body_ below.
  move_to_skipped(coverage, body_.drop_names(names));
  util::memtrace("after ignores");
  ndb::SourceCounts failed;
  ndb::BodySigs body = std::move(body_).finish(&failed);
  util::memtrace("after body finish");
  // Signatures that fail while the body set is being finished were counted as loaded earlier, so
  // they are moved over now.
  move_to_skipped(coverage, failed);
  coverage.ndb_skips.clear();
  for (const auto& [reason, count] : body.skips()) coverage.ndb_skips[std::string(ndb::skip_text(reason))] = count;
  // coverage is a reference to coverage_, so every change to it has to be made before this move.
  return ClamDb(std::move(file_hashes_), std::move(section_hashes_), std::move(allow_list_), std::move(body),
                std::move(coverage_));
}

hashdb::HashStore& ClamDbBuilder::store(Store which) {
  switch (which) {
    case Store::FileHashes:
      return file_hashes_;
    case Store::SectionHashes:
      return section_hashes_;
    case Store::AllowList:
      break;
  }
  return allow_list_;
}

ClamDb::ClamDb(hashdb::HashStore file_hashes, hashdb::HashStore section_hashes, hashdb::HashStore allow_list,
               ndb::BodySigs body, Coverage coverage)
    : file_hashes_(std::move(file_hashes)),
      section_hashes_(std::move(section_hashes)),
      allow_list_(std::move(allow_list)),
      body_(std::move(body)),
      coverage_(std::move(coverage)) {}

Result<ClamDb> ClamDb::load_dir(const std::filesystem::path& folder, bool pua) {
  auto names = util::list_names(folder);
  if (!names) return fail(std::move(names.error()).context(fmt::format("reading {}", folder.string())));
  std::vector<std::string> files;
  for (auto& name : *names) {
    // Broken links, folders and devices are not database files.
    if (util::is_file(folder / name)) files.push_back(std::move(name));
  }
  // Sorting makes the load order, and with it the order of containers and sources, independent of
  // how the folder is listed.
  std::sort(files.begin(), files.end());

  try {
    ClamDbBuilder db;
    for (const auto& file : files) {
      const auto path = folder / file;
      // The path keeps the raw bytes of the file name, since the lossy form might not name the
      // same file. The repaired name serves for the kind and for reports.
      const std::string name = util::lossy_utf8(file);
      const std::string kind = util::db_kind(name);
      if (is_container_kind(kind)) {
        // read_container has already put the path into its errors, so they pass through as they
        // are; the errors of load_file get it here. Either way the first failure ends the whole
        // load.
        QUORLITH_TRY(db.load_container(path, pua));
      } else if (wanted(kind, pua)) {
        if (auto r = db.load_file(path, name, pua); !r) return fail(std::move(r.error()).context(path.string()));
      }
    }
    return std::move(db).finish();
  } catch (const std::bad_alloc&) {
    return fail("out of memory reading {}", folder.string());
  }
}

// stop, cut_short and capped may each be null. The two result flags are only ever set to true, so
// the caller has to clear them first.
std::vector<SectionHit> ClamDb::scan_sections(std::string_view buffer, const std::atomic<bool>* stop, bool* cut_short,
                                              bool* capped) const {
  std::vector<SectionHit> out;
  if (section_hashes_.empty()) return out;
  const auto sections = pe::sections(buffer);
  if (!sections) return out;
  // A digest is computed only if its table has records, which saves hashing every section three
  // times.
  const bool md5 = section_hashes_.md5_count() > 0;
  const bool sha1 = section_hashes_.sha1_count() > 0;
  const bool sha256 = section_hashes_.sha256_count() > 0;
  // Overlapping sections could make a file cost 96 times its size; real ones do not overlap.
  const uint64_t budget = uint64_t{2} * buffer.size();
  uint64_t hashed = 0;
  std::vector<hashdb::HashHit> hits;
  for (size_t i = 0; i < sections->size(); ++i) {
    const auto& section = (*sections)[i];
    auto same_bytes = [&](const pe::Section& earlier) {
      return earlier.data.data() == section.data.data() && earlier.size == section.size;
    };
    // A section with the same start and size as an earlier one would repeat its hits, so it is
    // neither hashed nor charged to the budget.
    if (std::any_of(sections->begin(), sections->begin() + i, same_bytes)) continue;
    if (stop && stop->load(std::memory_order_relaxed)) {
      if (cut_short) *cut_short = true;
      break;
    }
    // The check comes before hashing, so the budget is not overrun. For a 1,000,000-byte buffer,
    // distinct sections of 900,000 and 900,000 bytes pass, and a third of 300,000 would reach
    // 2,100,000 and ends the scan. Hits found so far are still returned.
    if (hashed + section.size > budget) {
      if (capped) *capped = true;
      break;
    }
    hashed += section.size;
    hits.clear();
    if (md5) section_hashes_.find(hashes::md5_of(section.data), section.size, hits);
    if (sha1) section_hashes_.find(hashes::sha1_of(section.data), section.size, hits);
    if (sha256) section_hashes_.find(hashes::sha256_of(section.data), section.size, hits);
    for (const auto& hit : hits) out.emplace_back(std::string(hit.name), std::string(hit.source));
  }
  return out;
}

uint64_t ClamDb::heap_bytes() const {
  return file_hashes_.heap_bytes() + section_hashes_.heap_bytes() + allow_list_.heap_bytes() + body_.heap_bytes();
}

}  // namespace quorlith::clamav
