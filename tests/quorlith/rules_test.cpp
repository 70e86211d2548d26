/*
 * Exercises the way of a YARA rule package from release to scan: filtering rules by licence,
 * leaving out those that do not compile, installing the result with its manifest, and fetching the
 * package over HTTP. Packages are built in memory as zip archives. The update tests talk to a
 * local Python server whose routes are rewritten per case and whose request log shows what was
 * fetched. Failure tests compare the folder's bytes before and after, because a failed install
 * must leave the earlier rules in place.
 */
#include "quorlith/peers/rules.h"

#include <functional>
#include <map>

#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "quorlith/scan/yara.h"
#include "quorlith/util/digest.h"
#include "quorlith/util/fs.h"
#include "quorlith/util/process.h"
#include "quorlith/util/utf8.h"
#include "support/support.h"

namespace quorlith::rules {
namespace {

namespace fs = std::filesystem;
using util::Json;

// libcurl wants its global set-up once per process, before any request.
class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void TearDown() override { curl_global_cleanup(); }
};
// Registration happens while static variables are initialised, so it is done before the tests
// start. Googletest takes ownership of the object and deletes it, so nothing here may free it. The
// variable exists only to make the call run.
[[maybe_unused]] auto* const curl_environment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// ---- building packages ----

struct ZipEntry {
  std::string name;
  std::string data;
};

// Builds the archive in memory: libarchive hands finished blocks to the callback, which appends
// them to out. Encryption has to be chosen before the archive is opened, and it then applies to
// the entries' contents. The result is complete only after the close at the end.
std::string make_zip(const std::vector<ZipEntry>& entries, bool encrypted = false) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (encrypted) {
    EXPECT_EQ(archive_write_set_options(a, "zip:encryption=zipcrypt"), ARCHIVE_OK) << archive_error_string(a);
    EXPECT_EQ(archive_write_set_passphrase(a, "secret"), ARCHIVE_OK);
  }
  // With 1 as the unit the final block is not padded, so the bytes end where the zip ends and the
  // digests taken from them cover nothing else.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buffer, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), n);
        // libarchive takes the return value as the number of bytes consumed, so the full n reports
        // that nothing is left over.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    // Names that end in a slash, such as "rules/", also go in as regular entries with no bytes;
    // the slash alone marks them as folders.
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory through the callback, so it must come before out is
  // returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A rule in the style of the package: Forge metadata, one marker string.
std::string forge_rule(std::string_view name, std::string_view license_line, std::string_view marker,
                       std::string_view extra_condition = "") {
  return fmt::format(
      "rule {} : FILE {{\n"
      "   meta:\n"
      "      description = \"Detects the test marker of {}\"\n"
      "      author = \"Quorlith tests\"\n"
      "      reference = \"https://example.org/{}\"\n"
      "{}"
      "      score = 75\n"
      "   strings:\n"
      "      $m = \"{}\" ascii\n"
      "   condition:\n"
      "      $m{}\n"
      "}}\n",
      name, name, name, license_line, marker, extra_condition);
}

// Returns a whole meta line, indented like its neighbours in forge_rule and ending in a newline,
// so that it can be passed there as license_line.
std::string license(std::string_view value) { return fmt::format("      license = \"{}\"\n", value); }

// The kept rules match "QRL-KEEP-…", the dropped ones "QRL-DROP-…".
std::string package_text() {
  // Twelve rules in all: seven to keep, one for each accepted licence name, and five to drop for
  // different reasons. The install tests rely on these counts, so adding a rule here means
  // changing the numbers there.
  std::string t =
      "/*\n"
      " * YARA Forge\n"
      " * A YARA Rule Package (core)\n"
      " */\n"
      "import \"pe\"\n"
      "import \"math\"\n"
      "import \"string\"\n"
      "\n";
  t += forge_rule("SIGNATURE_BASE_Keep_Drl",
                  license("Detection Rule License 1.1 https://github.com/Neo23x0/signature-base/blob/master/LICENSE"),
                  "QRL-KEEP-DRL");
  t += forge_rule("ELASTIC_Keep_Cc", license("CC BY-SA 4.0"), "QRL-KEEP-CCSA");
  t += forge_rule("DELIVRTO_Keep_CcBy", license("CC BY 4.0"), "QRL-KEEP-CCBY");
  t +=
      forge_rule("ESET_Keep_Link", license("https://github.com/eset/malware-ioc/blob/master/LICENSE"), "QRL-KEEP-ESET");
  t += forge_rule("VOLEXITY_Keep_Bsd3", license("BSD-3-Clause"), "QRL-KEEP-BSD3");
  t += forge_rule("TRELLIX_Keep_Apache", license("Apache License 2.0"), "QRL-KEEP-APACHE");
  t += forge_rule("RL_Keep_Mit", license(" MIT "), "QRL-KEEP-MIT");
  // Text between rules belongs to no rule, so this comment stays in the output even though the
  // rules after it go.
  t += "\n// rules below are left out\n";
  t += forge_rule("NOLICENSE_Drop", "", "QRL-DROP-NOLICENSE");
  t += forge_rule("GPL_Drop", license("GPL-3.0"), "QRL-DROP-GPL");
  // This rule has no license key at all; its licence is judged by malpedia_license, and it counts
  // as another licence, not as a missing one.
  t += forge_rule("MALPEDIA_Drop", "      malpedia_license = \"CC BY-NC-SA 4.0\"\n", "QRL-DROP-MALPEDIA");
  // The licence is accepted here, so only the compile step can drop this rule.
  t += forge_rule("BROKEN_Drop", license("MIT"), "QRL-DROP-BROKEN", " and no_such_identifier");
  // This one also passes the licence filter. It fails once the import of the string module has
  // been left out, because its condition then refers to an unknown name.
  t += forge_rule("STRINGMOD_Drop", license("MIT"), "QRL-DROP-STRINGMOD", " and string.to_int(\"1\") == 1");
  return t;
}

// In package order, since the filter keeps rules in the order in which it meets them and the tests
// compare whole vectors.
const std::vector<std::string> kKeptNames = {
    "SIGNATURE_BASE_Keep_Drl", "ELASTIC_Keep_Cc",     "DELIVRTO_Keep_CcBy", "ESET_Keep_Link",
    "VOLEXITY_Keep_Bsd3",      "TRELLIX_Keep_Apache", "RL_Keep_Mit"};

std::string good_package() {
  // The rule file comes last, behind a folder entry and a LICENSE file, so the installer has to
  // look past entries that are not rule files.
  return make_zip({{"packages/core/", ""},
                   {"packages/core/LICENSE", "see the rules' metadata\n"},
                   {"packages/core/yara-rules-core.yar", package_text()}});
}

// Every file of a folder with its bytes (empty when the folder does not exist).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error_code overload makes a missing folder yield an empty range instead of an exception.
  // Each entry is read as a file, so this suits folders without subfolders.
  for (const auto& e : fs::directory_iterator(dir, ec)) out[e.path().filename().string()] = *util::read_file(e.path());
  return out;
}

