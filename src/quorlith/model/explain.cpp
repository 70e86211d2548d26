/*
 * Turns a scan report into the request text for the model and filters the model's reply.
 * build_prompt writes the files with detections as JSON. guard cuts the reply into lines and
 * sentences, takes the advice phrases out of each sentence and drops the sentence when what
 * remains still claims safety. The two compiled patterns are shared by all threads and only read;
 * each match call creates its own match data.
 */
#include "quorlith/model/explain.h"

#include <stdexcept>

// Has to come before pcre2.h, which uses it to map names such as pcre2_compile to the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include "quorlith/util/json.h"
#include "quorlith/util/utf8.h"

namespace quorlith::explain {

// The x flag ignores the line breaks and indentation here, so a space in the text must be written
// as \s+. "Seems to be completely safe" matches the first branch, while the word "safe" without
// one of the listed verbs before it does not.
const std::string_view SAFE_CLAIM =
    "(?ix)\n"
    "        \\b(is|are|it's|its|looks|seems|appears|appear)\\s+(to\\s+be\\s+)?\n"
    "          (completely\\s+|totally\\s+|probably\\s+|likely\\s+|perfectly\\s+|entirely\\s+|generally\\s+)?\n"
    "          (a\\s+|an\\s+)?(safe|harmless|benign|clean|legitimate|trustworthy|innocuous)\\b\n"
    "        | \\bnot\\s+(a\\s+|any\\s+)?(real\\s+|serious\\s+|actual\\s+)?(threat|risk|danger)\\b\n"
    "        | \\bno\\s+(real\\s+|serious\\s+|actual\\s+)?(threat|risk|danger)\\b\n"
    "        | \\bnot\\s+(dangerous|malicious|harmful|infected|a\\s+virus|malware)\\b\n"
    "        | \\bfalse\\s+(alarm|positive)\\b\n"
    "        | \\bsafe\\s+to\\s+(open|run|use|keep|ignore|install|execute)\\b\n"
    "        | \\bno\\s+(further\\s+)?(action|need)\\s+(is\\s+)?(needed|required|necessary)\\b\n"
    "        | \\b(do\\s+not|don't|no\\s+need\\s+to)\\s+(take\\s+)?(any\\s+)?(further\\s+)?action\\b\n"
    "        | \\bnot\\s+a\\s+(significant|serious|big|major|real)\\s+(issue|problem|concern)\\b\n"
    "        | \\bnothing\\s+to\\s+worry\\b";

// Without the x flag, white space in this pattern would count, so it has none. "It is safe to
// delete this file" loses its first five words and no longer reads as a claim; "It is safe, and
// safe to delete" loses only the last three, and "is safe" is still caught.
const std::string_view SAFE_ADVICE =
    "(?i)\\b(it\\s+is\\s+|it's\\s+)?safe\\s+to\\s+(delete|remove|quarantine|move|vault|erase|get\\s+rid)\\b"
    "|\\bto\\s+be\\s+safe\\b|\\bnot\\s+a\\s+false\\s+(alarm|positive)\\b";

namespace {

// One compiled pattern, Unicode-aware (\b, \s and case folding follow Unicode); text that is
// not valid UTF-8 is matched rather than refused.
class Pattern {
 public:
  explicit Pattern(std::string_view text) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
    if (!code_) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(code, message, sizeof message);
      // The patterns are constants of the program, so a failure here is a programming error and
      // not a result to handle.
      throw std::logic_error(
          fmt::format("guard pattern does not compile at {}: {}", offset, reinterpret_cast<const char*>(message)));
    }
  }
  ~Pattern() { pcre2_code_free(code_); }
  // The object owns the compiled code; a copy would free it a second time.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool matches(std::string_view subject) const {
    MatchData data(code_);
    int rc =
        pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data.get(), nullptr);
    // PCRE2 returns zero or more for a match and a negative code otherwise.
    return rc >= 0;
  }

  // The subject with every match (left to right, not overlapping) removed.
  std::string remove_all(std::string_view subject) const {
    MatchData data(code_);
    std::string out;
    size_t at = 0;
    while (at <= subject.size()) {
      int rc =
          pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), at, 0, data.get(), nullptr);
      if (rc < 0) break;
      PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
      size_t start = ovector[0], end = ovector[1];
      // Keeps the text between the previous match and this one.
      out.append(subject.substr(at, start - at));
      if (end == start) {  // an empty match cannot occur with our patterns; step over a byte anyway
        if (end < subject.size()) out.push_back(subject[end]);
        ++end;
      }
      at = end;
    }
    // After an empty match at the very end, at is one past the size, where substr would throw.
    if (at < subject.size()) out.append(subject.substr(at));
    return out;
  }

 private:
  struct MatchData {
    explicit MatchData(const pcre2_code* code) : data_(pcre2_match_data_create_from_pattern(code, nullptr)) {
      if (!data_) throw std::bad_alloc();
    }
    ~MatchData() { pcre2_match_data_free(data_); }
    pcre2_match_data* get() const { return data_; }
    pcre2_match_data* data_;
  };
  pcre2_code* code_ = nullptr;
};

