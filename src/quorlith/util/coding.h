// Fixed-width little-endian integers, the byte order of every number our file formats store
// and of the PE headers we read.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quorlith::util {

// The integer of sizeof(T) bytes at `p`. The caller makes sure they are there.
template <std::unsigned_integral T>
T decode_fixed(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

// The integers at offset `at` of `bytes`; the caller checked the bounds.
inline uint16_t u16_at(std::string_view bytes, uint64_t at) { return decode_fixed<uint16_t>(bytes.data() + at); }
inline uint32_t u32_at(std::string_view bytes, uint64_t at) { return decode_fixed<uint32_t>(bytes.data() + at); }
inline uint64_t u64_at(std::string_view bytes, uint64_t at) { return decode_fixed<uint64_t>(bytes.data() + at); }

// Appends `value` as sizeof(T) little-endian bytes.
template <std::unsigned_integral T>
void put_fixed(std::string& out, T value) {
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  char raw[sizeof value];
  std::memcpy(raw, &value, sizeof value);
  out.append(raw, sizeof raw);
}

}  // namespace quorlith::util
