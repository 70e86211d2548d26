/*
 * Fills one Loaded with the ClamAV signatures, YARA rules and plain hash lists for a scan, taken
 * from the options or else from the default folders under home. load handles the three sources in
 * turn and leaves out one that is absent. A failed ClamAV load or an unreadable hash list ends the
 * whole load, while failed rule files, lines that are not hashes and unused signatures become
 * warnings.
 */
#include "quorlith/loader.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quorlith/index.h"
#include "quorlith/layout.h"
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
    // A kind with nothing skipped is left out of the text.
    if (counts.second == 0) continue;
    total += counts.second;
    parts.push_back(fmt::format("{} {} skipped", kind, counts.second));
  }
  for (const auto& [kind, lines] : coverage.unread) {
    total += lines;
    parts.push_back(fmt::format("{} {} not read", kind, lines));
  }
  if (total == 0) return std::nullopt;
  // With 5 ndb signatures skipped and 3 ldb lines not read, the total is 8 and the text ends in
  // "ndb 5 skipped, ldb 3 not read".
  return fmt::format("clamav: {}: {} signatures not used: {}", util::path_text(folder), total, fmt::join(parts, ", "));
}

}  // namespace

// Judges by file names alone and opens nothing; a folder that cannot be listed counts as having
// none.
bool has_clam_files(const fs::path& folder) {
  auto names = util::list_names(folder);
  if (!names) return false;
  for (const auto& name : *names)
    if (counts_as_signatures(name)) return true;
  return false;
}

Result<Loaded> load(const fs::path& home, const LoadOptions& options) {
  // Signatures and rules that another user could write would decide what we call clean.
  if (!options.no_defaults)
    if (auto ours = util::check_ours(home); !ours) return fail(std::move(ours.error()));
  Loaded loaded;
  auto& engines = loaded.engines;

  std::optional<fs::path> clam_dir = options.clam_dir;
  // The default folder is used only when it holds signatures, so a new home still loads, just
  // without ClamAV. A folder named in the options skips this test.
  if (!clam_dir && !options.no_defaults && has_clam_files(layout::clamav_dir(home)))
    clam_dir = layout::clamav_dir(home);
  if (clam_dir) {
    if (options.no_index) {
      auto clamdb = clamav::ClamDb::load_dir(*clam_dir, options.pua);
      if (!clamdb) return fail(std::move(clamdb.error()));
      clamdb->index_status = index::IndexStatus::off();
      engines.clamav = std::move(*clamdb);
    } else {
      // The index lives under home even when the signatures come from a folder named in the
      // options.
      auto clamdb = index::open_or_build(*clam_dir, layout::index_dir(home), options.pua);
      if (!clamdb) return fail(std::move(clamdb.error()));
      engines.clamav = std::move(*clamdb);
    }
  }

  // Paths from the options replace the default rule folder rather than adding to it; the hash
  // lists below follow the same rule.
  std::vector<fs::path> rule_paths = options.yara_files;
  if (rule_paths.empty() && !options.no_defaults && util::is_folder(layout::yara_dir(home)))
    rule_paths.push_back(layout::yara_dir(home));
  if (!rule_paths.empty()) {
    engines.yara = yara::YaraRules::load(rule_paths);
    for (const auto& [path, reason] : engines.yara->failed_files)
      loaded.warnings.push_back(fmt::format("yara: skipped {}: {}", util::path_text(path), reason));
  }

  std::vector<fs::path> lists = options.hash_files;
  if (lists.empty() && !options.no_defaults) lists = hash_list_files(layout::hashes_dir(home));
  for (const auto& path : lists) {
    auto text = util::read_file_bare(path);
    if (!text) return fail(std::move(text.error()).context(util::path_text(path)));
    // Invalid UTF-8 rejects the list before any of its lines is loaded.
    if (!util::is_utf8(*text)) return fail("{}: stream did not contain valid UTF-8", util::path_text(path));
    // Only the file name is kept, so lists of the same name from different folders share one
    // source label.
    std::string source = util::lossy_utf8(util::file_name(path.native()));
    auto counts = engines.hash_lists.load_plain_lines(*text, source, kDefaultHashName);
    if (counts.bad != 0)
      loaded.warnings.push_back(
          fmt::format("hashes: {}: {} loaded, {} lines not a hash", util::path_text(path), counts.loaded, counts.bad));
    engines.hash_list_files.push_back(std::move(source));
  }
  // engines.clamav is filled only where clam_dir is set, so the dereference below holds.
  if (engines.clamav)
    if (auto unused = unused_signatures(*clam_dir, engines.clamav->coverage)) loaded.warnings.push_back(*unused);
  return loaded;
}

}  // namespace quorlith::loader
