// Targeting conditions: the fourteen operators over their edge values, the texts numbers are
// compared as, the number grammar, version precedence and the shared pattern cache.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "evaluation/matcher.hpp"
#include "evaluation/number_text.hpp"
#include "evaluation/regex_cache.hpp"
#include "evaluation/semver.hpp"

namespace quorvel::evaluation_operators_test {
namespace {

using db::RuleOperator;
using evaluation::Attributes;
using evaluation::EvaluationCondition;
using nlohmann::json;

// One row reads as "attribute, operator, value, expected". `missing` comes last with a default so
// that ordinary rows can leave it out.
struct ConditionCase {
  json attribute;  // discarded (the attribute is missing) when `missing`
  RuleOperator op;
  json value;
  bool expected;
  bool missing = false;
};

// dump() keeps the quotes of strings, so a failure message tells the number 42 from the text "42",
// which is often the whole point of a row.
std::string describe_case(const ConditionCase& c) {
  return (c.missing ? std::string("<missing>") : c.attribute.dump()) + " " +
         db::rule_operator_text(c.op) + " " + c.value.dump();
}

// Each call uses a pattern cache of its own, so the patterns tried here, invalid ones included,
// leave the process-wide cache and its compilation count alone.
void expect_conditions(const std::vector<ConditionCase>& cases) {
  evaluation::RegexCache patterns;
  for (const ConditionCase& c : cases) {
    Attributes attributes;
    // For a `missing` row this is the only attribute present, and it holds the very value that
    // could have satisfied the condition.
    attributes["other"] = c.attribute;  // an attribute under another key never counts
    if (!c.missing) attributes["attr"] = c.attribute;
    // The condition takes key, value, operator, while a row lists the operator before the value.
    const EvaluationCondition condition{"attr", c.value, c.op};
    EXPECT_EQ(evaluation::condition_holds(condition, attributes, patterns), c.expected)
        << describe_case(c);
  }
}

// Both sides are turned into text first and the texts are compared, so the JSON type doesn't
// matter but the spelling does: 42 equals "42", while 42.0 is written "42.0" and does not.
TEST(EvaluationCondition, TextOperatorsCompareTheTextsOfStringsNumbersAndBooleans) {
  // A list as the condition's value is searched for its first usable element: [null, {}, "a"] is
  // read as "a". An empty list has no such element, and then NotEquals is false too, because there
  // is nothing to compare with.
  expect_conditions({
      {"x", RuleOperator::Equals, "x", true},
      {"x", RuleOperator::Equals, "X", false},
      {"", RuleOperator::Equals, "", true},
      {42, RuleOperator::Equals, "42", true},
      {42.0, RuleOperator::Equals, "42", false},
      {42.0, RuleOperator::Equals, "42.0", true},
      {42, RuleOperator::Equals, 42, true},
      {"42", RuleOperator::Equals, 42, true},
      {-3, RuleOperator::Equals, "-3", true},
      {1.5, RuleOperator::Equals, 1.5, true},
      {true, RuleOperator::Equals, "true", true},
      {true, RuleOperator::Equals, true, true},
      {false, RuleOperator::Equals, "true", false},
      {"false", RuleOperator::Equals, false, true},
      // A list compares its first string, number or boolean element.
      {"b", RuleOperator::Equals, json::array({"b", "a"}), true},
      {"a", RuleOperator::Equals, json::array({"b", "a"}), false},
      {"a", RuleOperator::Equals, json::array({nullptr, json::object(), "a"}), true},
      {"a", RuleOperator::Equals, json::array(), false},
      {"x", RuleOperator::NotEquals, "y", true},
      {"x", RuleOperator::NotEquals, "x", false},
      {5, RuleOperator::NotEquals, "5.0", true},
      {"x", RuleOperator::NotEquals, json::array(), false},
      {"banana", RuleOperator::Contains, "nan", true},
      {"banana", RuleOperator::Contains, "", true},
      {"", RuleOperator::Contains, "", true},
      {"Banana", RuleOperator::Contains, "ban", false},
      {"ban", RuleOperator::Contains, "banana", false},
      {12345, RuleOperator::Contains, "234", true},
      {"h\u00e9llo", RuleOperator::Contains, "\u00e9", true},
      {"banana", RuleOperator::StartsWith, "ban", true},
      {"banana", RuleOperator::StartsWith, "", true},
      {"banana", RuleOperator::StartsWith, "bananas", false},
      {"banana", RuleOperator::StartsWith, "ana", false},
      {"banana", RuleOperator::EndsWith, "ana", true},
      {"banana", RuleOperator::EndsWith, "ban", false},
      {"ana", RuleOperator::EndsWith, "banana", false},
      {true, RuleOperator::StartsWith, "tr", true},
  });
}

// An operand without a text decides the result before the operator does, so negation never turns
// "unknown" into true. An operator added to the enum has to be added to this list by hand to be
// covered.
TEST(EvaluationCondition, AbsentOrUnusableOperandsMakeEveryOperatorFalse) {
  const std::vector<RuleOperator> every = {
      RuleOperator::Equals,       RuleOperator::NotEquals,
      RuleOperator::GreaterThan,  RuleOperator::LessThan,
      RuleOperator::GreaterThanOrEqual, RuleOperator::LessThanOrEqual,
      RuleOperator::Contains,     RuleOperator::StartsWith,
      RuleOperator::EndsWith,     RuleOperator::Regex,
      RuleOperator::In,           RuleOperator::NotIn,
      RuleOperator::SemverGreaterThan, RuleOperator::SemverLessThan,
  };
  std::vector<ConditionCase> cases;
  for (RuleOperator op : every) {
    // The negative operators are false too: nothing is known of a missing attribute.
    cases.push_back({"1.0.0", op, "2.0.0", false, true});
    // A JSON null has no text; it isn't read as the word "null".
    cases.push_back({nullptr, op, "x", false});
    // Lists are only unpacked on the condition's side. The same ["x"] as an attribute is unusable,
    // even for In and Equals with "x".
    cases.push_back({json::array({"x"}), op, "x", false});
    cases.push_back({json::object({{"x", 1}}), op, "x", false});
    // The value null makes NotIn false, whereas the list [null] is an empty list of entries and
    // makes NotIn true for a usable attribute.
    cases.push_back({"x", op, nullptr, false});
    cases.push_back({"x", op, json::object({{"x", "x"}}), false});
  }
  expect_conditions(cases);
}

// The entries are compared as texts: 1 is found through "1", but 1.0 is "1.0" and is not. Null,
// nested lists and objects are dropped from the list and not searched, so ["a"] inside a list
// doesn't match "a". A single value acts as a list of one.
TEST(EvaluationCondition, InAndNotInLookForTheAttributeTextAmongTheListEntries) {
  const json mixed = json::array({"a", 1, nullptr, true});  // the list is "a", "1", "true"
  // With an empty list NotIn holds for a usable attribute, since nothing excludes it. That differs
  // from NotEquals, which is false for an empty list.
  expect_conditions({
      {"a", RuleOperator::In, mixed, true},
      {1, RuleOperator::In, mixed, true},
      {"1", RuleOperator::In, mixed, true},
      {true, RuleOperator::In, mixed, true},
      {"true", RuleOperator::In, mixed, true},
      {"null", RuleOperator::In, mixed, false},
      {1.0, RuleOperator::In, mixed, false},
      {"b", RuleOperator::In, mixed, false},
      {"a", RuleOperator::In, json::array({json::array({"a"}), json::object({{"a", "a"}})}), false},
      {"a", RuleOperator::In, "a", true},
      {"1.0", RuleOperator::In, 1.0, true},
      {1, RuleOperator::In, 1.0, false},
      {"x", RuleOperator::In, json::array(), false},
      {"c", RuleOperator::NotIn, json::array({"a", "b"}), true},
      {"a", RuleOperator::NotIn, json::array({"a", "b"}), false},
      {"a", RuleOperator::NotIn, "a", false},
      {"x", RuleOperator::NotIn, json::array(), true},
      {5, RuleOperator::NotIn, json::array(), true},
      {false, RuleOperator::NotIn, json::array(), true},
      {"x", RuleOperator::NotIn, json::array({nullptr}), true},
  });
}

// Both texts go through the number grammar, and one that doesn't fit makes the comparison false
// whichever operator is used. NaN does fit but compares false with everything, itself included, so
// "nan" >= "nan" is false.
TEST(EvaluationCondition, OrderingOperatorsReadBothTextsAsNumbers) {
  // Values beyond the range of a double still order sensibly: "1e400" becomes infinity and is
  // greater than "1e308", and "1e-400" becomes zero, so it is >= "0" but not > "0". A zero
  // mantissa stays zero however large its exponent. A boolean's text is "true" or "false", which
  // is no number.
  expect_conditions({
      {10, RuleOperator::GreaterThan, "9", true},  // by value, not by text
      {"10", RuleOperator::GreaterThan, "9", true},
      {5, RuleOperator::GreaterThan, "5", false},
      {5, RuleOperator::GreaterThanOrEqual, "5", true},
      {5, RuleOperator::LessThanOrEqual, "5", true},
      {5, RuleOperator::LessThan, "5", false},
      {42.0, RuleOperator::GreaterThanOrEqual, "42", true},
      {-1, RuleOperator::LessThan, "0", true},
      {"-0", RuleOperator::GreaterThanOrEqual, "0", true},
      {"1e3", RuleOperator::GreaterThan, 999, true},
      {"+5", RuleOperator::GreaterThan, "4", true},
      {".5", RuleOperator::GreaterThan, "0.4", true},
      {"5.", RuleOperator::GreaterThan, "4.9", true},
      {"2.5E-3", RuleOperator::LessThan, "0.003", true},
      {"inf", RuleOperator::GreaterThan, "1e308", true},
      {"-Infinity", RuleOperator::LessThan, "-1e308", true},
      {"1e400", RuleOperator::GreaterThan, "1e308", true},       // beyond the range: infinity
      {"-1e400", RuleOperator::LessThan, "-1e308", true},
      {"1e-400", RuleOperator::GreaterThan, "0", false},         // below the range: zero
      {"1e-400", RuleOperator::GreaterThanOrEqual, "0", true},
      {"0.000e999999999999999999", RuleOperator::GreaterThanOrEqual, "0", true},
      {"NaN", RuleOperator::GreaterThan, "1", false},
      {"nan", RuleOperator::LessThan, "1", false},
      {"1", RuleOperator::LessThanOrEqual, "NAN", false},
      {"nan", RuleOperator::GreaterThanOrEqual, "nan", false},
      // Texts outside the grammar
      {"abc", RuleOperator::GreaterThan, "1", false},
      {" 5", RuleOperator::GreaterThan, "1", false},
      {"5 ", RuleOperator::GreaterThan, "1", false},
      {"", RuleOperator::GreaterThan, "-1", false},
      {"0x10", RuleOperator::GreaterThan, "1", false},
      {"1_000", RuleOperator::GreaterThan, "1", false},
      {"1,5", RuleOperator::GreaterThan, "1", false},
      {"1e", RuleOperator::GreaterThan, "0", false},
      {"e5", RuleOperator::GreaterThan, "0", false},
      {".", RuleOperator::GreaterThan, "-1", false},
      {"+-1", RuleOperator::LessThan, "0", false},
      {"infinit", RuleOperator::GreaterThan, "0", false},
      {"nan(1)", RuleOperator::GreaterThan, "0", false},
      {true, RuleOperator::GreaterThan, "0", false},
      {5, RuleOperator::GreaterThan, "abc", false},
      {5, RuleOperator::GreaterThan, json::array({"4", "9"}), true},  // the first entry
  });
}

// The pattern may match at any position unless it is anchored, so "an" finds "banana" and "^a"
// does not. Characters are code points and not bytes, which lets a single dot stand for "é".
TEST(EvaluationCondition, RegexFindsAMatchAnywhereWithPerlSyntaxOverUnicodeText) {
  // A pattern that RE2 refuses, such as an open bracket or a look-ahead, makes the condition false
  // and raises no error. Numbers are matched through their text, so 123 satisfies "^\\d+$".
  expect_conditions({
      {"banana", RuleOperator::Regex, "^a", false},
      {"banana", RuleOperator::Regex, "an", true},
      {"banana", RuleOperator::Regex, "^b.*a$", true},
      {"banana", RuleOperator::Regex, "(?i)BAN", true},
      {"banana", RuleOperator::Regex, "BAN", false},
      {"banana", RuleOperator::Regex, "", true},
      {"h\u00e9llo", RuleOperator::Regex, "^h.llo$", true},  // one character, two bytes
      {"\u65e5\u672c", RuleOperator::Regex, "^\\p{Han}+$", true},
      {123, RuleOperator::Regex, "^\\d+$", true},
      {"a+b", RuleOperator::Regex, "a\\+b", true},
      {"anything", RuleOperator::Regex, "(", false},
      {"anything", RuleOperator::Regex, "[a-", false},
      {"aaa", RuleOperator::Regex, "a{2}(?=a)", false},  // no look-around: an invalid pattern
  });
}

// Numeric parts are compared by value at any length, beyond what a 64-bit integer holds. In a
// pre-release, numeric identifiers also go by value (beta.2 before beta.11) and come before
// alphanumeric ones; those go by ASCII, where "B" is lower than "a". Build metadata is looked at
// last: 1.0.0-rc.1+zzz stays below 1.0.0 because the pre-release has already decided.
TEST(EvaluationCondition, SemverOperatorsOrderVersionsByPrecedence) {
  // The rows with unreadable versions use SemverLessThan against "2.0.0" because a lenient reader
  // would take most of them for something like 1.0.0 and answer true. Leading zeros are refused in
  // the three numbers and in numeric pre-release identifiers ("1.0.0-01"), but accepted in build
  // metadata ("1.0.0+001").
  expect_conditions({
      {"1.10.0", RuleOperator::SemverGreaterThan, "1.2.3", true},
      {"v1.10.0", RuleOperator::SemverGreaterThan, "1.2.3", false},
      {"1.10.0", RuleOperator::SemverGreaterThan, "v1.2.3", false},
      {"1.0.0-beta", RuleOperator::SemverLessThan, "1.0.0", true},
      {"1.0.0", RuleOperator::SemverGreaterThan, "1.0.0-beta", true},
      {"1.0.0", RuleOperator::SemverGreaterThan, "1.0.0", false},
      {"1.0.0", RuleOperator::SemverLessThan, "1.0.0", false},
      {"2.0.0", RuleOperator::SemverGreaterThan, "1.99.99", true},
      {"1.0.99999999999999999999999", RuleOperator::SemverGreaterThan, "1.0.9", true},
      // Pre-release precedence
      {"1.0.0-alpha", RuleOperator::SemverLessThan, "1.0.0-alpha.1", true},
      {"1.0.0-alpha.1", RuleOperator::SemverLessThan, "1.0.0-alpha.beta", true},
      {"1.0.0-alpha.beta", RuleOperator::SemverLessThan, "1.0.0-beta", true},
      {"1.0.0-beta.2", RuleOperator::SemverLessThan, "1.0.0-beta.11", true},
      {"1.0.0-beta.11", RuleOperator::SemverLessThan, "1.0.0-rc.1", true},
      {"1.0.0-Beta", RuleOperator::SemverLessThan, "1.0.0-alpha", true},  // ASCII order
      {"1.0.0-a-b", RuleOperator::SemverGreaterThan, "1.0.0-a", true},
      // Build metadata orders versions that are otherwise equal.
      {"1.0.0+build", RuleOperator::SemverGreaterThan, "1.0.0", true},
      {"1.0.0+build.2", RuleOperator::SemverLessThan, "1.0.0+build.11", true},
      {"1.0.0+001", RuleOperator::SemverGreaterThan, "1.0.0", true},
      {"1.0.0-rc.1+zzz", RuleOperator::SemverLessThan, "1.0.0", true},
      // Texts that are not versions
      {"1.0", RuleOperator::SemverLessThan, "2.0.0", false},
      {"1.2.3.4", RuleOperator::SemverLessThan, "2.0.0", false},
      {"1.2.3.", RuleOperator::SemverLessThan, "2.0.0", false},
      {"01.0.0", RuleOperator::SemverLessThan, "2.0.0", false},
      {"1.00.0", RuleOperator::SemverLessThan, "2.0.0", false},
      {"1.0.0-01", RuleOperator::SemverLessThan, "2.0.0", false},
      {"1.0.0-", RuleOperator::SemverLessThan, "2.0.0", false},
      {"1.0.0+", RuleOperator::SemverLessThan, "2.0.0", false},
      {"1.0.0-a..b", RuleOperator::SemverLessThan, "2.0.0", false},
      {"1.0.0-a_b", RuleOperator::SemverLessThan, "2.0.0", false},
      {" 1.0.0", RuleOperator::SemverLessThan, "2.0.0", false},
      {"1.0.0 ", RuleOperator::SemverLessThan, "2.0.0", false},
      {"-1.0.0", RuleOperator::SemverLessThan, "2.0.0", false},
      {"1..0", RuleOperator::SemverLessThan, "2.0.0", false},
      {".1.0.0", RuleOperator::SemverLessThan, "2.0.0", false},
      {"1.0.0x", RuleOperator::SemverLessThan, "2.0.0", false},
      {"1.0x.0", RuleOperator::SemverLessThan, "2.0.0", false},
      {"1-0.0", RuleOperator::SemverLessThan, "2.0.0", false},
      {"1.0+0.0", RuleOperator::SemverLessThan, "2.0.0", false},
      {"1.0.0-a+b+c", RuleOperator::SemverLessThan, "2.0.0", false},
      {"", RuleOperator::SemverLessThan, "2.0.0", false},
      {"1.0.0", RuleOperator::SemverLessThan, "2.0", false},
      {1, RuleOperator::SemverLessThan, "2.0.0", false},
  });
}

// The parts stay text and are not converted to numbers, which keeps the leading zero of "build.07"
// and allows parts of any length. Only the first hyphen after the patch starts the pre-release;
// the second one in "rc.1-x" belongs to it.
TEST(EvaluationVersion, ParsedPartsViewTheText) {
  const auto version = evaluation::parse_semantic_version("10.20.30-rc.1-x+build.07");
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->major, "10");
  EXPECT_EQ(version->minor, "20");
  EXPECT_EQ(version->patch, "30");
  EXPECT_EQ(version->pre_release, "rc.1-x");
  EXPECT_EQ(version->build, "build.07");
}

// Whichever of plus and hyphen comes first decides the split. In "1.2.3+a-b" the plus comes first,
// so the hyphen is part of the build and there is no pre-release. A part that is absent is an
// empty text.
TEST(EvaluationVersion, BuildMetadataMayHoldHyphensAndAPreReleaseEndsAtThePlus) {
  const auto build_only = evaluation::parse_semantic_version("1.2.3+a-b");
  ASSERT_TRUE(build_only.has_value());
  EXPECT_EQ(build_only->pre_release, "");
  EXPECT_EQ(build_only->build, "a-b");
  const auto both = evaluation::parse_semantic_version("1.2.3-x-y+z");
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->patch, "3");
  EXPECT_EQ(both->pre_release, "x-y");
  EXPECT_EQ(both->build, "z");
}

