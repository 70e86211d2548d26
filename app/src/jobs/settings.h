// The user's settings that outlive the program: the folder-watch switch and its folders, and
// the scheduled-scan rule with the last slot started. Stored as "app-settings.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlith/peers/update.h"
#include "quorlith/util/error.h"
#include "quorlith/watch/schedule.h"

namespace quorlith_app::jobs {

struct Settings {
  bool watch_on = false;
  bool watch_quarantine = false;
  std::vector<std::filesystem::path> watch_extra;    // folders the user added to the watch
  std::vector<std::filesystem::path> watch_removed;  // standard folders the user took away
  std::optional<quorlith::schedule::Schedule> schedule;
  std::optional<int64_t> schedule_handled;  // the slot a scheduled scan was last started for
  // The host freshclam fetches the ClamAV databases from (quorlith::update::check_mirror).
  std::string update_mirror = std::string(quorlith::update::kDefaultMirror);

  bool operator==(const Settings&) const = default;
};

// Reads the file's bytes: one object, `watch_on` and `watch_quarantine` required, unknown keys
// ignored, `update_mirror` the default when absent; a repeated key, a wrong type, a bad schedule
// or a mirror that is not a host name rejects the whole file.
quorlith::Result<Settings> read_settings(std::string_view bytes);

// The file's form: the seven keys in field order, two-space indent, no final line feed.
std::string settings_text(const Settings& settings);

// The settings of the data home, or the defaults when the file is missing, unreadable or rejected.
Settings load_settings(const std::filesystem::path& home);

// The same, with a note when a file was there that could not be used (not a regular file,
// unreadable, or rejected, such as one written by a newer version).
struct SettingsOnDisk {
  Settings settings;
  std::optional<std::string> problem;
};
SettingsOnDisk read_settings_file(const std::filesystem::path& home);

// Where a settings file that could not be used is kept when the first save replaces it.
std::filesystem::path rejected_settings_file(const std::filesystem::path& home);

// Replaces the file as a whole (never leaves it empty or cut).
quorlith::Result<void> write_settings(const std::filesystem::path& home, const Settings& settings);

}  // namespace quorlith_app::jobs