struct Patterns {
  Pattern claim{SAFE_CLAIM};
  Pattern advice{SAFE_ADVICE};
};

// Built on first use; a thread that arrives meanwhile waits for it.
const Patterns& patterns() {
  static const Patterns& built = *new Patterns;  // never destroyed: job threads may outlive main
  return built;
}

// A sentence ends after ".", "!" or "?" followed by a space, the space included.
std::vector<std::string_view> sentences(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // "Stop. Run it." gives "Stop. " and "Run it."; the last stop has no space after it and falls to
  // the tail below. The dot in "setup.exe" does not cut. The pieces cover the line without gaps,
  // so joining them restores it.
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    char c = line[i];
    if ((c == '.' || c == '!' || c == '?') && line[i + 1] == ' ') {
      out.push_back(line.substr(start, i + 2 - start));
      start = i + 2;
      ++i;
    }
  }
  if (start < line.size()) out.push_back(line.substr(start));
  return out;
}

// Something is left once white space and a leading run of list marks are gone.
bool has_content(std::string_view line) {
  // A list item whose only sentence was dropped may leave just "- ", which counts as empty.
  line = util::trim(line);
  for (;;) {
    if (line.starts_with("*") || line.starts_with("-"))
      line.remove_prefix(1);
    else if (line.starts_with("\u2022"))
      line.remove_prefix(std::string_view("\u2022").size());
    else
      break;
  }
  return !util::trim(line).empty();
}

}  // namespace

bool is_test_signature(std::string_view name) {
  std::string lower = util::ascii_lower(name);
  // "eicar" may stand anywhere in the name, the ClamAV test name must begin it, and our own must
  // be the whole name.
  return lower.find("eicar") != std::string::npos || lower.starts_with("clamav.test.file") ||
         lower == "quorlith-test-file";
}

std::string build_prompt(const scan::ScanReport& report, size_t limit) {
  util::Json files = util::Json::array();
  for (const auto& result : report.results) {
    // Counts the files added so far and not the results looked at, so results without detections
    // do not use up the limit.
    if (files.size() >= limit) break;
    if (result.detections.empty()) continue;
    util::Json detections = util::Json::array();
    for (const auto& d : result.detections) {
      util::Json one = util::Json::object();
      one["engine"] = scan::to_json(d.engine);
      one["name"] = util::text(d.name);
      detections.push_back(std::move(one));
    }
    util::Json file = util::Json::object();
    file["path"] = util::text(result.path.native());
    file["size"] = result.size;
    file["sha256"] = result.sha256 ? util::text(*result.sha256) : util::Json(nullptr);
    file["detections"] = std::move(detections);
    files.push_back(std::move(file));
  }
  util::Json doc = util::Json::object();
  // The totals describe the whole report, so they can exceed the number of files listed when the
  // limit cuts the list.
  doc["files_scanned"] = report.files_scanned;
  doc["infected"] = report.infected;
  doc["detections"] = std::move(files);
  return fmt::format("Scan result JSON:\n```json\n{}\n```\nExplain these detections.", util::to_pretty(doc));
}

Guarded guard(std::string_view answer, const scan::ScanReport& report) {
  // all_tests starts true and stays so without detections; any keeps such a report from passing as
  // all tests, and one other detection is enough to turn the guard on.
  bool any = false, all_tests = true;
  for (const auto& result : report.results)
    for (const auto& d : result.detections) {
      any = true;
      all_tests = all_tests && is_test_signature(d.name);
    }
  if (any && all_tests) return {std::string(answer), 0};

  const Patterns& p = patterns();
  uint64_t removed = 0;
  std::vector<std::string> kept_lines;
  for (auto line : util::lines(answer)) {
    std::string rebuilt;
    for (auto sentence : sentences(line)) {
      // Advice has to go first, because "safe to remove" or "not a false alarm" can otherwise
      // match the claim pattern.
      if (p.claim.matches(p.advice.remove_all(sentence))) {
        ++removed;
        continue;
      }
      rebuilt.append(sentence);
    }
    // Lines that were blank in the answer stay as paragraph breaks, while a line emptied by the
    // removal goes entirely.
    if (util::trim(line).empty() || has_content(rebuilt)) kept_lines.emplace_back(util::trim_end(rebuilt));
  }
  // Returns the answer itself and not the rebuilt lines, which have lost their trailing white
  // space.
  if (removed == 0) return {std::string(answer), 0};

  std::string joined;
  for (size_t i = 0; i < kept_lines.size(); ++i) {
    if (i) joined.push_back('\n');
    joined.append(kept_lines[i]);
  }
  return {fmt::format("{}\n\n(Quorlith removed {} {} where the model called this file safe. A model cannot clear a "
                      "detection: treat the file as found until you know more.)",
                      util::trim(joined), removed, removed == 1 ? "sentence" : "sentences"),
          removed};
}

}  // namespace quorlith::explain
