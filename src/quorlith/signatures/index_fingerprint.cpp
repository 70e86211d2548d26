/*
 * Describes the inputs of an index so that a change in them can be noticed without parsing the
 * databases. Fingerprint::of gathers the folder, the settings and each database file's metadata;
 * to_json turns that into the text that is both stored in the index header and hashed into the
 * file name. fingerprint_from_json reads the stored form back for comparison, so the two JSON
 * functions must stay in step.
 */
#include "quorlith/signatures/index.h"

#include <algorithm>

#include <sys/stat.h>

#include "quorlith/signatures/clamav.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/utf8.h"
#include "quorlith/util/version.h"

namespace quorlith::index {
namespace {

uint64_t mtime_ns(const struct stat& st) {
  // A time before 1970 would wrap to a huge number when cast, so it becomes 0. Otherwise 5 s and 7
  // ns give 5,000,000,007.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

// The header version of a container, or none when it cannot be read or parsed.
std::optional<uint64_t> container_version(const std::filesystem::path& path, std::string_view name) {
  auto parsed = clamav::read_header(path, name);
  // An unreadable header is no error here: the file still counts through its name, size and time.
  if (!parsed) return std::nullopt;
  return parsed->version;
}

}  // namespace

Result<Fingerprint> Fingerprint::of(const std::filesystem::path& folder, bool pua) {
  std::error_code ec;
  // Resolves links and relative parts, so different spellings of one folder give the same tag and
  // file name.
  auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) return fail(os_error(ec.value()).context(folder.string()));
  auto names = util::list_names(canonical);
  if (!names) return fail(names.error());

  Fingerprint fp;
  for (const auto& raw : *names) {
    std::string kind = util::db_kind(raw);
    if (!clamav::is_container_kind(kind) && !clamav::readable_kind(kind)) continue;
    auto path = canonical / raw;
    struct stat st;
    // A dangling link or a file removed meanwhile is not an input, as the load skips it too.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    InputFile file;
    // The converted name is for the JSON only; the path above keeps the raw bytes, which the file
    // system needs.
    file.name = util::lossy_utf8(raw);
    file.size = static_cast<uint64_t>(st.st_size);
    file.mtime_ns = mtime_ns(st);
    if (clamav::is_container_kind(kind)) file.version = container_version(path, file.name);
    fp.files.push_back(std::move(file));
  }
  // Makes the result independent of the listing order, which would otherwise change the hash and
  // the comparison.
  std::stable_sort(fp.files.begin(), fp.files.end(),
                   [](const InputFile& a, const InputFile& b) { return a.name < b.name; });
  fp.revision = kIndexRevision;
  fp.app = std::string(kVersion);
  fp.pua = pua;
  fp.dir = util::path_text(canonical);
  return fp;
}

// Eight hex digits are 32 bits of the hash, enough to tell folders apart in a file name; open
// still compares the full path.
std::string Fingerprint::dir_tag(std::string_view dir) { return util::sha256_hex(dir).substr(0, 8); }

std::string Fingerprint::file_prefix() const { return fmt::format("clamav-{}-", dir_tag(dir)); }

std::string Fingerprint::file_name() const {
  // The hash covers every field, so any change gives a new name. The length is fixed: 7 + 8 + 1
  // for the prefix, 16 digits and 4 for the extension make 36 characters.
  return fmt::format("{}{}.qlx", file_prefix(), util::sha256_hex(util::to_compact(to_json(*this))).substr(0, 16));
}

// Adding, renaming or reformatting a field changes the hash, and with it the name of every index.
util::Json to_json(const Fingerprint& fp) {
  util::Json files = util::Json::array();
  for (const auto& f : fp.files) {
    util::Json j = util::Json::object();
    j["name"] = util::text(f.name);
    j["size"] = f.size;
    j["mtime_ns"] = f.mtime_ns;
    // The key is written even without a version, as null, and is read back through opt_u64.
    j["version"] = f.version ? util::Json(*f.version) : util::Json(nullptr);
    files.push_back(std::move(j));
  }
  util::Json j = util::Json::object();
  j["revision"] = fp.revision;
  j["app"] = util::text(fp.app);
  j["pua"] = fp.pua;
  j["dir"] = util::text(fp.dir);
  j["files"] = std::move(files);
  return j;
}

namespace {

Result<InputFile> input_file_from_json(const util::Json& value) {
  auto f = util::Fields::of(value, {"name", "size", "mtime_ns", "version"}, "InputFile");
  if (!f) return fail(f.error());
  InputFile file;
  auto read = util::first_error({util::read_into(f->str("name"), file.name), util::read_into(f->u64("size"), file.size),
                                 util::read_into(f->u64("mtime_ns"), file.mtime_ns),
                                 util::read_into(f->opt_u64("version"), file.version)});
  if (!read) return fail(read.error());
  return file;
}

}  // namespace

Result<Fingerprint> fingerprint_from_json(const util::Json& value) {
  auto f = util::Fields::of(value, {"revision", "app", "pua", "dir", "files"}, "Fingerprint");
  if (!f) return fail(f.error());
  Fingerprint fp;
  // Fetched ahead because it needs unpacking before its elements can be read; a failure is passed
  // into the list below like the others.
  auto files = f->get("files");
  auto read =
      util::first_error({util::read_into(f->u32("revision"), fp.revision), util::read_into(f->str("app"), fp.app),
                         util::read_into(f->boolean("pua"), fp.pua), util::read_into(f->str("dir"), fp.dir),
                         files ? util::read_into(util::read_array<InputFile>(**files, input_file_from_json), fp.files)
                               : Result<void>(std::unexpected(files.error()))});
  if (!read) return fail(read.error());
  return fp;
}

}  // namespace quorlith::index
