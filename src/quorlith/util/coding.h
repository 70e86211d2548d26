// Fixed-width integers: little-endian, the byte order of every number our file formats store
// and of the PE headers we read; big-endian for the few outside formats that use it (zone
// files). The plain reads leave the bounds to the caller and stay inline for the scan's hot
// path; ByteCursor checks every read against the end of its bytes.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quorlith::util {

// The integer of sizeof(T) bytes at `p`, stored in `order` (little-endian unless said). The
// caller makes sure the bytes are there.
template <std::unsigned_integral T, std::endian order = std::endian::little>
T decode_fixed(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native != order) value = std::byteswap(value);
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

// Reads integers and byte runs from a buffer at a position that moves past what was read. A
// read or move past the end fails and leaves the position where it was, so a chain of reads
// joined by && stops at the first that does not fit.
class ByteCursor {
 public:
  explicit ByteCursor(std::string_view bytes) : bytes_(bytes) {}

  // The little-endian integer at the position.
  template <std::unsigned_integral T>
  bool read(T& out) {
    return read_in<std::endian::little>(out);
  }
  // The big-endian integer at the position.
  template <std::unsigned_integral T>
  bool read_big(T& out) {
    return read_in<std::endian::big>(out);
  }
  // The next `n` bytes.
  bool take(uint64_t n, std::string_view& out) {
    if (left() < n) return false;
    out = bytes_.substr(at_, n);
    at_ += n;
    return true;
  }
  bool skip(uint64_t n) {
    if (left() < n) return false;
    at_ += n;
    return true;
  }
  // Moves to `at` from the start; the end itself is a valid position.
  bool seek(uint64_t at) {
    if (at > bytes_.size()) return false;
    at_ = at;
    return true;
  }

  size_t position() const { return at_; }
  size_t left() const { return bytes_.size() - at_; }

 private:
  template <std::endian order, std::unsigned_integral T>
  bool read_in(T& out) {
    if (left() < sizeof(T)) return false;
    out = decode_fixed<T, order>(bytes_.data() + at_);
    at_ += sizeof(T);
    return true;
  }

  std::string_view bytes_;
  size_t at_ = 0;
};

}  // namespace quorlith::util
