// The query reader: a key given twice is refused, but for the keys a route names as
// repeatable, whose pairs are kept apart in the order they came.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rest/query.hpp"

namespace quorvel::rest::query_params_test {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Decoding happens after the split into pairs: "b%2Cc" becomes the single value "b,c", and "d+e"
// becomes "d e". Pairs of both repeatable keys share one list in arrival order, so "list_words"
// stands between the two "list[]" entries.
TEST(QueryParamsRepeats, OnlyTheNamedKeysMayRepeat) {
  constexpr std::array<std::string_view, 2> kRepeatable = {"list[]", "list_words"};
  auto query = QueryParams::parse("list[]=a&one=1&list_words=b%2Cc&list[]=d+e", kRepeatable);
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->repeated(), (Pairs{{"list[]", "a"}, {"list_words", "b,c"}, {"list[]", "d e"}}));
  EXPECT_EQ(query->text("one"), "1");
  // A repeatable key is not visible to the single-value lookup, even when present; it must be read
  // from the repeated pairs.
  EXPECT_EQ(query->text("list[]"), std::nullopt);

  auto twice = QueryParams::parse("list[]=a&one=1&one=2", kRepeatable);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "Failed to deserialize query string: duplicate field `one`");

  // Without a list of repeatable keys, the brackets in a name earn no exception.
  auto plain = QueryParams::parse("list[]=a&list[]=b");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message(),
            "Failed to deserialize query string: duplicate field `list[]`");
}

// A repeatable key's pairs are decoded and checked as strictly as any other.
TEST(QueryParamsRepeats, RepeatedValuesPassTheSameChecks) {
  constexpr std::array<std::string_view, 1> kRepeatable = {"list[]"};
  struct Case {
    std::string_view query;
    std::string_view reason;
  };
  // "%zz" is not hexadecimal, while "%FF" is, but decodes to a byte that is not valid UTF-8; both
  // get the same reason. A NUL in a value is reported with its key, a NUL in a name without
  // quoting the name.
  const Case cases[] = {
      {"list[]=a&list[]=%zz", "invalid percent-encoding"},
      {"list[]=a&list[]=%FF", "invalid percent-encoding"},
      {"list[]=a&list[]=b%00c", "list[]: NUL characters are not allowed"},
      {"list[]=a&list%00[]=b", "a parameter name holds a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto query = QueryParams::parse(c.query, kRepeatable);
    ASSERT_FALSE(query.has_value());
    EXPECT_EQ(query.error().message(),
              "Failed to deserialize query string: " + std::string(c.reason));
  }
}

// Present but empty counts as given: "given=" yields an empty text, and only an absent key is an
// error.
TEST(QueryParamsRequired, AnAbsentKeyIsNamed) {
  auto query = QueryParams::parse("given=");
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->required_text("given"), "");
  auto missing = query->required_text("wanted");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "Failed to deserialize query string: missing field `wanted`");
}

}  // namespace
}  // namespace quorvel::rest::query_params_test
