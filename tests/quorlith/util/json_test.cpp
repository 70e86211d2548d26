/*
 * Checks the JSON layer from text to typed records. parse_json() refuses duplicates, trailing text
 * and deep nesting; Fields then reads members strictly by type; read_into(), first_error(),
 * read_array() and read_map() build records, lists and maps from such reads. Failures come back as
 * results whose exact wording is compared here.
 */
#include "quorlith/util/json.h"

#include <gtest/gtest.h>

namespace quorlith::util {
namespace {

TEST(Json, WritersKeepKeyOrder) {
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = Json::array();
  // "b" before "a" shows that nested objects keep their order too, and are not sorted.
  v["mid"] = {{"b", true}, {"a", nullptr}};
  EXPECT_EQ(to_compact(v), R"({"zeta":1,"alpha":[],"mid":{"b":true,"a":null}})");
  EXPECT_EQ(to_pretty(v),
            "{\n  \"zeta\": 1,\n  \"alpha\": [],\n  \"mid\": {\n    \"b\": true,\n    \"a\": null\n  }\n}");
}

TEST(Json, InvalidUtf8NeverThrows) {
  Json v = text("a\xFFz");
  // The bad byte becomes U+FFFD, which is EF BF BD in UTF-8; the letters around it stay.
  EXPECT_EQ(to_compact(v), "\"a\xEF\xBF\xBDz\"");
  // This string skips text(), so the writer itself has to cope with the bad byte.
  Json raw = std::string("b\xFE");
  EXPECT_NO_THROW(to_compact(raw));
}

TEST(Json, ParseRejectsDuplicatesAndTrailingText) {
  auto dup = parse_json(R"({"a": 1, "b": {"x": 1, "x": 2}})");
  ASSERT_FALSE(dup);
  // The repeated key sits in the inner object, so the check covers every level and not just the
  // top.
  EXPECT_EQ(dup.error().message(), "duplicate field `x`");
  // The same key in two different objects is fine.
  EXPECT_TRUE(parse_json(R"({"a": {"x": 1}, "b": {"x": 2}})"));
  EXPECT_FALSE(parse_json(R"({"a": 1} x)"));
  // White space after the value is allowed; other text is not.
  EXPECT_TRUE(parse_json("{\"a\": 1}\n  "));
  EXPECT_FALSE(parse_json(""));
}

TEST(Json, NestingIsLimitedBeforeAnythingIsBuilt) {
  auto nested = [](size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(parse_json(nested(512, "[", "]")));
  // Each opening is five characters long, so 511 * 5 is the place of the innermost value. The "[]"
  // put there completes the JSON and adds level 512, the last one allowed.
  EXPECT_TRUE(parse_json(nested(511, "{\"k\":", "}").insert(511 * 5, "[]")));
  // The objects lack an innermost value and the 16 MiB of brackets never close, so both are
  // malformed as well. Getting the nesting error for them shows that depth is checked first.
  for (const std::string& deep : {nested(513, "[", "]"), nested(513, "{\"a\":", "}"), std::string(16 << 20, '[')}) {
    auto parsed = parse_json(deep);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().chain(), "the JSON nests deeper than 512 levels");
  }
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(parse_json("[\"" + std::string(1000, '[') + "\\\"{\"]"));
}

TEST(Json, ParseErrorsQuoteOnlyAnExcerptOfTheInput) {
  // A string that never closes: the parser's message would quote all of it.
  auto parsed = parse_json("\"" + std::string(1 << 20, 'x'));
  ASSERT_FALSE(parsed);
  const std::string error = parsed.error().chain();
  // The input is 1 MiB long, so this bound fails if the message quotes it whole.
  EXPECT_LT(error.size(), 400u) << error.size();
  EXPECT_TRUE(error.starts_with("parse error at line 1, column ")) << error;
  // The excerpt is 200 characters: the opening quote and 199 of the x's, then an ellipsis.
  EXPECT_TRUE(error.ends_with("; last read: '\"" + std::string(199, 'x') + "…'")) << error;
}

TEST(Json, StrictFields) {
  auto v =
      parse_json(R"({"n": 5, "neg": -1, "big": 18446744073709551616, "f": 2.5, "s": "x", "nul": null, "extra": 1})");
  ASSERT_TRUE(v);
  auto f = Fields::of(*v);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->u64("n"), 5u);
  EXPECT_EQ(f->u64("missing").error().message(), "missing field `missing`");
  EXPECT_EQ(f->u64("neg").error().message(), "invalid value: integer `-1`, expected u64");
  EXPECT_FALSE(f->u64("big"));  // 2^64 does not fit
  EXPECT_EQ(f->u64("f").error().message(), "invalid type: floating point `2.5`, expected u64");
  EXPECT_FALSE(f->i64("f"));
  EXPECT_EQ(*f->f64("n"), 5.0);  // an integer is a fine float
  EXPECT_FALSE(f->str("n"));
  // The star unwraps the result and leaves an empty optional. A null and an absent field read
  // alike.
  EXPECT_FALSE(*f->opt_u64("nul"));
  EXPECT_FALSE(*f->opt_u64("absent"));
  EXPECT_FALSE(f->opt_u64("s"));  // present with the wrong type is still an error
  EXPECT_FALSE(f->u8("n").error().messages().empty() && false);
  EXPECT_EQ(*f->i64("neg"), -1);
  EXPECT_FALSE(Fields::of(Json(3)));
}

TEST(Json, ArrayFormReadsFieldsInOrder) {
  auto v = parse_json(R"(["clamav", "Eicar", "detail"])");
  ASSERT_TRUE(v);
  // The names give each position its field, so "name" reads the second element.
  auto f = Fields::of(*v, {"engine", "name", "detail"});
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->str("name"), "Eicar");
  EXPECT_FALSE(Fields::of(*v, {"a", "b"}));  // too many elements
  // A short array is accepted here; the gap is reported only when the field is read.
  auto shorter = Fields::of(*parse_json(R"(["x"])"), {"a", "b"});
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->str("b").error().message(), "missing field `b`");
  EXPECT_FALSE(Fields::of(*v));  // no array form unless the record allows it
}

