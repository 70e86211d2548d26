/*
 * Turns JSON text into values and back, and reads typed records out of those values. Text passes a
 * depth scan first, then the library's parser with a callback that refuses repeated keys; parse
 * failures leave as a Result, not as exceptions. Record reading starts at Fields::of, which points
 * at an object or rebuilds one from an array. The typed getters then look a key up and hand its
 * value to a converter, through `required` when the field must be there and `optional` when
 * missing or null is fine.
 */
#include "quorlith/util/json.h"

#include <limits>
#include <set>
#include <stdexcept>

#include "quorlith/util/fs.h"
#include "quorlith/util/utf8.h"

namespace quorlith::util {

// The `replace` handler writes U+FFFD for invalid UTF-8, where the library's default would throw;
// `false` leaves non-ASCII text unescaped.
std::string to_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string to_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The reason for a failure is dropped here. A file holding just `null` is still a value, so the
// result is then a JSON null and not none.
std::optional<Json> read_json_file(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  auto value = parse_json(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Json text(std::string_view bytes) { return Json(lossy_utf8(bytes)); }

namespace {

// Carries the repeated key out of the parser callback. It isn't a Json::exception, so parse_json
// can catch it apart from syntax errors.
struct DuplicateKey : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Deeper nesting is refused before anything is built: every level costs the parser a node and
// stack entries, so a few MiB of "[" would take gigabytes.
constexpr size_t kMaxDepth = 512;

// Counts open brackets in one pass with constant memory. Brackets inside strings are skipped, and
// so are escaped quotes, which don't end a string: 512 nested "[" pass, the 513th returns true.
// Unbalanced or mismatched closers are left for the parser to report.
bool nests_too_deep(std::string_view input) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : input) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The parser's message after its "[json.exception…] " tag, with the input it quotes ("last
// read: '…'", which can be all of a long answer) cut to an excerpt.
std::string parse_message(std::string what) {
  if (auto pos = what.find("] "); pos != std::string::npos) what.erase(0, pos + 2);
  constexpr std::string_view kQuote = "last read: '";
  auto open = what.find(kQuote);
  if (open == std::string::npos) return excerpt(what, 4 * kExcerptBytes);
  open += kQuote.size();
  // The quoted input may hold quotes itself, so the last one is taken as the closing one. If there
  // is no closing quote, rfind lands on the opening one, just before `open`, and the excerpt runs
  // to the end of the message.
  const auto close = what.rfind('\'');
  const size_t end = close != std::string::npos && close >= open ? close : what.size();
  return what.substr(0, open) + excerpt(std::string_view(what).substr(open, end - open)) + what.substr(end);
}

}  // namespace

Result<Json> parse_json(std::string_view input) {
  // Must come before the parse, since the limit is there to keep the parser from building the
  // nested nodes.
  if (nests_too_deep(input)) return fail("the JSON nests deeper than {} levels", kMaxDepth);
  // One set of keys per open object, so a repeated key is caught as it is read.
  std::vector<std::set<std::string>> open;
  auto callback = [&open](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        // Only the innermost object's set is checked: {"a":{"a":1}} passes, {"a":1,"a":2} throws
        // at the second "a".
        if (!open.empty() && !open.back().insert(key).second) throw DuplicateKey(key);
        break;
      }
      default:
        break;
    }
    // True keeps the value; returning false would make the parser discard it silently.
    return true;
  };
  try {
    // The last two arguments let the parser throw on bad syntax and refuse comments.
    return Json::parse(input.begin(), input.end(), callback, true, false);
  } catch (const DuplicateKey& e) {
    return fail("duplicate field `{}`", excerpt(e.what()));
  } catch (const Json::exception& e) {
    return fail("{}", parse_message(e.what()));
  }
}

std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    // The parser stores integers without a minus sign as unsigned, so both integer kinds need a
    // case of their own, read at full 64-bit range.
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace {

std::unexpected<Error> invalid_type(const Json& v, std::string_view expected) {
  return fail("invalid type: {}, expected {}", describe_value(v), expected);
}

// Reads through uint64_t and checks the range before narrowing, so nothing wraps: 300 read as u8
// gives "invalid value: integer `300`, expected u8".
template <class T>
Result<T> as_unsigned(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x > std::numeric_limits<T>::max()) return fail("invalid value: integer `{}`, expected {}", x, name);
    return static_cast<T>(x);
  }
  // is_number_integer is also true for unsigned values, so this test has to follow the unsigned
  // branch. A parsed -1 ends here as a bad value, not a bad type.
  if (v.is_number_integer()) return fail("invalid value: integer `{}`, expected {}", v.get<int64_t>(), name);
  return invalid_type(v, name);
}

}  // namespace

Result<uint64_t> as_u64(const Json& v) { return as_unsigned<uint64_t>(v, "u64"); }

Result<int64_t> as_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    // Compared as unsigned, before the cast: 9223372036854775808 is one above the limit and is
    // refused.
    if (x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail("invalid value: integer `{}`, expected i64", x);
    return static_cast<int64_t>(x);
  }
  return invalid_type(v, "i64");
}

