/*
 * Checks hex both ways: single digits, whole strings, decoding into a fixed array, and the test
 * for lower case. Decoding takes either case, while encoding gives lower case only.
 */
#include "quorlith/util/hex.h"

#include <array>

#include <gtest/gtest.h>

namespace quorlith::util {
namespace {

TEST(Hex, DigitsOfEitherCase) {
  for (char c : std::string_view("0123456789")) EXPECT_EQ(hex_digit(c), c - '0') << c;
  for (char c : std::string_view("abcdef")) EXPECT_EQ(hex_digit(c), c - 'a' + 10) << c;
  for (char c : std::string_view("ABCDEF")) EXPECT_EQ(hex_digit(c), c - 'A' + 10) << c;
  // Includes the neighbours of the valid ranges, such as "/" and ":" around the digits. The
  // explicit length of 12 keeps the NUL in the text and takes in the literal's closing one.
  for (char c : std::string_view("gG/:@`?* \0\xFF", 12)) EXPECT_FALSE(hex_digit(c)) << int(c);
}

TEST(Hex, DecodesAndEncodesBackToLowerCase) {
  EXPECT_EQ(from_hex(""), "");
  // The length is given because the first byte is NUL and would end the string at once.
  EXPECT_EQ(from_hex("00ff7F"), std::string("\x00\xff\x7f", 3));
  EXPECT_EQ(to_hex(*from_hex("DeadBEEF")), "deadbeef");
  std::array<uint8_t, 2> out{};
  EXPECT_TRUE(decode_hex("a0B1", out));
  EXPECT_EQ(out, (std::array<uint8_t, 2>{0xa0, 0xb1}));
}

TEST(Hex, RefusesBadInput) {
  struct Case {
    std::string_view hex;
    // From "0g" on, the inputs have an even length, so only their characters can be the reason for
    // refusal.
    const char* why;
  } cases[] = {
      {"0", "odd length"},
      {"abc", "odd length"},
      {"0g", "not a digit"},
      {"g0", "not a digit, first of a pair"},
      {"00 1", "a space"},
      {"0x00", "a prefix"},
      {std::string_view("0\0", 2), "a NUL byte"},
      {"\xC3\xA9", "a character beyond ASCII"},
      {"-1", "a sign"},
  };
  for (const auto& c : cases) EXPECT_FALSE(from_hex(c.hex)) << c.why;

  // A fixed-size decode takes exactly twice its size in digits.
  std::array<uint8_t, 2> out{};
  // Two bytes need four digits: three, six and none are refused, and so are four with a bad one.
  EXPECT_FALSE(decode_hex("abc", out));
  EXPECT_FALSE(decode_hex("abcdef", out));
  EXPECT_FALSE(decode_hex("", out));
  EXPECT_FALSE(decode_hex("abcz", out));
}

TEST(Hex, LowerCaseCheck) {
  EXPECT_TRUE(is_lower_hex("09af", 4));
  EXPECT_FALSE(is_lower_hex("09aF", 4));
  // The digits are fine, but the length must match exactly.
  EXPECT_FALSE(is_lower_hex("09af", 3));
}

}  // namespace
}  // namespace quorlith::util
