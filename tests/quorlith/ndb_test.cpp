#include "quorlith/ndb.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorlith::ndb {
namespace {

using namespace std::string_literals;

// ---- translation -------------------------------------------------------------------------------

struct TranslateCase {
  std::string hex;
  std::string pattern;
  std::string anchor;
  std::optional<uint64_t> before, after;
};

TEST(Translate, ConstructsGiveTheirExpressionAnchorAndDistances) {
  const std::vector<TranslateCase> cases = {
      {"4d5a??00{2-4}0102030405", R"((?s-u)\x4d\x5a[\x00-\xff]\x00[\x00-\xff]{2,4}\x01\x02\x03\x04\x05)",
       "\x01\x02\x03\x04\x05", 8, 0},
      {"01020304", R"((?s-u)\x01\x02\x03\x04)", "\x01\x02\x03\x04", 0, 0},
      {"DEADBEEF", R"((?s-u)\xde\xad\xbe\xef)", "\xde\xad\xbe\xef", 0, 0},
      {"a?01020304", R"((?s-u)[\xa0-\xaf]\x01\x02\x03\x04)", "\x01\x02\x03\x04", 1, 0},
      {"01020304?a",
       R"((?s-u)\x01\x02\x03\x04[\x0a\x1a\x2a\x3a\x4a\x5a\x6a\x7a\x8a\x9a\xaa\xba\xca\xda\xea\xfa])",
       "\x01\x02\x03\x04", 0, 1},
      {"01020304*0506", R"((?s-u)\x01\x02\x03\x04[\x00-\xff]*?\x05\x06)", "\x01\x02\x03\x04", 0, std::nullopt},
      {"05*01020304", R"((?s-u)\x05[\x00-\xff]*?\x01\x02\x03\x04)", "\x01\x02\x03\x04", std::nullopt, std::nullopt},
      {"01020304{3}05", R"((?s-u)\x01\x02\x03\x04[\x00-\xff]{3}\x05)", "\x01\x02\x03\x04", 0, 4},
      {"01020304[3]05", R"((?s-u)\x01\x02\x03\x04[\x00-\xff]{3}\x05)", "\x01\x02\x03\x04", 0, 4},
      {"aa{-7}01020304", R"((?s-u)\xaa[\x00-\xff]{0,7}\x01\x02\x03\x04)", "\x01\x02\x03\x04", 8, 0},
      {"01020304{7-}aa", R"((?s-u)\x01\x02\x03\x04[\x00-\xff]{7,}\xaa)", "\x01\x02\x03\x04", 0, std::nullopt},
      {"01020304{ 2 - 5 }aa", R"((?s-u)\x01\x02\x03\x04[\x00-\xff]{2,5}\xaa)", "\x01\x02\x03\x04", 0, 6},
      {"01020304{+256}", R"((?s-u)\x01\x02\x03\x04[\x00-\xff]{256})", "\x01\x02\x03\x04", 0, 256},
      {"(aa|bbcc)01020304", R"((?s-u)(?:\xaa|\xbb\xcc)\x01\x02\x03\x04)", "\x01\x02\x03\x04", 2, 0},
      {"01020304(a?|?b|??)", R"((?s-u)\x01\x02\x03\x04(?:[\xa0-\xaf]|[\x0b\x1b\x2b\x3b\x4b\x5b\x6b\x7b\x8b\x9b\xab\xbb\xcb\xdb\xeb\xfb]|[\x00-\xff]))",
       "\x01\x02\x03\x04", 0, 1},
      // Two runs of five bytes: the first wins.
      {"0102030405??0a0b0c0d0e", R"((?s-u)\x01\x02\x03\x04\x05[\x00-\xff]\x0a\x0b\x0c\x0d\x0e)", "\x01\x02\x03\x04\x05",
       0, 6},
      // Bytes inside an alternation never join a run.
      {"0102(0304|0506)0708", "", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = translate_full(c.hex);
    if (c.pattern.empty()) {
      ASSERT_FALSE(t.has_value()) << c.hex;
      EXPECT_EQ(t.error(), Skip::NoAnchor) << c.hex;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.hex;
    EXPECT_EQ(t->pattern, c.pattern) << c.hex;
    EXPECT_EQ(t->anchor, c.anchor) << c.hex;
    EXPECT_EQ(t->before, c.before) << c.hex;
    EXPECT_EQ(t->after, c.after) << c.hex;
  }
}

TEST(Translate, RefusedPatternsGiveTheirReason) {
  const std::vector<std::pair<std::string, Skip>> cases = {
      {"0102", Skip::NoAnchor},
      {"", Skip::NoAnchor},
      {"01??02??03??04", Skip::NoAnchor},
      {"01020304{257}", Skip::GapTooLarge},
      {"01020304{0-257}", Skip::GapTooLarge},
      {"01020304{300-}", Skip::GapTooLarge},
      {"01020304{-257}", Skip::GapTooLarge},
      {"01020304{5-3}", Skip::PatternUnsupported},
      {"01020304{x}", Skip::PatternUnsupported},
      {"01020304{}", Skip::PatternUnsupported},
      {"01020304{-}", Skip::PatternUnsupported},
      {"01020304{1-2-3}", Skip::PatternUnsupported},
      {"01020304{-5", Skip::PatternUnsupported},
      {"01020304[3}", Skip::PatternUnsupported},
      {"01020304(L)", Skip::PatternUnsupported},
      {"01020304(B)", Skip::PatternUnsupported},
      {"01020304(aa|)", Skip::PatternUnsupported},
      {"01020304(|aa)", Skip::PatternUnsupported},
      {"01020304(aaa|bb)", Skip::PatternUnsupported},
      {"01020304(aa|bb", Skip::PatternUnsupported},
      {"01020304(", Skip::PatternUnsupported},
      {"01020304!(aa|bb)", Skip::PatternUnsupported},
      {"01020304{300}!", Skip::PatternUnsupported},
      {"010203040", Skip::PatternUnsupported},
      {"0102030g", Skip::PatternUnsupported},
      {"01020304 05", Skip::PatternUnsupported},
      {"01020304\xef\xbf\xbd", Skip::PatternUnsupported},
      {"01020304(zz|aa)", Skip::PatternUnsupported},
  };
  for (const auto& [hex, reason] : cases) {
    auto t = translate_full(hex);
    ASSERT_FALSE(t.has_value()) << hex;
    EXPECT_EQ(t.error(), reason) << hex;
  }
}

TEST(Translate, LongRunsTakeTheFirstWindowWithTheMostDistinctBytes) {
  std::string hex = "0000000000";
  std::string bytes(5, '\0');
  for (int b = 1; b <= 15; ++b) {
    hex += fmt::format("{:02x}", b);
    bytes += static_cast<char>(b);
  }
  auto t = translate_full(hex);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->anchor, bytes.substr(4, 16));
  EXPECT_EQ(t->before, 4u);
  EXPECT_EQ(t->after, 0u);

  auto same = translate_full(std::string(40, 'a'));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->anchor, std::string(16, '\xaa'));
  EXPECT_EQ(same->before, 0u);
  EXPECT_EQ(same->after, 4u);
}

TEST(Translate, AtomsCoverEveryPairForm) {
  EXPECT_EQ(atom('4', 'D')->fragment, R"(\x4d)");
  EXPECT_EQ(atom('4', 'D')->byte, 0x4d);
  EXPECT_EQ(atom('f', '?')->fragment, R"([\xf0-\xff])");
  EXPECT_FALSE(atom('f', '?')->byte);
  EXPECT_EQ(atom('?', '?')->fragment, R"([\x00-\xff])");
  EXPECT_EQ(atom('x', '0').error(), Skip::PatternUnsupported);
  EXPECT_EQ(atom('0', '*').error(), Skip::PatternUnsupported);
}

// ---- lines -------------------------------------------------------------------------------------

TEST(Lines, FieldsTargetsAndOffsets) {
  struct Case {
    std::string line;
    std::optional<Skip> refused;
    Target target = Target::Any;
    Offset offset;
  };
  const std::vector<Case> cases = {
      {"A:0:*:01020304", {}, Target::Any, Offset::any()},
      {"A:1:*:01020304", {}, Target::Pe, Offset::any()},
      {"A:6:*:01020304", {}, Target::Elf, Offset::any()},
      {"A:9:*:01020304", {}, Target::MachO, Offset::any()},
      {"A:10:*:01020304", {}, Target::Pdf, Offset::any()},
      {"A:0:12:01020304", {}, Target::Any, Offset::at(12)},
      {"A:0:+12:01020304", {}, Target::Any, Offset::at(12)},
      {"A:0:10,20:01020304", {}, Target::Any, Offset::range(10, 20)},
      {"A:0:EOF-+5:01020304", {}, Target::Any, Offset::from_end(5)},
      {"A:0:EOF-0:01020304", {}, Target::Any, Offset::from_end(0)},
      {"A:0:*:01020304:73:255", {}, Target::Any, Offset::any()},
      {"  A:0:*:01020304  ", {}, Target::Any, Offset::any()},
      {"A:0:*", Skip::Malformed},
      {"A", Skip::Malformed},
      {"A:2:*:01020304", Skip::TargetUnsupported},
      {"A:01:*:01020304", Skip::TargetUnsupported},
      {"A:1 :*:01020304", Skip::TargetUnsupported},
      {"A::*:01020304", Skip::TargetUnsupported},
      {"A:0:EOF-:01020304", Skip::OffsetUnsupported},
      {"A:0:EOF-5,3:01020304", Skip::OffsetUnsupported},
      {"A:0:,5:01020304", Skip::OffsetUnsupported},
      {"A:0:5,:01020304", Skip::OffsetUnsupported},
      {"A:0:18446744073709551616:01020304", Skip::OffsetUnsupported},
      {"A:0:EP+10:01020304", Skip::OffsetUnsupported},
      {"A:0:S1+0:01020304", Skip::OffsetUnsupported},
      {"A:0:SL+4:01020304", Skip::OffsetUnsupported},
      {"A:0:VI:01020304", Skip::OffsetUnsupported},
      {"A:0:-5:01020304", Skip::OffsetUnsupported},
      {"A:0: 5:01020304", Skip::OffsetUnsupported},
      {"A:0:0x10:01020304", Skip::OffsetUnsupported},
      {"A:0:*:0102", Skip::NoAnchor},
      {"A:0:*:01020304{300}", Skip::GapTooLarge},
      {"A:0:*:01020304!", Skip::PatternUnsupported},
  };
  for (const auto& c : cases) {
    BodySigs set;
    bool added = set.add_line(c.line, {});
    if (c.refused) {
      EXPECT_FALSE(added) << c.line;
      EXPECT_EQ(set.skips, (std::map<Skip, uint64_t>{{*c.refused, 1}})) << c.line;
      EXPECT_TRUE(set.signatures.empty());
      continue;
    }
    ASSERT_TRUE(added) << c.line;
    ASSERT_EQ(set.signatures.size(), 1u);
    EXPECT_EQ(set.signatures[0].name, "A");
    EXPECT_EQ(set.signatures[0].target, c.target) << c.line;
    EXPECT_EQ(set.signatures[0].offset, c.offset) << c.line;
    EXPECT_EQ(set.anchors, std::vector<std::string>{"\x01\x02\x03\x04"});
    EXPECT_TRUE(set.skips.empty());
  }
}

TEST(Lines, LoadTextReadsEveryLineAndKeepsSourcesOnce) {
  BodySigs set;
  const std::string text =
      "# comment\r\n"
      "\n"
      "One:0:*:01020304\r\n"
      "Two:0:*:0102\n"
      "Ignored:0:*:01020304\n"
      "Three:0:*:0a0b0c0d05*06";
  EXPECT_EQ(set.load_text(text, NameSet{"Ignored"}, "daily.ndb"), 2u);
  EXPECT_EQ(set.current_source, 0);
  EXPECT_EQ(set.load_text("Four:0:*:11121314\n", {}, "main.ndb"), 1u);
  EXPECT_EQ(set.current_source, 1);
  EXPECT_EQ(set.load_text("Five:0:*:11121314\n", {}, "daily.ndb"), 1u);
  EXPECT_EQ(set.current_source, 0);

  EXPECT_EQ(set.sources, (std::vector<std::string>{"daily.ndb", "main.ndb"}));
  ASSERT_EQ(set.signatures.size(), 4u);
  EXPECT_EQ(set.signatures[0].name, "One");
  EXPECT_EQ(set.signatures[1].name, "Three");
  EXPECT_EQ(set.signatures[2].source, 1);
  EXPECT_EQ(set.signatures[3].source, 0);
  EXPECT_EQ(set.skips, (std::map<Skip, uint64_t>{{Skip::Ignored, 1}, {Skip::NoAnchor, 1}}));
  EXPECT_EQ(set.skipped_total(), 2u);
  EXPECT_FALSE(set.signatures[1].window);  // "*" after the anchor
}

TEST(Lines, WindowNeedsBothDistancesBelowTwoToThe32) {
  BodySigs set;
  ASSERT_TRUE(set.add_line("W:0:*:4d5a??00{2-4}0102030405", {}));
  EXPECT_EQ(set.signatures[0].window, (Window{8, 0}));
  ASSERT_TRUE(set.add_line("X:0:*:01020304*05", {}));
  EXPECT_FALSE(set.signatures[1].window);
}

TEST(Lines, SkipTextsAreTheLoadCountTexts) {
  EXPECT_EQ(skip_text(Skip::Malformed), "malformed line");
  EXPECT_EQ(skip_text(Skip::Ignored), "on the ignore list");
  EXPECT_EQ(skip_text(Skip::TargetUnsupported), "target type not supported");
  EXPECT_EQ(skip_text(Skip::OffsetUnsupported), "offset form not supported");
  EXPECT_EQ(skip_text(Skip::PatternUnsupported), "pattern form not supported");
  EXPECT_EQ(skip_text(Skip::NoAnchor), "no fixed run of 4+ bytes");
  EXPECT_EQ(skip_text(Skip::TooLarge), "pattern too large to compile");
  EXPECT_EQ(skip_text(Skip::GapTooLarge), "byte gap over 256 (not yet supported)");
}

}  // namespace
}  // namespace quorlith::ndb
