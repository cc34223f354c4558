// Stage criteria as the API answers them: the stored operator words and how they read, the
// conversion of a stored criterion tree, and the JSON forms of the answers.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "database/targeting/rule_vocabulary.hpp"
#include "logic/targeting/context_response.hpp"
#include "logic/targeting/stage_criteria.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::stage_criteria_test {
namespace {

using db::RuleOperator;
using nlohmann::json;

// The text must be a well-formed UUID, as the parse result is unwrapped without a check.
Uuid id(std::string_view text) { return Uuid::parse(text).value(); }

// Each operator of several words has two spellings, with underscores and with the words run
// together, and letter case matters in neither.
TEST(StoredRuleOperator, ReadsEveryAcceptedSpellingInAnyLetterCase) {
  const std::vector<std::pair<std::string, RuleOperator>> accepted = {
      {"EQUALS", RuleOperator::Equals},
      {"equals", RuleOperator::Equals},
      {"NOT_EQUALS", RuleOperator::NotEquals},
      {"NotEquals", RuleOperator::NotEquals},
      {"GREATER_THAN", RuleOperator::GreaterThan},
      {"greaterthan", RuleOperator::GreaterThan},
      {"LESS_THAN", RuleOperator::LessThan},
      {"LESSTHAN", RuleOperator::LessThan},
      {"GREATER_THAN_OR_EQUAL", RuleOperator::GreaterThanOrEqual},
      {"GreaterThanOrEqual", RuleOperator::GreaterThanOrEqual},
      {"LESS_THAN_OR_EQUAL", RuleOperator::LessThanOrEqual},
      {"lessThanOrEqual", RuleOperator::LessThanOrEqual},
      {"CONTAINS", RuleOperator::Contains},
      {"Contains", RuleOperator::Contains},
      {"STARTS_WITH", RuleOperator::StartsWith},
      {"starts_with", RuleOperator::StartsWith},
      {"STARTSWITH", RuleOperator::StartsWith},
      {"ENDS_WITH", RuleOperator::EndsWith},
      {"endswith", RuleOperator::EndsWith},
      {"REGEX", RuleOperator::Regex},
      {"regex", RuleOperator::Regex},
      {"IN", RuleOperator::In},
      {"in", RuleOperator::In},
      {"NOT_IN", RuleOperator::NotIn},
      {"notin", RuleOperator::NotIn},
      {"Not_In", RuleOperator::NotIn},
      {"SEMVER_GREATER_THAN", RuleOperator::SemverGreaterThan},
      {"semverGreaterThan", RuleOperator::SemverGreaterThan},
      {"SEMVER_LESS_THAN", RuleOperator::SemverLessThan},
      {"SEMVERLESSTHAN", RuleOperator::SemverLessThan},
  };
  for (const auto& [text, op] : accepted) {
    // The row's text is added to the failure message because several rows share one operator,
    // which alone would not tell them apart.
    EXPECT_EQ(db::parse_rule_operator(text), op) << text;
  }
  // Upper-cased by the Unicode mapping, not only its ASCII part: the long s and the dotless i
  // upper-case to S and I.
  EXPECT_EQ(db::parse_rule_operator("\u017Ftarts_with"), RuleOperator::StartsWith);
  // The escape takes exactly four hex digits, so the n after it is a separate letter and the text
  // is a dotless i followed by n. An upper-casing limited to ASCII would leave the first letter
  // alone and the word would be unknown.
  EXPECT_EQ(db::parse_rule_operator("\u0131n"), RuleOperator::In);
}

// Covers two layers. parse_rule_operator answers an unknown word with nothing, leaving the caller
// to decide, while stored_rule_operator turns the same word into a DatabaseError that names the
// condition, so the faulty row can be found.
TEST(StoredRuleOperator, AnUnknownWordReadsAsNothingAndIsADataFaultWhereARuleNeedsIt) {
  const Uuid condition = id("00000000-0000-4000-8000-0000000000c9");
  // Near misses show how strict the match is. " IN" fails because nothing is trimmed, and
  // "NOT__IN" fails because underscores are not simply stripped: otherwise it would read as NOTIN,
  // which is accepted. In the last row the quote inside the value appears with a backslash in the
  // message.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", R"(invalid value "" for enum RuleOperator)"},
      {"LIKE", R"(invalid value "LIKE" for enum RuleOperator)"},
      {" IN", R"(invalid value " IN" for enum RuleOperator)"},
      {"NOT__IN", R"(invalid value "NOT__IN" for enum RuleOperator)"},
      {"EQUAL", R"(invalid value "EQUAL" for enum RuleOperator)"},
      {"a\"b", R"(invalid value "a\"b" for enum RuleOperator)"},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_EQ(db::parse_rule_operator(text), std::nullopt) << text;
    auto stored = db::stored_rule_operator(condition, text);
    ASSERT_FALSE(stored) << text;
    EXPECT_EQ(stored.error().kind(), ErrorKind::DatabaseError);
    EXPECT_EQ(stored.error().database_failure().message,
              "rule condition 00000000-0000-4000-8000-0000000000c9: " + message);
  }
  EXPECT_EQ(db::stored_rule_operator(condition, "not_in"), RuleOperator::NotIn);
}

