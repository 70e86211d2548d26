// Running freshclam and reading its verdict; listing the installed containers.
#include <algorithm>
#include <chrono>
#include <deque>

#include "quorlith/layout.h"
#include "quorlith/update.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/process.h"
#include "quorlith/util/utf8.h"

namespace quorlith::update {

namespace {

// How much of the tail of standard output is kept for the verdict: a thirteenth line pushes out
// the first.
constexpr size_t kRecentLines = 12;
constexpr size_t kSummaryLines = 4;
// An updater that prints without end must not grow us: its lines are capped, and of its error
// output only the last lines are kept.
constexpr size_t kLineBytes = size_t{64} << 10;
constexpr size_t kErrorLinesKept = 1000;

struct Verdict {
  Outcome outcome;
  std::string summary;
};

// What the standard output said over the whole run.
struct Said {
  // These flags are gathered as lines arrive because only the last few lines are kept; a line
  // about an updated database may be gone from them by the end.
  bool updated = false;  // a line with " updated ("
  bool current = false;  // a line with "is up-to-date"
};

// Turns the exit status and output into an outcome and a summary. `recent` holds the last standard
// output lines followed by the error lines, in that order.
Verdict judge(const util::ExitStatus& status, const Said& said, const std::vector<std::string>& recent) {
  if (status.signaled || status.code >= 2) {
    std::string notes;
    for (const auto& line : recent) {
      // A failure is summed up by its error and warning lines alone, joined with " | ". With none,
      // the summary is just the exit status, without the colon.
      if (line.find("ERROR") == std::string::npos && line.find("WARNING") == std::string::npos) continue;
      if (!notes.empty()) notes += " | ";
      notes += line;
    }
    return {Outcome::Failed,
            fmt::format("updater exited with {}{}{}", status.describe(), notes.empty() ? "" : ": ", notes)};
  }
  // An update outranks the rest: if one database was updated and another "is up-to-date", the
  // outcome is Updated. Without an update, exit code 1 or an up-to-date line gives UpToDate. Exit
  // code 0 with neither line counts as Updated.
  Outcome outcome = !said.updated && (status.code == 1 || said.current) ? Outcome::UpToDate : Outcome::Updated;
  std::string summary;
  // Takes the last four lines: of 12 it starts at index 8, of 3 at index 0. The size test keeps
  // the unsigned subtraction from wrapping.
  for (size_t i = recent.size() > kSummaryLines ? recent.size() - kSummaryLines : 0; i < recent.size(); ++i) {
    if (!summary.empty()) summary += '\n';
    summary += recent[i];
  }
  return {outcome, std::move(summary)};
}

// An error here means the updater could not be set up, run or finished in time. An updater that
// ran and exited badly is not an error but a Verdict with the outcome Failed.
Result<Verdict> run_updater(const std::filesystem::path& home, const std::filesystem::path& clamav_dir,
                            const std::filesystem::path& tool, const LineCallback& on_line,
                            std::chrono::seconds time_limit) {
  auto conf = write_config(home, clamav_dir);
  if (!conf) return std::unexpected(conf.error());

  // A steady clock, so that a change to the system time during the run cannot distort the time
  // limit test below.
  const auto started = std::chrono::steady_clock::now();
  util::Command command;
  command.program = tool;
  bundle::prepare_command(command, tool);
  // The path's own bytes: a folder name that is not UTF-8 must still be found.
  command.args = {"--config-file=" + conf->native(), "--stdout"};
  // Bytes that are not UTF-8 are replaced: stopping early would leave the updater to die of
  // SIGPIPE on its next line. Error lines are shown after the others, once it has ended.
  Said said;
  std::deque<std::string> recent, errors;
  auto status = util::run_lines(
      std::move(command),
      [&](std::string_view raw) {
        auto text = util::lossy_utf8(raw);
        auto line = util::trim_end(text);
        if (line.empty()) return;
        // Called while the updater is still running, so the caller sees progress line by line;
        // blank lines have already been dropped.
        on_line(line);
        said.updated = said.updated || line.find(" updated (") != std::string_view::npos;
        said.current = said.current || line.find("is up-to-date") != std::string_view::npos;
        if (recent.size() == kRecentLines) recent.pop_front();
        recent.emplace_back(line);
      },
      [&](std::string_view raw) {
        if (errors.size() == kErrorLinesKept) errors.pop_front();
        errors.push_back(util::lossy_utf8(raw));
      },
      {.time = time_limit, .line = kLineBytes});
  if (!status) {
    // The elapsed time decides whether the failure is reported as a timeout; any error at or past
    // the limit is. Whole minutes are shown as such: 600 gives "10 minutes", 90 gives "90
    // seconds".
    if (std::chrono::steady_clock::now() - started >= time_limit)
      return fail("the updater did not end within {} and was stopped",
                  time_limit.count() % 60 == 0 ? fmt::format("{} minutes", time_limit.count() / 60)
                                               : fmt::format("{} seconds", time_limit.count()));
    return std::unexpected(status.error());
  }

  // Error lines are appended last, so they come first in line for a successful run's four-line
  // summary: after 12 output lines and 2 error lines, it holds the last 2 of each.
  std::vector<std::string> lines(recent.begin(), recent.end());
  for (auto& raw : errors) {
    std::string_view line = raw;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (util::trim(line).empty()) continue;
    on_line(line);
    lines.emplace_back(line);
  }
  return judge(*status, said, lines);
}

}  // namespace

LastUpdate run(const std::filesystem::path& home, const std::filesystem::path& clamav_dir,
               const LineCallback& on_line) {
  return run_with(bundle::find_clam_tool("freshclam", kToolVariable), home, clamav_dir, on_line);
}

// Failures of the search or the run end up in the returned record, not in an error. When no tool
// was found, `tool` and `tool_source` stay unset and are saved as null.
LastUpdate run_with(const std::optional<bundle::Found>& found, const std::filesystem::path& home,
                    const std::filesystem::path& clamav_dir, const LineCallback& on_line,
                    std::chrono::seconds time_limit) {
  LastUpdate record;
  if (!found) {
    record.outcome = Outcome::Failed;
    record.summary = "the signature updater (freshclam) was not found in the app";
  } else {
    auto verdict = run_updater(home, clamav_dir, found->path, on_line, time_limit);
    if (verdict) {
      record.outcome = verdict->outcome;
      record.summary = std::move(verdict->summary);
    } else {
      record.outcome = Outcome::Failed;
      record.summary = verdict.error().chain();
    }
    record.tool = util::path_text(found->path);
    record.tool_source = found->source;
  }
  // Taken after the updater has ended, so it marks the end of the run, and failed runs get a time
  // too.
  record.finished_unix = now_unix();

  // Saving is best effort: if the folder or the file cannot be written, the caller still gets the
  // record, but `last` will not see this run.
  if (util::make_our_folder(layout::work_dir(home)))
    (void)util::write_file_atomic(layout::last_update_file(home), util::to_pretty(to_json(record)));
  return record;
}

// A folder that cannot be listed gives an empty list, and a container whose header cannot be read
// is left out, so neither is reported as an error.
std::vector<clamav::CvdHeader> installed(const std::filesystem::path& dir) {
  std::vector<clamav::CvdHeader> headers;
  auto names = util::list_names(dir);
  if (!names) return headers;
  for (const auto& raw : *names) {
    const std::string kind = util::db_kind(raw);
    if (!clamav::is_container_kind(kind)) continue;
    auto header = clamav::read_header(dir / raw, util::lossy_utf8(raw));
    if (header) headers.push_back(std::move(*header));
  }
  // Sorted by file name so the result does not depend on the folder's listing order; equal names
  // keep that order.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const clamav::CvdHeader& a, const clamav::CvdHeader& b) { return a.file < b.file; });
  return headers;
}

}  // namespace quorlith::update
