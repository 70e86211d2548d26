// The update record, its file, and the private freshclam configuration.
#include "quorlith/peers/update.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <unistd.h>

#include "quorlith/layout.h"
#include "quorlith/util/clock.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/names.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/utf8.h"

namespace quorlith::update {

namespace {

// Converts the update record to JSON and back, and writes the configuration for freshclam. One
// name table serves writing, parsing and lookup of outcomes, so a word that to_json stores is one
// that last_update_from_json reads back. Reading a saved record goes from the file through
// last_update_from_json to a length limit on the summary. A mirror reaches the configuration text
// only after check_mirror has passed it.
constexpr auto kOutcomeNames = util::name_table<Outcome>({
    {Outcome::Updated, "updated"},
    {Outcome::UpToDate, "up-to-date"},
    {Outcome::Failed, "failed"},
});

}  // namespace

std::string_view to_string(Outcome outcome) { return kOutcomeNames.name(outcome); }

std::optional<Outcome> outcome_from(std::string_view word) { return kOutcomeNames.find(word); }

util::Json to_json(const LastUpdate& record) {
  // Tests presence, not content: an empty string stays text, and only an absent value becomes
  // null. The key is written either way.
  auto optional_text = [](const std::optional<std::string>& t) { return t ? util::text(*t) : util::Json(nullptr); };
  return util::Json{
      {"finished_unix", record.finished_unix},
      {"outcome", to_string(record.outcome)},
      {"summary", util::text(record.summary)},
      {"tool", optional_text(record.tool)},
      {"tool_source", optional_text(record.tool_source)},
  };
}

Result<LastUpdate> last_update_from_json(const util::Json& value) {
  QUORLITH_ASSIGN_OR_RETURN(auto fields, util::Fields::of(value));
  auto outcome = [](const util::Json& word) -> Result<Outcome> {
    QUORLITH_ASSIGN_OR_RETURN(auto text, util::as_str(word));
    return kOutcomeNames.parse(text);
  };
  LastUpdate record;
  // The list is built before first_error looks at it, so all five reads run even when an early one
  // fails. A failure returns the error and the partly filled record is dropped.
  QUORLITH_TRY(util::first_error({
      util::read_into(fields.u64("finished_unix"), record.finished_unix),
      util::read_into(fields.value("outcome", outcome), record.outcome),
      util::read_into(fields.str("summary"), record.summary),
      util::read_into(fields.opt_str("tool"), record.tool),
      util::read_into(fields.opt_str("tool_source"), record.tool_source),
  }));
  return record;
}

uint64_t now_unix() { return util::unix_now(); }

Result<void> check_mirror(std::string_view mirror) {
  auto refuse = [&] {
    return fail("{} is not a host name: use letters, digits, dots and hyphens, then :port if needed",
                util::excerpt(mirror));
  };
  // Splits at the first colon; without one, host is the whole text. In "mirror:80:90" the port
  // part is "80:90", which the digit test below refuses.
  const size_t colon = mirror.find(':');
  const std::string_view host = mirror.substr(0, colon);
  const bool host_ok =
      !host.empty() && host.size() <= 253 && host.front() != '-' && host.front() != '.' &&
      std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
      });
  if (!host_ok) return refuse();
  if (colon == std::string_view::npos) return {};
  const std::string_view port = mirror.substr(colon + 1);
  // Checked before parsing so that a sign or space cannot get through. Five digits still allow
  // 99999, hence the range test after it.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return refuse();
  const auto number = util::parse_u64_plus(port);
  if (!number || *number == 0 || *number > 65535) return refuse();
  return {};
}

Result<std::filesystem::path> write_config(const std::filesystem::path& home, const std::filesystem::path& clamav_dir,
                                           std::string_view mirror) {
  // Comes first, so a refused mirror leaves no folder created and an existing configuration
  // untouched.
  QUORLITH_TRY(check_mirror(mirror));
  for (const auto& dir : {layout::work_dir(home), clamav_dir}) {
    if (int err = util::create_folders(dir, 0755))
      return fail(errno_error(fmt::format("creating {}", util::path_text(dir)), err));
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
  // Both folders exist by now, and the path is returned only once the write has succeeded.
  QUORLITH_TRY(util::write_file_atomic(conf, text));
  return conf;
}

std::optional<LastUpdate> last(const std::filesystem::path& home) {
  auto record = util::read_record_file(layout::last_update_file(home), last_update_from_json);
  // Shortens only the returned copy; the file keeps its full summary. A summary of exactly
  // kSummaryBytes bytes is left as it is.
  if (record && record->summary.size() > kSummaryBytes) record->summary = util::excerpt(record->summary, kSummaryBytes);
  return record;
}

}  // namespace quorlith::update
