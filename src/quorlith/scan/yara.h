// YARA rule files compiled into one shared rule set, and scanning buffers with it.
// libyara is initialised once per process, on first use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorlith/util/error.h"

// libyara's own struct names, so its header stays out of ours.
struct YR_RULES;
struct YR_SCAN_CONTEXT;

namespace quorlith::yara {

// Every scanner of a scan worker or the folder watch gives up on a buffer after this long.
inline constexpr int kScanTimeoutSeconds = 30;

// A compiled rule set; read by many scanners at once, never changed.
class CompiledRules {
 public:
  explicit CompiledRules(YR_RULES* rules) : rules_(rules) {}
  ~CompiledRules();
  CompiledRules(const CompiledRules&) = delete;
  CompiledRules& operator=(const CompiledRules&) = delete;

  uint64_t rule_count() const;                  // private rules included
  std::vector<std::string> rule_names() const;  // in the order compiled, private rules included
  YR_RULES* get() const { return rules_; }

 private:
  YR_RULES* rules_;
};

// A compiler. After a source it rejected, libyara cannot take another one: make a new
// compiler then. Errors come back as "{message}\n  --> line:{n}" (the first error only).
class Compiler {
 public:
  static Result<Compiler> create();
  Compiler(Compiler&&) noexcept;
  Compiler& operator=(Compiler&&) noexcept;
  ~Compiler();

  // Makes `include` an error for the texts added afterwards: a downloaded package must not
  // read other files.
  void disable_includes();
  // Adds rule text in a namespace ("default" when empty). `origin` is the file the text was
  // read from: its `include`s are found next to it, as the yara tool finds them; without an
  // origin they are found from the current folder.
  Result<void> add(std::string_view text, std::string_view ns = {}, const std::filesystem::path& origin = {});
  // The rule set of everything added; the compiler is spent afterwards.
  Result<std::shared_ptr<const CompiledRules>> build();

 private:
  struct State;
  explicit Compiler(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;  // on the heap: libyara's callback holds its address
};

// The first line of a text: up to the first "\n" (a "\r\n" counts as one break).
std::string_view first_line(std::string_view text);

// A scanner over a compiled rule set, owned and used by one thread at a time.
class Scanner {
 public:
  static Result<Scanner> create(std::shared_ptr<const CompiledRules> rules, int timeout_seconds);
  Scanner(Scanner&& other) noexcept;
  Scanner& operator=(Scanner&& other) noexcept;
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;
  ~Scanner();

  YR_SCAN_CONTEXT* get() { return scanner_; }

 private:
  Scanner() = default;
  std::shared_ptr<const CompiledRules> rules_;  // keeps the rules alive as long as the scanner
  YR_SCAN_CONTEXT* scanner_ = nullptr;
};

// One matching (public) rule.
struct YaraHit {
  std::string rule;
  std::string ns;  // "f{position}_{stem}"
  std::optional<std::string> author;
  std::optional<std::string> license;
  std::optional<std::string> reference;
  bool operator==(const YaraHit&) const = default;
};

// The rule files of one engine load.
struct YaraRules {
  std::shared_ptr<const CompiledRules> compiled;  // none when no file loaded
  std::vector<std::filesystem::path> loaded_files;
  std::vector<std::pair<std::filesystem::path, std::string>> failed_files;  // path, one-line reason
  uint64_t rule_count = 0;

  // Gathers the rule files of the paths (a file is taken whatever its name; a folder is walked
  // for "*.yar" and "*.yara", without following links below it) and compiles each in a
  // namespace of its own. Never fails: a file that cannot be read or compiled is skipped.
  static YaraRules load(const std::vector<std::filesystem::path>& paths);

  // A scanner with the usual timeout; none when nothing compiled; libyara's error when it
  // cannot make one (then the files it was meant for are not checked by YARA).
  Result<std::optional<Scanner>> scanner() const;
};

// The public rules that match the buffer, in the scanner's order; or the scanner's error
// ("scan timed out" and the like).
Result<std::vector<YaraHit>> scan_with(Scanner& scanner, std::string_view bytes);

}  // namespace quorlith::yara