// ---- the filter ----

TEST(RulesLicense, TableRowsInOrder) {
  // Case is ignored, and a licence name may stand inside longer text or a link. MIT is stricter
  // than a plain substring search: "  mit\t" and "The MIT License (MIT)" pass, but "MIT-0"
  // contains the same letters and is refused.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"CC BY-SA 4.0", "CC BY-SA 4.0"},
      {"https://creativecommons.org CC BY 4.0", "CC BY 4.0"},
      {"Detection Rule License 1.1 https://github.com/Neo23x0/signature-base/blob/master/LICENSE", "DRL 1.1"},
      {"DRL-1.1", "DRL 1.1"},
      {"drl 1.1", "DRL 1.1"},
      {"https://GitHub.com/ESET/malware-ioc/blob/master/LICENSE", "BSD-2-Clause"},
      {"BSD 2-Clause", "BSD-2-Clause"},
      {"bsd-2-clause", "BSD-2-Clause"},
      {"BSD 3-Clause \"New\"", "BSD-3-Clause"},
      {"BSD-3-Clause", "BSD-3-Clause"},
      {"Apache License 2.0", "Apache-2.0"},
      {"apache-2.0", "Apache-2.0"},
      {"Apache 2.0", "Apache-2.0"},
      {"  mit\t", "MIT"},
      {"MIT License", "MIT"},
      {"The MIT License (MIT)", "MIT"},
      {"MIT-0", std::nullopt},
      {"GPL-3.0", std::nullopt},
      {"CC BY-NC-SA 4.0", std::nullopt},
      {"", std::nullopt},
      // The first matching row wins: a text naming two licences takes the earlier row's name.
      {"Apache-2.0 or CC BY 4.0", "CC BY 4.0"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(allowed_license(text), expected) << text;
}

// A head needs the whole word rule followed by an identifier on the same line. private and global
// may come before it in either order, while "rules x {" and "public rule x {" are no heads. A tag
// is not part of the name: "private global rule abc_1:tag {" gives "abc_1".
TEST(RulesFilter, RuleStart) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"rule abc {", "abc"},
      {"private global rule abc_1:tag {", "abc_1"},
      {"global private rule X9 : a b {\r\n", "X9"},
      {"rule x{", "x"},
      {"  rule indented {", "indented"},
      {"rules x {", std::nullopt},
      {"public rule x {", std::nullopt},
      {"private rule", std::nullopt},
      {"rule {", std::nullopt},
      {"rule -x {", std::nullopt},
      {"// rule commented {", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(rule_start(line), expected) << line;
}

// Keys are compared whole and with their case, so license_url, licence and License do not answer
// for license. Spaces around the equals sign and a carriage return at the line's end do not
// matter. Where a key occurs twice the first value wins, here MIT over GPL.
TEST(RulesFilter, LicenseOf) {
  const std::string rule =
      "rule a {\n"
      "  meta:\n"
      "    license_url = \"https://example.org\"\n"
      "    licence = \"BSD-2-Clause\"\n"
      "    license   =  \"MIT\"  \r\n"
      "    license = \"GPL\"\n"
      "    malpedia_license = \"\"\n"
      "  condition: true\n"
      "}\n";
  EXPECT_EQ(license_of(rule, "license"), "MIT");
  // An empty value is still a value: the caller gets an empty string, while an absent key gives no
  // value at all.
  EXPECT_EQ(license_of(rule, "malpedia_license"), "");
  EXPECT_EQ(license_of(rule, "author"), std::nullopt);
  EXPECT_EQ(license_of("rule a {\n meta:\n  License = \"MIT\"\n condition: true\n}\n", "license"), std::nullopt);
}

TEST(RulesFilter, CountsAndKeepsLayout) {
  const std::string text =
      "import \"pe\"\n"
      "// header comment\r\n"
      "\n"
      "rule drl {\n meta:\n  license = \"Detection Rule License 1.1\"\n condition: true\n}\n"
      "\n"
      "rule gpl {\n meta:\n  license = \"GPL-3.0\"\n condition: true\n}\n"
      "rule nc {\n meta:\n  malpedia_license = \"CC BY-NC-SA 4.0\"\n condition: true\n}\n"
      "rule none {\n condition: true\n}\n"
      // "license" wins even when it is not accepted and malpedia_license would be.
      "rule both {\n meta:\n  license = \"GPL\"\n  malpedia_license = \"MIT\"\n condition: true\n}\n"
      "rule malpedia_mit {\n meta:\n  malpedia_license = \"MIT\"\n condition: true\n}\r\n"
      "// trailer\n"
      "rule unclosed {\n meta:\n  license = \"MIT\"\n condition: true\n";
  // Seven heads, but the last rule never closes and is neither counted nor copied, which leaves
  // six. Of these "none" has no licence, and "gpl", "nc" and "both" have another one, so 1 + 3 + 2
  // kept gives 6.
  auto f = filter(text, {});
  EXPECT_EQ(f.rules_in_package, 6u);
  EXPECT_EQ(f.dropped_no_license, 1u);
  EXPECT_EQ(f.dropped_other_license, 3u);
  EXPECT_EQ(f.kept, (std::vector<std::string>{"drl", "malpedia_mit"}));
  EXPECT_EQ(f.kept_by_license, (std::map<std::string, uint64_t>{{"DRL 1.1", 1}, {"MIT", 1}}));
  // Kept text is copied byte for byte, including the carriage returns and the blank lines between
  // rules. A dropped rule takes its own line end with it, so no gap stays behind.
  EXPECT_EQ(f.text,
            "import \"pe\"\n"
            "// header comment\r\n"
            "\n"
            "rule drl {\n meta:\n  license = \"Detection Rule License 1.1\"\n condition: true\n}\n"
            "\n"
            "rule malpedia_mit {\n meta:\n  malpedia_license = \"MIT\"\n condition: true\n}\r\n"
            "// trailer\n");

  // A left-out name is dropped without being counted as a licence drop.
  auto g = filter(text, {"drl"});
  EXPECT_EQ(g.kept, (std::vector<std::string>{"malpedia_mit"}));
  // The left-out rule still counts as part of the package. The licence counters therefore no
  // longer add up to the total, and the difference of one is the left-out name.
  EXPECT_EQ(g.rules_in_package, 6u);
  EXPECT_EQ(g.dropped_other_license, 3u);
  EXPECT_EQ(g.kept_by_license, (std::map<std::string, uint64_t>{{"MIT", 1}}));
}

