// Installing a downloaded package: digest check, the rule file out of the zip, filter, install.
#include <memory>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>

#include "quorlith/peers/rules.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/utf8.h"

namespace quorlith::rules {

namespace {

// The real rule file is a few MiB; a package that inflates past this is refused, not loaded
// (the filter and the test compile hold several copies of the text).
constexpr size_t kRuleTextCap = 32u << 20;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

Error archive_failure(archive* a) {
  const char* text = archive_error_string(a);
  return Error(text && *text ? text : "the archive is damaged");
}

// The text of the first entry named "*.yar" (none when there is no such entry). Every entry
// up to it is opened, so an encrypted or unsupported entry fails the install even before it.
Result<std::optional<std::string>> rule_text_of(std::string_view zip_bytes) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return fail("the zip reader could not start");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), zip_bytes.data(), zip_bytes.size()) != ARCHIVE_OK)
    return fail(archive_failure(a.get()));
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return std::nullopt;
    if (r != ARCHIVE_OK) return fail(archive_failure(a.get()));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    r = archive_read_data_block(a.get(), &block, &size, &offset);
    if (r != ARCHIVE_OK && r != ARCHIVE_EOF) return fail(archive_failure(a.get()));
    const char* name = archive_entry_pathname_utf8(entry);
    if (!name) name = archive_entry_pathname(entry);
    if (!name || !std::string_view(name).ends_with(".yar")) continue;

    std::string text;
    while (r == ARCHIVE_OK) {
      if (offset < 0 || static_cast<uint64_t>(offset) + size > kRuleTextCap)
        return fail("{} is larger than {} MiB", name, kRuleTextCap >> 20);
      if (static_cast<size_t>(offset) > text.size()) text.resize(static_cast<size_t>(offset), '\0');
      text.append(static_cast<const char*>(block), size);
      r = archive_read_data_block(a.get(), &block, &size, &offset);
    }
    if (r != ARCHIVE_EOF) return fail(archive_failure(a.get()));
    if (!util::is_utf8(text)) return fail("{} is not valid UTF-8 text", name);
    return std::optional<std::string>(std::move(text));
  }
}

Result<void> make_folder(const std::filesystem::path& dir) {
  if (int err = util::create_folders(dir, 0755))
    return fail(errno_error(fmt::format("creating {}", dir.string()), err));
  return {};
}

}  // namespace

Result<void> write_manifest(const std::filesystem::path& yara_dir, const Manifest& m) {
  return util::write_file_atomic(yara_dir / kManifestFile, util::to_pretty(to_json(m)));
}

Result<Manifest> install_zip(const std::filesystem::path& yara_dir, std::string_view zip_bytes,
                             std::string_view release, std::string_view expected_sha256, uint64_t now) {
  auto actual = util::sha256_hex(zip_bytes);
  if (actual != expected_sha256)
    return fail("{} digest {} does not match GitHub's {}", kAssetName, actual, expected_sha256);

  QUORLITH_ASSIGN_OR_RETURN(auto text, rule_text_of(zip_bytes));
  if (!text || text->empty()) return fail("no .yar file in {}", kAssetName);

  QUORLITH_ASSIGN_OR_RETURN(auto compiled, compile_filtered(*text));
  auto& [filtered, not_compiling] = compiled;
  if (filtered.kept.empty()) return fail("no rule in {} has a licence we can use", kAssetName);

  QUORLITH_TRY(make_folder(yara_dir));
  QUORLITH_TRY(util::write_file_atomic(yara_dir / kRuleFile, filtered.text));

  Manifest m;
  m.release = std::string(release);
  m.sha256 = std::string(expected_sha256);
  m.fetched_unix = now;
  m.checked_unix = now;
  m.rules_in_package = filtered.rules_in_package;
  m.rules_kept = filtered.kept.size();
  m.dropped_no_license = filtered.dropped_no_license;
  m.dropped_other_license = filtered.dropped_other_license;
  m.dropped_not_compiling = not_compiling;
  m.kept_by_license = filtered.kept_by_license;
  QUORLITH_TRY(write_manifest(yara_dir, m));
  return m;
}

}  // namespace quorlith::rules
