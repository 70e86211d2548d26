/*
 * Keeps a parsed signature database on disk so that a later load can map it instead of parsing
 * again. An index is written front to back as start magic, hash and body blocks, prefilter, JSON
 * header and trailer; opening begins at the trailer and follows its offsets inwards. open_or_build
 * joins the two: it tries the file named after the current fingerprint, else parses the databases,
 * writes a temporary file, puts it in place and maps the result. Failing to write or reopen the
 * index does not fail the load by itself, as the parsed signatures are returned instead.
 */
#include "quorlith/signatures/index.h"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorlith/signatures/internal/ndb_prefilter.h"
#include "quorlith/util/clock.h"
#include "quorlith/util/coding.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/mapped_file.h"
#include "quorlith/util/memtrace.h"
#include "quorlith/util/paths.h"

namespace quorlith::index {
namespace {

constexpr std::string_view kMagic = "QLIDX001";
constexpr std::string_view kEndMagic = "QLIDXEND";
constexpr size_t kTrailer = 24;  // header offset, header length, end magic

// The header that closes every index file.
struct Header {
  Fingerprint fingerprint;
  clamav::Coverage coverage;
  hashdb::SetRef bad, sections, good;
  ndb::BodyRef body;
  ndb::PrefilterRef prefilter;
  uint64_t built_unix = 0;
};

util::Json to_json(const Header& h) {
  util::Json j = util::Json::object();
  j["fingerprint"] = index::to_json(h.fingerprint);
  j["coverage"] = clamav::to_json(h.coverage);
  j["bad"] = h.bad.to_json();
  j["sections"] = h.sections.to_json();
  j["good"] = h.good.to_json();
  j["body"] = h.body.to_json();
  j["prefilter"] = h.prefilter.to_json();
  j["built_unix"] = h.built_unix;
  return j;
}

// The value under `key`, read by `read`.
template <class Read>
auto read_field(const util::Fields& fields, std::string_view key, Read read) -> decltype(read(util::Json())) {
  auto value = fields.get(key);
  if (!value) return fail(value.error());
  return read(**value);
}

Result<Header> header_from_json(const util::Json& value) {
  auto f = util::Fields::of(value, {}, "Header");
  if (!f) return fail(f.error());
  Header h;
  // All the reads in the braces run before first_error picks a result, so after a failure h may be
  // partly filled; it is returned only when every read succeeded.
  auto read = util::first_error({
      util::read_into(read_field(*f, "fingerprint", fingerprint_from_json), h.fingerprint),
      util::read_into(read_field(*f, "coverage", clamav::coverage_from_json), h.coverage),
      util::read_into(read_field(*f, "bad", hashdb::SetRef::from_json), h.bad),
      util::read_into(read_field(*f, "sections", hashdb::SetRef::from_json), h.sections),
      util::read_into(read_field(*f, "good", hashdb::SetRef::from_json), h.good),
      util::read_into(read_field(*f, "body", ndb::BodyRef::from_json), h.body),
      util::read_into(read_field(*f, "prefilter", ndb::PrefilterRef::from_json), h.prefilter),
      util::read_into(f->u64("built_unix"), h.built_unix),
  });
  if (!read) return fail(read.error());
  return h;
}

// The blocks go first and the header last because each block's location is known only once it has
// been written. Nothing is cleaned up on failure: the caller removes the partial file.
Result<void> write_blocks(const clamav::ClamDb& db, const Fingerprint& fingerprint, int fd) {
  BlobWriter writer(fd);
  if (auto r = writer.write(kMagic); !r) return r;
  Header header;
  header.fingerprint = fingerprint;
  header.coverage = db.coverage();
  const std::pair<const hashdb::HashStore*, hashdb::SetRef*> stores[] = {
      {&db.file_hashes(), &header.bad}, {&db.section_hashes(), &header.sections}, {&db.allow_list(), &header.good}};
  for (const auto& [store, ref] : stores) {
    const hashdb::HashSet3* set = store->owned_set();
    // A store without an owned set has no tables to write, so the whole write is refused rather
    // than leaving one store out.
    if (!set) return fail("only a database read from its files can be indexed");
    auto written = set->write_index(writer);
    if (!written) return fail(written.error());
    *ref = std::move(*written);
  }
  auto body = db.body().write_index(writer);
  if (!body) return fail(body.error());
  header.body = std::move(*body);
  auto prefilter = db.body().write_prefilter(writer);
  if (!prefilter) return fail(prefilter.error());
  header.prefilter = *prefilter;
  // Lies outside the fingerprint, so the build time plays no part when open compares inputs.
  header.built_unix = util::unix_now();

  const std::string json = util::to_compact(to_json(header));
  // This position is recorded as the header's offset, so nothing may be written between here and
  // the JSON. A 700-byte header at 4096 gives a trailer of 4096, 700 and the end magic, and a file
  // of 4096 + 700 + 24 = 4820 bytes.
  auto at = writer.align();
  if (!at) return fail(at.error());
  std::string trailer;
  util::put_fixed<uint64_t>(trailer, *at);
  util::put_fixed<uint64_t>(trailer, json.size());
  trailer += kEndMagic;
  if (auto r = writer.write(json); !r) return r;
  if (auto r = writer.write(trailer); !r) return r;
  return writer.flush();
}

}  // namespace

Result<void> write(const clamav::ClamDb& db, const Fingerprint& fingerprint, const std::filesystem::path& path) {
  // O_NOFOLLOW makes the call fail when the last path component is a symbolic link, so the write
  // never lands in a link's target.
  util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return fail(os_error(errno).context(util::path_text(path)));
  if (auto r = write_blocks(db, fingerprint, fd.get()); !r) return r;
  // Must come before the caller's rename: otherwise a crash could leave the final name on a file
  // whose data never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(errno_error("syncing the index file", errno));
  // Closed by hand because a destructor could not report a late write error; release keeps fd from
  // closing the descriptor a second time.
  if (::close(fd.release()) != 0) return fail(errno_error("closing the index file", errno));
  return {};
}

// Checks run from the outside in: magics, trailer, header, fingerprint, block bounds, then the
// tables themselves. The body signatures and the hash sets each receive the shared mapping.
Result<clamav::ClamDb> open(const std::filesystem::path& path, const Fingerprint& expected) {
  auto mapped = util::MappedFile::open(path);
  if (!mapped) return fail(mapped.error());
  const std::shared_ptr<const util::MappedFile> file = std::move(*mapped);
  const std::string_view bytes = file->bytes();
  const uint64_t length = bytes.size();

  // 32 is the 8-byte start magic plus the 24-byte trailer. The length test comes first so that
  // length - kTrailer cannot wrap below, and a file cut off while being written lacks the end
  // magic.
  if (length < 32 || !bytes.starts_with(kMagic) || !bytes.ends_with(kEndMagic))
    return fail("not an index file or cut short");
  const uint64_t h = util::u64_at(bytes, length - kTrailer);
  const uint64_t l = util::u64_at(bytes, length - kTrailer + 8);
  // Catches a sum that wraps: h = 2^64 - 1 and l = 2 add up to 1, which would pass the next test.
  // Together the two tests also prove h <= length, without which substr would throw.
  if (h + l < h) return fail("bad header");
  if (h + l > length) return fail("header outside the file");
  auto json = util::parse_json(bytes.substr(h, l));
  if (!json) return fail(std::move(json.error()).context("header"));
  auto header = header_from_json(*json);
  if (!header) return fail(std::move(header.error()).context("header"));
  // The file name carries only a shortened hash of the fingerprint, so the full value is compared
  // here.
  if (header->fingerprint != expected) return fail("built from other inputs");
  // Where a block ends; past every file when its numbers overflow.
  auto end_of = [](uint64_t off, uint64_t len) { return off + len < off ? UINT64_MAX : off + len; };
  // Both bounds must hold before the substr calls below, which throw on an offset past the end and
  // silently shorten a block that runs over it.
  if (end_of(header->body.off, header->body.len) > length) return fail("body signatures outside the file");
  if (end_of(header->prefilter.off, header->prefilter.len) > length) return fail("prefilter outside the file");
  util::memtrace("index header read");

  auto body = ndb::BodySigs::from_index(bytes.substr(header->body.off, header->body.len), header->body, file,
                                        bytes.substr(header->prefilter.off, header->prefilter.len));
  if (!body) return fail("body signatures damaged");
  util::memtrace("index body + prefilter");

  // Each set is made only if the one before it succeeded, so testing good alone covers all three.
  auto bad = hashdb::MappedSet::make(file, std::move(header->bad));
  auto sections = bad ? hashdb::MappedSet::make(file, std::move(header->sections)) : std::nullopt;
  auto good = sections ? hashdb::MappedSet::make(file, std::move(header->good)) : std::nullopt;
  if (!good) return fail("hash table damaged");

  clamav::ClamDb db(hashdb::HashStore(std::move(*bad)), hashdb::HashStore(std::move(*sections)),
                    hashdb::HashStore(std::move(*good)), std::move(*body), std::move(header->coverage));
  db.set_index_status(IndexStatus::used(path));
  return db;
}

namespace {

// lstat looks at the link itself, so a dangling symbolic link still counts as occupying the name.
bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A folder that cannot be listed, such as one not created yet, counts as having no entry.
bool has_entry_with_prefix(const std::filesystem::path& folder, std::string_view prefix) {
  auto names = util::list_names(folder);
  if (!names) return false;
  for (const auto& name : *names)
    if (name.starts_with(prefix)) return true;
  return false;
}

// Moves the finished file into place only when the name is free: a file another load put
// there meanwhile stays.
void rename_if_free(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  // Reached when the kernel or file system does not support the flag. Plain rename replaces an
  // existing target, so the caller tests the name just before.
  if (errno == EINVAL || errno == ENOSYS) ::rename(from.c_str(), to.c_str());
}

// Deletes the folder's other index files (and temporary files) once the new one is in use.
void remove_stale(const std::filesystem::path& folder, std::string_view prefix, std::string_view keep) {
  auto names = util::list_names(folder);
  if (!names) return;
  for (const auto& name : *names)
    if (name.starts_with(prefix) && name != keep) ::unlink((folder / name).c_str());
}

}  // namespace

Result<clamav::ClamDb> open_or_build(const std::filesystem::path& clamav_dir, const std::filesystem::path& index_dir,
                                     bool pua) {
  // Taken before the parse on purpose: if a database file changes in between, the index carries
  // the older fingerprint and the next load rebuilds it.
  auto fingerprint = Fingerprint::of(clamav_dir, pua);
  if (!fingerprint) return fail(fingerprint.error());
  const std::string file_name = fingerprint->file_name();
  const std::string prefix = fingerprint->file_prefix();
  const auto final_path = index_dir / file_name;

  std::string reason;
  if (util::is_file(final_path)) {
    auto opened = open(final_path, *fingerprint);
    if (opened) return opened;
    reason = fmt::format("the existing index was unusable: {}", opened.error().message());
  } else {
    // The prefix depends on the database folder alone, so a match under another full name means
    // some other part of the fingerprint differs.
    reason = has_entry_with_prefix(index_dir, prefix) ? "the databases or the reader changed" : "first run";
  }

  auto db = clamav::ClamDb::load_dir(clamav_dir, pua);
  if (!db) return db;

  // Unique per writer, so two loads of one folder never write or map the same file.
  const auto temp_path = util::unique_temp_sibling(final_path);
  Result<void> written;
  if (const int made = util::create_folders(index_dir, 0755))
    written = fail(os_error(made).context(fmt::format("creating {}", util::path_text(index_dir))));
  else
    written = write(*db, *fingerprint, temp_path);
  // The parsed database is complete without the index, so it is returned with the reason in its
  // status.
  if (!written) {
    ::unlink(temp_path.c_str());
    db->set_index_status(IndexStatus::not_used(written.error().chain()));
    return db;
  }

  // The parse and the mapped file never occupy memory together.
  db = clamav::ClamDb();

  // Another load may have finished first. Its file is kept if it opens with this fingerprint;
  // otherwise the name is freed for the rename.
  if (exists_no_follow(final_path)) {
    if (!open(final_path, *fingerprint)) ::unlink(final_path.c_str());
  }
  if (!exists_no_follow(final_path)) rename_if_free(temp_path, final_path);
  ::unlink(temp_path.c_str());

  // Opens whichever file now holds the name, ours or another load's; the fingerprint check makes
  // them interchangeable.
  auto opened = open(final_path, *fingerprint);
  if (opened) {
    remove_stale(index_dir, prefix, file_name);
    // Replaces the "used" status that open has set.
    opened->set_index_status(IndexStatus::built(std::move(reason), final_path));
    return opened;
  }
  // The first parse was dropped to save memory, so falling back means parsing again.
  auto again = clamav::ClamDb::load_dir(clamav_dir, pua);
  if (!again) return again;
  again->set_index_status(IndexStatus::not_used(opened.error().chain()));
  return again;
}

}  // namespace quorlith::index