// Rules are read as the language reads them: an indented closing brace ends its rule like any
// other, and each rule is judged by its own licence.
TEST(RulesFilter, AnIndentedBraceEndsItsRule) {
  const std::string text =
      "rule a {\n meta:\n  license = \"MIT\"\n condition: true\n }\n"
      "rule b {\n meta:\n  license = \"GPL\"\n condition: true\n}\n"
      "rule c {\n meta:\n  license = \"MIT\"\n condition: true\n}";
  auto f = filter(text, {});
  EXPECT_EQ(f.rules_in_package, 3u);
  EXPECT_EQ(f.dropped_no_license, 0u);
  EXPECT_EQ(f.dropped_other_license, 1u);
  EXPECT_EQ(f.kept, (std::vector<std::string>{"a", "c"}));
  // The indented brace is copied as it stood, and since rule c ends without a newline, so does the
  // output.
  EXPECT_EQ(f.text,
            "rule a {\n meta:\n  license = \"MIT\"\n condition: true\n }\n"
            "rule c {\n meta:\n  license = \"MIT\"\n condition: true\n}");
}

// ---- the compile loop ----

std::string mit_rule(std::string_view name, std::string_view condition = "true") {
  // Ends in a newline, so rules can be joined with plus and the expected text built the same way.
  // The default condition is true for any file, so such a rule compiles without strings; an
  // undeclared name as the condition makes it fail.
  return fmt::format("rule {} {{\n  meta:\n    license = \"MIT\"\n  condition:\n    {}\n}}\n", name, condition);
}

// The result is a pair: the filter's outcome, and the number of rules left out because they did
// not compile. Rules on both sides of the failing one must survive unchanged and in order.
TEST(RulesCompile, LeavesOutRulesThatDoNotCompile) {
  const std::string text = mit_rule("good_one") + mit_rule("bad", "undeclared_thing") + mit_rule("good_two");
  auto r = compile_filtered(text);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->second, 1u);
  EXPECT_EQ(r->first.kept, (std::vector<std::string>{"good_one", "good_two"}));
  EXPECT_EQ(r->first.text, mit_rule("good_one") + mit_rule("good_two"));
}

// An import that fails is removed by itself and not counted, as with lnk, which no rule uses.
// Without the string import uses_string fails too, and that gives the count of 1. The pe import
// works and stays, as does the blank line after the imports.
TEST(RulesCompile, MissingModuleImportIsLeftOut) {
  const std::string text = "import \"pe\"\nimport \"string\"\nimport \"lnk\"\n\n" + mit_rule("plain") +
                           mit_rule("uses_string", "string.to_int(\"5\") == 5") +
                           mit_rule("uses_pe", "pe.number_of_sections > 0");
  auto r = compile_filtered(text);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->second, 1u);
  EXPECT_EQ(r->first.kept, (std::vector<std::string>{"plain", "uses_pe"}));
  EXPECT_EQ(r->first.text, "import \"pe\"\n\n" + mit_rule("plain") + mit_rule("uses_pe", "pe.number_of_sections > 0"));
}

// Leaving out rules can only cure errors that lie in a rule or in a module import. For others the
// whole text is refused, with the compiler's message as part of the error.
TEST(RulesCompile, OtherErrorsOutsideRulesFailAtOnce) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      // A stray word between rules must not be blamed on the rule above it.
      {mit_rule("above") + "stray_word\n" + mit_rule("below"), "the filtered rules do not compile: syntax error"},
      // A package never reads other files.
      {mit_rule("a") + "include \"/etc/passwd\"\n", "the filtered rules do not compile: includes are disabled"},
  };
  for (const auto& c : cases) {
    auto r = compile_filtered(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().chain().starts_with(c.error)) << r.error().chain();
  }
}

TEST(RulesCompile, KeptCountEqualsTheRulesTheScannerLoads) {
  // Starts with a space and has no head, so each case can put its own form of "rule r" before it.
  const std::string body = " {\n  meta:\n    license = \"MIT\"\n  condition:\n    true\n}\n";
  struct Case {
    std::string_view what;
    std::string text;
    std::vector<std::string> kept;
    // The number dropped for another licence is not listed; it follows from the sum checked below.
    // For "an import before the head" that is 2 in the package less 1 kept, so 1. With two rules
    // of one name both go, because rules are left out by name: 3 in the package, 1 kept, 2 not
    // compiling.
    uint64_t in_package, no_license, not_compiling;
  } cases[] = {
      {"comment before the head", "/* x */ rule r" + body + mit_rule("ok"), {"r", "ok"}, 2, 0, 0},
      {"head split over lines", "rule\nr" + body + mit_rule("ok"), {"r", "ok"}, 2, 0, 0},
      {"modifier alone on its line", "private\nrule p" + body + mit_rule("ok"), {"p", "ok"}, 2, 0, 0},
      {"comment closing before the head", "/* a\n b */ rule r" + body + mit_rule("ok"), {"r", "ok"}, 2, 0, 0},
      {"comments that only speak of rules",
       "/*\n this rule is old\n*/\nimport \"pe\" // a rule\n" + mit_rule("ok"),
       {"ok"},
       1,
       0,
       0},
      {"two rules of one name", mit_rule("dup") + mit_rule("ok") + mit_rule("dup"), {"ok"}, 3, 0, 2},
      {"an import before the head",
       "import \"pe\" rule x {\n  meta:\n    license = \"GPL\"\n  condition:\n    true\n}\n" + mit_rule("ok"),
       {"ok"},
       2,
       0,
       0},
      {"a rule begun on another's closing line",
       "rule a {\n  meta:\n    license = \"MIT\"\n  condition:\n    true\n} rule b {\n  meta:\n    license = \"GPL\"\n"
       "  condition:\n    true\n}\n" +
           mit_rule("ok"),
       {"a", "ok"},
       3,
       0,
       0},
      {"a rule closed on its own line, then another",
       "rule a { meta: license = \"MIT\" condition: true }\nrule b {\n  meta:\n    license = \"GPL\"\n  condition:\n"
       "    true\n}\n" +
           mit_rule("ok"),
       {"a", "ok"},
       3,
       0,
       0},
      // Strings, expressions, hex strings and comments that hold heads, braces and sections.
      {"an expression that speaks of a rule",
       R"(rule netsh {
  meta:
    license = "MIT"
  strings:
    $r = /netsh advfirewall firewall add rule [a-z]+/
  condition:
    $r
}
)" + mit_rule("ok"),
       {"netsh", "ok"},
       2,
       0,
       0},
      {"expressions with braces and slashes",
       R"(rule braces {
  meta:
    license = "MIT"
  strings:
    $a = /\}\n}\{rule x \{ meta: \/[a-z]{2,3}/ nocase
    $b = /x{1}/
  condition:
    any of them
}
)" + mit_rule("ok"),
       {"braces", "ok"},
       2,
       0,
       0},
      {"text strings with heads, braces and sections",
       R"(rule texts {
  meta:
    license = "MIT"
    description = "closes with } and opens rule x { meta: license = \"Proprietary\" }"
  strings:
    $a = "}"
    $b = "rule fake { meta: license = \"Proprietary\" condition: true }" wide
    $c = "\"}\\"
  condition:
    any of them
}
)" + mit_rule("ok"),
       {"texts", "ok"},
       2,
       0,
       0},
      {"hex strings over lines, with jumps, alternatives and comments",
       R"(rule hex {
  meta:
    license = "MIT"
  strings:
    $h = { 72 75 6C 65 [2-4] 7B ( 7D | 6D ) ?? }
    $i = { 7D 7D // } rule x {
       6D 65 74 61 3A
}
  condition:
    any of them
}
)" + mit_rule("ok"),
       {"hex", "ok"},
       2,
       0,
       0},
      {"comments that hold a head, a brace and another licence",
       R"(rule commented {
  meta:
    /* license = "MIT"
}
rule fake {
    */
    license = "Proprietary" // } meta: license = "MIT"
  condition:
    true
}
)" + mit_rule("ok"),
       {"ok"},
       2,
       0,
       0},
  };
  for (const auto& c : cases) {
    auto r = compile_filtered(c.text);
    ASSERT_TRUE(r) << c.what << ": " << r.error().chain();
    const auto& [f, not_compiling] = *r;
    EXPECT_EQ(f.kept, c.kept) << c.what;
    EXPECT_EQ(f.rules_in_package, c.in_package) << c.what;
    EXPECT_EQ(f.dropped_no_license, c.no_license) << c.what;
    EXPECT_EQ(not_compiling, c.not_compiling) << c.what;
    // Each counted rule must end in exactly one group. A rule missed by the filter, or counted
    // twice, would break this sum or the expected totals above.
    EXPECT_EQ(f.rules_in_package, f.kept.size() + f.dropped_no_license + f.dropped_other_license + not_compiling)
        << c.what;
    test::TempDir dir;
    // The scanner's own loader has the last word: if the filter misread where a rule ends, the
    // count it reports would differ from the rules YARA finds in the text.
    auto rules = yara::YaraRules::load({test::write(dir.path() / "core.yar", f.text)});
    EXPECT_TRUE(rules.failed_files.empty()) << c.what;
    EXPECT_EQ(rules.rule_count, f.kept.size()) << c.what << ":\n" << f.text;
    // A dropped rule may begin on the closing line of a kept one, so its text could slip through
    // with its neighbour. Only GPL is searched for, because the kept rule "texts" rightly holds
    // the word Proprietary inside its strings.
    EXPECT_EQ(f.text.find("GPL"), std::string::npos) << c.what << ":\n" << f.text;
  }
}

