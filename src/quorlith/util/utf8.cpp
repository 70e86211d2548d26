/*
 * Decodes UTF-8 strictly and builds the text helpers on that. valid_sequence judges one sequence;
 * decode wraps it so that scanning loops always get a code point and a length of at least 1, with
 * U+FFFD standing for invalid bytes, and so always advance. Trimming, splitting and cutting return
 * views into the caller's text, which must outlive them, while the functions that replace or
 * change characters return new strings.
 */
#include "quorlith/util/utf8.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include <locale.h>
#include <wctype.h>

namespace quorlith::util {
namespace {

// Length of the valid sequence at text[i], or 0 when it is not valid. On failure *bad is
// set to the length of the maximal invalid subpart (at least 1).
size_t valid_sequence(std::string_view text, size_t i, size_t* bad, char32_t* out) {
  // `i` must be inside the text. `*out` is written only on success and `*bad` only on failure.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  size_t need;
  // Only the second byte has a narrower range, which depends on the first. E0 needs A0 or more and
  // F0 needs 90 or more, or the value would fit a shorter form; ED stops at 9F to keep surrogates
  // out, and F4 at 8F to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  // C0 and C1 could only begin overlong forms, so they fall through to the invalid case, as do
  // stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) {
      *bad = k;
      return 0;
    }
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    // The offending byte is not counted, so it is read again as a possible start: E2 82 41 gives a
    // bad length of 2, and the 41 survives as "A".
    if (b < min || b > max) {
      *bad = k;
      return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  *out = value;
  return need + 1;
}

// Decodes the code point at i (valid UTF-8 or not); returns its length, c = U+FFFD when invalid.
size_t decode(std::string_view text, size_t i, char32_t* c) {
  size_t bad = 0;
  size_t n = valid_sequence(text, i, &bad, c);
  if (n) return n;
  *c = 0xFFFD;
  return bad;
}

// Length of the code point that ends at `end` (exclusive), and its value.
size_t decode_back(std::string_view text, size_t end, char32_t* c) {
  // `end` must be above 0. Steps back over at most three continuation bytes to the likely first
  // byte, then decodes forward and accepts only a sequence that stops exactly at `end`. For 61 80
  // the try at 61 stops too early, so the lone 80 is taken as one invalid byte.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  while (start < end) {
    size_t n = decode(text, start, c);
    if (start + n == end) return n;
    ++start;
  }
  *c = 0xFFFD;
  return 1;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  size_t i = 0, bad;
  char32_t c;
  while (i < bytes.size()) {
    // Mostly ASCII: eight bytes at a time while no high bit is set.
    uint64_t word;
    // memcpy allows the word to be read at any alignment, and the mask tests the top bit of each
    // byte, so byte order does not matter.
    if (bytes.size() - i >= 8 && (std::memcpy(&word, bytes.data() + i, 8), (word & 0x8080808080808080u) == 0)) {
      i += 8;
      continue;
    }
    size_t n = valid_sequence(bytes, i, &bad, &c);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t i = 0, bad;
  char32_t c;
  while (i < bytes.size()) {
    // A replacement takes three bytes, so the result can be longer than the input.
    size_t n = valid_sequence(bytes, i, &bad, &c);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::string_view cut_utf8(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  // text[end] is the first byte left out; while it is a continuation byte, the cut would fall
  // inside a character. With 61 C3 A9 and a limit of 2, the cut moves from A9 back to C3 and
  // leaves "a".
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string excerpt(std::string_view text, size_t max) {
  if (text.size() <= max) return lossy_utf8(text);
  // Cutting comes first, so the cut itself adds no U+FFFD to valid text. The limit applies to the
  // bytes taken from the input: replacements and the "…" may make the result longer.
  return lossy_utf8(cut_utf8(text, max)) + "…";
}

// Takes decoded code points, not bytes: 0x85 and 0xA0 also occur as continuation bytes inside
// other characters.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    size_t n = decode(text, i, &c);
    if (!is_unicode_space(c)) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    char32_t c;
    size_t n = decode_back(text, end, &c);
    if (!is_unicode_space(c)) break;
    end -= n;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  // `start` is npos between pieces and otherwise the offset where the current piece began.
  size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    char32_t c;
    size_t n = decode(text, i, &c);
    if (is_unicode_space(c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::vector<std::string_view> split_at(std::string_view text, bool (*is_separator)(char32_t)) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  while (i < text.size()) {
    char32_t c;
    size_t n = decode(text, i, &c);
    if (is_separator(c)) {
      out.push_back(text.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  // Added unconditionally, so "a," gives "a" and an empty piece.
  out.push_back(text.substr(start));
  return out;
}

std::optional<uint64_t> parse_u64_plus(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Refuses signs and spaces, including the second "+" of "++1", before any conversion.
  for (char ch : text)
    if (ch < '0' || ch > '9') return std::nullopt;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow ends here: 18446744073709551616, one above the largest value, sets ec.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    // Just one "\r" goes, even on a last line that has no "\n"; "a\r\n\nb" gives "a", "" and "b".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes from 0x80 up are left alone, so UTF-8 characters stay whole.
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

namespace {

// The reverse of valid_sequence, without its checks: U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, that
// is C3 A9.
void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// glibc's built-in C.UTF-8 carries the Unicode case tables; a private handle leaves the
// process locale alone.
locale_t utf8_locale() {
  // Made once, on first use, and kept for the life of the process. It is null when the system
  // lacks this locale, which unicode_lower has to allow for.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  const locale_t locale = utf8_locale();
  size_t i = 0;
  while (i < valid.size()) {
    char32_t c;
    const size_t n = decode(valid, i, &c);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    } else if (c == 0x130) {
      out.append("i\xCC\x87");
    } else {
      // Without the locale, characters beyond ASCII keep their case. A mapped character may take a
      // different number of bytes, so offsets into the input do not carry over to the result.
      append_code_point(out, locale ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale)) : c);
    }
    i += n;
  }
  return out;
}

}  // namespace quorlith::util
