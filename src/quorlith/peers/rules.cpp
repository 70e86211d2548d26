// The fetch side of the rule package: the release API, the digest it publishes, the short cut
// for a package we already have, the capped download, and the manifest record.
#include "quorlith/peers/rules.h"

#include <chrono>
#include <cstdlib>

#include "quorlith/peers/update.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/http.h"
#include "quorlith/util/version.h"

namespace quorlith::rules {

// Writes the record that manifest_from_json reads back. The key names are the file format, so a
// key renamed here must be renamed there too, or manifests already on disk stop matching.
util::Json to_json(const Manifest& m) {
  // Starts as an explicit object so that a manifest with no kept licenses is written as {} and not
  // as null.
  util::Json kept = util::Json::object();
  for (const auto& [name, count] : m.kept_by_license) kept[name] = count;
  return util::Json{
      {"release", m.release},
      {"sha256", m.sha256},
      {"fetched_unix", m.fetched_unix},
      {"checked_unix", m.checked_unix},
      {"rules_in_package", m.rules_in_package},
      {"rules_kept", m.rules_kept},
      {"dropped_no_license", m.dropped_no_license},
      {"dropped_other_license", m.dropped_other_license},
      {"dropped_not_compiling", m.dropped_not_compiling},
      {"kept_by_license", std::move(kept)},
  };
}

// Fills a local Manifest and returns it only when every field was read, so a caller gets either a
// whole record or an error, not a half-filled one.
Result<Manifest> manifest_from_json(const util::Json& value) {
  QUORLITH_ASSIGN_OR_RETURN(auto fields, util::Fields::of(value));
  Manifest m;
  auto counts = [](const util::Json& map) { return util::read_map<uint64_t>(map, util::as_u64); };
  QUORLITH_TRY(util::first_error({
      util::read_into(fields.str("release"), m.release),
      util::read_into(fields.str("sha256"), m.sha256),
      util::read_into(fields.u64("fetched_unix"), m.fetched_unix),
      util::read_into(fields.u64("checked_unix"), m.checked_unix),
      util::read_into(fields.u64("rules_in_package"), m.rules_in_package),
      util::read_into(fields.u64("rules_kept"), m.rules_kept),
      util::read_into(fields.u64("dropped_no_license"), m.dropped_no_license),
      util::read_into(fields.u64("dropped_other_license"), m.dropped_other_license),
      util::read_into(fields.u64("dropped_not_compiling"), m.dropped_not_compiling),
      util::read_into(fields.value("kept_by_license", counts), m.kept_by_license),
  }));
  return m;
}

// An empty result makes update() skip its short cut and download the package.
std::optional<Manifest> manifest(const std::filesystem::path& yara_dir) {
  return util::read_record_file(yara_dir / kManifestFile, manifest_from_json);
}

// Trailing slashes are dropped because kReleasePath brings its own leading one: a base ending in
// "host//" becomes "host", and the joined address has a single slash there.
std::string api_base() {
  const char* set = std::getenv(kApiBaseVariable.data());
  // A variable that is set but empty counts as unset and gives the default.
  std::string base = set && *set ? set : std::string(kDefaultApiBase);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

namespace {

constexpr std::string_view kReleasePath = "/repos/YARAHQ/yara-forge/releases/latest";

// The asset object of the core package in a release answer, or none.
const util::Json* find_asset(const util::Json& release) {
  // The pointer returned below points into `release`, so it is valid only while the caller keeps
  // that value alive and unchanged.
  auto assets = release.find("assets");
  if (assets == release.end() || !assets->is_array()) return nullptr;
  for (const auto& asset : *assets) {
    if (!asset.is_object()) continue;
    auto name = asset.find("name");
    // The type test must come before get_ref, which throws on a value that is not a string.
    if (name != asset.end() && name->is_string() && name->get_ref<const std::string&>() == kAssetName) return &asset;
  }
  return nullptr;
}

}  // namespace

// Asks for the release first and downloads the package only when the installed one differs. Each
// missing or mistyped field in the answer ends the update with an error before anything is
// installed.
Result<std::pair<Outcome, Manifest>> update(const std::filesystem::path& yara_dir) {
  util::HttpClient client(util::HttpOptions{
      .timeout = std::chrono::seconds(120),
      .user_agent = fmt::format("Quorlith/{}", kVersion),
  });

  QUORLITH_ASSIGN_OR_RETURN(auto answer,
                            with_context(client.get(api_base() + std::string(kReleasePath),
                                                    {{"Accept", "application/vnd.github+json"}}, kDownloadCap),
                                         "asking GitHub for YARA Forge's latest release"));
  QUORLITH_ASSIGN_OR_RETURN(auto release, util::parse_json(answer.body));

  auto tag_it = release.is_object() ? release.find("tag_name") : release.end();
  if (!release.is_object() || tag_it == release.end() || !tag_it->is_string()) return fail("no tag in the release");
  const std::string tag = tag_it->get<std::string>();

  const util::Json* asset = find_asset(release);
  if (!asset) return fail("{} is not in release {}", kAssetName, tag);

  auto digest = asset->find("digest");
  if (digest == asset->end() || !digest->is_string() || !digest->get_ref<const std::string&>().starts_with("sha256:"))
    return fail("GitHub gave no digest for {}; not installing it unchecked", kAssetName);
  // Drops the 7 characters of "sha256:", so "sha256:ab12" leaves "ab12", the bare form the
  // manifest's sha256 is compared with.
  const std::string expected = digest->get<std::string>().substr(7);

  const uint64_t now = update::now_unix();

  // The tag alone is not enough: a package replaced under the same tag has another digest and is
  // fetched again, as is one whose rule file is gone.
  if (auto installed = manifest(yara_dir);
      installed && installed->release == tag && installed->sha256 == expected && util::is_file(yara_dir / kRuleFile)) {
    // Only the time of the check moves; fetched_unix still tells when the package was downloaded.
    installed->checked_unix = now;
    QUORLITH_TRY(write_manifest(yara_dir, *installed));
    return std::pair{Outcome::UpToDate, std::move(*installed)};
  }

  // Looked up only after the short cut, so an up-to-date package needs no download address.
  auto url = asset->find("browser_download_url");
  if (url == asset->end() || !url->is_string()) return fail("no download address");
  QUORLITH_ASSIGN_OR_RETURN(
      auto package,
      with_contextf(client.get(url->get_ref<const std::string&>(), {}, kDownloadCap), "downloading {}", kAssetName));

  QUORLITH_ASSIGN_OR_RETURN(auto installed, install_zip(yara_dir, package.body, tag, expected, now));
  return std::pair{Outcome::Installed, std::move(installed)};
}

}  // namespace quorlith::rules
