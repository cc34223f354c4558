// The list parameters of SCIM reads and the filter language: paging brought into range, the
// attribute selection, the tokens of a filter and the conditions of the users filter with every
// refusal's text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logic/identity/scim/scim_filter.hpp"
#include "logic/identity/scim/scim_user_resource.hpp"

namespace quorvel::testing::scim_filter_test {
namespace {

using db::UserFilterAttribute;
using db::UserFilterCondition;
using logic::FilterToken;
using Kind = FilterToken::Kind;

TEST(ScimListQuery, PagingIsBroughtIntoRangeAndNeverFails) {
  // The flag count_given tells a usable count from the default: "count=abc" and an absent count
  // both give 100 with false, while "count=500" gives the cut-down 200 with true.
  struct Case {
    std::string query;
    std::int64_t start_index;
    std::int64_t count;
    bool count_given;
  };
  // A count is held between 0 and 200 and a start index is at least 1. A number too large for 64
  // bits counts as unreadable and falls back to 1, while 9223372036854775807 just fits and is
  // kept. When a parameter is repeated the last one wins, and its name must match in case.
  const std::vector<Case> cases = {
      {"", 1, 100, false},
      {"count=0", 1, 0, true},
      {"count=-5", 1, 0, true},
      {"count=500", 1, 200, true},
      {"count=abc", 1, 100, false},
      {"count=", 1, 100, false},
      {"count=%2B7", 1, 7, true},
      {"count=+7", 1, 7, true},  // the plus decodes to a blank, which is trimmed
      {"count=%2B-7", 1, 100, false},
      {"count=10&count=20", 1, 20, true},
      {"Count=10", 1, 100, false},
      {"startIndex=0", 1, 100, false},
      {"startIndex=-3", 1, 100, false},
      {"startIndex=x", 1, 100, false},
      {"startIndex=99999999999999999999", 1, 100, false},
      {"startIndex=%205%20&count=%0910", 5, 10, true},
      {"startIndex=9223372036854775807", 9223372036854775807, 100, false},
  };
  for (const auto& c : cases) {
    const auto query = logic::parse_scim_list_query(c.query);
    EXPECT_EQ(query.start_index, c.start_index) << c.query;
    EXPECT_EQ(query.count, c.count) << c.query;
    EXPECT_EQ(query.count_given, c.count_given) << c.query;
  }
}

TEST(ScimListQuery, AttributeSelectionNamesTopLevelAttributesOnly) {
  struct Case {
    std::string query;
    std::vector<std::string> requested;
    std::vector<std::string> dropped;
  };
  // Names are compared without regard to case, and empty items between commas are skipped. An
  // attributes list wins over excludedAttributes, and schemas and id survive both. A sub-attribute
  // does not stand for its parent: "members.value" does not select members, and "meta.created"
  // does not exclude meta.
  const std::vector<Case> cases = {
      {"", {"displayName", "members", "meta"}, {}},
      {"attributes=", {"displayName", "members"}, {}},
      {"attributes=%2C%20DisplayName%2C%20", {"displayname", "schemas", "id"}, {"members", "meta"}},
      {"attributes=displayName&excludedAttributes=displayName", {"displayName"}, {"members"}},
      {"excludedAttributes=schemas,id,Members", {"schemas", "id", "meta"}, {"members"}},
      {"attributes=meta", {"schemas", "id", "meta"}, {"displayName"}},
      {"attributes=members.value", {"id"}, {"members"}},
      {"excludedAttributes=meta.created", {"meta"}, {}},
  };
  for (const auto& c : cases) {
    const auto query = logic::parse_scim_list_query(c.query);
    for (const auto& name : c.requested) {
      EXPECT_TRUE(logic::is_scim_attribute_requested(query, name)) << c.query << " " << name;
    }
    for (const auto& name : c.dropped) {
      EXPECT_FALSE(logic::is_scim_attribute_requested(query, name)) << c.query << " " << name;
    }
  }
  // An empty list must read as no list at all. Taken as a selection of nothing, it would drop
  // displayName and members, which the second row expects to stay.
  EXPECT_FALSE(logic::parse_scim_list_query("attributes=").attributes.has_value());
}

TEST(ScimListQuery, TheFilterIsTrimmedAndABlankOneIsNone) {
  EXPECT_FALSE(logic::scim_list_filter(logic::parse_scim_list_query("")));
  EXPECT_FALSE(logic::scim_list_filter(logic::parse_scim_list_query("filter=")));
  // Decodes to a blank, a tab and a blank, so trimming has to come after decoding.
  EXPECT_FALSE(logic::scim_list_filter(logic::parse_scim_list_query("filter=+%09+")));
  // A plus decodes to a blank while %2B becomes a real plus, which is how "a+b" keeps its sign.
  // The semicolon belongs to the value, as only the ampersand ends it.
  EXPECT_EQ(logic::scim_list_filter(logic::parse_scim_list_query(
                "filter=+userName+eq+%22a%2Bb%22+;x&other=1")),
            "userName eq \"a+b\" ;x");
  // Malformed escapes stay, invalid UTF-8 is replaced.
  EXPECT_EQ(logic::scim_list_filter(logic::parse_scim_list_query("filter=%zz%FF")),
            "%zz\xEF\xBF\xBD");
}

TEST(ScimFilterTokens, WordsLiteralsAndParenthesesAreSplitAsWritten) {
  auto tokens = logic::parse_scim_filter(
      "(members[value eq \"a\\\"b\\u00e9\"]and\u00a0x)\"\"");
  ASSERT_TRUE(tokens.has_value()) << tokens.error().detail;
  // Square brackets do not split words, so "members[value" is one token, and "]and" is one too
  // because no blank stands between them. The closing pair of quotes yields an empty literal
  // rather than nothing.
  const std::vector<FilterToken> expected = {
      {Kind::Paren, ""},         {Kind::Word, "members[value"}, {Kind::Word, "eq"},
      {Kind::Literal, "a\"b\xC3\xA9"}, {Kind::Word, "]and"}, {Kind::Word, "x"},
      {Kind::Paren, ""},         {Kind::Literal, ""},
  };
  EXPECT_EQ(*tokens, expected);

  struct Refusal {
    std::string filter;
    std::string detail;
  };
  // In the second row the escaped quote does not close the string, so it runs off the end. The
  // others are closed but break the rules for JSON strings: an unknown escape, a raw tab and half
  // of a surrogate pair.
  for (const auto& r : std::vector<Refusal>{
           {"userName eq \"abc", "Unterminated string"},
           {"userName eq \"abc\\\"", "Unterminated string"},
           {"userName eq \"a\\qb\"", "Invalid string literal"},
           {"userName eq \"a\tb\"", "Invalid string literal"},
           {"userName eq \"\\ud800\"", "Invalid string literal"},
       }) {
    auto refused = logic::parse_scim_filter(r.filter);
    ASSERT_FALSE(refused.has_value()) << r.filter;
    EXPECT_EQ(refused.error(), logic::invalid_filter(r.detail)) << r.filter;
  }
}

// Runs both stages and hands on a tokeniser refusal unchanged, so the tables below can hold
// refusals from either stage.
logic::ScimResult<std::vector<UserFilterCondition>> user_filter(const std::string& filter) {
  auto tokens = logic::parse_scim_filter(filter);
  if (!tokens) return std::unexpected(tokens.error());
  return logic::parse_user_filter(*tokens);
}

TEST(ScimUserFilter, ConditionsOfEveryAttributeFormJoinedByAnd) {
  struct Case {
    std::string filter;
    std::vector<UserFilterCondition> conditions;
  };
  // Attribute names, operators and the type "work" ignore case, while values keep theirs, as
  // "Alice" does. Both email forms give the same condition. Contradictory conditions on active are
  // both kept, in order, and a closing quote ends its token, so "and" may follow it directly.
  const std::vector<Case> cases = {
      {"userName eq \"Alice\"", {{UserFilterAttribute::UserName, std::string("Alice")}}},
      {"USERNAME EQ \"a\" AND externalId eq \"X\"",
       {{UserFilterAttribute::UserName, std::string("a")},
        {UserFilterAttribute::ExternalId, std::string("X")}}},
      {"id eq \"x\"", {{UserFilterAttribute::Id, std::string("x")}}},
      {"emails.value eq \"a@b\"", {{UserFilterAttribute::Email, std::string("a@b")}}},
      {"Emails[Type EQ \"WORK\"].VALUE eq \"a@b\"",
       {{UserFilterAttribute::Email, std::string("a@b")}}},
      {"active eq TRUE and active eq false",
       {{UserFilterAttribute::Active, true}, {UserFilterAttribute::Active, false}}},
      {"manager eq \"m\"", {{UserFilterAttribute::Manager, std::string("m")}}},
      {"urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:manager eq \"m\"",
       {{UserFilterAttribute::Manager, std::string("m")}}},
      {"userName eq \"a\"and id eq \"b\"",
       {{UserFilterAttribute::UserName, std::string("a")},
        {UserFilterAttribute::Id, std::string("b")}}},
  };
  for (const auto& c : cases) {
    auto parsed = user_filter(c.filter);
    ASSERT_TRUE(parsed.has_value()) << c.filter << ": " << parsed.error().detail;
    EXPECT_EQ(*parsed, c.conditions) << c.filter;
  }
}

TEST(ScimUserFilter, EveryRefusalNamesWhatWasWrong) {
  // Every other shape of the emails bracket gets this one text, whether the type differs, the
  // .value is left off, the filter breaks off or the type is unquoted.
  const std::string work_only = "Only emails[type eq \"work\"].value is supported";
  struct Case {
    std::string filter;
    std::string detail;
  };
  // The text depends on where reading stops. After a value, a word such as "or" is named as an
  // operator, while a literal or parenthesis is an unexpected token. In first position "not" is
  // taken for an attribute name. For active, an absent value is reported before its type is looked
  // at.
  const std::vector<Case> cases = {
      {"userName eq \"a\" or userName eq \"b\"", "Unsupported filter operator: or"},
      {"userName eq \"a\" \"b\"", "Unexpected token after value"},
      {"userName eq \"a\" (", "Unexpected token after value"},
      {"(userName eq \"a\")", "Grouping is not supported"},
      {"not userName eq \"a\"", "Unsupported filter attribute: not"},
      {"userName co \"a\"", "Unsupported filter operator: co"},
      {"userName pr", "Unsupported filter operator: pr"},
      {"userName \"a\"", "Expected the operator eq"},
      {"userName", "Expected the operator eq"},
      {"userName eq", "Expected a filter value"},
      {"userName eq true", "Expected a quoted string value"},
      {"userName eq null", "Expected a quoted string value"},
      {"userName eq (", "Expected a quoted string value"},
      {"\"userName\" eq \"a\"", "Expected an attribute name"},
      {"userName eq \"a\" and", "Expected a filter condition"},
      {"userName eq \"a\" AND ", "Expected a filter condition"},
      {"groups eq \"x\"", "Unsupported filter attribute: groups"},
      {"name.givenName eq \"x\"", "Unsupported filter attribute: name.givenName"},
      {"urn:ietf:params:scim:schemas:core:2.0:User:userName eq \"x\"",
       "Unsupported filter attribute: urn:ietf:params:scim:schemas:core:2.0:User:userName"},
      {"active eq \"true\"", "active expects true or false"},
      {"active eq yes", "active expects true or false"},
      {"active eq", "Expected a filter value"},
      {"emails[type eq \"home\"].value eq \"a@b\"", work_only},
      {"emails[type eq \"work\"] eq \"a@b\"", work_only},
      {"emails[type eq", work_only},
      {"emails[type eq work].value eq \"a@b\"", work_only},
  };
  for (const auto& c : cases) {
    auto parsed = user_filter(c.filter);
    // Must hold before error() is read below, so an accepted filter ends the test here with its
    // text.
    ASSERT_FALSE(parsed.has_value()) << c.filter;
    EXPECT_EQ(parsed.error(), logic::invalid_filter(c.detail)) << c.filter;
  }
}

TEST(ScimFilterConditions, ABracketFormMustBeClosedByItsOwnWord) {
  // The names are in lower case, yet "displayName" and "DisplayName" both match. The number is
  // what comes back in the condition, and the flag marks a form whose value must be followed by a
  // closing bracket.
  const std::vector<logic::FilterAttribute> table = {{"displayname", 1, false},
                                                     {"members[value", 2, true}};
  auto conditions = [&](const std::string& filter) {
    // Calling value() throws if the filter does not split into tokens, so the filters used here
    // must all get past the first stage.
    return logic::parse_filter_conditions(logic::parse_scim_filter(filter).value(), table);
  };
  auto closed = conditions("members[value eq \"m\" ] and displayName eq \"d\"");
  ASSERT_TRUE(closed.has_value()) << closed.error().detail;
  EXPECT_EQ(*closed, (std::vector<logic::FilterCondition>{{2, "m"}, {1, "d"}}));
  // The closing bracket is absent in the first filter, part of the longer word "].value" in the
  // second, and a quoted literal instead of a word in the third.
  for (const std::string filter : {"members[value eq \"m\"", "members[value eq \"m\"].value",
                                   "members[value eq \"m\" \"]\""}) {
    auto refused = conditions(filter);
    ASSERT_FALSE(refused.has_value()) << filter;
    EXPECT_EQ(refused.error(), logic::invalid_filter("Expected ] after the value")) << filter;
  }
  EXPECT_EQ(conditions("DisplayName eq true").error(),
            logic::invalid_filter("Expected a quoted string value"));
}

}  // namespace
}  // namespace quorvel::testing::scim_filter_test