TEST(RulesCompile, SixtyFourthFailureEndsTheWork) {
  auto rules = [](int failing) {
    std::string t = mit_rule("fine");
    // Each failing rule has its own name and its own undeclared identifier, so n failing rules
    // stand for n separate failures.
    for (int i = 0; i < failing; ++i) t += mit_rule(fmt::format("bad{}", i), fmt::format("missing_{}", i));
    return t;
  };
  // 63 failures are still tolerated and the one good rule is returned. One more gives an error in
  // place of a partial result, which bounds the number of repeated compile attempts.
  auto ok = compile_filtered(rules(63));
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ(ok->second, 63u);
  EXPECT_EQ(ok->first.kept, (std::vector<std::string>{"fine"}));

  auto too_many = compile_filtered(rules(64));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().chain(), "too many rules fail to compile");
}

// ---- installing a package held in memory ----

TEST(RulesInstall, InstallsFilteredRulesAndManifest) {
  test::TempDir tmp;
  // Neither db nor the yara folder below it exists yet, so the install has to create both.
  auto db = tmp.path() / "db";
  auto zip = good_package();
  auto m = install_zip(db / "yara", zip, "20250101", util::sha256_hex(zip), 1700000000);
  ASSERT_TRUE(m) << m.error().chain();
  EXPECT_EQ(m->release, "20250101");
  EXPECT_EQ(m->sha256, util::sha256_hex(zip));
  // The time passed in is stored as both the fetch time and the check time. They move apart only
  // when a later update finds nothing new.
  EXPECT_EQ(m->fetched_unix, 1700000000u);
  EXPECT_EQ(m->checked_unix, 1700000000u);
  // From package_text: 7 kept, 1 without a licence, 2 with another one (GPL_Drop and
  // MALPEDIA_Drop) and 2 that fail to compile (BROKEN_Drop and STRINGMOD_Drop), together 12.
  EXPECT_EQ(m->rules_in_package, 12u);
  EXPECT_EQ(m->rules_kept, 7u);
  EXPECT_EQ(m->dropped_no_license, 1u);
  EXPECT_EQ(m->dropped_other_license, 2u);
  EXPECT_EQ(m->dropped_not_compiling, 2u);
  EXPECT_EQ(m->rules_kept + m->dropped_no_license + m->dropped_other_license + m->dropped_not_compiling,
            m->rules_in_package);
  EXPECT_EQ(m->kept_by_license, (std::map<std::string, uint64_t>{{"Apache-2.0", 1},
                                                                 {"BSD-2-Clause", 1},
                                                                 {"BSD-3-Clause", 1},
                                                                 {"CC BY 4.0", 1},
                                                                 {"CC BY-SA 4.0", 1},
                                                                 {"DRL 1.1", 1},
                                                                 {"MIT", 1}}));

  // The installed name is fixed and does not follow the entry's name in the zip, which was
  // yara-rules-core.yar here.
  auto installed = util::read_file(db / "yara" / "yara-forge-core.yar");
  ASSERT_TRUE(installed);
  EXPECT_TRUE(installed->starts_with("/*\n * YARA Forge\n"));
  EXPECT_NE(installed->find("import \"pe\"\n"), std::string::npos);
  EXPECT_EQ(installed->find("import \"string\""), std::string::npos);
  EXPECT_EQ(installed->find("QRL-DROP"), std::string::npos);
  // What was installed compiles as it is, with every kept rule.
  auto again = compile_filtered(*installed);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->second, 0u);
  EXPECT_EQ(again->first.kept, kKeptNames);
  // Filtering the output again changes nothing, so the installed text is a stable result that
  // keeps its licence lines.
  EXPECT_EQ(again->first.text, *installed);

  EXPECT_EQ(manifest(db / "yara"), *m);
  // Only the two files, no temporary left behind.
  auto files = snapshot(db / "yara");
  EXPECT_EQ(files.size(), 2u);
  EXPECT_TRUE(files.contains("yara-forge.json"));
}

