// The update record, its file, and the private freshclam configuration.
#include "quorlith/update.h"

#include <chrono>
#include <system_error>

#include <unistd.h>

#include "quorlith/layout.h"
#include "quorlith/util/clock.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"

namespace quorlith::update {

// The words double as the stored form: to_json writes them and outcome_from reads them back. A
// value outside the enumerators falls through the switch and reads as "failed".
std::string_view to_string(Outcome outcome) {
  switch (outcome) {
    case Outcome::Updated:
      return "updated";
    case Outcome::UpToDate:
      return "up-to-date";
    case Outcome::Failed:
      return "failed";
  }
  return "failed";
}

// Inverts to_string by trying each outcome against the word, so the spellings live in one place.
// An outcome left out of this list could be written but not read back. The match is exact,
// including case.
std::optional<Outcome> outcome_from(std::string_view word) {
  for (auto o : {Outcome::Updated, Outcome::UpToDate, Outcome::Failed})
    if (to_string(o) == word) return o;
  return std::nullopt;
}

// A missing tool or tool source is written as null, not dropped, so the record has the same five
// keys whatever the outcome.
util::Json to_json(const LastUpdate& record) {
  auto optional_text = [](const std::optional<std::string>& t) { return t ? util::text(*t) : util::Json(nullptr); };
  return util::Json{
      {"finished_unix", record.finished_unix},
      {"outcome", to_string(record.outcome)},
      {"summary", util::text(record.summary)},
      {"tool", optional_text(record.tool)},
      {"tool_source", optional_text(record.tool_source)},
  };
}

// Reads the keys to_json writes and stops at the first one that fails, returning that field's
// error; no partly filled record gets out.
Result<LastUpdate> last_update_from_json(const util::Json& value) {
  auto fields = util::Fields::of(value);
  if (!fields) return std::unexpected(fields.error());
  auto finished = fields->u64("finished_unix");
  if (!finished) return std::unexpected(finished.error());
  auto word = fields->str("outcome");
  if (!word) return std::unexpected(word.error());
  auto outcome = outcome_from(*word);
  // These words are spelled out by hand, so they have to be kept in step with to_string.
  if (!outcome) return fail("unknown variant `{}`, expected one of `updated`, `up-to-date`, `failed`", *word);
  auto summary = fields->str("summary");
  if (!summary) return std::unexpected(summary.error());
  auto tool = fields->opt_str("tool");
  if (!tool) return std::unexpected(tool.error());
  auto source = fields->opt_str("tool_source");
  if (!source) return std::unexpected(source.error());
  return LastUpdate{*finished, *outcome, std::move(*summary), std::move(*tool), std::move(*source)};
}

uint64_t now_unix() { return util::unix_now(); }

// Returns the path of the configuration only once both folders exist and the file is written, so
// run_updater can pass it straight to the updater.
Result<std::filesystem::path> write_config(const std::filesystem::path& home, const std::filesystem::path& clamav_dir,
                                           std::string_view mirror) {
  // A folder that already exists is no error for create_directories, so this can run before every
  // update.
  for (const auto& dir : {layout::work_dir(home), clamav_dir}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(errno_error(fmt::format("creating {}", util::path_text(dir)), ec.value()));
  }
  auto conf = layout::freshclam_conf(home);
  auto log = layout::freshclam_log(home);
  auto text = fmt::format(
      "# Written by Quorlith. Private to this app; not a system service.\n"
      "DatabaseDirectory {}\n"
      "UpdateLogFile {}\n"
      "LogTime yes\n"
      "DatabaseMirror {}\n"
      "Foreground yes\n",
      util::path_text(clamav_dir), util::path_text(log), mirror);
  // As root, freshclam drops to its own user, which cannot write our root-owned folders.
  if (::geteuid() == 0) text += "DatabaseOwner root\n";
  // The text goes out in one atomic write, with the root-only line already added, so no half-made
  // configuration is left under this name.
  if (auto written = util::write_file_atomic(conf, text); !written) return std::unexpected(written.error());
  return conf;
}

std::optional<LastUpdate> last(const std::filesystem::path& home) {
  return util::read_record_file(layout::last_update_file(home), last_update_from_json);
}

}  // namespace quorlith::update
