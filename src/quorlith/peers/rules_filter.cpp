// The licence filter and the compile loop that leaves out rules the compiler rejects.
#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quorlith/peers/rules.h"
#include "quorlith/scan/yara.h"
#include "quorlith/util/utf8.h"

namespace quorlith::rules {

namespace {

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The rule language read as tokens, enough to tell where each rule begins and ends and what its
// metadata says. Comments, text strings, regular expressions and hex strings are passed over
// whole, so a "rule", a brace or a "meta:" inside them is never taken for the real thing.
class Reader {
 public:
  enum class Kind { Word, String, Regex, Punct, End };
  struct Token {
    Kind kind = Kind::End;
    size_t begin = 0, end = 0;
  };

  explicit Reader(std::string_view text) : text_(text) {}

  std::string_view text(const Token& t) const { return text_.substr(t.begin, t.end - t.begin); }
  bool is(const Token& t, std::string_view word) const { return t.kind == Kind::Word && text(t) == word; }
  bool is(const Token& t, char punct) const { return t.kind == Kind::Punct && text_[t.begin] == punct; }

  Token next() {
    at_ = past_space(at_);
    Token t{Kind::End, at_, at_};
    if (at_ >= text_.size()) return t;
    const char c = text_[at_];
    if (c == '"') {
      t.kind = Kind::String;
      at_ = past_quoted(at_, '"');
    } else if (c == '/') {  // "\" divides in this language: a slash always opens an expression
      t.kind = Kind::Regex;
      at_ = past_quoted(at_, '/');
      while (at_ < text_.size() && text_[at_] >= 'a' && text_[at_] <= 'z') ++at_;  // its flags
    } else if (word_char(c)) {
      t.kind = Kind::Word;
      while (at_ < text_.size() && word_char(text_[at_])) ++at_;
    } else {
      t.kind = Kind::Punct;
      ++at_;
    }
    t.end = at_;
    return t;
  }

  // After the "{" that opens a hex string: passes over it, comments in it included.
  void skip_hex() {
    for (at_ = past_space(at_); at_ < text_.size() && text_[at_] != '}'; at_ = past_space(at_ + 1)) {
    }
    if (at_ < text_.size()) ++at_;
  }

 private:
  // Past white space and comments.
  size_t past_space(size_t i) const {
    for (;;) {
      while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\r' || text_[i] == '\n')) ++i;
      const std::string_view rest = text_.substr(i);
      if (rest.starts_with("//")) {
        i = std::min(text_.size(), text_.find('\n', i));
      } else if (rest.starts_with("/*")) {
        const size_t close = text_.find("*/", i + 2);
        i = close == std::string_view::npos ? text_.size() : close + 2;
      } else {
        return i;
      }
    }
  }
  // Past a string or expression opened at `i` by `quote`: to its closing quote (a backslash
  // escapes the byte after it), or to the end of its line when it has none.
  size_t past_quoted(size_t i, char quote) const {
    ++i;
    while (i < text_.size() && text_[i] != quote && text_[i] != '\n') i += text_[i] == '\\' ? 2 : 1;
    if (i < text_.size() && text_[i] == quote) ++i;
    return std::min(i, text_.size());
  }

