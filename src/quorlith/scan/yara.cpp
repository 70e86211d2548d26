/*
 * Turns YARA rule files into one shared, read-only rule set and runs buffers against it through
 * libyara's C interface. Loading gathers the files, reads them, compiles each in its own namespace
 * and repeats the compile without the rejected ones until a pass accepts every text; that compiler
 * is then built into the set and used up. Scanners are made from the finished set and share
 * ownership of it, so they may outlive the object that loaded it. A scan collects its hits through
 * a libyara callback into a list local to the call. Exceptions are caught inside both callbacks,
 * and libyara's failures come back as error results with a short text.
 */
#include "quorlith/scan/yara.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <yara.h>

#include "quorlith/util/fs.h"
#include "quorlith/util/paths.h"
#include "quorlith/util/utf8.h"
#include "quorlith/util/walk.h"

namespace quorlith::yara {

namespace {

// Called by both create functions before they touch libyara. Threads that arrive together wait
// here until the first one has finished the setup.
void ensure_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { yr_initialize(); });
}

std::string error_text(int code) {
  switch (code) {
    case ERROR_SCAN_TIMEOUT:
      return "scan timed out";
    case ERROR_INSUFFICIENT_MEMORY:
      return "insufficient memory";
    case ERROR_TOO_MANY_MATCHES:
      return "too many matches";
    case ERROR_CALLBACK_ERROR:
      return "callback error";
    case ERROR_COULD_NOT_MAP_FILE:
    case ERROR_COULD_NOT_OPEN_FILE:
      return "could not open file";
    default:
      return fmt::format("libyara error {}", code);
  }
}

}  // namespace

CompiledRules::~CompiledRules() {
  if (rules_) yr_rules_destroy(rules_);
}

uint64_t CompiledRules::rule_count() const { return rules_ ? rules_->num_rules : 0; }

std::vector<std::string> CompiledRules::rule_names() const {
  std::vector<std::string> names;
  if (!rules_) return names;
  const YR_RULE* rule = nullptr;
  yr_rules_foreach(rules_, rule) names.emplace_back(rule->identifier ? rule->identifier : "");
  return names;
}

// ---- Compiler ----

struct Compiler::State {
  YR_COMPILER* compiler = nullptr;
  // Set by a failed compile in add(); from then on add() and build() refuse without calling
  // libyara.
  bool rejected = false;
  // Filled by the compiler callback while add() runs and read by add() once libyara reports
  // errors.
  std::optional<std::string> first_error;
  ~State() {
    if (compiler) yr_compiler_destroy(compiler);
  }
};

Compiler::Compiler(std::unique_ptr<State> state) : state_(std::move(state)) {}
Compiler::Compiler(Compiler&&) noexcept = default;
Compiler& Compiler::operator=(Compiler&&) noexcept = default;
Compiler::~Compiler() = default;

Result<Compiler> Compiler::create() {
  ensure_initialized();
  auto state = std::make_unique<State>();
  int rc = yr_compiler_create(&state->compiler);
  if (rc != ERROR_SUCCESS) return fail("creating the YARA compiler: {}", error_text(rc));
  // Warnings come through the same callback; only the first error counts.
  yr_compiler_set_callback(
      state->compiler,
      [](int level, const char* /*file*/, int line, const YR_RULE* /*rule*/, const char* message, void* user) {
        auto* s = static_cast<State*>(user);
        if (level != YARA_ERROR_LEVEL_ERROR || s->first_error) return;
        // An exception must not unwind through libyara's C frames, so it ends here.
        try {
          s->first_error = fmt::format("{}\n  --> line:{}", message ? message : "error", line);
        } catch (...) {
          // Out of memory while formatting: the rejection itself still comes through.
        }
      },
      state.get());
  return Compiler(std::move(state));
}

void Compiler::disable_includes() {
  // After build() or a move there is no state left, and the call does nothing.
  if (state_ && state_->compiler) yr_compiler_set_include_callback(state_->compiler, nullptr, nullptr, nullptr);
}