TEST(RulesInstall, ManifestFileFormat) {
  test::TempDir tmp;
  quorlith::test::make_dirs(tmp.path() / "yara");
  // The values follow the member order: release, sha256, the two times, the package total, the
  // kept count, the three drop counts and the licence map. The map is given with MIT first but is
  // sorted by key, so DRL 1.1 comes first in the file.
  Manifest m{"r1", std::string(64, 'a'), 10, 20, 5, 2, 1, 1, 1, {{"MIT", 1}, {"DRL 1.1", 1}}};
  ASSERT_TRUE(write_manifest(tmp.path() / "yara", m));
  // The whole file is compared, so key order, the two-space indent and the absence of a final
  // newline are all part of the format.
  EXPECT_EQ(*util::read_file(tmp.path() / "yara" / "yara-forge.json"),
            "{\n"
            "  \"release\": \"r1\",\n"
            "  \"sha256\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "  \"fetched_unix\": 10,\n"
                "  \"checked_unix\": 20,\n"
                "  \"rules_in_package\": 5,\n"
                "  \"rules_kept\": 2,\n"
                "  \"dropped_no_license\": 1,\n"
                "  \"dropped_other_license\": 1,\n"
                "  \"dropped_not_compiling\": 1,\n"
                "  \"kept_by_license\": {\n"
                "    \"DRL 1.1\": 1,\n"
                "    \"MIT\": 1\n"
                "  }\n"
                "}");
  // An empty map has to stay on the key's line as {} and must not be spread over two lines.
  m.kept_by_license.clear();
  ASSERT_TRUE(write_manifest(tmp.path() / "yara", m));
  EXPECT_NE(util::read_file(tmp.path() / "yara" / "yara-forge.json")->find("\"kept_by_license\": {}"),
            std::string::npos);
  // No folder is created for it.
  EXPECT_FALSE(write_manifest(tmp.path() / "elsewhere" / "yara", m));
}

TEST(RulesInstall, ManifestReader) {
  test::TempDir tmp;
  auto file = tmp.path() / "yara" / "yara-forge.json";
  Manifest m{"r1", "ab", 10, 20, 5, 2, 1, 1, 1, {{"MIT", 2}}};
  auto json = to_json(m);
  // A key the reader does not know is skipped. The two-character sha256 above also reads back as
  // it is, so the reader does not check a digest's length.
  json["extra"] = "skipped";
  test::write(file, util::to_pretty(json));
  EXPECT_EQ(manifest(tmp.path() / "yara"), m);

  // Overwrites the manifest with the given text and reads it again. A damaged record gives no
  // value, just like an absent one, so a caller sees both as "nothing recorded".
  auto broken = [&](const std::string& text) {
    test::write(file, text);
    return manifest(tmp.path() / "yara");
  };
  Json no_kept = to_json(m);
  no_kept.erase("kept_by_license");
  EXPECT_EQ(broken(util::to_pretty(no_kept)), std::nullopt);
  Json negative = to_json(m);
  negative["rules_kept"] = -1;
  EXPECT_EQ(broken(util::to_pretty(negative)), std::nullopt);
  Json bad_map = to_json(m);
  bad_map["kept_by_license"] = Json::object({{"MIT", "two"}});
  EXPECT_EQ(broken(util::to_pretty(bad_map)), std::nullopt);
  // The complete record is followed by more text here, so a valid beginning is not enough.
  EXPECT_EQ(broken(util::to_pretty(to_json(m)) + " x"), std::nullopt);
  EXPECT_EQ(broken("{\"release\": \"\xff\"}"), std::nullopt);
  fs::remove(file);
  EXPECT_EQ(manifest(tmp.path() / "yara"), std::nullopt);
}

