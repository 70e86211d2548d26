// The records a scan hands out (which engine found what, one listed file, one whole scan)
// and their JSON forms. Plain values; nothing here scans anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlith/util/error.h"
#include "quorlith/util/json.h"
#include "quorlith/util/version.h"

namespace quorlith::scan {

// The engine that made a finding.
enum class Engine { HashList, Clamav, ClamavSection, ClamavBody, Yara, ClamavOfficial };

// One finding.
struct Detection {
  Engine engine = Engine::HashList;
  std::string name;    // signature, hash-list entry or rule name
  std::string detail;  // where it came from, in the engine's wording
  bool operator==(const Detection&) const = default;
};

// A file as the system knows it, whatever its name: a move checks it is still this file.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// One listed file of a scan.
struct FileResult {
  std::filesystem::path path;              // as listed, not made canonical
  uint64_t size = 0;                       // from the metadata; 0 when it could not be read
  std::optional<std::string> sha256;       // lower-case hex of the bytes read; none when not read
  std::vector<Detection> detections;       // in engine order
  std::optional<std::string> allowlisted;  // "{name} ({source})"; then no detections
  std::optional<std::string> error;        // why the file could not be checked fully
  std::optional<std::string> quarantined;  // the vault item id, set by the application
  // The file a root that is a link led to when the scan started ("device", "inode"); none for
  // other entries and in older reports.
  std::optional<FileIdentity> scanned_as;
  bool operator==(const FileResult&) const = default;
};

// One whole scan.
struct ScanReport {
  std::string tool = "quorlith";
  std::string version = std::string(kVersion);
  uint64_t started_unix = 0;
  double seconds = 0.0;
  uint64_t files_scanned = 0;
  uint64_t files_skipped = 0;  // listed but not read (too large, metadata or read failure)
  uint64_t bytes_scanned = 0;
  uint64_t infected = 0;
  uint64_t errors = 0;
  std::vector<std::string> engines;
  std::vector<FileResult> results;  // only files with a detection, an error or an allow-list hit
  bool cancelled = false;
  uint64_t unreadable_folders = 0;
  std::vector<std::string> unreadable_samples;  // at most 20, "{path}: {error}"
  uint64_t cloud_only = 0;
  std::vector<std::filesystem::path> left_out;
  std::optional<int64_t> scheduled_slot;  // scheduled scans only
  bool operator==(const ScanReport&) const = default;
};

// JSON values, keys in field order. Paths that are not UTF-8 get U+FFFD, so these never fail.
util::Json to_json(Engine engine);
util::Json to_json(const Detection& detection);
util::Json to_json(const std::vector<Detection>& detections);
util::Json to_json(const FileResult& result);
util::Json to_json(const ScanReport& report);

// The indented text of `last-scan.json` (no line feed after the final "}").
std::string to_pretty(const ScanReport& report);

// Strict readers: required keys, no repeated keys, exact types; unknown keys are ignored. An
// engine is one of "hash-list", "clamav", "clamav-section", "clamav-body", "yara",
// "clamav-official" ("unknown variant `x`, expected one of …" otherwise).
Result<std::vector<Detection>> detections_from_json(const util::Json& value);
// A whole file: one JSON value, optionally surrounded by white space.
Result<ScanReport> read_report(std::string_view bytes);

}  // namespace quorlith::scan
