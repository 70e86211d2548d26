/*
 * Turns scan reports into JSON and back. Writing goes from the report down through its file
 * results and detections to the engine names; reading takes the same levels from parsed text, and
 * each level hands its first error to the caller, who gets a whole report or none. The key strings
 * are spelled out on both sides and must match. Reading asks for less than writing gives: some
 * keys that are always written may be missing and then take a default.
 */
#include "quorlith/report.h"

#include <array>
#include <utility>

namespace quorlith::scan {

using util::Fields;
using util::Json;

namespace {

// Both directions search this table, so each text is also the stored form: changing one makes
// saved reports with the old text fail to read. A new engine needs a row, a larger array size and
// its name in the error text of engine_from_text.
constexpr std::array<std::pair<Engine, std::string_view>, 6> kEngineTexts{{
    {Engine::HashList, "hash-list"},
    {Engine::Clamav, "clamav"},
    {Engine::ClamavSection, "clamav-section"},
    {Engine::ClamavBody, "clamav-body"},
    {Engine::Yara, "yara"},
    {Engine::ClamavOfficial, "clamav-official"},
}};

Json path_text(const std::filesystem::path& path) { return util::text(path.native()); }

void put_optional(Json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = util::text(*value);
}

// All or nothing: read_one gives a Result for each item, and the first failure ends the list. With
// three items and a bad second one, the caller gets the second's error and the third is never
// read.
template <class T, class F>
Result<std::vector<T>> list_from_json(const Json& value, F read_one) {
  if (!value.is_array()) return fail("invalid type: {}, expected a sequence", util::describe_value(value));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto one = read_one(item);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace

std::string_view engine_text(Engine engine) {
  for (const auto& [e, text] : kEngineTexts)
    if (e == engine) return text;
  // Reached only by an Engine value that has no row in the table; it is written as a hash-list hit
  // and reads back as one.
  return "hash-list";
}

Result<Engine> engine_from_text(std::string_view text) {
  for (const auto& [e, t] : kEngineTexts)
    if (t == text) return e;
  return fail(
      "unknown variant `{}`, expected one of `hash-list`, `clamav`, `clamav-section`, `clamav-body`, `yara`, "
      "`clamav-official`",
      text);
}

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
  // Unlike the three optional texts below, whose keys are left out when unset, the hash keeps its
  // key and is null when there is none.
  out["sha256"] = result.sha256 ? util::text(*result.sha256) : Json(nullptr);
  out["detections"] = to_json(result.detections);
  put_optional(out, "allowlisted", result.allowlisted);
  put_optional(out, "error", result.error);
  put_optional(out, "quarantined", result.quarantined);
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
  out["engines"] = Json::array();
  for (const auto& line : report.engines) out["engines"].push_back(util::text(line));
  out["results"] = Json::array();
  for (const auto& r : report.results) out["results"].push_back(to_json(r));
  out["cancelled"] = report.cancelled;
  out["unreadable_folders"] = report.unreadable_folders;
  out["unreadable_samples"] = Json::array();
  for (const auto& s : report.unreadable_samples) out["unreadable_samples"].push_back(util::text(s));
  out["cloud_only"] = report.cloud_only;
  out["left_out"] = Json::array();
  for (const auto& p : report.left_out) out["left_out"].push_back(path_text(p));
  // Written only when set, so a report without a slot has no such key.
  if (report.scheduled_slot) out["scheduled_slot"] = *report.scheduled_slot;
  return out;
}

std::string to_pretty(const ScanReport& report) {
  std::string out;
  out.reserve(128);
  out += util::to_pretty(to_json(report));
  return out;
}

Result<Engine> engine_from_json(const Json& value) {
  auto text = util::as_str(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return engine_from_text(*text);
}

Result<Detection> detection_from_json(const Json& value) {
  auto f = Fields::of(value);
  if (!f) return std::unexpected(std::move(f.error()));
  auto engine_value = f->get("engine");
  if (!engine_value) return std::unexpected(std::move(engine_value.error()));
  auto engine = engine_from_json(**engine_value);
  if (!engine) return std::unexpected(std::move(engine.error()));
  auto name = f->str("name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto detail = f->str("detail");
  if (!detail) return std::unexpected(std::move(detail.error()));
  return Detection{*engine, std::move(*name), std::move(*detail)};
}

Result<std::vector<Detection>> detections_from_json(const Json& value) {
  return list_from_json<Detection>(value, detection_from_json);
}

Result<FileResult> file_result_from_json(const Json& value) {
  auto f = Fields::of(value);
  if (!f) return std::unexpected(std::move(f.error()));
  FileResult r;
  auto path = f->str("path");
  if (!path) return std::unexpected(std::move(path.error()));
  r.path = std::move(*path);
  auto size = f->u64("size");
  if (!size) return std::unexpected(std::move(size.error()));
  r.size = *size;
  auto detections_value = f->get("detections");
  if (!detections_value) return std::unexpected(std::move(detections_value.error()));
  auto detections = detections_from_json(**detections_value);
  if (!detections) return std::unexpected(std::move(detections.error()));
  r.detections = std::move(*detections);
  // The four optional texts follow one rule, so each key is paired with a pointer to its field in
  // r. An empty answer leaves the field unset; a failed read ends the whole file result.
  for (auto [key, field] : {std::pair{"sha256", &r.sha256}, std::pair{"allowlisted", &r.allowlisted},
                            std::pair{"error", &r.error}, std::pair{"quarantined", &r.quarantined}}) {
    auto v = f->opt_str(key);
    if (!v) return std::unexpected(std::move(v.error()));
    *field = std::move(*v);
  }
  return r;
}

Result<ScanReport> report_from_json(const Json& value) {
  auto f = Fields::of(value);
  if (!f) return std::unexpected(std::move(f.error()));
  ScanReport r;
  // Field by field; the first problem is the answer.
  std::optional<Error> error;
  // Stores values until the first error and does nothing afterwards. The arguments are still
  // evaluated on each call, so later fields are read and then dropped. By then r may be half
  // filled, but it is discarded, since the end of the function returns the error instead.
  auto take = [&error](auto result, auto& field) {
    if (error) return;
    if (result)
      field = std::move(*result);
    else
      error = std::move(result.error());
  };
  take(f->str("tool"), r.tool);
  take(f->str("version"), r.version);
  take(f->u64("started_unix"), r.started_unix);
  take(f->f64("seconds"), r.seconds);
  take(f->u64("files_scanned"), r.files_scanned);
  take(f->u64("files_skipped"), r.files_skipped);
  take(f->u64("bytes_scanned"), r.bytes_scanned);
  take(f->u64("infected"), r.infected);
  take(f->u64("errors"), r.errors);
  take(f->strings("engines"), r.engines);
  // Guarded by hand: the answer of get must be opened before the list can be read, and a failed
  // get must not replace an earlier error.
  if (!error) {
    if (auto results = f->get("results"))
      take(list_from_json<FileResult>(**results, file_result_from_json), r.results);
    else
      error = std::move(results.error());
  }
  // Held apart from r, whose own fields are plain values: an empty optional becomes false or 0
  // through value_or.
  std::optional<bool> cancelled;
  std::optional<uint64_t> unreadable, cloud_only;
  take(f->opt_boolean("cancelled"), cancelled);
  take(f->opt_u64("unreadable_folders"), unreadable);
  take(f->opt_u64("cloud_only"), cloud_only);
  r.cancelled = cancelled.value_or(false);
  r.unreadable_folders = unreadable.value_or(0);
  r.cloud_only = cloud_only.value_or(0);
  // Asked for only when the key is there, so a report without it keeps an empty list, while a key
  // that is present but cannot be read is still an error.
  if (f->has("unreadable_samples")) take(f->strings("unreadable_samples"), r.unreadable_samples);
  if (f->has("left_out")) {
    // Read as text first, because the field holds paths. After an error this list stays empty and
    // the loop adds nothing.
    std::vector<std::string> left_out;
    take(f->strings("left_out"), left_out);
    for (auto& p : left_out) r.left_out.emplace_back(std::move(p));
  }
  take(f->opt_i64("scheduled_slot"), r.scheduled_slot);
  if (error) return std::unexpected(std::move(*error));
  return r;
}

Result<ScanReport> read_report(std::string_view bytes) {
  auto value = util::parse_json(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  return report_from_json(*value);
}

}  // namespace quorlith::scan
