/*
 * Splits the text header at the front of a ClamAV container into a CvdHeader, decides which
 * database kinds get loaded, and turns headers and load coverage into JSON and back. read_header
 * collects exactly kHeaderSize bytes from a file and passes them to parse_header, which works
 * equally on bytes a caller has already read. The JSON writers and readers repeat the same key
 * names and value shapes, so a change on one side needs the same change on the other.
 */
#include "quorlith/signatures/clamav.h"

#include <array>
#include <cerrno>
#include <span>

#include <fcntl.h>
#include <unistd.h>

#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/utf8.h"

namespace quorlith::clamav {
namespace {

// Kinds that load whatever the pua flag says, while kPua holds those that need it. one_of compares
// exactly, so the spelling must match what util::db_kind returns.
constexpr std::array<std::string_view, 9> kAlways = {"hdb", "hsb", "mdb", "msb", "ndb", "fp", "sfp", "ign", "ign2"};
constexpr std::array<std::string_view, 5> kPua = {"hdu", "hsu", "mdu", "msu", "ndu"};

bool one_of(std::string_view kind, std::span<const std::string_view> kinds) {
  for (auto k : kinds)
    if (k == kind) return true;
  return false;
}

// A field that does not parse becomes 0, so a bad number alone does not make the header fail.
uint64_t number_or_zero(std::string_view field) { return util::parse_u64_plus(field).value_or(0); }

}  // namespace

Result<CvdHeader> parse_header(std::string_view name, std::string_view bytes) {
  // The padding goes first, or the last field would carry the trailing zero bytes and spaces with
  // it.
  std::string text = util::lossy_utf8(bytes);
  while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();

  // These views point into text and die with it, which is why the header below gets its own
  // strings.
  std::vector<std::string_view> fields;
  std::string_view rest = text;
  for (;;) {
    size_t colon = rest.find(':');
    // When no colon is left, substr takes the whole rest, so the last field is kept too. "a::b"
    // gives "a", "" and "b": an empty field holds its place and the fixed indexes below stay
    // right.
    fields.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // Eight fields are the minimum because index 7 is read below; further ones are ignored.
  // "ClamAV-VDB:d:27:100:90:m:s:b" gives built "d", version 27, 100 signatures, level 90 and
  // builder "b".
  if (fields.size() < 8 || fields[0] != "ClamAV-VDB") return fail("{}: not a ClamAV database header", name);

  CvdHeader header;
  header.file = std::string(name);
  header.built = std::string(fields[1]);
  header.version = number_or_zero(fields[2]);
  header.signatures = number_or_zero(fields[3]);
  header.functionality_level = number_or_zero(fields[4]);
  header.builder = std::string(fields[7]);
  return header;
}

bool wanted(std::string_view kind, bool pua) { return one_of(kind, kAlways) || (pua && one_of(kind, kPua)); }

// Passing true gives the union of both lists: the kinds that some load could take, not those that
// a particular load will.
bool readable_kind(std::string_view kind) { return wanted(kind, true); }

bool is_container_kind(std::string_view kind) { return kind == "cvd" || kind == "cld"; }

Result<CvdHeader> read_header(const std::filesystem::path& path, std::string_view name) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(errno_error(std::string(name), errno));
  std::string bytes(kHeaderSize, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked for, so got moves the target forward until the header
  // is full. A file that ends earlier is an error and is not parsed in part.
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error(std::string(name), errno));
    if (n == 0) return fail("{}: shorter than a container header", name);
    got += static_cast<size_t>(n);
  }
  return parse_header(name, bytes);
}

util::Json to_json(const std::vector<CvdHeader>& headers) {
  util::Json list = util::Json::array();
  for (const auto& header : headers) list.push_back(to_json(header));
  return list;
}

util::Json to_json(const CvdHeader& header) {
  util::Json j = util::Json::object();
  j["file"] = util::text(header.file);
  j["built"] = util::text(header.built);
  j["version"] = header.version;
  j["signatures"] = header.signatures;
  j["functionality_level"] = header.functionality_level;
  j["builder"] = util::text(header.builder);
  return j;
}

util::Json to_json(const Coverage& coverage) {
  util::Json j = util::Json::object();
  j["containers"] = to_json(coverage.containers);
  util::Json by_type = util::Json::object();
  // The order is loaded, then skipped; coverage_from_json reads the two by position.
  for (const auto& [kind, counts] : coverage.by_type) by_type[kind] = util::Json::array({counts.first, counts.second});
  j["by_type"] = std::move(by_type);
  util::Json skips = util::Json::object();
  for (const auto& [reason, count] : coverage.ndb_skips) skips[reason] = count;
  j["ndb_skips"] = std::move(skips);
  util::Json unread = util::Json::object();
  for (const auto& [kind, count] : coverage.unread) unread[kind] = count;
  j["unread"] = std::move(unread);
  return j;
}

Result<CvdHeader> cvd_header_from_json(const util::Json& value) {
  auto f = util::Fields::of(value, {"file", "built", "version", "signatures", "functionality_level", "builder"},
                            "CvdHeader");
  if (!f) return fail(f.error());
  CvdHeader h;
  // All six reads run before the result is checked, so h may be partly filled on an error, but
  // then it is not returned.
  auto read = util::first_error({util::read_into(f->str("file"), h.file), util::read_into(f->str("built"), h.built),
                                 util::read_into(f->u64("version"), h.version),
                                 util::read_into(f->u64("signatures"), h.signatures),
                                 util::read_into(f->u64("functionality_level"), h.functionality_level),
                                 util::read_into(f->str("builder"), h.builder)});
  if (!read) return fail(read.error());
  return h;
}

Result<Coverage> coverage_from_json(const util::Json& value) {
  auto fields = util::Fields::of(value, {"containers", "by_type", "ndb_skips", "unread"}, "Coverage");
  if (!fields) return fail(fields.error());
  Coverage coverage;
  auto containers = [](const util::Json& list) { return util::read_array<CvdHeader>(list, cvd_header_from_json); };
  // kind -> [loaded, skipped]
  auto loaded_and_skipped = [](const util::Json& map) {
    return util::read_map<std::pair<uint64_t, uint64_t>>(
        map, [](const util::Json& item) -> Result<std::pair<uint64_t, uint64_t>> {
          // The shape is checked before the items are indexed. [120, 3] becomes 120 loaded and 3
          // skipped.
          if (!item.is_array() || item.size() != 2)
            return fail("invalid type: {}, expected a tuple of size 2", util::describe_value(item));
          std::pair<uint64_t, uint64_t> pair;
          auto read = util::first_error({util::read_into(util::as_u64(item[0]), pair.first),
                                         util::read_into(util::as_u64(item[1]), pair.second)});
          if (!read) return std::unexpected(std::move(read.error()));
          return pair;
        });
  };
  auto counts = [](const util::Json& map) { return util::read_map<uint64_t>(map, util::as_u64); };
  auto read = util::first_error({
      util::read_into(fields->value("containers", containers), coverage.containers),
      util::read_into(fields->value("by_type", loaded_and_skipped), coverage.by_type),
      util::read_into(fields->value("ndb_skips", counts), coverage.ndb_skips),
      util::read_into(fields->value("unread", counts), coverage.unread),
  });
  if (!read) return fail(read.error());
  return coverage;
}

}  // namespace quorlith::clamav
