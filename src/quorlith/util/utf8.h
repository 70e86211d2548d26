// UTF-8 text helpers: validation, lossy conversion, white space, number parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlith::util {

// True when the bytes are valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid subpart replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The longest prefix of at most `max` bytes that does not end inside a UTF-8 character: a
// shortened text stays text. A character only cut at a byte limit, never split.
std::string_view cut_utf8(std::string_view text, size_t max);

// Outside text quoted in a message: at most `max` bytes of it (cut where a character starts),
// "…" marking a cut, invalid bytes replaced by U+FFFD.
inline constexpr size_t kExcerptBytes = 200;
std::string excerpt(std::string_view text, size_t max = kExcerptBytes);

// True for a code point with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Leading and trailing Unicode white space removed (the text is taken as UTF-8;
// invalid bytes are never white space).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The pieces between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The pieces between the code points for which `is_separator` is true; empty pieces kept,
// so "a,,b" gives three and "" gives one.
std::vector<std::string_view> split_at(std::string_view text, bool (*is_separator)(char32_t));

// Decimal digits with one optional leading "+"; nothing else, no overflow. "" fails.
std::optional<uint64_t> parse_u64_plus(std::string_view text);

// The lines of a text, split on "\n" with one trailing "\r" removed from each
// (as a line reader does); a final line without "\n" still counts, a final "\n" adds none.
std::vector<std::string_view> lines(std::string_view text);

// ASCII lower case.
std::string ascii_lower(std::string_view text);

// Unicode lower case of UTF-8 text (invalid bytes become U+FFFD first); simple case
// mapping, plus U+0130 to "i\u0307" as full lower-casing does.
std::string unicode_lower(std::string_view text);

}  // namespace quorlith::util
