// The YARA Forge core rule package: fetched from the release API, checked against its
// published SHA-256, licence-filtered, test-compiled and installed in the data home's YARA
// folder (home/db/yara) with its manifest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorlith/util/error.h"
#include "quorlith/util/json.h"

namespace quorlith::rules {

// Default base of the release API; QUORLITH_RULES_API replaces it (a mirror, or a test server).
inline constexpr std::string_view kDefaultApiBase = "https://api.github.com";
inline constexpr std::string_view kApiBaseVariable = "QUORLITH_RULES_API";
inline constexpr std::string_view kAssetName = "yara-forge-rules-core.zip";
inline constexpr std::string_view kRuleFile = "yara-forge-core.yar";
inline constexpr std::string_view kManifestFile = "yara-forge.json";
// The package body is read up to this many bytes and no further.
inline constexpr uint64_t kDownloadCap = 64ull << 20;
// The vendor repository whose rules carry its BSD-2-Clause licence as a link.
inline constexpr std::string_view kBsd2VendorRepo = "github.com/eset/malware-ioc";

// The record of the installed package, stored as yara-forge.json in the YARA folder.
struct Manifest {
  std::string release;  // the release's tag
  std::string sha256;   // as published, without "sha256:"
  uint64_t fetched_unix = 0;
  uint64_t checked_unix = 0;
  uint64_t rules_in_package = 0;
  uint64_t rules_kept = 0;
  uint64_t dropped_no_license = 0;
  uint64_t dropped_other_license = 0;
  uint64_t dropped_not_compiling = 0;
  std::map<std::string, uint64_t> kept_by_license;  // canonical licence name → rules kept

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

util::Json to_json(const Manifest& m);
// All ten keys required, unknown keys skipped.
Result<Manifest> manifest_from_json(const util::Json& value);

enum class Outcome { Installed, UpToDate };

// Asks the release API for the latest release and installs its core package unless that exact
// release and digest is installed already (then only `checked_unix` is renewed). `yara_dir` is
// the YARA folder the package goes to (home/db/yara).
Result<std::pair<Outcome, Manifest>> update(const std::filesystem::path& yara_dir);

// The installed record, or none when missing, unreadable or not a valid record.
std::optional<Manifest> manifest(const std::filesystem::path& yara_dir);

// The release API base in force: QUORLITH_RULES_API when set and not empty, else the default.
std::string api_base();

// ---- install side ----

// One filtering pass over a rule file.
struct Filtered {
  std::string text;               // lines outside rules and the accepted rules, endings unchanged
  std::vector<std::string> kept;  // accepted rule names, in file order
  uint64_t rules_in_package = 0;
  uint64_t dropped_no_license = 0;
  uint64_t dropped_other_license = 0;
  std::map<std::string, uint64_t> kept_by_license;
  uint64_t dropped_left_out = 0;  // rules dropped because their name was left out
};

// Verifies the digest, takes the first ".yar" entry of the zip, filters, test-compiles and
// installs it as yara-forge-core.yar in `yara_dir` (made when missing), then writes the manifest
// and returns it.
Result<Manifest> install_zip(const std::filesystem::path& yara_dir, std::string_view zip_bytes,
                             std::string_view release, std::string_view expected_sha256, uint64_t now);

// Stores the manifest as yara-forge.json in `yara_dir` (the folder must exist).
Result<void> write_manifest(const std::filesystem::path& yara_dir, const Manifest& m);

// Filters and compiles, leaving out each rule the compiler rejects until the rest compiles.
// Returns the final pass and how many rules were left out for not compiling.
Result<std::pair<Filtered, uint64_t>> compile_filtered(std::string_view text);

// One pass: keeps the rules with an accepted licence whose names are not in `left_out`.
Filtered filter(std::string_view text, const std::vector<std::string>& left_out);

// The name of the rule that `line` starts ("private global rule abc_1:tag {" → "abc_1").
std::optional<std::string> rule_start(std::string_view line);

// The value of metadata `key` in one rule's text, trimmed and unquoted.
std::optional<std::string> license_of(std::string_view rule_text, std::string_view key);

// The canonical name of an accepted licence text, or none.
std::optional<std::string> allowed_license(std::string_view license);

}  // namespace quorlith::rules
