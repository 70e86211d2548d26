// The ClamAV database update: a private freshclam configuration, the updater run with its
// lines handed to the caller, the outcome recorded in engine/last-update.json, and the list of
// installed container headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlith/bundle.h"
#include "quorlith/signatures/clamav.h"
#include "quorlith/util/error.h"
#include "quorlith/util/json.h"

namespace quorlith::update {

// The ClamAV project's public database mirror, line 5 of freshclam.conf.
inline constexpr std::string_view kDefaultMirror = "database.clamav.net";
inline constexpr std::string_view kToolVariable = "QUORLITH_FRESHCLAM";

enum class Outcome { Updated, UpToDate, Failed };

// "updated", "up-to-date", "failed".
std::string_view to_string(Outcome outcome);
std::optional<Outcome> outcome_from(std::string_view word);

// The record of one updater run.
struct LastUpdate {
  uint64_t finished_unix = 0;
  Outcome outcome = Outcome::Failed;
  std::string summary;
  std::optional<std::string> tool;         // the updater's path as text
  std::optional<std::string> tool_source;  // how it was found

  friend bool operator==(const LastUpdate&, const LastUpdate&) = default;
};

util::Json to_json(const LastUpdate& record);
// finished_unix, outcome and summary required; tool and tool_source may be null or absent.
Result<LastUpdate> last_update_from_json(const util::Json& value);

// Whole seconds since 1970 (0 when the clock reads earlier).
uint64_t now_unix();

// A database mirror must be a host name: ASCII letters, digits, dots and hyphens (not first),
// optionally ":" and a port. Anything else could add lines of its own to freshclam.conf.
Result<void> check_mirror(std::string_view mirror);

// Creates home/engine and the ClamAV database folder `clamav_dir` (with parents), writes home/engine/freshclam.conf and
// returns its path. Run as root, the file gains "DatabaseOwner root", so the updater can write our folders. A mirror
// that check_mirror refuses fails with its error.
Result<std::filesystem::path> write_config(const std::filesystem::path& home, const std::filesystem::path& clamav_dir,
                                           std::string_view mirror = kDefaultMirror);

// The record in home/engine/last-update.json, or none when missing, unreadable or invalid. Its
// summary is cut to kSummaryBytes, also in a record that an older version wrote without bound.
inline constexpr size_t kSummaryBytes = size_t{16} << 10;
std::optional<LastUpdate> last(const std::filesystem::path& home);

// Called with each line the updater prints, on the thread that called `run`.
using LineCallback = std::function<void(std::string_view line)>;

// Runs freshclam (found through QUORLITH_FRESHCLAM, the engine folders, PATH) with the private
// configuration, filling `clamav_dir`, and blocks until it ends (an hour at most). Standard-output lines reach
// `on_line` as they come (trailing white space removed, cut at 64 KiB with a mark), error-output lines after the
// updater ended (untrimmed, the last 1,000); blank lines never do. Every failure becomes a "failed" record; the record
// is also written to home/engine/last-update.json.
// `mirror` goes into freshclam.conf.
LastUpdate run(const std::filesystem::path& home, const std::filesystem::path& clamav_dir, const LineCallback& on_line,
               std::string_view mirror = kDefaultMirror);

// A run that takes longer is stopped and fails with a message saying so; honest runs take minutes.
inline constexpr std::chrono::seconds kUpdaterTimeLimit{3600};

// `run` with the updater already looked up (none: not found) and a time limit of its own.
LastUpdate run_with(const std::optional<bundle::Found>& tool, const std::filesystem::path& home,
                    const std::filesystem::path& clamav_dir, const LineCallback& on_line,
                    std::chrono::seconds time_limit = kUpdaterTimeLimit, std::string_view mirror = kDefaultMirror);

// The headers of the .cvd/.cld containers in a folder (names compared ignoring ASCII case),
// sorted by file name. Unreadable, short or unparsable files are left out; never fails.
std::vector<clamav::CvdHeader> installed(const std::filesystem::path& dir);

}  // namespace quorlith::update