Result<double> as_f64(const Json& v) {
  // Integers are accepted too; those beyond 2^53 may be rounded.
  if (v.is_number()) return v.get<double>();
  return invalid_type(v, "f64");
}

Result<bool> as_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return invalid_type(v, "a boolean");
}

Result<std::string> as_str(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return invalid_type(v, "a string");
}

// For an object only a pointer to `value` is kept, so `value` must outlive the Fields and whatever
// pointers it gives out. The array form copies its elements into owned_ instead. Without
// `array_names` an array is a wrong type.
Result<Fields> Fields::of(const Json& value, std::initializer_list<std::string_view> array_names,
                          std::string_view type_name) {
  Fields f;
  if (value.is_object()) {
    f.object_ = &value;
    return f;
  }
  if (value.is_array() && array_names.size() > 0) {
    if (value.size() > array_names.size())
      return fail("invalid length {}, expected {} elements", value.size(), array_names.size());
    f.owned_ = Json::object();
    size_t i = 0;
    for (auto name : array_names) {
      // A short array leaves its trailing fields missing: ["x", 3] read with names a, b, c gives a
      // and b, and a required read of c then fails with "missing field `c`".
      if (i >= value.size()) break;
      f.owned_[std::string(name)] = value[i++];
    }
    return f;
  }
  return invalid_type(value, type_name.empty() ? std::string("struct") : fmt::format("struct {}", type_name));
}

const Json* Fields::find(std::string_view key) const {
  // Chosen on each call, not stored as a pointer to owned_, which would dangle once the Fields is
  // moved or copied.
  const Json& obj = object_ ? *object_ : owned_;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool Fields::has(std::string_view key) const {
  const Json* v = find(key);
  return v && !v->is_null();
}

Result<const Json*> Fields::get(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail("missing field `{}`", key);
  return v;
}

namespace {

// A null counts as present, so it reaches `convert` and fails there as "invalid type: null,
// expected …".
template <class T, class F>
Result<T> required(const Fields& f, std::string_view key, F convert) {
  QUORLITH_ASSIGN_OR_RETURN(auto v, f.get(key));
  return convert(*v);
}

// Uses find, not get, because an absent key is no error here. A value of the wrong type still
// fails and isn't taken for none.
template <class T, class F>
Result<std::optional<T>> optional(const Fields& f, std::string_view key, F convert) {
  const Json* v = f.find(key);
  if (!v || v->is_null()) return std::optional<T>();
  QUORLITH_ASSIGN_OR_RETURN(auto r, convert(*v));
  return std::optional<T>(std::move(r));
}

}  // namespace

Result<uint64_t> Fields::u64(std::string_view key) const { return required<uint64_t>(*this, key, as_u64); }
Result<int64_t> Fields::i64(std::string_view key) const { return required<int64_t>(*this, key, as_i64); }
Result<uint32_t> Fields::u32(std::string_view key) const {
  return required<uint32_t>(*this, key, [](const Json& v) { return as_unsigned<uint32_t>(v, "u32"); });
}
Result<uint8_t> Fields::u8(std::string_view key) const {
  return required<uint8_t>(*this, key, [](const Json& v) { return as_unsigned<uint8_t>(v, "u8"); });
}
Result<double> Fields::f64(std::string_view key) const { return required<double>(*this, key, as_f64); }
Result<bool> Fields::boolean(std::string_view key) const { return required<bool>(*this, key, as_bool); }
Result<std::string> Fields::str(std::string_view key) const { return required<std::string>(*this, key, as_str); }

Result<std::vector<std::string>> Fields::strings(std::string_view key) const {
  return required<std::vector<std::string>>(*this, key, [](const Json& v) -> Result<std::vector<std::string>> {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<std::string> out;
    for (const auto& item : v) {
      // One element that isn't a string fails the whole list.
      QUORLITH_ASSIGN_OR_RETURN(auto s, as_str(item));
      out.push_back(std::move(s));
    }
    return out;
  });
}

Result<std::optional<uint64_t>> Fields::opt_u64(std::string_view key) const {
  return optional<uint64_t>(*this, key, as_u64);
}
Result<std::optional<int64_t>> Fields::opt_i64(std::string_view key) const {
  return optional<int64_t>(*this, key, as_i64);
}
Result<std::optional<uint32_t>> Fields::opt_u32(std::string_view key) const {
  return optional<uint32_t>(*this, key, [](const Json& v) { return as_unsigned<uint32_t>(v, "u32"); });
}
Result<std::optional<double>> Fields::opt_f64(std::string_view key) const {
  return optional<double>(*this, key, as_f64);
}
Result<std::optional<bool>> Fields::opt_boolean(std::string_view key) const {
  return optional<bool>(*this, key, as_bool);
}
Result<std::optional<std::string>> Fields::opt_str(std::string_view key) const {
  return optional<std::string>(*this, key, as_str);
}

// The reads have all run by the time the list gets here, so fields after a failing one may already
// be stored; only the error reported depends on the order.
Result<void> first_error(std::initializer_list<Result<void>> reads) {
  for (const auto& r : reads)
    if (!r) return r;
  return {};
}

}  // namespace quorlith::util
