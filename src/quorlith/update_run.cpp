// Running freshclam and reading its verdict; listing the installed containers.
#include <algorithm>
#include <deque>

#include "quorlith/layout.h"
#include "quorlith/update.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/process.h"
#include "quorlith/util/utf8.h"

namespace quorlith::update {

namespace {

constexpr size_t kRecentLines = 12;
constexpr size_t kSummaryLines = 4;

struct Verdict {
  Outcome outcome;
  std::string summary;
};

Verdict judge(const util::ExitStatus& status, const std::vector<std::string>& output,
              const std::vector<std::string>& recent) {
  if (status.signaled || status.code >= 2) {
    std::string notes;
    for (const auto& line : recent) {
      if (line.find("ERROR") == std::string::npos && line.find("WARNING") == std::string::npos) continue;
      if (!notes.empty()) notes += " | ";
      notes += line;
    }
    return {Outcome::Failed,
            fmt::format("updater exited with {}{}{}", status.describe(), notes.empty() ? "" : ": ", notes)};
  }
  auto any = [&](std::string_view needle) {
    return std::any_of(output.begin(), output.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  bool updated = any(" updated (");
  bool current = any("is up-to-date");
  Outcome outcome = !updated && (status.code == 1 || current) ? Outcome::UpToDate : Outcome::Updated;
  std::string summary;
  for (size_t i = recent.size() > kSummaryLines ? recent.size() - kSummaryLines : 0; i < recent.size(); ++i) {
    if (!summary.empty()) summary += '\n';
    summary += recent[i];
  }
  return {outcome, std::move(summary)};
}

Result<Verdict> run_updater(const std::filesystem::path& home, const std::filesystem::path& clamav_dir,
                            const std::filesystem::path& tool, const LineCallback& on_line) {
  auto conf = write_config(home, clamav_dir);
  if (!conf) return std::unexpected(conf.error());

  util::Command command;
  command.program = tool;
  bundle::prepare_command(command, tool);
  // The path's own bytes: a folder name that is not UTF-8 must still be found.
  command.args = {"--config-file=" + conf->native(), "--stdout"};
  // Bytes that are not UTF-8 are replaced: stopping early would leave the updater to die of
  // SIGPIPE on its next line. Error lines are shown after the others, once it has ended.
  std::vector<std::string> output, errors;
  std::deque<std::string> recent;
  auto status = util::run_lines(
      std::move(command),
      [&](std::string_view raw) {
        auto text = util::lossy_utf8(raw);
        auto line = util::trim_end(text);
        if (line.empty()) return;
        on_line(line);
        output.emplace_back(line);
        if (recent.size() == kRecentLines) recent.pop_front();
        recent.emplace_back(line);
      },
      [&](std::string_view raw) { errors.push_back(util::lossy_utf8(raw)); });
  if (!status) return std::unexpected(status.error());

  std::vector<std::string> lines(recent.begin(), recent.end());
  for (auto& raw : errors) {
    std::string_view line = raw;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (util::trim(line).empty()) continue;
    on_line(line);
    lines.emplace_back(line);
  }
  return judge(*status, output, lines);
}

}  // namespace

LastUpdate run(const std::filesystem::path& home, const std::filesystem::path& clamav_dir,
               const LineCallback& on_line) {
  return run_with(bundle::find_clam_tool("freshclam", kToolVariable), home, clamav_dir, on_line);
}

LastUpdate run_with(const std::optional<bundle::Found>& found, const std::filesystem::path& home,
                    const std::filesystem::path& clamav_dir, const LineCallback& on_line) {
  LastUpdate record;
  if (!found) {
    record.outcome = Outcome::Failed;
    record.summary = "the signature updater (freshclam) was not found in the app";
  } else {
    auto verdict = run_updater(home, clamav_dir, found->path, on_line);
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
