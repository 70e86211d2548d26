/*
 * Turns the settings into JSON text and back, and keeps them in one file under the data home.
 * Loading goes from read_settings_file through read_settings, where a failure gives the defaults
 * and a note instead of partly read settings; saving goes through settings_text to an atomic
 * write. The keys in settings_text and read_settings have to match, since an unknown key is
 * ignored on reading.
 */
#include "jobs/settings.h"

#include "quorlith/layout.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/json.h"
#include "quorlith/util/paths.h"

namespace quorlith_app::jobs {

namespace {

namespace fs = std::filesystem;
using quorlith::Result;
using quorlith::util::Json;

Result<std::vector<fs::path>> paths_at(const quorlith::util::Fields& fields, std::string_view key) {
  // Absent is an empty list; null is a wrong type.
  if (!fields.find(key)) return std::vector<fs::path>{};
  QUORLITH_ASSIGN_OR_RETURN(auto texts, fields.strings(key));
  return std::vector<fs::path>(texts.begin(), texts.end());
}

Json path_list(const std::vector<fs::path>& paths) {
  Json out = Json::array();
  for (const auto& path : paths) out.push_back(quorlith::util::text(path.native()));
  return out;
}

}  // namespace

Result<Settings> read_settings(std::string_view bytes) {
  QUORLITH_ASSIGN_OR_RETURN(auto value, quorlith::util::parse_json(bytes));
  if (!value.is_object())
    return quorlith::fail("invalid type: {}, expected struct Settings", quorlith::util::describe_value(value));
  QUORLITH_ASSIGN_OR_RETURN(auto fields, quorlith::util::Fields::of(value));

  Settings s;
  using quorlith::util::read_into;
  // The braces run all five reads in order before first_error looks at them, so s can be partly
  // filled when an error returns; it is local and dropped then.
  QUORLITH_TRY(quorlith::util::first_error({
      read_into(fields.boolean("watch_on"), s.watch_on),
      read_into(fields.boolean("watch_quarantine"), s.watch_quarantine),
      read_into(paths_at(fields, "watch_extra"), s.watch_extra),
      read_into(paths_at(fields, "watch_removed"), s.watch_removed),
      read_into(fields.opt_i64("schedule_handled"), s.schedule_handled),
  }));
  if (fields.find("update_mirror")) {
    QUORLITH_ASSIGN_OR_RETURN(auto mirror, fields.str("update_mirror"));
    QUORLITH_TRY(quorlith::update::check_mirror(mirror));
    s.update_mirror = std::move(mirror);
  }
  // settings_text writes null when there is no schedule, so null has to pass here as none. The
  // mirror above is tested with find instead, where a null counts as present.
  if (fields.has("schedule")) {
    QUORLITH_ASSIGN_OR_RETURN(auto schedule, quorlith::schedule::schedule_from_json(*fields.find("schedule")));
    s.schedule = std::move(schedule);
  }
  return s;
}

std::string settings_text(const Settings& settings) {
  Json out = Json::object();
  out["watch_on"] = settings.watch_on;
  out["watch_quarantine"] = settings.watch_quarantine;
  out["watch_extra"] = path_list(settings.watch_extra);
  out["watch_removed"] = path_list(settings.watch_removed);
  out["schedule"] = settings.schedule ? quorlith::schedule::to_json(*settings.schedule) : Json(nullptr);
  out["schedule_handled"] = settings.schedule_handled ? Json(*settings.schedule_handled) : Json(nullptr);
  // Written even when it is the default, so a saved file keeps its mirror if the built-in default
  // changes later.
  out["update_mirror"] = settings.update_mirror;
  return quorlith::util::to_pretty(out);
}

SettingsOnDisk read_settings_file(const fs::path& home) {
  const fs::path file = quorlith::layout::settings_file(home);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and its failed read
  // is reported, not taken for a missing file.
  if (!fs::exists(fs::symlink_status(file, ec))) return {};
  auto bytes = quorlith::util::read_file(file);
  auto settings = bytes ? read_settings(*bytes) : std::unexpected(bytes.error());
  if (settings) return {std::move(*settings), std::nullopt};
  return {{},
          fmt::format("the settings in {} could not be used ({}); the defaults apply, and the file is kept as {} "
                      "when the settings are next saved",
                      quorlith::util::path_text(file), settings.error().chain(),
                      quorlith::util::path_text(rejected_settings_file(home)))};
}

Settings load_settings(const fs::path& home) { return read_settings_file(home).settings; }

fs::path rejected_settings_file(const fs::path& home) {
  fs::path file = quorlith::layout::settings_file(home);
  // += adds to the file name without a separator: app-settings.json becomes
  // app-settings.json.rejected in the same folder.
  return file += ".rejected";
}

Result<void> write_settings(const fs::path& home, const Settings& settings) {
  return quorlith::util::write_file_atomic(quorlith::layout::settings_file(home), settings_text(settings));
}

}  // namespace quorlith_app::jobs
