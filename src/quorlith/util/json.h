// JSON: ordered values, the two writers, and a strict reader for typed records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quorlith/util/error.h"

namespace quorlith::util {

// Key order is part of every file and answer: always the ordered variant.
using Json = nlohmann::ordered_json;

// Two-space indent, one key per line, no final line feed: the form of the files we write.
std::string to_pretty(const Json& value);
// No white space: answers and the headless line.
std::string to_compact(const Json& value);

// Parses a whole text; only white space may follow the value. A key given twice in one
// object fails with "duplicate field `x`".
Result<Json> parse_json(std::string_view text);

// The value stored in the file at `path`; none when it is missing, unreadable or not JSON.
std::optional<Json> read_json_file(const std::filesystem::path& path);

// The record stored in the file at `path`, read by `from_json`; none when the file is missing,
// unreadable or not a valid record.
template <class FromJson>
auto read_record_file(const std::filesystem::path& path, FromJson&& from_json)
    -> std::optional<typename decltype(from_json(std::declval<const Json&>()))::value_type> {
  auto value = read_json_file(path);
  if (!value) return std::nullopt;
  auto record = from_json(*value);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// A text value for JSON: invalid UTF-8 becomes U+FFFD, so writing never throws.
Json text(std::string_view bytes);

// Typed access to the fields of one record, with the usual errors: "missing field `x`",
// "invalid type: …, expected …". Unknown keys are ignored. A record given in array form
// (values in field order) is read through the field names passed to `of`.
class Fields {
 public:
  // `type_name` names the record in a wrong-type error ("expected struct CvdHeader").
  static Result<Fields> of(const Json& value, std::initializer_list<std::string_view> array_names = {},
                           std::string_view type_name = {});

  bool has(std::string_view key) const;                 // present and not null
  Result<const Json*> get(std::string_view key) const;  // required, may be null
  const Json* find(std::string_view key) const;         // nullptr when missing

  // A required field read by `convert`, a function from Json to Result<T> (a nested record, a
  // list, an enum's name).
  template <class Convert>
  auto value(std::string_view key, Convert&& convert) const -> decltype(convert(std::declval<const Json&>())) {
    QUORLITH_ASSIGN_OR_RETURN(auto v, get(key));
    return convert(*v);
  }

  Result<uint64_t> u64(std::string_view key) const;
  Result<int64_t> i64(std::string_view key) const;
  Result<uint32_t> u32(std::string_view key) const;
  Result<uint8_t> u8(std::string_view key) const;
  Result<double> f64(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::string> str(std::string_view key) const;
  Result<std::vector<std::string>> strings(std::string_view key) const;

  // Missing or null reads as none.
  Result<std::optional<uint64_t>> opt_u64(std::string_view key) const;
  Result<std::optional<int64_t>> opt_i64(std::string_view key) const;
  Result<std::optional<uint32_t>> opt_u32(std::string_view key) const;
  Result<std::optional<double>> opt_f64(std::string_view key) const;
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  Result<std::optional<std::string>> opt_str(std::string_view key) const;

 private:
  Json owned_;  // the array form, turned into an object
  const Json* object_ = nullptr;
};

// Converters for one value, with the same errors as Fields.
Result<uint64_t> as_u64(const Json& v);
Result<int64_t> as_i64(const Json& v);
Result<double> as_f64(const Json& v);
Result<bool> as_bool(const Json& v);
Result<std::string> as_str(const Json& v);

// "floating point `2.5`", "string \"x\"", "map" …: how an error names a value.
std::string describe_value(const Json& v);

// Records read field by field: each read stores its value or keeps its error, and
// first_error gives the first failure in order:
//   if (auto r = first_error({read_into(f.str("a"), rec.a), read_into(f.u64("b"), rec.b)}); !r) …
template <class T>
Result<void> read_into(Result<T> value, T& out) {
  QUORLITH_ASSIGN_OR_RETURN(out, std::move(value));
  return {};
}
Result<void> first_error(std::initializer_list<Result<void>> reads);

// The elements of a JSON array, each read by `read` (a function from Json to Result<T>).
template <class T, class Read>
Result<std::vector<T>> read_array(const Json& value, Read read) {
  if (!value.is_array()) return fail("invalid type: {}, expected a sequence", describe_value(value));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    QUORLITH_ASSIGN_OR_RETURN(auto element, read(item));
    out.push_back(std::move(element));
  }
  return out;
}

// The members of a JSON object, each value read by `read` (a function from Json to Result<T>).
template <class T, class Read>
Result<std::map<std::string, T>> read_map(const Json& value, Read read) {
  if (!value.is_object()) return fail("invalid type: {}, expected a map", describe_value(value));
  std::map<std::string, T> out;
  for (const auto& [key, item] : value.items()) {
    QUORLITH_ASSIGN_OR_RETURN(auto element, read(item));
    out[key] = std::move(element);
  }
  return out;
}

}  // namespace quorlith::util