  std::string_view text_;
  size_t at_ = 0;
};

// A metadata value as the rule gives it: a text string's contents, else the token itself.
std::string meta_value(const Reader& reader, const Reader::Token& t) {
  std::string_view value = reader.text(t);
  if (t.kind == Reader::Kind::String) {
    value = util::trim(value);
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
  }
  return std::string(value);
}

// One rule of a text: its bytes, from its first modifier to its closing brace.
struct RuleSpan {
  std::string name;
  size_t begin = 0, end = 0;
  bool closed = false;                                    // reached its closing brace
  std::vector<std::pair<std::string, std::string>> meta;  // key and value, in rule order
  std::optional<std::string> meta_of(std::string_view key) const {
    for (const auto& [k, v] : meta)
      if (k == key) return v;
    return std::nullopt;
  }
};

// An import statement outside the rules, and the module it names.
struct ImportSpan {
  std::string module;
  size_t begin = 0, end = 0;
};

struct Parsed {
  std::vector<RuleSpan> rules;
  std::vector<ImportSpan> imports;
};

// Reads a rule head at `t` (modifiers, "rule", the name); on success `t` is the token after
// the name and `name` is set.
bool read_head(Reader& reader, Reader::Token& t, std::string& name) {
  while (reader.is(t, "private") || reader.is(t, "global")) t = reader.next();
  if (!reader.is(t, "rule")) return false;
  t = reader.next();
  if (t.kind != Reader::Kind::Word) return false;
  name = reader.text(t);
  t = reader.next();
  return true;
}

// The rest of a rule after its name: tags, then the body up to its closing brace. A "{" in the
// body opens a hex string; in the metadata section each "key = value" is noted.
void read_body(Reader& reader, Reader::Token t, RuleSpan& rule) {
  while (t.kind != Reader::Kind::End && !reader.is(t, '{')) t = reader.next();
  bool in_meta = false;
  std::optional<std::string_view> key;  // a metadata key whose value comes next
  while (t.kind != Reader::Kind::End) {
    const Reader::Token prev = t;
    t = reader.next();
    if (reader.is(t, '}')) {
      rule.closed = true;
      break;
    }
    const bool value = key && t.kind != Reader::Kind::Punct && t.kind != Reader::Kind::End;
    if (value) rule.meta.emplace_back(*key, meta_value(reader, t));
    key.reset();
    if (value) continue;
    if (reader.is(t, '{')) {
      reader.skip_hex();
    } else if (reader.is(t, ':') && prev.kind == Reader::Kind::Word) {
      const auto section = reader.text(prev);
      if (section == "meta" || section == "strings" || section == "condition") in_meta = section == "meta";
    } else if (in_meta && reader.is(t, '=') && prev.kind == Reader::Kind::Word) {
      key = reader.text(prev);
    }
  }
  rule.end = t.end;
}

Parsed parse(std::string_view text) {
  Parsed out;
  Reader reader(text);
  Reader::Token t = reader.next();
  while (t.kind != Reader::Kind::End) {
    RuleSpan rule{.begin = t.begin};
    if (read_head(reader, t, rule.name)) {
      read_body(reader, t, rule);
      out.rules.push_back(std::move(rule));
      t = reader.next();
    } else if (reader.is(t, "import")) {
      const size_t begin = t.begin;
      t = reader.next();
      if (t.kind == Reader::Kind::String) {
        out.imports.push_back({meta_value(reader, t), begin, t.end});
        t = reader.next();
      }
    } else if (t.begin == rule.begin) {  // a modifier not followed by a rule stops where it is
      t = reader.next();
    }
  }
  return out;
}

// A span to cut out, widened to whole lines when nothing else stands on them, so a dropped
// rule leaves no blank line behind.
std::pair<size_t, size_t> whole_lines(std::string_view text, size_t begin, size_t end) {
  const size_t line = text.rfind('\n', begin == 0 ? 0 : begin - 1);
  const size_t line_start = begin == 0 || line == std::string_view::npos ? 0 : line + 1;
  if (text.substr(line_start, begin - line_start).find_first_not_of(" \t") == std::string_view::npos)
    begin = line_start;
  size_t after = end;
  while (after < text.size() && (text[after] == ' ' || text[after] == '\t' || text[after] == '\r')) ++after;
  if (after == text.size()) end = after;
  if (after < text.size() && text[after] == '\n') end = after + 1;
  return {begin, end};
}

// The text with the spans cut out.
std::string cut(std::string_view text, std::vector<std::pair<size_t, size_t>> spans) {
  std::sort(spans.begin(), spans.end());
  std::string out;
  size_t at = 0;
  for (auto [begin, end] : spans) {
    std::tie(begin, end) = whole_lines(text, begin, end);
    begin = std::max(begin, at);
    if (end <= at) continue;
    out.append(text.substr(at, begin - at));
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

// One pass; imports of the modules in `dropped_modules` are left out as well.
Filtered filter_pass(std::string_view text, const std::vector<std::string>& left_out,
                     const std::set<std::string, std::less<>>& dropped_modules) {
  Filtered out;
  const Parsed parsed = parse(text);
  std::vector<std::pair<size_t, size_t>> spans;
  for (const auto& rule : parsed.rules) {
    const std::pair span{rule.begin, rule.end};
    if (!rule.closed) {  // open at the end of the text: not a rule
      spans.push_back(span);
      continue;
    }
    ++out.rules_in_package;
    auto license = rule.meta_of("license");
    if (!license) license = rule.meta_of("malpedia_license");
    const std::optional<std::string> canonical = license ? allowed_license(*license) : std::nullopt;
    if (!license) {
      ++out.dropped_no_license;
    } else if (!canonical) {
      ++out.dropped_other_license;
    } else if (std::find(left_out.begin(), left_out.end(), rule.name) != left_out.end()) {
      ++out.dropped_left_out;
    } else {
      ++out.kept_by_license[*canonical];
      out.kept.push_back(rule.name);
      continue;
    }
    spans.push_back(span);
  }
  for (const auto& import : parsed.imports)
    if (dropped_modules.contains(import.module)) spans.emplace_back(import.begin, import.end);
  out.text = cut(text, std::move(spans));
  return out;
}

// Test-compiles a rule text: the names of the rules it holds, or the error, which names the
// failing line as "--> line:N".
Result<std::vector<std::string>> test_compile(std::string_view text) {
  QUORLITH_ASSIGN_OR_RETURN(auto compiler, yara::Compiler::create());
  compiler.disable_includes();
  QUORLITH_TRY(compiler.add(text));
  QUORLITH_ASSIGN_OR_RETURN(auto rules, compiler.build());
  return rules->rule_names();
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

// What line `n` (1-based) of a filtered text holds: the rule it lies in (the last one, when it
// holds parts of two), else the import on it, if any.
struct Place {
  std::optional<std::string> rule;
  std::optional<std::string> import;  // the module
};
Place place_of(std::string_view text, uint64_t n) {
  size_t begin = 0;
  for (uint64_t line = 1; line < n && begin < text.size(); ++line) {
    const size_t nl = text.find('\n', begin);
    begin = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  const size_t end = std::min(text.size(), text.find('\n', begin));
  const Parsed parsed = parse(text);
  Place place;
  for (const auto& rule : parsed.rules)
    if (rule.begin <= end && rule.end > begin) place.rule = rule.name;
  for (const auto& import : parsed.imports)
    if (import.begin <= end && import.end > begin) place.import = import.module;
  return place;
}

}  // namespace

std::optional<std::string> rule_start(std::string_view line) {
  Reader reader(line);
  Reader::Token t = reader.next();
  std::string name;
  if (!read_head(reader, t, name)) return std::nullopt;
  return name;
}

std::optional<std::string> license_of(std::string_view rule_text, std::string_view key) {
  const Parsed parsed = parse(rule_text);
  if (parsed.rules.empty()) return std::nullopt;
  return parsed.rules.front().meta_of(key);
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
  std::set<std::string, std::less<>> dropped_modules;
  uint64_t failures = 0;
  for (;;) {
    Filtered filtered = filter_pass(text, left_out, dropped_modules);
    auto compiled = test_compile(filtered.text);
    if (compiled) {
      // What the scanner will load must be what we kept and counted; should the two ever
      // differ, nothing is installed.
      std::vector<std::string> loaded = *compiled, kept = filtered.kept;
      std::sort(loaded.begin(), loaded.end());
      std::sort(kept.begin(), kept.end());
      if (loaded != kept) {
        std::vector<std::string> differ;
        std::set_symmetric_difference(loaded.begin(), loaded.end(), kept.begin(), kept.end(),
                                      std::back_inserter(differ));
        return fail("the licence filter misread the rules: {} is not both kept and loaded", differ.front());
      }
      const uint64_t not_compiling = filtered.dropped_left_out;
      return std::pair{std::move(filtered), not_compiling};
    }
    const std::string message = compiled.error().message();
    auto do_not_compile = [&] { return fail("the filtered rules do not compile: {}", yara::first_line(message)); };
    auto n = failing_line(message);
    if (!n) return do_not_compile();
    const Place place = place_of(filtered.text, *n);
    if (!place.rule) {
      // This YARA lacks some modules (no "string", no "lnk"): drop the import, and with it the
      // rules that need it on later rounds. Any other error outside a rule is the package's own.
      if (!place.import || !message.starts_with("unknown module") || dropped_modules.contains(*place.import))
        return do_not_compile();
      dropped_modules.insert(*place.import);
      continue;
    }
    if (std::find(left_out.begin(), left_out.end(), *place.rule) != left_out.end()) return do_not_compile();
    left_out.push_back(*place.rule);
    if (++failures >= 64) return fail("too many rules fail to compile");
  }
}

}  // namespace quorlith::rules
