// Running freshclam and reading its verdict; listing the installed containers.
#include <algorithm>
#include <chrono>
#include <deque>

#include "quorlith/layout.h"
#include "quorlith/peers/update.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/process.h"
#include "quorlith/util/utf8.h"

namespace quorlith::update {

namespace {

constexpr size_t kRecentLines = 12;
constexpr size_t kSummaryLines = 4;
// Of the warning and error lines of a failed run, the summary keeps the last this many.
constexpr size_t kSummaryNotes = 20;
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
  bool updated = false;  // a line with " updated ("
  bool current = false;  // a line with "is up-to-date"
};

// The last `most` of `lines`, each cut to an excerpt, joined by `separator`: the record stays
// small whatever the updater prints.
std::string last_lines(const std::vector<std::string_view>& lines, size_t most, std::string_view separator) {
  std::string out;
  for (size_t i = lines.size() > most ? lines.size() - most : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += separator;
    out += util::excerpt(lines[i]);
  }
  return out;
}

Verdict judge(const util::ExitStatus& status, const Said& said, const std::vector<std::string>& recent) {
  if (status.signaled || status.code >= 2) {
    std::vector<std::string_view> notes;
    for (const auto& line : recent)
      if (line.find("ERROR") != std::string::npos || line.find("WARNING") != std::string::npos) notes.push_back(line);
    return {Outcome::Failed, fmt::format("updater exited with {}{}{}", status.describe(), notes.empty() ? "" : ": ",
                                         last_lines(notes, kSummaryNotes, " | "))};
  }
  Outcome outcome = !said.updated && (status.code == 1 || said.current) ? Outcome::UpToDate : Outcome::Updated;
  return {outcome, last_lines({recent.begin(), recent.end()}, kSummaryLines, "\n")};
}

Result<Verdict> run_updater(const std::filesystem::path& home, const std::filesystem::path& clamav_dir,
                            const std::filesystem::path& tool, const LineCallback& on_line,
                            std::chrono::seconds time_limit, std::string_view mirror) {
  QUORLITH_ASSIGN_OR_RETURN(auto conf, write_config(home, clamav_dir, mirror));

  const auto started = std::chrono::steady_clock::now();
  util::Command command;
  command.program = tool;
  bundle::prepare_command(command, tool);
  // The path's own bytes: a folder name that is not UTF-8 must still be found.
  command.args = {"--config-file=" + conf.native(), "--stdout"};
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
    if (std::chrono::steady_clock::now() - started >= time_limit)
      return fail("the updater did not end within {} and was stopped",
                  time_limit.count() % 60 == 0 ? fmt::format("{} minutes", time_limit.count() / 60)
                                               : fmt::format("{} seconds", time_limit.count()));
    return std::unexpected(status.error());
  }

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

LastUpdate run(const std::filesystem::path& home, const std::filesystem::path& clamav_dir, const LineCallback& on_line,
               std::string_view mirror) {
  return run_with(bundle::find_clam_tool("freshclam", kToolVariable), home, clamav_dir, on_line, kUpdaterTimeLimit,
                  mirror);
}

LastUpdate run_with(const std::optional<bundle::Found>& found, const std::filesystem::path& home,
                    const std::filesystem::path& clamav_dir, const LineCallback& on_line,
                    std::chrono::seconds time_limit, std::string_view mirror) {
  LastUpdate record;
  if (!found) {
    record.outcome = Outcome::Failed;
    record.summary = "the signature updater (freshclam) was not found in the app";
  } else {
    auto verdict = run_updater(home, clamav_dir, found->path, on_line, time_limit, mirror);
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
  record.finished_unix = now_unix();

  if (util::make_our_folder(layout::work_dir(home)))
    (void)util::write_file_atomic(layout::last_update_file(home), util::to_pretty(to_json(record)));
  return record;
}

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
  std::stable_sort(headers.begin(), headers.end(),
                   [](const clamav::CvdHeader& a, const clamav::CvdHeader& b) { return a.file < b.file; });
  return headers;
}

}  // namespace quorlith::update
