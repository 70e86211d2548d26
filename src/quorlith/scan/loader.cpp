#include "quorlith/scan/loader.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quorlith/layout.h"
#include "quorlith/signatures/index.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/utf8.h"

namespace quorlith::loader {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultHashName = "HashList.Match";

// The kinds that make a folder count as holding ClamAV signatures.
bool counts_as_signatures(std::string_view name) {
  const std::string kind = util::db_kind(name);
  for (std::string_view k : {"cvd", "cld", "hdb", "hsb", "ndb", "mdb", "msb"})
    if (kind == k) return true;
  return false;
}

// How many bytes the UTF-8 sequence that `lead` begins takes; 1 for anything else.
size_t sequence_length(char lead) {
  const auto c = static_cast<unsigned char>(lead);
  return (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
}

// How many bytes at the end of `bytes` begin a character that the next read finishes.
size_t unfinished_tail(std::string_view bytes) {
  for (size_t back = 1; back <= std::min<size_t>(3, bytes.size()); ++back) {
    const char c = bytes[bytes.size() - back];
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
    return sequence_length(c) > back ? back : 0;
  }
  return 0;
}

// Passes a list's bytes on and fails as soon as they are not UTF-8, as a check of the whole
// text would: a character cut between two reads is checked once it is whole.
class Utf8Checked final : public hashdb::ByteReader {
 public:
  explicit Utf8Checked(hashdb::ByteReader& inner) : inner_(inner) {}
  Result<size_t> read(std::span<char> out) override {
    auto n = inner_.read(out);
    if (!n) return n;
    std::string_view got(out.data(), *n);
    if (got.empty()) return carry_.empty() ? n : fail("{}", kNotUtf8);
    if (!carry_.empty()) {
      const size_t take = std::min(sequence_length(carry_[0]) - carry_.size(), got.size());
      carry_.append(got.substr(0, take));
      got.remove_prefix(take);
      if (carry_.size() < sequence_length(carry_[0])) return n;
      if (!util::is_utf8(carry_)) return fail("{}", kNotUtf8);
      carry_.clear();
    }
    const size_t tail = unfinished_tail(got);
    if (!util::is_utf8(got.substr(0, got.size() - tail))) return fail("{}", kNotUtf8);
    carry_ = got.substr(got.size() - tail);
    return n;
  }

 private:
  static constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
  hashdb::ByteReader& inner_;
  std::string carry_;
};

// The regular files (links followed) of db/hashes in listing order; none when it cannot be listed.
std::vector<fs::path> hash_list_files(const fs::path& folder) {
  std::vector<fs::path> out;
  auto names = util::list_names(folder);
  if (!names) return out;
  for (const auto& name : *names) {
    fs::path path = folder / name;
    if (util::is_file(path)) out.push_back(std::move(path));
  }
  return out;
}

// The ClamAV signatures of the folder that the set does not use, by kind (the engine line gives
// only their total and points here); none when every one loaded.
std::optional<std::string> unused_signatures(const fs::path& folder, const clamav::Coverage& coverage) {
  uint64_t total = 0;
  std::vector<std::string> parts;
  for (const auto& [kind, counts] : coverage.by_type) {
    if (counts.second == 0) continue;
    total += counts.second;
    parts.push_back(fmt::format("{} {} skipped", kind, counts.second));
  }
  for (const auto& [kind, lines] : coverage.unread) {
    total += lines;
    parts.push_back(fmt::format("{} {} not read", kind, lines));
  }
  if (total == 0) return std::nullopt;
  return fmt::format("clamav: {}: {} signatures not used: {}", util::path_text(folder), total, fmt::join(parts, ", "));
}

// True when the folder lists an entry whose lower-cased name ends in .cvd, .cld, .hdb, .hsb,
// .ndb, .mdb or .msb (at least four bytes long); false when it cannot be listed.
bool has_clam_files(const fs::path& folder) {
  auto names = util::list_names(folder);
  if (!names) return false;
  for (const auto& name : *names)
    if (counts_as_signatures(name)) return true;
  return false;
}

}  // namespace

Result<Loaded> load(const fs::path& home, const LoadOptions& options) {
  // Signatures and rules that another user could write would decide what we call clean.
  if (!options.no_defaults) QUORLITH_TRY(util::check_ours(home));
  Loaded loaded;
  auto& engines = loaded.engines;

  std::optional<fs::path> clam_dir = options.clam_dir;
  if (!clam_dir && !options.no_defaults && has_clam_files(layout::clamav_dir(home)))
    clam_dir = layout::clamav_dir(home);
  if (clam_dir) {
    if (options.no_index) {
      QUORLITH_ASSIGN_OR_RETURN(auto clamdb, clamav::ClamDb::load_dir(*clam_dir, options.pua));
      clamdb.set_index_status(index::IndexStatus::off());
      engines.set_clamav(std::move(clamdb));
    } else {
      QUORLITH_ASSIGN_OR_RETURN(auto clamdb, index::open_or_build(*clam_dir, layout::index_dir(home), options.pua));
      engines.set_clamav(std::move(clamdb));
    }
  }

  std::vector<fs::path> rule_paths = options.yara_files;
  if (rule_paths.empty() && !options.no_defaults && util::is_folder(layout::yara_dir(home)))
    rule_paths.push_back(layout::yara_dir(home));
  if (!rule_paths.empty()) {
    engines.set_yara(yara::YaraRules::load(rule_paths));
    for (const auto& [path, reason] : engines.yara()->failed_files)
      loaded.warnings.push_back(fmt::format("yara: skipped {}: {}", util::path_text(path), reason));
  }

  std::vector<fs::path> lists = options.hash_files;
  if (lists.empty() && !options.no_defaults) lists = hash_list_files(layout::hashes_dir(home));
  for (const auto& path : lists) {
    auto fd = util::open_regular(path);
    if (!fd) return fail(std::move(fd.error()).context(util::path_text(path)));
    hashdb::FileReader file(std::move(*fd));
    Utf8Checked checked(file);
    hashdb::KeptError reader(checked);
    std::string source = util::lossy_utf8(util::file_name(path.native()));
    auto counts = engines.add_hash_list(reader, std::move(source), kDefaultHashName);
    if (reader.error()) return fail(Error(*reader.error()).context(util::path_text(path)));
    if (counts.bad != 0)
      loaded.warnings.push_back(
          fmt::format("hashes: {}: {} loaded, {} lines not a hash", util::path_text(path), counts.loaded, counts.bad));
  }
  if (engines.clamav())
    if (auto unused = unused_signatures(*clam_dir, engines.clamav()->coverage())) loaded.warnings.push_back(*unused);
  return loaded;
}

}  // namespace quorlith::loader
