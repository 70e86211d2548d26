/*
 * Turns hex text into bytes and back, two digits to a byte; from_hex sizes the output and leaves
 * checking the digits to decode_hex.
 */
#include "quorlith/util/hex.h"

namespace quorlith::util {

bool decode_hex(std::string_view hex, std::span<uint8_t> out) {
  if (hex.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const auto high = hex_digit(hex[2 * i]), low = hex_digit(hex[2 * i + 1]);
    if (!high || !low) return false;
    // The first digit is the high half: "4f" gives 4 << 4 | 15, which is 79.
    out[i] = static_cast<uint8_t>(*high << 4 | *low);
  }
  return true;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  if (!decode_hex(hex, std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()))) return std::nullopt;
  return out;
}

std::string to_hex(std::string_view raw) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // Taken as unsigned, since a negative char would index before the start of `digits`.
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

bool is_lower_hex(std::string_view text, size_t n) {
  if (text.size() != n) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace quorlith::util