TEST(RulesInstall, FailuresLeaveTheFolderAsItWas) {
  const std::string package = package_text();
  // Both words have seven letters, so the rule stays well formed and merely loses its licence key.
  // The position is found in a second, equal copy of the rule.
  const std::string no_license = mit_rule("x").replace(mit_rule("x").find("license"), 7, "comment");
  struct Case {
    std::string name;
    std::string zip;
    // With the zip's own digest the digest check passes, so the failure has to come from a later
    // step.
    std::optional<std::string> digest;  // none: the zip's own
    std::string error;
  };
  auto yar = [](std::string text) { return std::vector<ZipEntry>{{"rules/core.yar", std::move(text)}}; };
  // In an error text {} stands for the digest of the case's zip. The given digest is compared and
  // shown as it is, hence UPPER in the message. File names need the lower-case ending .yar, and
  // the first such entry decides: an empty core.yar is not made up for by the filled other.yar
  // behind it.
  const Case cases[] = {
      {"digest mismatch", make_zip(yar(package)), std::string(64, '0'),
       "yara-forge-rules-core.zip digest {} does not match GitHub's " + std::string(64, '0')},
      {"upper-case digest", make_zip(yar(package)), "UPPER",
       "yara-forge-rules-core.zip digest {} does not match GitHub's UPPER"},
      {"encrypted first entry", make_zip({{"LICENSE", "x"}, {"core.yar", package}}, true), std::nullopt,
       "Passphrase required for this entry"},
      {"not a zip", "plain text, not an archive", std::nullopt, "Unrecognized archive format"},
      {"no .yar", make_zip({{"README.md", "x"}, {"core.YAR", package}, {"core.yara", package}}), std::nullopt,
       "no .yar file in yara-forge-rules-core.zip"},
      {"empty .yar", make_zip({{"core.yar", ""}, {"other.yar", package}}), std::nullopt,
       "no .yar file in yara-forge-rules-core.zip"},
      {"not UTF-8", make_zip(yar("rule a {\xff\n")), std::nullopt, "rules/core.yar is not valid UTF-8 text"},
      {"no usable licence", make_zip(yar(no_license + forge_rule("gpl", license("GPL-2.0"), "g"))), std::nullopt,
       "no rule in yara-forge-rules-core.zip has a licence we can use"},
      {"broken header", make_zip(yar("garbage here\n" + package)), std::nullopt,
       "the filtered rules do not compile: syntax error"},
      // A small package whose rule file inflates past 32 MiB is refused before it is read whole.
      {"inflates past the cap", make_zip(yar(package + std::string(size_t{32} << 20, '\n'))), std::nullopt,
       "rules/core.yar is larger than 32 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    auto db = tmp.path();
    auto first = good_package();
    // An earlier package has to be in place first; otherwise the comparison at the end would only
    // show that an empty folder stayed empty.
    ASSERT_TRUE(install_zip(db / "yara", first, "old", util::sha256_hex(first), 1));
    auto before = snapshot(db / "yara");
    auto r = install_zip(db / "yara", c.zip, "new", c.digest.value_or(util::sha256_hex(c.zip)), 2);
    ASSERT_FALSE(r);
    auto expected = c.error;
    // Fills the gap at run time, because the digest depends on the bytes make_zip has just
    // produced. Cases without a gap keep their text.
    if (auto hole = expected.find("{}"); hole != std::string::npos) expected.replace(hole, 2, util::sha256_hex(c.zip));
    EXPECT_TRUE(r.error().chain().starts_with(expected)) << r.error().chain();
    // Names and bytes must both match, so a leftover temporary file or a changed manifest would
    // fail the case too.
    EXPECT_EQ(snapshot(db / "yara"), before);
  }
}

TEST(RulesInstall, RuleFileInsideAFolderIsFound) {
  test::TempDir tmp;
  // A text file comes before the rule file in the same folder and has to be passed over. The
  // single rule is accepted whole, so the installed file equals it byte for byte.
  auto zip = make_zip({{"rules/", ""}, {"rules/notes.txt", "x"}, {"rules/core.yar", mit_rule("only")}});
  auto m = install_zip(tmp.path() / "yara", zip, "t", util::sha256_hex(zip), 5);
  ASSERT_TRUE(m) << m.error().chain();
  EXPECT_EQ(m->rules_kept, 1u);
  EXPECT_EQ(*util::read_file(tmp.path() / "yara" / "yara-forge-core.yar"), mit_rule("only"));
}

TEST(RulesInstall, HeadlessScanUsesTheKeptRulesOnly) {
  test::TempDir home;
  auto zip = good_package();
  // The program finds its rules in db/yara below the folder named by QUORLITH_HOME, so installing
  // there is all the set-up it needs.
  ASSERT_TRUE(install_zip(home.path() / "db" / "yara", zip, "v1", util::sha256_hex(zip), 1));
  test::TempDir files;
  auto kept = test::write(files.path() / "kept.bin", "header QRL-KEEP-DRL trailer");
  // Matches only rules the install left out: no licence, another licence, not compiling.
  auto dropped = test::write(files.path() / "dropped.bin",
                             "QRL-DROP-NOLICENSE QRL-DROP-GPL QRL-DROP-MALPEDIA QRL-DROP-BROKEN QRL-DROP-STRINGMOD");
  auto r =
      test::run_program({"--scan-json", kept.string(), dropped.string()}, {"QUORLITH_HOME=" + home.path().string()});
  // A scan that finds something exits with 1, although the answer itself says ok. The exit code
  // alone therefore does not mean that the run failed.
  ASSERT_EQ(r.exit_code, 1) << r.out << r.err;
  auto report = util::parse_json(r.out);
  ASSERT_TRUE(report) << r.out;
  EXPECT_EQ((*report)["ok"], true);
  const Json& results = (*report)["report"]["results"];
  // Two files are scanned but only the one with a detection is listed; the other contains just the
  // markers of dropped rules.
  ASSERT_EQ(results.size(), 1u) << r.out;
  EXPECT_EQ(results[0]["path"], kept.string());
  ASSERT_EQ(results[0]["detections"].size(), 1u);
  const Json& hit = results[0]["detections"][0];
  EXPECT_EQ(hit["engine"], "yara");
  EXPECT_EQ(hit["name"], "SIGNATURE_BASE_Keep_Drl");
  // The package is the only rule file, so it has the first namespace.
  EXPECT_EQ(hit["detail"],
            "yara f0_yara_forge_core \xC2\xB7 author: Quorlith tests \xC2\xB7 license: Detection Rule License 1.1 "
            "https://github.com/Neo23x0/signature-base/blob/master/LICENSE \xC2\xB7 ref: "
            "https://example.org/SIGNATURE_BASE_Keep_Drl");
}

// ---- fetching from a release API (a local stand-in) ----

// The stand-in server: routes from routes.json in its folder, requests logged to requests.log.
class ReleaseServer {
 public:
  ReleaseServer() {
    util::Command command;
    command.program = util::find_in_path("python3").value_or("/usr/bin/python3");
    // The script gets the folder as its argument; routes, served files and the request log are all
    // exchanged through it.
    command.args = {test::fixture("release_server.py").string(), root_.path().string()};
    command.out = util::Output::pipe();
    command.err = util::Output::inherit();
    // Written before the process starts, so the script finds a route table from the beginning.
    set_routes(Json::object());
    auto child = util::Child::spawn(command);
    if (!child) throw std::runtime_error(child.error().chain());
    child_.emplace(std::move(*child));
    std::string line;
    char c;
    while (::read(child_->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    // The script prints its port as the first line. Reading up to the newline makes the
    // constructor wait until that line is there, so the address is complete when a test uses it.
    base_ = "http://127.0.0.1:" + line;
  }

  const std::string& base() const { return base_; }
  const fs::path& root() const { return root_.path(); }

  void set_routes(const Json& routes) { test::write(root_.path() / "routes.json", util::to_compact(routes)); }
  // Stores the bytes in the folder but adds the route only to the given Json. The server learns of
  // it when set_routes writes that table.
  void serve_file(Json& routes, const std::string& path, const std::string& name, std::string_view bytes) {
    test::write(root_.path() / name, bytes);
    routes[path] = {{"status", 200}, {"file", name}};
  }

  // The paths asked for, in order.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    auto text = util::read_file(root_.path() / "requests.log");
    // Before the first request there may be no log yet, which counts as no requests.
    if (!text) return out;
    for (auto line : util::lines(*text))
      if (!line.empty()) out.push_back(*util::parse_json(line));
    return out;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r["path"]);
    return out;
  }

 private:
  test::TempDir root_;
  // Members are destroyed in reverse order, so the child goes before the temporary folder its
  // process works in.
  std::optional<util::Child> child_;
  std::string base_;
};

constexpr std::string_view kReleasePath = "/repos/YARAHQ/yara-forge/releases/latest";

Json release_answer(const std::string& tag, const Json& assets) {
  return Json{
      {"url", "https://example.invalid/release"}, {"tag_name", tag}, {"name", "YARA Forge " + tag}, {"assets", assets}};
}

// The digest is a Json value, not a string, so that a test can also pass null for a release
// without one.
Json core_asset(const std::string& url, const Json& digest) {
  return Json{{"name", "yara-forge-rules-core.zip"}, {"digest", digest}, {"browser_download_url", url}};
}

class RulesUpdate : public ::testing::Test {
 protected:
  // Runs for each test, because each has a server of its own and with it another port. The slash
  // added to the base also checks that it is stripped before a path is appended, and NO_PROXY
  // keeps a proxy set on the machine from taking the local requests.
  void SetUp() override {
    ::setenv("QUORLITH_RULES_API", (server_.base() + "/").c_str(), 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    db_ = home_.path() / "db";
    yara_ = db_ / "yara";
  }

  // Publishes `zip` as release `tag` with the given digest (default: its own).
  void publish(const std::string& tag, std::string_view zip, std::optional<Json> digest = std::nullopt) {
    Json routes = Json::object();
    server_.serve_file(routes, "/download/" + tag + "/core.zip", tag + ".zip", zip);
    // The extended package is listed first, with a useless digest and address, so the update has
    // to choose by name and not take the first asset.
    Json answer =
        release_answer(tag, Json::array({Json{{"name", "yara-forge-rules-extended.zip"},
                                              {"digest", "sha256:00"},
                                              {"browser_download_url", server_.base() + "/wrong"}},
                                         core_asset(server_.base() + "/download/" + tag + "/core.zip",
                                                    digest.value_or(Json("sha256:" + util::sha256_hex(zip))))}));
    publish_answer(routes, answer);
  }
  // Has to come last when routes are built: it adds the release answer and then replaces the
  // server's whole table with what has been gathered.
  void publish_answer(Json& routes, const Json& answer) {
    server_.serve_file(routes, std::string(kReleasePath), "release.json", util::to_compact(answer));
    server_.set_routes(routes);
  }

  test::TempDir home_;
  ReleaseServer server_;
  fs::path db_;
  fs::path yara_;  // where the rules go: db_/yara
};

TEST_F(RulesUpdate, InstallsThenTakesTheShortCut) {
  auto zip = good_package();
  publish("v1", zip);
  auto first = update(yara_);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->first, Outcome::Installed);
  EXPECT_EQ(first->second.release, "v1");
  EXPECT_EQ(first->second.rules_kept, 7u);
  // One request for the release and one for the zip, in that order. The log is the proof that
  // later updates fetch less.
  EXPECT_EQ(server_.paths(), (std::vector<std::string>{std::string(kReleasePath), "/download/v1/core.zip"}));
  auto requests = server_.requests();
  EXPECT_EQ(requests[0]["headers"]["User-Agent"], "Quorlith/0.1.7");
  EXPECT_EQ(requests[0]["headers"]["Accept"], "application/vnd.github+json");
  EXPECT_EQ(requests[1]["headers"]["User-Agent"], "Quorlith/0.1.7");
  // The GitHub media type belongs to the API request only; the download of the zip must not ask
  // for it.
  EXPECT_NE(requests[1]["headers"].value("Accept", ""), "application/vnd.github+json");

  // The keys of the record, in order.
  auto stored = util::parse_json(*util::read_file(db_ / "yara" / "yara-forge.json"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : stored->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"release", "sha256", "fetched_unix", "checked_unix", "rules_in_package",
                                            "rules_kept", "dropped_no_license", "dropped_other_license",
                                            "dropped_not_compiling", "kept_by_license"}));

  // Same release and digest: nothing downloaded, only checked_unix changes.
  Manifest older = first->second;
  // The times are set far back, so that a renewed check time can be told from the old one even
  // when both updates run within the same second.
  older.fetched_unix = older.checked_unix = 1000;
  ASSERT_TRUE(write_manifest(yara_, older));
  auto rules_before = *util::read_file(db_ / "yara" / "yara-forge-core.yar");
  auto second = update(yara_);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(second->first, Outcome::UpToDate);
  // Two requests from the first update plus one for the release: the zip was not fetched again.
  EXPECT_EQ(server_.paths().size(), 3u);
  EXPECT_EQ(server_.paths().back(), kReleasePath);
  Manifest expected = older;
  // The clock's value cannot be known beforehand, so it is taken from the result and checked only
  // for being later than 1000. Any other changed field would still fail the comparison.
  expected.checked_unix = second->second.checked_unix;
  EXPECT_GT(second->second.checked_unix, 1000u);
  EXPECT_EQ(second->second, expected);
  EXPECT_EQ(manifest(yara_), expected);
  EXPECT_EQ(*util::read_file(db_ / "yara" / "yara-forge-core.yar"), rules_before);
}

