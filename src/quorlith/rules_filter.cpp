// The licence filter and the compile loop that leaves out rules the compiler rejects.
#include <algorithm>
#include <set>

#include "quorlith/rules.h"
#include "quorlith/util/utf8.h"
#include "quorlith/yara.h"

namespace quorlith::rules {

namespace {

// Pieces that keep their line endings; a last piece without "\n" counts, nothing follows a final "\n".
std::vector<std::string_view> lines_with_endings(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

bool closes_rule(std::string_view line) { return util::trim_end(line) == "}"; }

// A line's code: comments and quoted texts blanked out. `in_comment` carries an open block
// comment from line to line.
std::string code_of(std::string_view line, bool& in_comment) {
  std::string code;
  for (size_t i = 0; i < line.size();) {
    if (in_comment) {
      const size_t end = line.find("*/", i);
      if (end == std::string_view::npos) break;
      in_comment = false;
      i = end + 2;
      code.push_back(' ');
    } else if (line.substr(i, 2) == "//") {
      break;
    } else if (line.substr(i, 2) == "/*") {
      in_comment = true;
      i += 2;
    } else if (line[i] == '"') {  // the path of an import, a string's text
      size_t end = i + 1;
      while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
      i = std::min(end + 1, line.size());
      code.push_back(' ');
    } else {
      code.push_back(line[i++]);
    }
  }
  return code;
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The identifiers of a line's code, in order.
std::vector<std::string_view> identifiers(std::string_view code) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < code.size();) {
    if (!word_char(code[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < code.size() && word_char(code[end])) ++end;
    out.push_back(code.substr(i, end - i));
    i = end;
  }
  return out;
}

// How many rules a line's code begins: "rule" is a keyword, so each one is a head, wherever it
// stands on the line.
size_t heads_in(std::string_view code) {
  const auto words = identifiers(code);
  return static_cast<size_t>(std::count(words.begin(), words.end(), "rule"));
}

// Whether a line outside every rule begins a rule whose head the filter cannot read: anything
// before "rule" on the line (an import, a comment), or "rule" without its name there.
bool starts_unreadable_rule(std::string_view line, bool& in_comment) {
  const std::string code = code_of(line, in_comment);
  if (heads_in(code) > 0) return true;
  const auto words = util::split_whitespace(code);
  return !words.empty() &&
         std::all_of(words.begin(), words.end(), [](std::string_view w) { return w == "private" || w == "global"; });
}

// One pass; `dropped_header` holds lines outside rules (trimmed) that are left out as well.
Filtered filter_pass(std::string_view text, const std::vector<std::string>& left_out,
                     const std::set<std::string, std::less<>>& dropped_header,
                     const std::set<std::string, std::less<>>& unreadable_rules = {}) {
  Filtered out;
  std::optional<std::string> name;  // set while inside a rule
  std::string collected;
  size_t heads = 0;  // rule heads in the collected text: more than one, and its reading is wrong
  bool rule_comment = false;
  bool unreadable = false;  // inside a rule whose head was not read: its licence cannot be either
  bool in_comment = false;
  for (auto line : lines_with_endings(text)) {
    if (unreadable) {
      if (closes_rule(line)) {
        ++out.rules_in_package;
        ++out.dropped_no_license;
        unreadable = false;
      }
      continue;
    }
    if (!name) {
      name = rule_start(line);
      if (!name) {
        const bool comment_open = in_comment;
        if (starts_unreadable_rule(line, in_comment)) {
          unreadable = true;
          // The end of a comment opened above stays, or the comment would swallow what follows.
          if (comment_open) out.text.append(line.substr(0, line.find("*/") + 2)).push_back('\n');
        } else if (!dropped_header.contains(util::trim(line)))
          out.text.append(line);
        continue;
      }
      collected.assign(line);
      rule_comment = false;
      heads = heads_in(code_of(line, rule_comment));
    } else {
      collected.append(line);
      heads += heads_in(code_of(line, rule_comment));
    }
    if (!closes_rule(line)) continue;
    ++out.rules_in_package;
    auto license = license_of(collected, "license");
    if (!license) license = license_of(collected, "malpedia_license");
    std::optional<std::string> canonical = license ? allowed_license(*license) : std::nullopt;
    // Another rule begun inside this one (on its closing line, or after a brace that closed it
    // mid-line): the filter did not read where one ends and the next begins.
    const bool misread = heads != 1 || unreadable_rules.contains(*name);
    if (!license || misread) {
      ++out.dropped_no_license;
    } else if (!canonical) {
      ++out.dropped_other_license;
    } else if (std::find(left_out.begin(), left_out.end(), *name) != left_out.end()) {
      ++out.dropped_left_out;
    } else {
      ++out.kept_by_license[*canonical];
      out.kept.push_back(*name);
      out.text.append(collected);
    }
    name.reset();
    collected.clear();
  }
  return out;
}

// Test-compiles a rule text: the names of the rules it holds, or the error, which names the
// failing line as "--> line:N".
Result<std::vector<std::string>> test_compile(std::string_view text) {
  auto compiler = yara::Compiler::create();
  if (!compiler) return std::unexpected(compiler.error());
  compiler->disable_includes();
  if (auto added = compiler->add(text); !added) return std::unexpected(added.error());
  auto rules = compiler->build();
  if (!rules) return std::unexpected(rules.error());
  return (*rules)->rule_names();
}

// The line number a compiler message names, or none.
std::optional<uint64_t> failing_line(std::string_view message) {
  for (auto line : util::lines(message)) {
    std::string_view rest;
    auto trimmed = util::trim(line);
    if (trimmed.starts_with("--> line:")) {
      rest = trimmed.substr(9);
    } else if (auto at = line.find("line:"); at != std::string_view::npos) {
      rest = line.substr(at + 5);
      rest = rest.substr(0, rest.find("line:"));
    } else {
      continue;
    }
    rest = util::trim(rest.substr(0, rest.find(':')));
    auto number = util::parse_u64_plus(rest);
    if (!number || *number == 0) return std::nullopt;
    return number;
  }
  return std::nullopt;
}

// Where line `n` (1-based) of a filtered text lies: inside a rule (its name) or outside (its text).
struct Place {
  std::optional<std::string> rule;
  std::string_view line;
};
Place place_of(std::string_view text, uint64_t n) {
  std::optional<std::string> name;
  uint64_t number = 0;
  for (auto line : lines_with_endings(text)) {
    ++number;
    bool closing = false;
    if (!name) {
      name = rule_start(line);
      closing = name && closes_rule(line);
    } else {
      closing = closes_rule(line);
    }
    if (number == n) return {name, line};
    if (closing) name.reset();
  }
  return {};
}

bool is_missing_module_import(std::string_view line, std::string_view message) {
  auto words = util::split_whitespace(line);
  return !words.empty() && words[0] == "import" && message.starts_with("unknown module");
}

}  // namespace

std::optional<std::string> rule_start(std::string_view line) {
  auto words = util::split_whitespace(line);
  size_t i = 0;
  while (i < words.size() && (words[i] == "private" || words[i] == "global")) ++i;
  if (i >= words.size() || words[i] != "rule" || i + 1 >= words.size()) return std::nullopt;
  auto word = words[i + 1];
  size_t len = 0;
  while (len < word.size()) {
    char c = word[len];
    bool word_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word_char) break;
    ++len;
  }
  if (len == 0) return std::nullopt;
  return std::string(word.substr(0, len));
}

std::optional<std::string> license_of(std::string_view rule_text, std::string_view key) {
  for (auto raw : util::lines(rule_text)) {
    auto line = util::trim(raw);
    if (!line.starts_with(key)) continue;
    auto rest = util::trim_start(line.substr(key.size()));
    if (!rest.starts_with('=')) continue;
    auto value = util::trim(rest.substr(1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> allowed_license(std::string_view license) {
  struct Row {
    std::string_view needle;
    std::string_view canonical;
  };
  static constexpr Row rows[] = {
      {"cc by-sa 4.0", "CC BY-SA 4.0"},
      {"cc by 4.0", "CC BY 4.0"},
      {"detection rule license 1.1", "DRL 1.1"},
      {"drl-1.1", "DRL 1.1"},
      {"drl 1.1", "DRL 1.1"},
      {kBsd2VendorRepo, "BSD-2-Clause"},
      {"bsd 2-clause", "BSD-2-Clause"},
      {"bsd-2-clause", "BSD-2-Clause"},
      {"bsd 3-clause", "BSD-3-Clause"},
      {"bsd-3-clause", "BSD-3-Clause"},
      {"apache license 2.0", "Apache-2.0"},
      {"apache-2.0", "Apache-2.0"},
      {"apache 2.0", "Apache-2.0"},
  };
  auto lower = util::ascii_lower(license);
  for (const auto& row : rows)
    if (lower.find(row.needle) != std::string::npos) return std::string(row.canonical);
  if (util::trim(lower) == "mit" || lower.find("mit license") != std::string::npos) return "MIT";
  return std::nullopt;
}

Filtered filter(std::string_view text, const std::vector<std::string>& left_out) {
  return filter_pass(text, left_out, {});
}

Result<std::pair<Filtered, uint64_t>> compile_filtered(std::string_view text) {
  std::vector<std::string> left_out;
  std::set<std::string, std::less<>> dropped_imports, misread;
  uint64_t failures = 0;
  for (;;) {
    Filtered filtered = filter_pass(text, left_out, dropped_imports, misread);
    auto compiled = test_compile(filtered.text);
    if (compiled) {
      // What the scanner will load must be what we kept and counted: a kept rule whose name
      // the compiler does not report was misread and goes; a rule the compiler found that we
      // never kept cannot be placed, so nothing is installed.
      std::set<std::string, std::less<>> loaded(compiled->begin(), compiled->end());
      for (const auto& name : *compiled)
        if (std::find(filtered.kept.begin(), filtered.kept.end(), name) == filtered.kept.end())
          return fail("the licence filter misread the rules: {} is not among the rules it kept", name);
      bool changed = false;
      for (const auto& name : filtered.kept)
        if (!loaded.contains(name)) changed = misread.insert(name).second || changed;
      if (changed) continue;
      const uint64_t not_compiling = filtered.dropped_left_out;
      return std::pair{std::move(filtered), not_compiling};
    }
    const std::string message = compiled.error().message();
    auto do_not_compile = [&] { return fail("the filtered rules do not compile: {}", yara::first_line(message)); };
    auto n = failing_line(message);
    if (!n) return do_not_compile();
    auto place = place_of(filtered.text, *n);
    if (!place.rule) {
      // This YARA lacks some modules (no "string", no "lnk"): drop the import, and with it the
      // rules that need it on later rounds. Any other error outside a rule is the package's own.
      if (!is_missing_module_import(place.line, message)) return do_not_compile();
      dropped_imports.emplace(util::trim(place.line));
      continue;
    }
    if (std::find(left_out.begin(), left_out.end(), *place.rule) != left_out.end()) return do_not_compile();
    left_out.push_back(*place.rule);
    if (++failures >= 64) return fail("too many rules fail to compile");
  }
}

}  // namespace quorlith::rules