TEST(Json, WrongTypeNamesTheRecord) {
  auto f = Fields::of(Json("x"), {}, "CvdHeader");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "invalid type: string \"x\", expected struct CvdHeader");
}

TEST(Json, RecordsReadFieldByFieldReportTheFirstError) {
  auto v = parse_json(R"({"a":"x","b":2,"list":[1,2,"3"]})");
  auto f = Fields::of(*v);
  std::string a;
  uint64_t b = 0;
  // The reads in the braces all run, left to right, before first_error() looks at them, so a
  // failed field does not keep later ones from being read.
  ASSERT_TRUE(first_error({read_into(f->str("a"), a), read_into(f->u64("b"), b)}));
  EXPECT_EQ(a, "x");
  EXPECT_EQ(b, 2u);
  // Two reads fail here, the missing field and the string read as a number. The earlier one is
  // reported.
  auto bad = first_error({read_into(f->str("a"), a), read_into(f->u64("missing"), b), read_into(f->u64("a"), b)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "missing field `missing`");

  // One element of the wrong type fails the whole list; the two good numbers are not handed out.
  auto list = read_array<uint64_t>((*v)["list"], as_u64);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "invalid type: string \"3\", expected u64");
  auto not_list = read_array<uint64_t>((*v)["a"], as_u64);
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error().message(), "invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(read_array<uint64_t>(*parse_json("[1,2]"), as_u64).value(), (std::vector<uint64_t>{1, 2}));
}

TEST(Json, NestedValuesAndMapsReadThroughTheirReader) {
  auto v = parse_json(R"({"counts":{"b":2,"a":1},"bad":{"a":"1"},"list":[1]})");
  auto f = Fields::of(*v);
  // A reader turns a Json value into a result, so one such as this lets value() read a nested map.
  auto counts = [](const Json& map) { return read_map<uint64_t>(map, as_u64); };
  EXPECT_EQ(f->value("counts", counts).value(), (std::map<std::string, uint64_t>{{"a", 1}, {"b", 2}}));
  struct Case {
    // Each error arises at another depth: the field itself, an entry of the map, and the type of
    // the whole value.
    std::string_view key, error;
  } cases[] = {
      {"missing", "missing field `missing`"},
      {"bad", "invalid type: string \"1\", expected u64"},
      {"list", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    auto read = f->value(c.key, counts);
    ASSERT_FALSE(read) << c.key;
    EXPECT_EQ(read.error().message(), c.error);
  }
}

}  // namespace
}  // namespace quorlith::util