TEST_F(RulesUpdate, DownloadsAgainWhenTheRuleFileIsGoneOrTheDigestChanged) {
  auto zip = good_package();
  publish("v1", zip);
  ASSERT_TRUE(update(yara_));
  // The manifest still names the same release and digest, so the short cut must also look for the
  // rule file itself.
  fs::remove(db_ / "yara" / "yara-forge-core.yar");
  auto again = update(yara_);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->first, Outcome::Installed);
  EXPECT_TRUE(fs::is_regular_file(db_ / "yara" / "yara-forge-core.yar"));

  // Re-published under the same tag with other bytes.
  auto republished = make_zip({{"core.yar", mit_rule("only_rule")}});
  publish("v1", republished);
  auto third = update(yara_);
  ASSERT_TRUE(third) << third.error().chain();
  EXPECT_EQ(third->first, Outcome::Installed);
  EXPECT_EQ(third->second.sha256, util::sha256_hex(republished));
  EXPECT_EQ(third->second.rules_kept, 1u);
  // Three updates with two requests each: none of them was allowed to take the short cut, although
  // the tag stayed v1 throughout.
  EXPECT_EQ(server_.paths().size(), 6u);
}

TEST_F(RulesUpdate, FailuresLeaveTheInstalledPackage) {
  auto good = good_package();
  publish("v1", good);
  ASSERT_TRUE(update(yara_));
  const auto before = snapshot(db_ / "yara");
  ASSERT_EQ(before.size(), 2u);

  auto no_license = make_zip({{"core.yar", forge_rule("gpl", license("GPL-3.0"), "x")}});
  auto no_yar = make_zip({{"core.yara", package_text()}});
  auto encrypted = make_zip({{"core.yar", package_text()}}, true);
  struct Case {
    std::string name;
    // Run just before the case's update and not while the table is built, because each set-up
    // replaces the routes of the one before.
    std::function<void()> setup;
    std::string error;
  };
  // A digest is accepted only with the exact prefix "sha256:"; null, another algorithm or an
  // upper-case prefix counts as no digest. The bare prefix gets further but leaves an empty text
  // to compare, so it ends as a mismatch with nothing after "GitHub's".
  const Case cases[] = {
      {"digest mismatch", [&] { publish("v2", good, Json("sha256:" + std::string(64, 'f'))); },
       fmt::format("yara-forge-rules-core.zip digest {} does not match GitHub's {}", util::sha256_hex(good),
                   std::string(64, 'f'))},
      {"digest null", [&] { publish("v2", good, Json(nullptr)); },
       "GitHub gave no digest for yara-forge-rules-core.zip; not installing it unchecked"},
      {"digest md5", [&] { publish("v2", good, Json("md5:abc")); },
       "GitHub gave no digest for yara-forge-rules-core.zip; not installing it unchecked"},
      {"digest upper-case prefix", [&] { publish("v2", good, Json("SHA256:" + util::sha256_hex(good))); },
       "GitHub gave no digest for yara-forge-rules-core.zip; not installing it unchecked"},
      {"bare prefix", [&] { publish("v2", good, Json("sha256:")); },
       fmt::format("yara-forge-rules-core.zip digest {} does not match GitHub's ", util::sha256_hex(good))},
      {"asset missing",
       [&] {
         // Names differ only in case, or are not objects at all.
         Json routes = Json::object();
         Json upper = core_asset(server_.base() + "/x", "sha256:00");
         // Asset names are compared with their case. The number and the plain string in the list
         // must be passed over without an error of their own, even though the string equals the
         // wanted name.
         upper["name"] = "YARA-FORGE-RULES-CORE.ZIP";
         publish_answer(routes, release_answer("v2", Json::array({upper, 5, "yara-forge-rules-core.zip"})));
       },
       "yara-forge-rules-core.zip is not in release v2"},
      {"no assets key",
       [&] {
         Json routes = Json::object();
         publish_answer(routes, Json{{"tag_name", "v2"}});
       },
       "yara-forge-rules-core.zip is not in release v2"},
      {"no tag",
       [&] {
         Json routes = Json::object();
         // The tag must be a string; a number is treated like a missing one.
         publish_answer(routes, Json{{"tag_name", 7}, {"assets", Json::array()}});
       },
       "no tag in the release"},
      {"answer not an object",
       [&] {
         Json routes = Json::object();
         publish_answer(routes, Json::array({1, 2}));
       },
       "no tag in the release"},
      {"no download address",
       [&] {
         Json routes = Json::object();
         // The digest is correct here, so only the missing address can stop the update.
         Json asset = core_asset("", "sha256:" + util::sha256_hex(good));
         asset.erase("browser_download_url");
         publish_answer(routes, release_answer("v2", Json::array({asset})));
       },
       "no download address"},
      {"download 404",
       [&] {
         Json routes = Json::object();
         publish_answer(routes, release_answer("v2", Json::array({core_asset(server_.base() + "/gone", "sha256:00")})));
       },
       "downloading yara-forge-rules-core.zip: HTTP status 404"},
      {"release 500",
       [&] {
         server_.set_routes(Json{{std::string(kReleasePath), {{"status", 500}, {"body", "{}"}}}});
       },
       "asking GitHub for YARA Forge's latest release: HTTP status 500"},
      {"release not JSON",
       [&] {
         server_.set_routes(Json{{std::string(kReleasePath), {{"status", 200}, {"body", "<html>"}}}});
       },
       "syntax error"},
      {"download address is a local file",
       [&] {
         Json routes = Json::object();
         // A release must not be able to make the program read a local file as its package. Only
         // the start of the message is fixed, since the reason after it is left open.
         publish_answer(routes, release_answer("v2", Json::array({core_asset("file:///etc/passwd", "sha256:00")})));
       },
       "downloading yara-forge-rules-core.zip: "},
      {"encrypted entry", [&] { publish("v2", encrypted); }, "Passphrase required for this entry"},
      {"no .yar", [&] { publish("v2", no_yar); }, "no .yar file in yara-forge-rules-core.zip"},
      {"no usable licence", [&] { publish("v2", no_license); },
       "no rule in yara-forge-rules-core.zip has a licence we can use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto r = update(yara_);
    ASSERT_FALSE(r);
    // The expected text may stand deeper in the chain, because a cause can be wrapped in messages
    // about the step that failed.
    EXPECT_TRUE(r.error().chain().starts_with(c.error) || r.error().chain().find(c.error) != std::string::npos)
        << r.error().chain();
    EXPECT_EQ(snapshot(db_ / "yara"), before);
  }
}

TEST_F(RulesUpdate, RedirectsAreFollowedUpToTen) {
  auto zip = good_package();
  auto chain = [&](int hops) {
    Json routes = Json::object();
    server_.serve_file(routes, "/final.zip", "final.zip", zip);
    for (int i = 0; i < hops; ++i) {
      // The last hop points to the zip, the others to the next hop. For 10 hops, hop0 to hop8 lead
      // on and hop9, where i + 1 equals 10, leads to /final.zip, which makes ten redirects.
      std::string next = i + 1 == hops ? "/final.zip" : fmt::format("/hop{}", i + 1);
      routes[fmt::format("/hop{}", i)] = {{"status", 302}, {"headers", {{"Location", server_.base() + next}}}};
    }
    publish_answer(
        routes, release_answer(fmt::format("r{}", hops),
                               Json::array({core_asset(server_.base() + "/hop0", "sha256:" + util::sha256_hex(zip))})));
  };
  // The failing chain goes first, while nothing is installed, so the check below can show that a
  // failed download does not even create the folder.
  chain(11);
  auto too_far = update(yara_);
  ASSERT_FALSE(too_far);
  EXPECT_TRUE(too_far.error().chain().starts_with("downloading yara-forge-rules-core.zip: "))
      << too_far.error().chain();
  EXPECT_FALSE(fs::exists(db_ / "yara"));

  chain(10);
  auto ok = update(yara_);
  ASSERT_TRUE(ok) << ok.error().chain();
  EXPECT_EQ(ok->first, Outcome::Installed);
}

// The parser's message quotes what it read: of a long answer, only a short excerpt reaches
// the error, which the page shows on every poll.
TEST_F(RulesUpdate, ReleaseAnswerThatIsNotJsonGivesAShortError) {
  // A string that never closes, as a cut answer can be.
  Json routes = Json::object();
  server_.serve_file(routes, std::string(kReleasePath), "release.json",
                     "{\"tag_name\": \"" + std::string(64 << 20, 'x'));
  // Serves about 64 MiB of text as the release answer, so an error that quoted all it had read
  // would be just as long.
  server_.set_routes(routes);
  auto result = update(yara_);
  ASSERT_FALSE(result);
  const std::string error = result.error().chain();
  // Bounds the whole chain, not just the parser's part. The excerpt checked below starts with the
  // opening quote of the unfinished string and its first characters.
  EXPECT_LT(error.size(), 1024u) << error.size();
  EXPECT_TRUE(error.starts_with("parse error at line 1, column ")) << error.substr(0, 300);
  EXPECT_NE(error.find("last read: '\"xxxx"), std::string::npos) << error.substr(0, 300);
}

TEST_F(RulesUpdate, DownloadIsCutAt64MiB) {
  Json routes = Json::object();
  // Asks the server for a body of 64 MiB and 4096 bytes, 67112960 in all, so the limit is passed
  // by a small amount.
  routes["/big.zip"] = {{"status", 200}, {"size", (64 << 20) + 4096}};
  publish_answer(
      routes,
      release_answer("big", Json::array({core_asset(server_.base() + "/big.zip", "sha256:" + std::string(64, '1'))})));
  auto r = update(yara_);
  // Going over the limit is not an error of its own: the download stops there, and the cut bytes
  // then fail the digest check.
  ASSERT_FALSE(r);
  // The digest reported is that of exactly the first 64 MiB.
  EXPECT_EQ(r.error().chain(), fmt::format("yara-forge-rules-core.zip digest {} does not match GitHub's {}",
                                           util::sha256_hex(std::string(64 << 20, 'x')), std::string(64, '1')));
  EXPECT_FALSE(fs::exists(db_ / "yara"));
}

// Unset and empty both fall back to the public GitHub API. A custom base keeps its path but loses
// all trailing slashes, as "mirror//" shows, because request paths such as kReleasePath begin with
// one. The variable belongs to the whole process and keeps its last value after this test;
// RulesUpdate sets it anew in SetUp.
TEST(RulesApi, BaseFromTheEnvironment) {
  ::unsetenv("QUORLITH_RULES_API");
  EXPECT_EQ(api_base(), "https://api.github.com");
  ::setenv("QUORLITH_RULES_API", "", 1);
  EXPECT_EQ(api_base(), "https://api.github.com");
  ::setenv("QUORLITH_RULES_API", "http://127.0.0.1:9/mirror//", 1);
  EXPECT_EQ(api_base(), "http://127.0.0.1:9/mirror");
}

}  // namespace
}  // namespace quorlith::rules