// These texts are what the Equals, In and Contains conditions see, so a change of format here
// changes which conditions match. Whole doubles keep ".0", which separates 1.0 from the integer 1.
TEST(EvaluationNumberText, NumbersAreWrittenAsTheirShortestJsonText) {
  // The form switches to an exponent between 1e15 and 1e16 at the large end and between 0.00001
  // and 0.000001 at the small end. The text is the shortest that reads back to the same double:
  // 9007199254740993 is 2^53 + 1, which a double can't hold, so the literal is already ...992
  // before it is written.
  const std::vector<std::pair<json, std::string>> cases = {
      {0, "0"},
      {-7, "-7"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.2345678901234568e20, "1.2345678901234568e20"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [number, text] : cases) {
    evaluation::NumberTextBuffer buffer;
    EXPECT_EQ(evaluation::json_number_text(number, buffer), text) << number.dump();
  }
  evaluation::NumberTextBuffer buffer;
  // NaN has no JSON text, so nothing is returned for it; a JSON string is refused as well, even
  // when it spells a number.
  EXPECT_FALSE(evaluation::json_number_text(std::numeric_limits<double>::quiet_NaN(), buffer));
  EXPECT_FALSE(evaluation::json_number_text("1", buffer));
}

// The whole text must fit the grammar: no blanks, separators, suffixes or hexadecimal.
// Out-of-range values are read as infinity or zero and are not failures.
TEST(EvaluationNumberText, DecimalGrammarReadsSignsFractionsExponentsAndTheWords) {
  const std::vector<std::pair<std::string, double>> readable = {
      {"0", 0.0},         {"-0", -0.0},        {"+5", 5.0},        {"5.", 5.0},
      {".5", 0.5},        {"-.5", -0.5},       {"1e3", 1000.0},    {"1E+3", 1000.0},
      {"25e-1", 2.5},     {"007", 7.0},        {"0.1", 0.1},       {"inf", INFINITY},
      {"-INF", -INFINITY}, {"Infinity", INFINITY}, {"+infinity", INFINITY},
      {"1e400", INFINITY}, {"-1e400", -INFINITY}, {"1e-400", 0.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const auto& [text, value] : readable) {
    const auto parsed = evaluation::parse_decimal(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, value) << text;
    // -0.0 == 0.0 is true, so the comparison above can't see a lost minus sign on "-0".
    EXPECT_EQ(std::signbit(*parsed), std::signbit(value)) << text;
  }
  // A NaN word is read successfully, unlike the texts in the next list, which give no value. It
  // needs a check of its own because NaN is not equal to itself.
  for (const std::string text : {"nan", "NaN", "-nan", "+NAN"}) {
    const auto parsed = evaluation::parse_decimal(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_TRUE(std::isnan(*parsed)) << text;
  }
  for (const std::string text : {"", "+", "-", ".", "e1", "1e", "1e+", "1.2.3", "1..2", " 1",
                                 "1 ", "0x1", "1_0", "1,0", "infinit", "infinityy", "nana",
                                 "nan(1)", "++1", "1e1.5", "\u0661", "1f"}) {
    EXPECT_FALSE(evaluation::parse_decimal(text).has_value()) << text;
  }
}

TEST(EvaluationPatternCache, CompilesEachPatternOnceAndRemembersInvalidOnes) {
  evaluation::RegexCache cache;
  const auto* first = cache.find_or_compile("^ab+$");
  ASSERT_NE(first, nullptr);
  // The same pointer comes back, so a repeated lookup costs no compilation and the entry hasn't
  // moved.
  EXPECT_EQ(cache.find_or_compile("^ab+$"), first);
  EXPECT_EQ(cache.compilations(), 1U);

  // An invalid pattern is stored as a failure. Two lookups in each of three rounds add one
  // compilation in total, taking the count from 1 to 2. The text searched equals the pattern, so a
  // fallback to a plain text comparison would show up as true.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(cache.find_or_compile("(unclosed"), nullptr);
    EXPECT_FALSE(evaluation::regex_finds(cache, "(unclosed", "(unclosed"));
  }
  EXPECT_EQ(cache.compilations(), 2U);
  EXPECT_TRUE(evaluation::regex_finds(cache, "^ab+$", "abbb"));
  EXPECT_FALSE(evaluation::regex_finds(cache, "^ab+$", "xabbb"));
}

// Threads that miss at the same time may each compile the pattern, but only one result is stored
// and the others must hand out that one, not their own.
TEST(EvaluationPatternCache, EvaluationsRacingOnANewPatternAllUseTheFirstStoredEntry) {
  evaluation::RegexCache cache;
  constexpr int kThreads = 8;
  // Sized before the threads start: each thread writes its own element and the vector never grows,
  // so the writes need no lock.
  std::vector<const re2::RE2*> seen(kThreads);
  {
    // The inner block ends the life of the threads: each std::jthread joins in its destructor, so
    // all writes to `seen` are finished before the checks after the block read it.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // `i` is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, i] { seen[static_cast<std::size_t>(i)] = cache.find_or_compile("x+y"); });
    }
  }
  for (const auto* pattern : seen) EXPECT_EQ(pattern, seen.front());
  // Needed next to the equality check, which eight null pointers would pass too.
  EXPECT_NE(seen.front(), nullptr);
  // The exact count depends on how many threads missed before the first entry was stored: anything
  // from 1 to 8 is correct.
  EXPECT_GE(cache.compilations(), 1U);
  EXPECT_EQ(cache.find_or_compile("x+y"), seen.front());
}

}  // namespace
}  // namespace quorvel::evaluation_operators_test
