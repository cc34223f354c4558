/*
 * Takes JSON from text to typed values and checks each step: parsing under limits, describing what
 * was found, reading scalars and lists, and looking up the fields of an object. The strict parser
 * refuses repeated keys and deep nesting, while the nested one bounds depth alone and answers with
 * a reason code. The typed readers work on a parsed Json and report failure as a message, which
 * the field helpers pass on for the member they looked up. Messages are compared as text, so
 * changing their wording breaks tests here. The tests share no state; the field tests each get a
 * fresh body.
 */
#include "core/json.hpp"
#include "core/json_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::json::json_test {
namespace {

// EXPECT is used because ASSERT needs a function that returns void. A text that is refused is
// recorded as a failure and gives a null Json, so the calling test carries on with it. error() is
// read only when there is no value.
Json parse_ok(std::string_view text) {
  auto parsed = parse_json_strict(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error());
  return parsed.value_or(Json());
}

// The counterpart of parse_ok: a text that is accepted by mistake gives an empty string, which
// then fails the caller's comparison with a message as well.
std::string parse_error(std::string_view text) {
  auto parsed = parse_json_strict(text);
  EXPECT_FALSE(parsed.has_value()) << text;
  return parsed ? std::string() : parsed.error();
}

TEST(JsonParseTest, RefusesAKeyGivenTwiceInOneObject) {
  // The values play no part: "a" given twice as 1 is refused like "a" given as 1 and null. The
  // message names the bare key without its path, so the repeat inside "outer" is reported as `x`.
  // The last two texts are cut short, so the repeat has to be noticed while reading; no finished
  // tree would ever exist to search.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"a": 1, "a": 1})", "duplicate field `a`"},
      {R"({"a": 1, "b": 2, "a": null})", "duplicate field `a`"},
      {R"({"outer": {"x": 1, "y": 2, "x": 3}})", "duplicate field `x`"},
      {R"([1, {"k": [], "k": {}}])", "duplicate field `k`"},
      {R"({"list": [{"n": 1}, {"n": 2, "n": 2}]})", "duplicate field `n`"},
      // Keys compare as exact text.
      {R"({"caf\u00e9": 1, "café": 2})", "duplicate field `café`"},
      // Met before a later fault of the text, inside the object or after it.
      {R"({"a": 1, "a": 2, )", "duplicate field `a`"},
      {R"({"a": {"b": 1, "b": 2}, "c": [1, )", "duplicate field `b`"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(parse_error(text), message) << text;
}

TEST(JsonParseTest, SameKeyInDifferentObjectsIsFine) {
  // Keys are tracked for each object apart. "a" occurs six times in this text and no object holds
  // it twice; one set of keys for the whole text would stop at the second "a".
  Json value = parse_ok(R"({"a": {"a": {"a": 1}}, "b": [{"a": 1}, {"a": 2}], "c": {"a": 3}})");
  EXPECT_EQ(value["a"]["a"]["a"], 1);
  EXPECT_EQ(value["b"][1]["a"], 2);
  // Keys that differ only in letter case are different keys.
  EXPECT_EQ(parse_ok(R"({"Name": 1, "name": 2})").size(), 2u);
}

// One member of the top-level object may be read as a map, which keeps the last of a repeated
// key, at any depth inside it; everywhere else a repeat is still refused.
TEST(JsonParseTest, TheNamedMemberKeepsTheLastOfARepeatedKey) {
  const StrictOptions context{.repeats_kept_in = "context"};
  struct Kept {
    std::string_view text;
    std::string_view expected;
  };
  // In the third text the later "x" replaces 1 with a list whose own "y" repeats, and both resolve
  // to the last value. The expected texts have their keys sorted, as the dump writes them, so
  // "context" comes before "other".
  const Kept kept[] = {
      {R"({"context": {"a": 1, "a": 2}})", R"({"context":{"a":2}})"},
      {R"({"context": {"a": 1, "b": 0, "a": "x"}, "k": 1})",
       R"({"context":{"a":"x","b":0},"k":1})"},
      {R"({"context": {"a": {"x": 1, "x": [{"y": 1, "y": 2}]}}})",
       R"({"context":{"a":{"x":[{"y":2}]}}})"},
      {R"({"context": [{"a": 1, "a": 2}]})", R"({"context":[{"a":2}]})"},
      // The same object under another member is still a single value.
      {R"({"other": {"a": 1}, "context": {"a": 1}})", R"({"context":{"a":1},"other":{"a":1}})"},
  };
  for (const auto& c : kept) {
    auto parsed = parse_json_strict(c.text, context);
    // Has to end the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->dump(), c.expected) << c.text;
  }

  struct Refused {
    std::string_view text;
    StrictOptions options;
  };
  // Each text lies just outside the allowance: no member named, the named member itself repeated
  // at the top, a repeat in a sibling, the name one object down, and the name inside an array. In
  // the last one "context" holds a plain number, so the allowance must end with that value even
  // though no bracket closes, or the repeat in "x" would slip through.
  const Refused refused[] = {
      {R"({"context": {"a": 1, "a": 2}})", {}},
      {R"({"context": {}, "context": {}})", context},
      {R"({"other": {"a": 1, "a": 2}, "context": {}})", context},
      {R"({"wrapper": {"context": {"a": 1, "a": 2}}})", context},
      {R"([{"context": {"a": 1, "a": 2}}])", context},
      {R"({"context": 1, "x": {"a": 1, "a": 2}})", context},
  };
  for (const auto& c : refused) {
    auto parsed = parse_json_strict(c.text, c.options);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    // rfind with position 0 is a test for the beginning. The key is left open because it differs:
    // `context` for the second text, `a` for the others.
    EXPECT_EQ(parsed.error().rfind("duplicate field `", 0), 0u) << parsed.error();
  }
}

TEST(JsonParseTest, MalformedTextGivesTheParserReasonWithoutLibraryPrefix) {
  for (std::string_view text :
       {"", "{", "{\"a\":}", "[1,]", "tru", "{\"a\":1} x", "{'a':1}", "\"\xff\"", "01"}) {
    std::string message = parse_error(text);
    EXPECT_FALSE(message.empty()) << text;
    // The library's exceptions begin with a tag such as [json.exception.parse_error.101], which
    // must not reach the caller.
    EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
    // The position has to survive when the prefix is cut off. All of these texts are a single
    // line, the empty one included.
    EXPECT_NE(message.find("line 1"), std::string::npos) << message;
  }
}

TEST(JsonParseTest, LimitsNestingDepth) {
  // nested(2) gives [[]], so the argument is the exact depth. The two checks that follow sit on
  // both sides of the limit: kMaxDepth is accepted and one more is refused.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_strict(nested(kMaxDepth)).has_value());
  EXPECT_EQ(parse_error(nested(kMaxDepth + 1)), "recursion limit exceeded");
  // Deep enough to exhaust the stack of anything recursive, were it accepted.
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')), "recursion limit exceeded");
  std::string objects;
  // Counts from 0 up to and including kMaxDepth, which opens one object too many. Objects
  // therefore use up the same limit as arrays. The text also stops after a colon, so the message
  // shows that the depth was noticed before the missing value.
  for (int i = 0; i <= kMaxDepth; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded");
}

TEST(JsonParseTest, NestedJsonIsBoundedInDepthOnly) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  ASSERT_TRUE(parse_json_nested(nested(kMaxDepth)).has_value());
  // Repeated keys are taken as the library takes them: the last one wins.
  EXPECT_EQ(parse_json_nested(R"({"a": 1, "a": 2})").value(), Json::parse(R"({"a": 2})"));
  // Refusals are codes here and not messages. The balanced text of 100,000 brackets is valid JSON
  // and refused for its depth alone, while the last three are shallow and simply do not parse.
  const struct {
    std::string text;
    NestedJsonRefusal expected;
  } cases[] = {
      {nested(kMaxDepth + 1), NestedJsonRefusal::TooDeep},
      {std::string(100'000, '[') + std::string(100'000, ']'), NestedJsonRefusal::TooDeep},
      // Too deep before it is found malformed: never read to the end.
      {std::string(100'000, '['), NestedJsonRefusal::TooDeep},
      {"{\"a\":", NestedJsonRefusal::Malformed},
      {"blue", NestedJsonRefusal::Malformed},
      {"", NestedJsonRefusal::Malformed},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_nested(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text.substr(0, 20);
    // Only the first 20 characters go into a failure report, as the longest text has 200,000.
    EXPECT_EQ(parsed.error(), c.expected) << c.text.substr(0, 20);
  }
}

// Both readers build their documents themselves from the parser's events: whatever the text
// holds, the document is the one the library would build, number kinds included.
TEST(JsonParseTest, BuildsTheDocumentTheLibraryBuilds) {
  // Each element mixes numbers, strings, filled and empty containers. For i = 1 it is {"i": 1,
  // "list": [1, {"s": "x1"}, []], "o": {}}; the doubled braces in the format are fmt's way to
  // write a single one.
  std::string long_list = "[";
  for (int i = 0; i < 2000; ++i) {
    // The comma goes before every element but the first, because JSON allows none before the
    // closing bracket.
    if (i > 0) long_list += ',';
    long_list +=
        fmt::format(R"({{"i": {}, "list": [{}, {{"s": "x{}"}}, []], "o": {{}}}})", i, i, i);
  }
  long_list += ']';
  const std::string texts[] = {
      "null",
      "true",
      "\"top\"",
      "-0.0",
      "{}",
      "[]",
      "[[], {}, [[]], {\"a\": {}}]",
      R"({"a": [], "b": {}, "c": [{}], "d": ""})",
      R"({"s": "q\"b\\s\/u\u0041e\u00e9p\ud83d\ude80c\n\t\r\b\f", "": "empty key"})",
      R"([0, 1, -1, 1.5, 1E2, 0.1, -0.0, 1e-320, 18446744073709551615,
          -9223372036854775808, 18446744073709551616, -9223372036854775809])",
      R"({"z": 1, "a": {"z": [1, {"y": null}], "a": false}, "m": [true, "t"]})",
      long_list,
  };
  for (const auto& text : texts) {
    const Json expected = Json::parse(text);
    // The dumps are compared because == on the trees would take 1 and 1.0, or 0.0 and -0.0, for
    // the same value.
    EXPECT_EQ(parse_ok(text).dump(), expected.dump()) << text.substr(0, 60);
    auto nested = parse_json_nested(text);
    ASSERT_TRUE(nested.has_value()) << text.substr(0, 60);
    EXPECT_EQ(nested->dump(), expected.dump()) << text.substr(0, 60);
  }

  // The dump writes a non-negative integer alike whether it is signed or not.
  const Json numbers = parse_ok("[1, -1, 1.0, 18446744073709551615, -9223372036854775808]");
  EXPECT_TRUE(numbers[0].is_number_unsigned());
  // is_number_integer holds for unsigned numbers as well, so the second condition is what proves
  // that -1 is signed.
  EXPECT_TRUE(numbers[1].is_number_integer() && !numbers[1].is_number_unsigned());
  EXPECT_TRUE(numbers[2].is_number_float());
  EXPECT_EQ(numbers[3].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(numbers[4].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());

  // Where a repeat is kept, the last value replaces the first whatever kinds they are, and the
  // member stays where it first came.
  const std::pair<std::string_view, std::string_view> repeats[] = {
      {R"({"a": {"x": [1, 2]}, "b": 0, "a": 3})", R"({"a":3,"b":0})"},
      {R"({"a": 3, "a": {"x": [1, {"y": 1, "y": 2}]}})", R"({"a":{"x":[1,{"y":2}]}})"},
      {R"([{"a": [], "a": {}}, {"a": {}, "a": []}])", R"([{"a":{}},{"a":[]}])"},
  };
  // Nothing of the earlier value may stay behind: in the first text the object at "a" gives way to
  // 3. In the second the number gives way to an object, whose own repeated "y" is resolved to 2.
  // The last text swaps empty arrays and objects both ways.
  for (const auto& [text, expected] : repeats) {
    auto nested = parse_json_nested(text);
    ASSERT_TRUE(nested.has_value()) << text;
    EXPECT_EQ(nested->dump(), expected) << text;
  }
}

// A text with several faults is refused for the first one the reading meets.
TEST(JsonParseTest, ReportsTheFirstFaultOfTheText) {
  const std::string deep = std::string(kMaxDepth + 1, '[');
  // Each text holds two faults, and the one further left wins. In the first, "tru" starts at
  // column 15 and breaks at the comma in column 18, before the second "a" is reached. In the third
  // the repeated key comes before its deep value, so the key is reported; in the fourth the deep
  // value comes first and the depth is reported. A repeat in an inner object is likewise met
  // before one in the object around it.
  const std::pair<std::string, std::string_view> cases[] = {
      {R"({"a": 1, "b": tru, "a": 2})", "parse error at line 1, column 18: syntax error"},
      {R"({"a": 1, "b": "\ud800", "a": 2})", "parse error at line 1, column 22: syntax error"},
      {R"({"a": 1, "a": )" + deep, "duplicate field `a`"},
      {R"({"a": 1, "b": )" + deep + R"(], "a": 2})", "recursion limit exceeded"},
      {R"({"a": 1, "b": 1e400, "a": 2})", "number overflow parsing '1e400'"},
      {R"({"a": [1, {"b": 1, "b": 2}], "a": 3})", "duplicate field `b`"},
      {"{\"a\": \"\xff\", \"a\": 2}", "parse error at line 1, column 8: syntax error"},
  };
  for (const auto& [text, start] : cases) {
    // Only the beginning is compared, since what follows "syntax error" is the library's own
    // account of what it was reading.
    EXPECT_TRUE(parse_error(text).starts_with(start))
        << text.substr(0, 40) << ": " << parse_error(text);
  }
}

TEST(JsonParseTest, RefusesNumbersBeyondDouble) {
  // The number is quoted as it was written, with its sign in the next check, and not as a
  // converted value.
  EXPECT_EQ(parse_error(R"({"n": 1e400})"), "number overflow parsing '1e400'");
  EXPECT_EQ(parse_error("-1e400"), "number overflow parsing '-1e400'");
  EXPECT_EQ(parse_ok("1e308"), 1e308);
  // Integers too large for 64 bits become floating point, which the integer readers refuse.
  EXPECT_TRUE(parse_ok("18446744073709551616").is_number_float());
}

TEST(JsonMessageTest, DescribesFoundValues) {
  // A whole double keeps its ".0", so a reader of the message can tell 1.0 from the integer 1.
  // Strings are shown as quoted JSON with their escapes, while numbers and booleans stand in
  // backquotes. Containers are only named, never printed.
  const std::pair<Json, std::string_view> cases[] = {
      {Json(nullptr), "unit value"},
      {Json(true), "boolean `true`"},
      {Json(false), "boolean `false`"},
      {Json(5), "integer `5`"},
      {Json(-5), "integer `-5`"},
      {Json(18446744073709551615ULL), "integer `18446744073709551615`"},
      {Json(1.5), "floating point `1.5`"},
      {Json(1.0), "floating point `1.0`"},
      {Json(-2.0), "floating point `-2.0`"},
      {Json("abc"), "string \"abc\""},
      {Json("say \"hi\"\\\n"), "string \"say \\\"hi\\\"\\\\\\n\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(describe(value), text) << value.dump();
}

TEST(JsonMessageTest, NamesUnknownKeysAndVariants) {
  // C++ has no arrays of length zero, so this holds one dummy element and the span below is given
  // a length of 0.
  const std::string_view none[] = {""};
  const std::string_view one[] = {"name"};
  const std::string_view two[] = {"name", "color"};
  const std::string_view three[] = {"name", "color", "size"};
  // The wording follows the number of known names: none gives "there are no fields", one stands
  // alone, two are joined by "or", and three become an "expected one of" list.
  EXPECT_EQ(unknown_field("x", std::span(none, 0)), "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_field("x", one), "unknown field `x`, expected `name`");
  EXPECT_EQ(unknown_field("x", two), "unknown field `x`, expected `name` or `color`");
  EXPECT_EQ(unknown_field("x", three),
            "unknown field `x`, expected one of `name`, `color`, `size`");
  // Enumerations always list their words, two of them too.
  EXPECT_EQ(unknown_variant("FANCY", two),
            "unknown variant `FANCY`, expected one of `name`, `color`");
  EXPECT_EQ(unknown_variant("FANCY", three),
            "unknown variant `FANCY`, expected one of `name`, `color`, `size`");
}

TEST(JsonReadTest, IntegersAreCheckedAgainstTheTargetRange) {
  EXPECT_EQ(read_integer<std::int32_t>(Json(2147483647)), 2147483647);
  EXPECT_EQ(read_integer<std::int32_t>(Json(-2147483648LL)), -2147483648LL);
  // The parser stores this number as unsigned because it has no sign, yet it fits the signed
  // target: the range check has to go by value and not by the stored kind.
  EXPECT_EQ(read_integer<std::int64_t>(parse_ok("9223372036854775807")), INT64_MAX);
  EXPECT_EQ(read_integer<std::int64_t>(parse_ok("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(read_integer<std::uint64_t>(parse_ok("18446744073709551615")), UINT64_MAX);
  // Minus zero without a point is the integer 0, unlike -0.0, which is a double and would be
  // refused.
  EXPECT_EQ(read_integer<std::int32_t>(parse_ok("-0")), 0);

  // Results for several target types are kept as Decoded<std::int64_t> so that one table can hold
  // them; only their messages are looked at. An integer outside the range is an "invalid value",
  // and anything that is not an integer is an "invalid type". 1.0 and 1e2 fall under the second
  // although they are whole numbers.
  const struct {
    Decoded<std::int64_t> got;
    std::string_view message;
  } failures[] = {
      {read_integer<std::int32_t>(Json(2147483648LL)),
       "invalid value: integer `2147483648`, expected i32"},
      {read_integer<std::int32_t>(Json(-2147483649LL)),
       "invalid value: integer `-2147483649`, expected i32"},
      {read_integer<std::int64_t>(parse_ok("9223372036854775808")),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {read_integer<std::uint32_t>(Json(-1)), "invalid value: integer `-1`, expected u32"},
      {read_integer<std::int32_t>(parse_ok("1.0")),
       "invalid type: floating point `1.0`, expected i32"},
      {read_integer<std::int32_t>(parse_ok("1e2")),
       "invalid type: floating point `100.0`, expected i32"},
      {read_integer<std::int32_t>(Json("5")), "invalid type: string \"5\", expected i32"},
      {read_integer<std::int32_t>(Json(true)), "invalid type: boolean `true`, expected i32"},
      {read_integer<std::int64_t>(Json(nullptr)), "invalid type: unit value, expected i64"},
  };
  for (const auto& f : failures) {
    ASSERT_FALSE(f.got.has_value()) << f.message;
    EXPECT_EQ(f.got.error(), f.message);
  }
}

TEST(JsonReadTest, ScalarReadersNameWhatTheyExpected) {
  EXPECT_EQ(read_string(Json("x")), "x");
  EXPECT_EQ(read_string(Json(1)).error(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_string(Json::array()).error(), "invalid type: sequence, expected a string");
  EXPECT_EQ(read_bool(Json(false)), false);
  // Nothing is converted: the string "true" is no boolean, nor is the number 0 below.
  EXPECT_EQ(read_bool(Json("true")).error(), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(read_bool(Json(0)).error(), "invalid type: integer `0`, expected a boolean");

  auto id = read_uuid(Json("6F9619FF-8B86-D011-B42D-00CF4FC964FF"));
  ASSERT_TRUE(id.has_value());
  // Capital letters are accepted on reading, and the text form is always lower case.
  EXPECT_EQ(id->to_string(), "6f9619ff-8b86-d011-b42d-00cf4fc964ff");
  // The reason is taken from Uuid::parse itself, so only the prefix put before it is fixed here.
  EXPECT_EQ(read_uuid(Json("abc")).error(), "UUID parsing failed: " + Uuid::parse("abc").error());
  EXPECT_EQ(read_uuid(Json(5)).error(), "invalid type: integer `5`, expected a UUID string");

  auto when = read_timestamp(Json("2024-01-02T03:04:05.5+01:00"));
  ASSERT_TRUE(when.has_value());
  // Five past with an offset of +01:00 is one hour earlier in UTC, 03:04 becoming 02:04, and the
  // fraction .5 is written with three digits.
  EXPECT_EQ(format_rfc3339(*when, Rfc3339Style::Z), "2024-01-02T02:04:05.500Z");
  EXPECT_EQ(read_timestamp(Json("2024-01-02")).error(), "premature end of input");
  EXPECT_EQ(read_timestamp(Json(nullptr)).error(),
            "invalid type: unit value, expected an RFC 3339 formatted date and time string");

  // The caller supplies the words for what was expected, and they appear in the message unchanged.
  EXPECT_EQ(read_object(Json::array(), "struct CreateThing").error(),
            "invalid type: sequence, expected struct CreateThing");
  EXPECT_EQ(read_array(Json::object()).error(), "invalid type: map, expected a sequence");
}

TEST(JsonReadTest, ListsFailOnTheFirstBadElement) {
  EXPECT_EQ(read<std::vector<std::string>>(parse_ok(R"(["a", "b"])")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read<std::vector<std::int32_t>>(parse_ok("[]")), std::vector<std::int32_t>{});
  // The 2 is reported and not the true after it. The message is the element reader's own, without
  // the position in the list.
  EXPECT_EQ(read<std::vector<std::string>>(parse_ok(R"(["a", 2, true])")).error(),
            "invalid type: integer `2`, expected a string");
  EXPECT_EQ(read<std::vector<std::string>>(Json("a")).error(),
            "invalid type: string \"a\", expected a sequence");
  // Null elements are allowed only where the element type is optional.
  EXPECT_EQ(read<std::vector<std::optional<std::int32_t>>>(parse_ok("[1, null]")).value(),
            (std::vector<std::optional<std::int32_t>>{1, std::nullopt}));
  // The same text as above with a plain element type: null then goes to the integer reader and is
  // refused.
  EXPECT_EQ(read<std::vector<std::int32_t>>(parse_ok("[1, null]")).error(),
            "invalid type: unit value, expected i32");
}

// The members cover a value, a null and a second type, and the tests use "absent" as the key that
// is not there. The framework builds a new fixture for each test, so none sees a body changed by
// another.
class JsonFieldTest : public ::testing::Test {
 protected:
  Json body = parse_ok(R"({"name": "x", "cleared": null, "count": 3})");
};

TEST_F(JsonFieldTest, RequiredFieldsMustBePresentAndNotNull) {
  EXPECT_EQ(required<std::string>(body, "name"), "x");
  EXPECT_EQ(required<std::int32_t>(body, "count"), 3);
  // An absent key and a null one are both refused but with different messages: the null is handed
  // to the string reader, which names what it found.
  EXPECT_EQ(required<std::string>(body, "absent").error(), "missing field `absent`");
  EXPECT_EQ(required<std::string>(body, "cleared").error(),
            "invalid type: unit value, expected a string");
  EXPECT_EQ(required<std::string>(body, "count").error(),
            "invalid type: integer `3`, expected a string");
  // Types that take null take it here too.
  EXPECT_EQ(required<std::optional<std::string>>(body, "cleared").value(), std::nullopt);
  // Json as the target type takes any value, so the null comes back as it is.
  EXPECT_EQ(required<Json>(body, "cleared"), Json(nullptr));
}

TEST_F(JsonFieldTest, OptionalFieldsTreatAbsentAndNullAlike) {
  EXPECT_EQ(optional<std::string>(body, "name").value(), "x");
  // There are two layers: value() unwraps the successful read, and the nullopt inside it says
  // there was nothing.
  EXPECT_EQ(optional<std::string>(body, "absent").value(), std::nullopt);
  EXPECT_EQ(optional<std::string>(body, "cleared").value(), std::nullopt);
  // A value of the wrong type is an error and is not treated as absent.
  EXPECT_EQ(optional<std::int32_t>(body, "name").error(),
            "invalid type: string \"x\", expected i32");
}

TEST_F(JsonFieldTest, DefaultedFieldsMayBeAbsentButNotNull) {
  EXPECT_EQ(or_default<std::int32_t>(body, "count", 7), 3);
  EXPECT_EQ(or_default<std::int32_t>(body, "absent", 7), 7);
  // The default stands in for a missing key only. A null is passed to the reader and refused,
  // where optional would have accepted it.
  EXPECT_EQ(or_default<std::int32_t>(body, "cleared", 7).error(),
            "invalid type: unit value, expected i32");
}

TEST_F(JsonFieldTest, MaybeKeepsAbsentNullAndValueApart) {
  auto absent = maybe<std::string>(body, "absent");
  auto cleared = maybe<std::string>(body, "cleared");
  auto named = maybe<std::string>(body, "name");
  // Tests that the three reads succeeded, not that they hold values: absent and cleared pass here
  // too. It must come before the arrows below, which need a successful read.
  ASSERT_TRUE(absent && cleared && named);
  EXPECT_TRUE(absent->is_absent());
  EXPECT_FALSE(absent->is_null() || absent->has_value());
  EXPECT_TRUE(cleared->is_null());
  EXPECT_FALSE(cleared->is_absent() || cleared->has_value());
  ASSERT_TRUE(named->has_value());
  EXPECT_EQ(named->value(), "x");
  EXPECT_EQ(*named, Maybe<std::string>::of("x"));
  // Absent and null also compare as different, so an update can tell "leave alone" from "clear".
  EXPECT_NE(*absent, *cleared);
  EXPECT_EQ(cleared->to_optional(), std::nullopt);
  EXPECT_EQ(maybe<std::string>(body, "count").error(),
            "invalid type: integer `3`, expected a string");
}

TEST_F(JsonFieldTest, FieldsOfANonObjectAreAbsent) {
  // Asking an array for a member gives a null pointer and does not throw. required builds on the
  // same rule: a string has no fields, so the field is missing and not of the wrong type.
  EXPECT_EQ(find(Json::array(), "name"), nullptr);
  EXPECT_EQ(required<std::string>(Json("text"), "name").error(), "missing field `name`");
}

TEST_F(JsonFieldTest, UnknownKeysAreNamed) {
  // Names that the body lacks, such as "extra", are no fault; only keys found in the body are
  // checked.
  EXPECT_TRUE(reject_unknown_keys(body, {"name", "cleared", "count", "extra"}).has_value());
  // "cleared" is the one key not in the list. The known names are shown in the order the caller
  // gave them.
  EXPECT_EQ(reject_unknown_keys(body, {"name", "count"}).error(),
            "unknown field `cleared`, expected `name` or `count`");
  // With no names allowed every key is unknown, and the first in sorted order is reported:
  // "cleared" comes before "count" and "name".
  EXPECT_EQ(reject_unknown_keys(body, {}).error(), "unknown field `cleared`, there are no fields");
  EXPECT_TRUE(reject_unknown_keys(Json::object(), {}).has_value());
}

TEST(JsonQuoted, EscapesWhatJsonRequiresAndKeepsTheRest) {
  const std::string text("a\x01\tb\\\"\x1f/\xc3\xa9\x7f", 11);
  std::string out = "[";
  append_quoted(out, text);
  EXPECT_EQ(out, "[\"a\\u0001\\tb\\\\\\\"\\u001f/\xc3\xa9\x7f\"");
  // Closing the bracket makes a whole JSON text, and parsing it must give back the original bytes.
  EXPECT_EQ(Json::parse(out + "]")[0], text);
}

}  // namespace
}  // namespace quorvel::json::json_test
