// Hex text: the value of a digit, hex of either case decoded into bytes, and lower-case hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorlith::util {

// The value of one hex digit of either case; none for any other character.
constexpr std::optional<uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// Decodes exactly 2 × out.size() hex digits of either case into `out`. False for any other
// length or a character that is not a hex digit; `out` may then hold part of the bytes.
bool decode_hex(std::string_view hex, std::span<uint8_t> out);

// The bytes of hex text of either case; none for an odd length or a character that is not a
// hex digit.
std::optional<std::string> from_hex(std::string_view hex);

// Lower-case hex of raw bytes.
std::string to_hex(std::string_view raw);

// True for exactly `n` lower-case hex digits.
bool is_lower_hex(std::string_view text, size_t n);

}  // namespace quorlith::util