Result<void> Compiler::add(std::string_view text, std::string_view ns, const std::filesystem::path& origin) {
  // The state is also gone after build(), so a spent compiler gives the same error as one that
  // rejected a source.
  if (!state_ || state_->rejected) return fail("the YARA compiler already rejected a source");
  // libyara takes the text as a C string on one of the paths below: it would stop at the NUL and
  // silently leave out the rules behind it.
  if (text.find('\0') != std::string_view::npos) return fail("rule text holds a NUL byte");
  // The copy supplies the terminating NUL for the string path and the writable buffer fmemopen
  // asks for. It is declared before the stream that reads from it, so it is destroyed after it.
  std::string source(text);
  std::string name(ns);
  const char* ns_arg = name.empty() ? nullptr : name.c_str();
  int errors = 0;
  // An empty text goes in as a string even with an origin, because fmemopen may refuse a size of
  // zero.
  if (origin.empty() || source.empty()) {
    errors = yr_compiler_add_string(state_->compiler, source.c_str(), ns_arg);
  } else {
    // Only a text added as a named file has its includes resolved against that file's folder.
    std::unique_ptr<FILE, int (*)(FILE*)> file(::fmemopen(source.data(), source.size(), "r"), ::fclose);
    // The compiler has seen nothing of this text yet, so it is not marked as rejected and can take
    // another source.
    if (!file) return fail(os_error(errno));
    errors = yr_compiler_add_file(state_->compiler, file.get(), ns_arg, origin.c_str());
  }
  if (errors == 0) return {};
  state_->rejected = true;
  // The fallback text serves when the callback stored no message, for instance because formatting
  // it ran out of memory.
  return fail("{}", state_->first_error.value_or("the rules did not compile"));
}

Result<std::shared_ptr<const CompiledRules>> Compiler::build() {
  if (!state_ || state_->rejected) return fail("the YARA compiler already rejected a source");
  YR_RULES* rules = nullptr;
  int rc = yr_compiler_get_rules(state_->compiler, &rules);
  if (rc != ERROR_SUCCESS) return fail("building the YARA rules: {}", error_text(rc));
  // Destroys the compiler and leaves the state null, which is what makes later calls to add() and
  // build() fail.
  state_.reset();
  return std::make_shared<const CompiledRules>(rules);
}

