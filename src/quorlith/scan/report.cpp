/*
 * Turns scan records into JSON and reads them back. Writing goes from the report down through its
 * files to their findings, each level building its object from the one below. Reading takes the
 * same path: the text is parsed, then each object is read field by field into a fresh record,
 * which is handed back only if its reads succeed. One table of engine names serves both
 * directions. The key names appear once in the writer and once in the reader, and the two must
 * stay in step.
 */
#include "quorlith/scan/report.h"

#include <utility>

#include "quorlith/util/names.h"

namespace quorlith::scan {

using util::Fields;
using util::Json;

namespace {

// Used for writing and for parsing, so a new Engine value needs an entry here. Changing a text
// makes reports already saved with the old one fail to read.
constexpr auto kEngineTexts = util::name_table<Engine>({
    {Engine::HashList, "hash-list"},
    {Engine::Clamav, "clamav"},
    {Engine::ClamavSection, "clamav-section"},
    {Engine::ClamavBody, "clamav-body"},
    {Engine::Yara, "yara"},
    {Engine::ClamavOfficial, "clamav-official"},
});

// The replacement of bad bytes is one-way: a path holding a lone 0xFF byte is written with U+FFFD
// and reads back as a different path.
Json path_text(const std::filesystem::path& path) { return util::text(path.native()); }

// No value means no key at all, while an empty string is still written.
void put_optional(Json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = util::text(*value);
}

std::string_view engine_text(Engine engine) { return kEngineTexts.name(engine); }

}  // namespace

Json to_json(Engine engine) { return Json(std::string(engine_text(engine))); }

Json to_json(const Detection& detection) {
  Json out = Json::object();
  out["engine"] = to_json(detection.engine);
  out["name"] = util::text(detection.name);
  out["detail"] = util::text(detection.detail);
  return out;
}

Json to_json(const std::vector<Detection>& detections) {
  Json out = Json::array();
  for (const auto& d : detections) out.push_back(to_json(d));
  return out;
}

Json to_json(const FileResult& result) {
  Json out = Json::object();
  out["path"] = path_text(result.path);
  out["size"] = result.size;
  // Unlike the optional texts below, a missing hash keeps its key and is written as null.
  out["sha256"] = result.sha256 ? util::text(*result.sha256) : Json(nullptr);
  out["detections"] = to_json(result.detections);
  put_optional(out, "allowlisted", result.allowlisted);
  put_optional(out, "error", result.error);
  put_optional(out, "quarantined", result.quarantined);
  // Both keys are written or neither, as the reader needs the pair to rebuild the identity.
  if (result.scanned_as) {
    out["device"] = result.scanned_as->device;
    out["inode"] = result.scanned_as->inode;
  }
  return out;
}

Json to_json(const ScanReport& report) {
  Json out = Json::object();
  out["tool"] = util::text(report.tool);
  out["version"] = util::text(report.version);
  out["started_unix"] = report.started_unix;
  out["seconds"] = report.seconds;
  out["files_scanned"] = report.files_scanned;
  out["files_skipped"] = report.files_skipped;
  out["bytes_scanned"] = report.bytes_scanned;
  out["infected"] = report.infected;
  out["errors"] = report.errors;
  // Set before the loop so that an empty list still appears as []. The reader requires "engines"
  // and "results", and would refuse a report without them.
  out["engines"] = Json::array();
  for (const auto& line : report.engines) out["engines"].push_back(util::text(line));
  out["results"] = Json::array();
  for (const auto& r : report.results) out["results"].push_back(to_json(r));
  // The reader requires the keys above this one; from here on it accepts a report without them.
  out["cancelled"] = report.cancelled;
  out["unreadable_folders"] = report.unreadable_folders;
  out["unreadable_samples"] = Json::array();
  for (const auto& s : report.unreadable_samples) out["unreadable_samples"].push_back(util::text(s));
  out["cloud_only"] = report.cloud_only;
  out["left_out"] = Json::array();
  for (const auto& p : report.left_out) out["left_out"].push_back(path_text(p));
  if (report.scheduled_slot) out["scheduled_slot"] = *report.scheduled_slot;
  return out;
}

std::string to_pretty(const ScanReport& report) {
  std::string out;
  out.reserve(128);
  out += util::to_pretty(to_json(report));
  return out;
}

namespace {

Result<Engine> engine_from_json(const Json& value) {
  QUORLITH_ASSIGN_OR_RETURN(auto text, util::as_str(value));
  return kEngineTexts.parse(text);
}

Result<Detection> detection_from_json(const Json& value) {
  QUORLITH_ASSIGN_OR_RETURN(auto f, Fields::of(value));
  Detection d;
  // The braced list runs its reads from top to bottom before first_error sees them, so a bad
  // "engine" does not stop "name" and "detail" from being read. On failure the partly filled
  // record is dropped.
  QUORLITH_TRY(util::first_error({
      util::read_into(f.value("engine", engine_from_json), d.engine),
      util::read_into(f.str("name"), d.name),
      util::read_into(f.str("detail"), d.detail),
  }));
  return d;
}

}  // namespace

// Outside the unnamed namespaces because the header declares it; file_result_from_json also uses
// it for a file's own findings.
Result<std::vector<Detection>> detections_from_json(const Json& value) {
  return util::read_array<Detection>(value, detection_from_json);
}

namespace {

Result<FileResult> file_result_from_json(const Json& value) {
  QUORLITH_ASSIGN_OR_RETURN(auto f, Fields::of(value));
  FileResult r;
  std::string path;
  std::optional<uint64_t> device, inode;
  QUORLITH_TRY(util::first_error({
      util::read_into(f.str("path"), path),
      util::read_into(f.u64("size"), r.size),
      util::read_into(f.value("detections", detections_from_json), r.detections),
      util::read_into(f.opt_str("sha256"), r.sha256),
      util::read_into(f.opt_str("allowlisted"), r.allowlisted),
      util::read_into(f.opt_str("error"), r.error),
      util::read_into(f.opt_str("quarantined"), r.quarantined),
      util::read_into(f.opt_u64("device"), device),
      util::read_into(f.opt_u64("inode"), inode),
  }));
  r.path = std::move(path);
  // One number without the other identifies no file: an entry with "device" but no "inode" is
  // accepted and leaves scanned_as empty.
  if (device && inode) r.scanned_as = FileIdentity{*device, *inode};
  return r;
}

Result<ScanReport> report_from_json(const Json& value) {
  QUORLITH_ASSIGN_OR_RETURN(auto f, Fields::of(value));
  ScanReport r;
  // Gives read_array the one-argument form that f.value calls for the "results" key.
  auto results = [](const Json& list) { return util::read_array<FileResult>(list, file_result_from_json); };
  // These locals hold what may be absent, or needs converting, until the reads have succeeded.
  std::optional<bool> cancelled;
  std::optional<uint64_t> unreadable, cloud_only;
  std::vector<std::string> left_out;
  // Lists that may be missing or null.
  auto when_present = [&f](std::string_view key, auto result, auto& field) -> Result<void> {
    // The caller has already run f.strings by now, so for an absent key `result` may hold an
    // error. It is dropped here and the field stays empty.
    return f.has(key) ? util::read_into(std::move(result), field) : Result<void>{};
  };
  // The counts are taken as written and cannot be worked out from "results", which lists only some
  // files: a scan of 1000 files with two findings has two entries there.
  QUORLITH_TRY(util::first_error({
      util::read_into(f.str("tool"), r.tool),
      util::read_into(f.str("version"), r.version),
      util::read_into(f.u64("started_unix"), r.started_unix),
      util::read_into(f.f64("seconds"), r.seconds),
      util::read_into(f.u64("files_scanned"), r.files_scanned),
      util::read_into(f.u64("files_skipped"), r.files_skipped),
      util::read_into(f.u64("bytes_scanned"), r.bytes_scanned),
      util::read_into(f.u64("infected"), r.infected),
      util::read_into(f.u64("errors"), r.errors),
      util::read_into(f.strings("engines"), r.engines),
      util::read_into(f.value("results", results), r.results),
      util::read_into(f.opt_boolean("cancelled"), cancelled),
      util::read_into(f.opt_u64("unreadable_folders"), unreadable),
      util::read_into(f.opt_u64("cloud_only"), cloud_only),
      when_present("unreadable_samples", f.strings("unreadable_samples"), r.unreadable_samples),
      when_present("left_out", f.strings("left_out"), left_out),
      util::read_into(f.opt_i64("scheduled_slot"), r.scheduled_slot),
  }));
  // An absent "cancelled" reads as a scan that ran to its end, and absent counts read as 0.
  r.cancelled = cancelled.value_or(false);
  r.unreadable_folders = unreadable.value_or(0);
  r.cloud_only = cloud_only.value_or(0);
  for (auto& p : left_out) r.left_out.emplace_back(std::move(p));
  return r;
}

}  // namespace

// Text that is not JSON fails at the parse, before any field is looked at; a wrong or missing
// field fails in report_from_json. Either way the caller gets an error and no partial report.
Result<ScanReport> read_report(std::string_view bytes) {
  QUORLITH_ASSIGN_OR_RETURN(auto value, util::parse_json(bytes));
  return report_from_json(value);
}

}  // namespace quorlith::scan