// One criterion with a group of two conditions, an empty group and two allocations.
db::StageCriterionRecord stored_criterion() {
  // The values are picked so that a mix-up shows. All ids differ, the priority is negative, the
  // order indexes jump from 0 to 3, one value is null, and "notin" is not the spelling used in
  // answers. The allocations put "off" before "on", although "on" is the selected variant.
  return db::StageCriterionRecord{
      .id = id("00000000-0000-4000-8000-000000000001"),
      .stage_id = id("00000000-0000-4000-8000-000000000002"),
      .priority = -4,
      .variant_selection_mode = db::VariantSelectionMode::SpecificVariant,
      .selected_variant_control = "on",
      .variant_allocations = {{id("00000000-0000-4000-8000-0000000000a1"), "off", 40},
                              {id("00000000-0000-4000-8000-0000000000a2"), "on", 60}},
      .rule_groups = {{.id = id("00000000-0000-4000-8000-0000000000b1"),
                       .logic_operator = db::LogicOperator::Or,
                       .conditions = {{.id = id("00000000-0000-4000-8000-0000000000c1"),
                                       .context_key = "plan",
                                       .operator_text = "notin",
                                       .value = json::array({"free"}),
                                       .order_index = 0},
                                      {.id = id("00000000-0000-4000-8000-0000000000c2"),
                                       .context_key = "country",
                                       .operator_text = "EQUALS",
                                       .value = nullptr,
                                       .order_index = 3}}},
                      {.id = id("00000000-0000-4000-8000-0000000000b2"),
                       .logic_operator = db::LogicOperator::And,
                       .conditions = {}}},
  };
}

// The conversion changes the form of the record but not its shape: nothing is sorted, merged or
// dropped, and ids turn from Uuid into text.
TEST(StageCriterionConversion, KeepsTheStoredTreeWithItsIdsAndOrder) {
  auto converted = logic::to_stage_criterion_response(stored_criterion());
  ASSERT_TRUE(converted) << converted.error().debug();
  const logic::StageCriterionResponse& c = *converted;
  EXPECT_EQ(c.id, "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(c.stage_id, "00000000-0000-4000-8000-000000000002");
  EXPECT_EQ(c.priority, -4);
  EXPECT_EQ(c.variant_selection_mode, db::VariantSelectionMode::SpecificVariant);
  EXPECT_EQ(c.selected_variant_control, "on");

  ASSERT_EQ(c.variant_allocations.size(), 2u);
  // The stored allocation holds only its id, variant and weight. The criteria id in the answer is
  // filled in from the criterion that owns it.
  EXPECT_EQ(c.variant_allocations[0],
            (logic::VariantAllocationResponse{.id = "00000000-0000-4000-8000-0000000000a1",
                                              .criteria_id = c.id,
                                              .variant_control = "off",
                                              .weight = 40}));
  EXPECT_EQ(c.variant_allocations[1].id, "00000000-0000-4000-8000-0000000000a2");

  // The sizes are asserted, not just expected, because the lines after them index into the lists.
  ASSERT_EQ(c.rule_groups.size(), 2u);
  EXPECT_EQ(c.rule_groups[0].logic_operator, db::LogicOperator::Or);
  ASSERT_EQ(c.rule_groups[0].conditions.size(), 2u);
  // The stored text "notin" has become the enum value by now, so readers of the answer never meet
  // the stored spelling.
  EXPECT_EQ(c.rule_groups[0].conditions[0].op, RuleOperator::NotIn);
  EXPECT_EQ(c.rule_groups[0].conditions[0].value, json::array({"free"}));
  EXPECT_EQ(c.rule_groups[0].conditions[1].id, "00000000-0000-4000-8000-0000000000c2");
  // A null value is kept as JSON null and does not cause the condition to be dropped.
  EXPECT_TRUE(c.rule_groups[0].conditions[1].value.is_null());
  // The index stays 3 although this is the second condition; gaps are not closed by renumbering.
  EXPECT_EQ(c.rule_groups[0].conditions[1].order_index, 3);
  EXPECT_EQ(c.rule_groups[1].id, "00000000-0000-4000-8000-0000000000b2");
  // A group without conditions stays in the answer as an empty group.
  EXPECT_TRUE(c.rule_groups[1].conditions.empty());
}

TEST(StageCriterionConversion, AnUnknownStoredOperatorIsADataFaultNotARule) {
  std::vector<db::StageCriterionRecord> records = {stored_criterion(), stored_criterion()};
  // The bad condition goes into the last group of the second record. The first record is sound and
  // would convert by itself, so the test shows that one bad operator fails the whole list instead
  // of giving a partial answer or skipping the condition.
  records[1].rule_groups[1].conditions.push_back({.id = id("00000000-0000-4000-8000-0000000000c3"),
                                                  .context_key = "plan",
                                                  .operator_text = "MATCHES",
                                                  .value = "x",
                                                  .order_index = 0});
  auto converted = logic::to_stage_criterion_responses(records);
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().kind(), ErrorKind::DatabaseError);
  // The message has the same form as the one from stored_rule_operator and names the condition,
  // not the criterion or group around it.
  EXPECT_EQ(converted.error().database_failure().message,
            "rule condition 00000000-0000-4000-8000-0000000000c3: invalid value \"MATCHES\" for "
            "enum RuleOperator");
}

