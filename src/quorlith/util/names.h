// Enum values and their names in one table: a value written as text and the text read back
// both go through it, so a name lives once.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorlith/util/error.h"

namespace quorlith::util {

template <class E, size_t N>
class NameTable {
 public:
  using Row = std::pair<E, std::string_view>;

  // Every value of the enum once, in the order an error lists them.
  constexpr explicit NameTable(const Row (&rows)[N]) {
    for (size_t i = 0; i < N; ++i) rows_[i] = rows[i];
  }

  // The name of `value`; empty for a value the table does not list.
  constexpr std::string_view name(E value) const {
    for (const auto& [v, text] : rows_)
      if (v == value) return text;
    return {};
  }

  // The value named exactly `text`; none for any other text.
  constexpr std::optional<E> find(std::string_view text) const {
    for (const auto& [v, name] : rows_)
      if (name == text) return v;
    return std::nullopt;
  }

  // The value named exactly `text`, or "unknown variant `x`, expected …".
  Result<E> parse(std::string_view text) const {
    if (auto value = find(text)) return *value;
    return fail("unknown variant `{}`, expected {}", text, expected());
  }

  // What a reader expected, the way a refusal names it: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
  std::string expected() const {
    std::string out = N > 2 ? "one of " : "";
    for (size_t i = 0; i < N; ++i) {
      if (i > 0) out += N == 2 ? " or " : ", ";
      out.append("`").append(rows_[i].second).append("`");
    }
    return out;
  }

 private:
  std::array<Row, N> rows_{};
};

// The table of `E`, its size taken from the rows:
//   constexpr auto kNames = util::name_table<Color>({{Color::Red, "red"}, {Color::Blue, "blue"}});
template <class E, size_t N>
constexpr NameTable<E, N> name_table(const std::pair<E, std::string_view> (&rows)[N]) {
  return NameTable<E, N>(rows);
}

}  // namespace quorlith::util