// The result is a view into `text` and lives no longer than it. "a\r\nb" gives "a", but "a\r"
// without a newline comes back whole.
std::string_view first_line(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return text;
  std::string_view line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// ---- Scanner ----

Result<Scanner> Scanner::create(std::shared_ptr<const CompiledRules> rules, int timeout_seconds) {
  ensure_initialized();
  Scanner s;
  // `rules` must not be null: it is dereferenced here without a check.
  int rc = yr_scanner_create(rules->get(), &s.scanner_);
  if (rc != ERROR_SUCCESS) return fail("creating a YARA scanner: {}", error_text(rc));
  yr_scanner_set_timeout(s.scanner_, timeout_seconds);
  s.rules_ = std::move(rules);
  return s;
}

Scanner::Scanner(Scanner&& other) noexcept
    : rules_(std::move(other.rules_)), scanner_(std::exchange(other.scanner_, nullptr)) {}

Scanner& Scanner::operator=(Scanner&& other) noexcept {
  if (this != &other) {
    // The old libyara scanner goes first, while rules_ still holds the set it was made from;
    // replacing rules_ may free that set.
    if (scanner_) yr_scanner_destroy(scanner_);
    scanner_ = std::exchange(other.scanner_, nullptr);
    rules_ = std::move(other.rules_);
  }
  return *this;
}

// The body runs before the members are destroyed, so the scanner is gone before its share of the
// rules is released.
Scanner::~Scanner() {
  if (scanner_) yr_scanner_destroy(scanner_);
}

namespace {

// The first metadata entry whose key is `word` (ASCII case ignored); only a text value counts.
std::optional<std::string> meta_text(const YR_RULE* rule, std::string_view word) {
  const YR_META* meta;
  yr_rule_metas_foreach(rule, meta) {
    // Only the key is lowered, so `word` must be given in lower case.
    if (!meta->identifier || util::ascii_lower(meta->identifier) != word) continue;
    // The first matching key decides: with `author = 5` followed by `author = "x"` the result is
    // none.
    if (meta->type != META_TYPE_STRING || !meta->string) return std::nullopt;
    std::string_view value = meta->string;
    if (!util::is_utf8(value)) return std::nullopt;  // a byte string, not a text
    return std::string(value);
  }
  return std::nullopt;
}

struct ScanState {
  std::vector<YaraHit> hits;
};

int on_scan_message(YR_SCAN_CONTEXT* /*context*/, int message, void* data, void* user) {
  if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
  const auto* rule = static_cast<const YR_RULE*>(data);
  if (RULE_IS_PRIVATE(rule)) return CALLBACK_CONTINUE;
  try {
    YaraHit hit;
    hit.rule = rule->identifier ? rule->identifier : "";
    hit.ns = rule->ns && rule->ns->name ? rule->ns->name : "";
    hit.author = meta_text(rule, "author");
    hit.license = meta_text(rule, "license");
    hit.reference = meta_text(rule, "reference");
    static_cast<ScanState*>(user)->hits.push_back(std::move(hit));
  } catch (...) {
    // Makes libyara abandon the scan with a callback error, so running out of memory surfaces as a
    // failed scan and not as a shorter list of hits.
    return CALLBACK_ERROR;
  }
  return CALLBACK_CONTINUE;
}

}  // namespace

Result<std::vector<YaraHit>> scan_with(Scanner& scanner, std::string_view bytes) {
  ScanState state;
  // The state lives in this call's frame, so the callback has to be set again for each scan; the
  // pointer left in the scanner is stale once this returns.
  yr_scanner_set_callback(scanner.get(), on_scan_message, &state);
  int rc = yr_scanner_scan_mem(scanner.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // Hits gathered before a timeout or another error are dropped with the state.
  if (rc != ERROR_SUCCESS) return fail("{}", error_text(rc));
  return std::move(state.hits);
}

// ---- Loading rule files ----

namespace {

// The text after the last dot of a file name; none for "x", ".x" and "..".
std::optional<std::string_view> extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

// The position keeps files of the same name apart. Position 3 with "my-rules.v2.yar" gives
// "f3_my_rules_v2": only the last extension is cut, and other characters than ASCII letters and
// digits become "_".
std::string namespace_for(size_t position, std::string_view name) {
  auto ext = extension(name);
  std::string_view stem = ext ? name.substr(0, name.size() - ext->size() - 1) : name;
  std::string text = util::lossy_utf8(stem);
  std::string out = fmt::format("f{}_", position);
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;  // one "_" per character, not per byte
    out.push_back(std::isalnum(c) && c < 0x80 ? static_cast<char>(c) : '_');
  }
  return out;
}

std::vector<std::filesystem::path> gather(const std::filesystem::path& start) {
  std::error_code ec;
  // Looks through a link, so a link to a file counts as that file. A path that cannot be examined
  // falls through to the walk, whose errors are passed over.
  if (std::filesystem::is_regular_file(start, ec)) return {start};
  std::vector<std::filesystem::path> found;
  util::walk_tree(
      start,
      [&](const util::WalkEntry& e) {
        if (e.depth > 0 && e.type == util::EntryType::File) {
          auto ext = extension(util::file_name(e.text));
          // The comparison is exact: "a.YAR" in a folder is not taken.
          if (ext && (*ext == "yar" || *ext == "yara")) found.push_back(e.path());
        }
        return util::WalkStep::Continue;
      },
      [](const util::WalkError&) { return util::WalkStep::Continue; });
  // The order settles each file's position and with it its namespace, so neither may depend on how
  // the folder happens to be listed.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return util::compare_paths(a, b) < 0; });
  return found;
}

}  // namespace

namespace {

struct Source {
  size_t position;  // in the gathered list; orders the failures
  std::filesystem::path path;
  std::string text, ns;
};

struct Compiled {
  std::optional<Compiler> compiler;                      // none when it could not be made
  std::vector<std::pair<size_t, std::string>> rejected;  // index into the sources, first line of the error
};

// One pass over the sources in one compiler. After a rejection libyara cannot take more, so the
// rest go on in a fresh compiler: each file has a namespace of its own, so whether it is accepted
// does not depend on the files before it, only the compiler that holds them all must be rebuilt.
Compiled compile_pass(const std::vector<Source>& sources) {
  Compiled out;
  for (size_t k = 0; k < sources.size(); ++k) {
    if (!out.compiler) {
      auto made = Compiler::create();
      if (!made) {
        out.rejected.emplace_back(k, made.error().message());
        // Only this source is given up; the next one tries to make a compiler again.
        continue;
      }
      out.compiler = std::move(*made);
    }
    auto added = out.compiler->add(sources[k].text, sources[k].ns, sources[k].path);
    if (added) continue;
    // Copied at once, since first_line returns a view into the message.
    out.rejected.emplace_back(k, std::string(first_line(added.error().message())));
    // The compiler handed back therefore holds only the sources after the last rejection. With A,
    // B and C where B is bad, it holds C alone and `rejected` names index 1; the caller drops B
    // and runs A and C through one compiler.
    out.compiler.reset();
  }
  return out;
}

}  // namespace

// Files are not deduplicated: one reached through two of the paths is compiled twice, under two
// namespaces, and its rules count twice.
YaraRules YaraRules::load(const std::vector<std::filesystem::path>& paths) {
  YaraRules out;
  std::vector<std::filesystem::path> files;
  for (const auto& p : paths) {
    auto more = gather(p);
    files.insert(files.end(), more.begin(), more.end());
  }
  if (files.empty()) return out;

  // Keyed by position because read failures are recorded before compile failures. If file 2 is
  // unreadable and file 0 does not compile, they arrive as 2, 0 and are sorted to 0, 2 below.
  std::vector<std::pair<size_t, std::pair<std::filesystem::path, std::string>>> failed;
  std::vector<Source> sources;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& path = files[i];
    auto text = util::read_file(path);
    if (!text) {
      failed.push_back({i, {path, text.error().chain()}});
      continue;
    }
    if (!util::is_utf8(*text)) {
      failed.push_back({i, {path, "stream did not contain valid UTF-8"}});
      continue;
    }
    // Uses the index in the full file list, unreadable files included, so a namespace stays the
    // same when other sources are dropped between passes.
    sources.push_back({i, path, std::move(*text), namespace_for(i, util::file_name(path.native()))});
  }
  // Each file is compiled once; only when one was rejected is the set built again from the
  // accepted texts (until a pass takes every text, which the first rebuild does).
  std::optional<Compiler> compiler;
  // Ends because each pass either takes every text or removes at least one. If all are removed, no
  // compiler is left and `compiled` stays null.
  while (!sources.empty()) {
    auto pass = compile_pass(sources);
    if (pass.rejected.empty()) {
      compiler = std::move(pass.compiler);
      break;
    }
    // The rejected indexes refer to this pass's list, so they are marked first and the list is
    // compacted only afterwards.
    std::vector<bool> drop(sources.size());
    for (auto& [k, reason] : pass.rejected) {
      failed.push_back({sources[k].position, {sources[k].path, std::move(reason)}});
      drop[k] = true;
    }
    std::vector<Source> kept;
    for (size_t k = 0; k < sources.size(); ++k)
      if (!drop[k]) kept.push_back(std::move(sources[k]));
    sources = std::move(kept);
  }
  std::stable_sort(failed.begin(), failed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& f : failed) out.failed_files.push_back(std::move(f.second));
  for (const auto& s : sources) out.loaded_files.push_back(s.path);
  if (compiler) {
    if (auto built = compiler->build()) {
      out.compiled = std::move(*built);
      out.rule_count = out.compiled->rule_count();
    }
  }
  return out;
}

Result<std::optional<Scanner>> YaraRules::scanner() const {
  if (!compiled) return std::optional<Scanner>();
  // Passes a copy of the shared pointer, so each scanner holds its own share of the one rule set.
  QUORLITH_ASSIGN_OR_RETURN(auto s, Scanner::create(compiled, kScanTimeoutSeconds));
  return std::optional<Scanner>(std::move(s));
}

}  // namespace quorlith::yara