TEST(StageCriterionJson, WritesTheMembersInTheirFixedOrder) {
  auto converted = logic::to_stage_criterion_response(stored_criterion());
  ASSERT_TRUE(converted);
  // Compared as text because the order of members is part of what is checked. That order is not
  // alphabetical, so building the answer with plain nlohmann::json, which sorts its keys, would
  // fail here. The operator stored as "notin" is written as "NOT_IN".
  EXPECT_EQ(
      logic::to_json(*converted).dump(),
      R"({"id":"00000000-0000-4000-8000-000000000001",)"
      R"("stageId":"00000000-0000-4000-8000-000000000002","priority":-4,)"
      R"("ruleGroups":[{"id":"00000000-0000-4000-8000-0000000000b1","logicOperator":"OR",)"
      R"("conditions":[{"id":"00000000-0000-4000-8000-0000000000c1","contextKey":"plan",)"
      R"("operator":"NOT_IN","value":["free"],"orderIndex":0},)"
      R"({"id":"00000000-0000-4000-8000-0000000000c2","contextKey":"country",)"
      R"("operator":"EQUALS","value":null,"orderIndex":3}]},)"
      R"({"id":"00000000-0000-4000-8000-0000000000b2","logicOperator":"AND","conditions":[]}],)"
      R"("variantAllocations":[{"id":"00000000-0000-4000-8000-0000000000a1",)"
      R"("criteriaId":"00000000-0000-4000-8000-000000000001","variantControl":"off","weight":40},)"
      R"({"id":"00000000-0000-4000-8000-0000000000a2",)"
      R"("criteriaId":"00000000-0000-4000-8000-000000000001","variantControl":"on","weight":60}],)"
      R"("variantSelectionMode":"SPECIFIC_VARIANT","selectedVariantControl":"on"})");

  // Only the two ids are set, so the text below shows the defaults: priority 0, a weighted split
  // and no selected variant. Empty lists are written as [] and the missing variant as null, so the
  // set of members stays the same for each criterion.
  const logic::StageCriterionResponse bare{.id = "c", .stage_id = "s"};
  EXPECT_EQ(logic::to_json(bare).dump(),
            R"({"id":"c","stageId":"s","priority":0,"ruleGroups":[],"variantAllocations":[],)"
            R"("variantSelectionMode":"WEIGHTED_SPLIT","selectedVariantControl":null})");
  // An allocation may have no id; the member is then written as null and not left out.
  const logic::VariantAllocationResponse without_id{
      .id = std::nullopt, .criteria_id = "c", .variant_control = "on", .weight = 5};
  EXPECT_EQ(logic::to_json(without_id).dump(),
            R"({"id":null,"criteriaId":"c","variantControl":"on","weight":5})");
}

TEST(ContextResponseJson, WritesIdsAsTextAndEntriesInStoredOrder) {
  // The entries "a" and "B" are stored against byte order, in which "B" would come first, so a
  // sort by bytes on the way out would show.
  const db::ContextRow row{.id = id("00000000-0000-4000-8000-000000000001"),
                           .team_id = id("00000000-0000-4000-8000-000000000002"),
                           .key = "Beta Users",
                           .entries = {{id("00000000-0000-4000-8000-000000000003"), "a"},
                                       {id("00000000-0000-4000-8000-000000000004"), "B"}}};
  const logic::ContextResponse context = logic::to_context_response(row);
  EXPECT_EQ(logic::to_json(context).dump(),
            R"({"id":"00000000-0000-4000-8000-000000000001",)"
            R"("teamId":"00000000-0000-4000-8000-000000000002","key":"Beta Users",)"
            R"("entries":[{"id":"00000000-0000-4000-8000-000000000003","value":"a"},)"
            R"({"id":"00000000-0000-4000-8000-000000000004","value":"B"}]})");
  // A default row still gives complete JSON: both ids in full UUID form, an empty key and an empty
  // list, with no member missing or null.
  EXPECT_EQ(logic::to_json(logic::to_context_response(db::ContextRow{})).dump(),
            R"({"id":"00000000-0000-0000-0000-000000000000",)"
            R"("teamId":"00000000-0000-0000-0000-000000000000","key":"","entries":[]})");
}

}  // namespace
}  // namespace quorvel::stage_criteria_test
