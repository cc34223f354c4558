// The hand writer of answers against the frame's compact dump of the same tree: the bytes must
// be the same, for the values where the two could part (escapes, text beyond ASCII or not UTF-8
// at all, nulls, empty containers, numbers at their limits).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/json_text.hpp"

namespace quorvel::json::json_text_test {
namespace {

using nlohmann::ordered_json;

// Arguments of -1 and false ask for the compact form with characters beyond ASCII left as they
// are. With replace, bytes that are not UTF-8 become U+FFFD; by default the dump would throw on
// them.
std::string dumped(const ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string quoted_text(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

TEST(JsonWriterTest, TextIsQuotedAsTheDumpQuotesIt) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Texts holding a NUL are built with their length, as they would otherwise end there. The cut
  // sequences are the delicate ones: in E2 82 C3 A9 the C3 breaks the first sequence but also
  // starts the next, so the result is one U+FFFD followed by an intact é.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"plain", "plain text / with a slash"},
      {"quotes and backslashes", "say \"hi\" \\ \\\\"},
      {"short escapes", "\b\f\n\r\t"},
      {"other control characters", std::string("\x01\x1f\x0b", 3)},
      {"a NUL", std::string("a\0b", 3)},
      {"DEL is kept", "\x7f"},
      {"two, three and four bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"the highest code point", "\xf4\x8f\xbf\xbf"},
      {"a stray continuation byte", "a\x80z"},
      {"lead bytes that never start a sequence", "\xc0\xc1\xf5\xff"},
      {"an overlong form", "\xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf"},
      {"a surrogate", "\xed\xa0\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
      {"a sequence cut short by a new lead", "\xe2\x82\xc3\xa9"},
      {"a sequence cut short by ASCII", "\xf0\x9f\x98z"},
      {"a sequence cut short by the end", "ok\xe2\x82"},
      {"a lone lead at the end", "\xc3"},
      {"a bad byte next to escapes", "\"\x80\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_text(c.text), dumped(c.text)) << c.name;
  }
}

TEST(JsonWriterTest, StoredValuesAreWrittenAsTheDumpWritesThem) {
  struct Case {
    const char* name;
    nlohmann::json value;
  };
  // Infinity and NaN have no form in JSON and the dump writes null for both. Comparing text also
  // avoids NaN being unequal to itself. The value that is not UTF-8 is built in code because the
  // parser would refuse such bytes, and it has them in the key as well as in the string.
  const std::vector<Case> cases = {
      {"null", nullptr},
      {"booleans", nlohmann::json::array({true, false})},
      {"integers at their limits",
       nlohmann::json::array({std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max(),
                              std::numeric_limits<std::uint64_t>::max(), 0, -1})},
      {"floating point", nlohmann::json::array({0.1, 1.5, -0.0, 100.0, 1e300, 1e-7, 5e-324,
                                                3.141592653589793, -2.5e21})},
      {"not finite", nlohmann::json::array({std::numeric_limits<double>::infinity(),
                                            std::numeric_limits<double>::quiet_NaN()})},
      {"empty containers", nlohmann::json::parse(R"({"a": [], "o": {}, "n": [[], [{}]]})")},
      {"keys in byte order, escaped",
       nlohmann::json::parse(R"({"z": 1, "\"q\"": 2, "\u00e9": 3, "": 4, "\n": 5})")},
      {"text beyond ASCII and control characters",
       nlohmann::json::parse(R"(["\u00e9\u20ac\ud83d\ude00", "\u0000\u001f\b"])")},
      {"text that is not UTF-8", nlohmann::json{{"k\xff", std::string("\xc3(\xe2\x82")}}},
      {"deep nesting", nlohmann::json::parse(R"([[[[[[{"a": [[[1]]]}]]]]]])")},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer(out).value(c.value);
    // The expected text is dumped from the value itself and not by way of ordered_json, so both
    // sides walk the same sorted members.
    EXPECT_EQ(out, c.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << c.name;
  }
}

TEST(JsonWriterTest, DocumentIsWrittenAsItsTreeIsDumped) {
  const nlohmann::json stored = nlohmann::json::parse(
      R"({"z": 1, "a": [1.5, -0.0, 1e300, 18446744073709551615, -9223372036854775808],
          "m": {"é": "\u0000\u001f", "": null}, "e": [], "o": {}, "s": "\ud83d\ude00"})");
  const std::vector<std::string> reasons = {};

  // Keeps members in the order they are assigned, which has to match the order of the writer calls
  // below; a sorted tree would differ in its bytes.
  ordered_json tree;
  tree["id"] = "r\"1";
  tree["nothing"] = nullptr;
  tree["empty"] = ordered_json::array();
  tree["emptyObject"] = ordered_json::object();
  tree["reasons"] = reasons;
  tree["yes"] = true;
  tree["no"] = false;
  tree["max"] = std::numeric_limits<std::int64_t>::max();
  tree["min"] = std::numeric_limits<std::int64_t>::min();
  tree["small"] = std::numeric_limits<std::int32_t>::min();
  // The members are copied in the sorted order that stored already has, so "a" comes before "z" on
  // both sides.
  tree["stored"] = ordered_json(stored);
  // A null tree here is set against an empty optional below, and both must be written as null.
  tree["storedNull"] = ordered_json(nlohmann::json());
  tree["bad \x80 key"] = "\xff";
  tree["list"] = ordered_json::array({ordered_json::object({{"a", 1}}), ordered_json::array(), 2});

  std::string out;
  Writer writer(out);
  writer.begin_object()
      .member("id", "r\"1")
      .member("nothing", nullptr)
      .key("empty")
      .begin_array()
      .end_array()
      .key("emptyObject")
      .begin_object()
      .end_object()
      .key("reasons")
      .begin_array();
  // The list is empty, so nothing comes between the brackets and [] is expected. The loop also
  // breaks the chain of calls, which means that the writer itself has to remember what is open and
  // whether a comma is due.
  for (const auto& reason : reasons) writer.string(reason);
  writer.end_array()
      .member("yes", true)
      .member("no", false)
      .member("max", std::numeric_limits<std::int64_t>::max())
      .member("min", std::numeric_limits<std::int64_t>::min())
      .member("small", std::numeric_limits<std::int32_t>::min())
      .member("stored", stored)
      .member("storedNull", std::optional<nlohmann::json>())
      .member("bad \x80 key", std::string("\xff"))
      .key("list")
      .begin_array()
      .begin_object()
      .member("a", std::int64_t{1})
      .end_object()
      .begin_array()
      .end_array()
      .integer(2)
      .end_array()
      .end_object();
  EXPECT_EQ(out, dumped(tree));
}

TEST(JsonWriterTest, OptionalsAreNullWhenAbsent) {
  std::string out;
  // Every element after the first needs its comma, whether it is a null, a string, a tree or raw
  // text. raw puts its argument in as it stands, so the object is not quoted or escaped.
  Writer(out)
      .begin_array()
      .string_or_null(std::nullopt)
      .string_or_null("x")
      .value_or_null(std::nullopt)
      .value_or_null(nlohmann::json::array())
      .raw("{\"pre\":1}")
      .end_array();
  EXPECT_EQ(out, R"([null,"x",null,[],{"pre":1}])");
}

TEST(JsonWriterTest, AppendsToWhatIsThere) {
  std::string out = "prefix ";
  // What was in the string before is kept, and no comma is put between it and the first value.
  Writer(out).begin_object().member("a", std::int32_t{1}).end_object();
  EXPECT_EQ(out, "prefix {\"a\":1}");
}

}  // namespace
}  // namespace quorvel::json::json_text_test
