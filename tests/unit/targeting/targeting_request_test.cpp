// The checks the targeting requests pass before any transaction, and the answer built from a
// group's stored conditions.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "logic/targeting/targeting_request.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::logic::targeting_request_test {
namespace {

using nlohmann::json;

// Runs tables of inputs through check_rule_conditions and check_variant_allocations and compares
// the exact refusal text, then checks the JSON that to_rule_group_response yields for stored rows.
// In both table tests refusal() turns the outcome into an optional string, so an accepted input is
// nullopt and a refused one is its message. The messages are spelled out here in full, so
// rewording one in the code under test fails these tests.
constexpr std::string_view kContextKeyLength = "contextKey must be between 1 and 100 characters";
constexpr std::string_view kControlLength = "variantControl must be between 1 and 100 characters";
constexpr std::string_view kWeightRange = "weight must be between 0 and 100";

// Characters, not bytes: "é" takes two bytes, "😀" four.
std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::optional<std::string> refusal(const Result<void>& outcome) {
  if (outcome) return std::nullopt;
  // A non-fatal check, since the fatal gtest macros only work in functions returning void; a wrong
  // kind is recorded and the text is still compared by the caller.
  EXPECT_EQ(outcome.error().kind(), ErrorKind::InvalidInput);
  return outcome.error().text();
}

TEST(RuleConditionCheckTest, ContextKeysAreNotBlankAndFitTheColumnAsStored) {
  // Each key is paired with whether it is accepted. Trimming only decides whether a key is blank;
  // the length is taken untrimmed. A space, 98 times "é" and a space make exactly 100 characters
  // and pass, while a space and 100 times "k" make 101 and fail.
  const std::vector<std::pair<std::string, bool>> keys = {
      {"plan", true},
      {" plan ", true},
      {"\u3000plan\u00a0", true},  // Unicode white space trims too
      {"", false},
      {"   ", false},
      {"\t\u2003\n", false},
      {repeated("k", 100), true},
      {repeated("k", 101), false},
      {repeated("\u00e9", 100), true},
      {repeated("\U0001F600", 100), true},
      {repeated("\u00e9", 101), false},
      {" " + repeated("\u00e9", 98) + " ", true},
      // Stored untrimmed, so the spaces count against the column's 100.
      {"  " + repeated("k", 100) + "  ", false},
      {" " + repeated("k", 100), false},
  };
  for (const auto& [key, accepted] : keys) {
    // The key under test comes second, behind a valid condition, so a check that stopped after the
    // first element would be caught. The accepted rows also show that an empty array, a null value
    // and a negative order index are no reason to refuse.
    const std::vector<CreateRuleConditionRequest> conditions = {
        {.context_key = "first",
         .op = db::RuleOperator::In,
         .value = json::array(),
         .order_index = 0},
        {.context_key = key, .op = db::RuleOperator::Equals, .value = nullptr, .order_index = -3}};
    EXPECT_EQ(refusal(check_rule_conditions(conditions)),
              accepted ? std::nullopt : std::optional<std::string>(kContextKeyLength))
        << key;
  }
  EXPECT_EQ(refusal(check_rule_conditions({})), std::nullopt);
}

TEST(VariantAllocationCheckTest, ElementsThenTheTotalThenRepeatedControls) {
  using List = std::vector<CreateVariantAllocationRequest>;
  // Rows that break two rules at once pin the order of the checks: "on" twice at 60 is both a
  // repeat and a total of 120, and the total is what gets reported.
  const std::vector<std::pair<List, std::optional<std::string>>> cases = {
      {{}, std::nullopt},
      {{{"on", 60}, {"off", 40}}, std::nullopt},
      {{{"on", 100}}, std::nullopt},
      {{{"on", 30}, {"off", 20}}, std::nullopt},  // the sum need not reach 100
      {{{" x ", 0}}, std::nullopt},
      {{{repeated("\u00e9", 100), 1}}, std::nullopt},
      {{{repeated("\u00e9", 101), 1}}, std::string(kControlLength)},
      {{{"   ", 1}}, std::string(kControlLength)},
      {{{" " + repeated("v", 100), 1}}, std::string(kControlLength)},
      {{{"on", 60}, {"off", 41}}, "Total weight exceeds 100: got 101"},
      {{{"on", -1}}, std::string(kWeightRange)},
      {{{"on", 101}}, std::string(kWeightRange)},  // not the total's message
      {{{"on", 50}, {"off", -1}}, std::string(kWeightRange)},
      // The first failing element decides, its control before its weight.
      {{{"", 10}, {"off", 500}}, std::string(kControlLength)},
      {{{"", 500}}, std::string(kControlLength)},
      {{{"on", 500}, {"", 1}}, std::string(kWeightRange)},
      // Controls compare as sent: with spaces they are other controls.
      {{{"on", 10}, {"on", 20}}, "Duplicate variantControl"},
      {{{"on", 10}, {" on", 20}}, std::nullopt},
      {{{"on", 60}, {"on", 60}}, "Total weight exceeds 100: got 120"},
  };
  for (const auto& [allocations, expected] : cases) {
    // The label is the first control only; the empty list needs its own branch because it has no
    // element 0.
    EXPECT_EQ(refusal(check_variant_allocations(allocations)), expected)
        << (allocations.empty() ? "" : allocations[0].variant_control);
  }
}

TEST(RuleGroupAnswerTest, ConditionsInRowOrderWithCanonicalOperators) {
  const Uuid group = Uuid::v4();
  const Uuid first = Uuid::v4();
  const Uuid second = Uuid::v4();
  // The indexes 2 and 5 must come out as they are, not renumbered from 0, and the lower-case
  // "equals" must come out as "EQUALS".
  const std::vector<db::RuleConditionRow> rows = {
      {.id = first,
       .group_id = group,
       .context_key = " plan ",
       .operator_text = "NOT_IN",
       .value = json::array({"free"}),
       .order_index = 2},
      {.id = second,
       .group_id = group,
       .context_key = "beta",
       .operator_text = "equals",
       .value = nullptr,
       .order_index = 5},
  };
  auto answer = to_rule_group_response(group, db::LogicOperator::Or, rows);
  ASSERT_TRUE(answer) << answer.error().debug();
  // Comparing the dumped text fixes the member order too: id, logicOperator, conditions is not the
  // alphabetical order a plain nlohmann object would give.
  EXPECT_EQ(to_json(*answer).dump(),
            R"({"id":")" + group.to_string() + R"(","logicOperator":"OR","conditions":[)" +
                R"({"id":")" + first.to_string() +
                R"(","contextKey":" plan ","operator":"NOT_IN","value":["free"],"orderIndex":2},)" +
                R"({"id":")" + second.to_string() +
                R"(","contextKey":"beta","operator":"EQUALS","value":null,"orderIndex":5}]})");

  // Only the second row is spoilt, so one unknown operator must fail the whole answer instead of
  // dropping its row. The kind is DatabaseError, not InvalidInput, because the text comes from
  // storage.
  auto faulty = rows;
  faulty[1].operator_text = "LIKE";
  auto refused = to_rule_group_response(group, db::LogicOperator::Or, faulty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::DatabaseError);
}

}  // namespace
}  // namespace quorvel::logic::targeting_request_test
