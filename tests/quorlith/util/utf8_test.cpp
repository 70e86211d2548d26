#include "quorlith/util/utf8.h"

#include <gtest/gtest.h>

namespace quorlith::util {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + R + "b"},  // byte never valid
      {"a\x80"
       "b",
       "a" + R + "b"},  // lone continuation
      {"\xC3", R},      // cut two-byte sequence at the end
      {"\xE2\x82", R},  // cut three-byte sequence: one subpart
      {"\xE2\x82"
       "x",
       R + "x"},                                         // cut inside the text
      {"\xF0\x9F\x98", R},                               // cut four-byte sequence
      {"\xC0\xAF", R + R},                               // overlong: both bytes invalid
      {"\xE0\x80\xAF", R + R + R},                       // overlong three-byte
      {"\xED\xA0\x80", R + R + R},                       // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},               // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},          // valid emoji
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is valid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(is_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, CutNeverSplitsACharacter) {
  // "a" then one character of each width: é (2 bytes), € (3), 😀 (4).
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  struct Case {
    size_t max;
    std::string_view kept;
  } cases[] = {
      {0, ""},
      {1, "a"},
      {2, "a"},  // inside é
      {3, "a\xC3\xA9"},
      {4, "a\xC3\xA9"},  // inside €
      {5, "a\xC3\xA9"},
      {6, "a\xC3\xA9\xE2\x82\xAC"},
      {7, "a\xC3\xA9\xE2\x82\xAC"},  // inside 😀
      {9, "a\xC3\xA9\xE2\x82\xAC"},
      {10, text},
      {100, text},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_utf8(text, c.max), c.kept) << c.max;
    EXPECT_TRUE(is_utf8(cut_utf8(text, c.max))) << c.max;
  }
  // Bytes that are not UTF-8 are cut at the limit like any other.
  EXPECT_EQ(cut_utf8("\xFF\xFE\xFD", 2), "\xFF\xFE");
}

TEST(Utf8, TrimAndSplitUseUnicodeWhiteSpace) {
  // U+00A0 no-break space, U+3000 ideographic space, U+2028 line separator; U+200B is not white space.
  std::string text = "\xC2\xA0 \tone\xE3\x80\x80two\xE2\x80\xA8three\r\n";
  EXPECT_EQ(trim(text), "one\xE3\x80\x80two\xE2\x80\xA8three");
  auto parts = split_whitespace(text);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "one");
  EXPECT_EQ(parts[2], "three");
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trim("   "), "");
  EXPECT_TRUE(split_whitespace(" \t ").empty());
  // Invalid bytes are never white space and never crash the trim.
  EXPECT_EQ(trim(" \xFF "), "\xFF");
}

TEST(Utf8, SplitAtKeepsEmptyPieces) {
  auto comma_or_space = [](char32_t c) { return c == ',' || is_unicode_space(c); };
  EXPECT_EQ(split_at("a,,b", comma_or_space), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(split_at("", comma_or_space), (std::vector<std::string_view>{""}));
  EXPECT_EQ(split_at(",x\xE3\x80\x80y,", comma_or_space), (std::vector<std::string_view>{"", "x", "y", ""}));
}

TEST(Utf8, ParseU64Plus) {
  EXPECT_EQ(parse_u64_plus("68"), 68u);
  EXPECT_EQ(parse_u64_plus("+68"), 68u);
  EXPECT_EQ(parse_u64_plus("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", " 68", "68 ", "-1", "++1", "1e3", "0x10", "18446744073709551616"})
    EXPECT_FALSE(parse_u64_plus(bad)) << bad;
}

TEST(Utf8, LinesDropOneCarriageReturn) {
  auto ls = lines("a\r\nb\n\nc");
  ASSERT_EQ(ls.size(), 4u);
  EXPECT_EQ(ls[0], "a");
  EXPECT_EQ(ls[2], "");
  EXPECT_EQ(ls[3], "c");
  EXPECT_EQ(lines("a\n").size(), 1u);
  EXPECT_TRUE(lines("").empty());
}

TEST(Utf8, UnicodeLowerCase) {
  EXPECT_EQ(unicode_lower("MAIN.HDB"), "main.hdb");
  EXPECT_EQ(unicode_lower("\xC3\x84"
                          "BC"),
            "\xC3\xA4"
            "bc");                                    // Ä
  EXPECT_EQ(unicode_lower("\xCE\x91"), "\xCE\xB1");   // Greek Alpha
  EXPECT_EQ(unicode_lower("\xE2\x84\xAA"), "k");      // Kelvin sign
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");  // dotted capital I
  EXPECT_EQ(unicode_lower("A\xFF"), "a" + R);         // invalid bytes replaced
}

}  // namespace
}  // namespace quorlith::util
