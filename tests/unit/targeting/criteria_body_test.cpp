// The request bodies of the targeting endpoints: the keyed and the sequence form of each record,
// and the decoder's refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rest/targeting/criteria_body.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::rest::criteria_body_test {
namespace {

using json::Json;
using logic::CreateRuleConditionRequest;

// Gives both outcomes as text, so a body that is accepted by mistake shows up as "<decoded>" in
// the failed comparison, and error() is read only when there is an error.
template <class T>
std::string refusal(const json::Decoded<T>& decoded) {
  return decoded ? "<decoded>" : decoded.error();
}

TEST(CriteriaBodyTest, AConditionComesKeyedOrAsItsFieldsInOrder) {
  const CreateRuleConditionRequest expected{.context_key = "plan",
                                            .op = db::RuleOperator::NotIn,
                                            .value = Json::array({"free"}),
                                            .order_index = -2};
  // The unknown member "x" is ignored, not refused.
  EXPECT_EQ(
      decode_rule_condition(Json::parse(
          R"({"contextKey":"plan","operator":"NOT_IN","value":["free"],"orderIndex":-2,"x":1})")),
      expected);
  // In the sequence form the position stands for the name: context key, operator, value, order
  // index.
  EXPECT_EQ(decode_rule_condition(Json::parse(R"(["plan","NOT_IN",["free"],-2])")), expected);

  // Without an order index it is 0; a null value is a value.
  const CreateRuleConditionRequest plain{
      .context_key = "beta", .op = db::RuleOperator::Equals, .value = nullptr, .order_index = 0};
  EXPECT_EQ(decode_rule_condition(
                Json::parse(R"({"contextKey":"beta","operator":"EQUALS","value":null})")),
            plain);
  // Only the last element may be left out. Three elements decode with order index 0, while two are
  // refused below because the value is required.
  EXPECT_EQ(decode_rule_condition(Json::parse(R"(["beta","EQUALS",null])")), plain);
}

TEST(CriteriaBodyTest, RefusalsNameWhatIsWrong) {
  // Some rows sit right beside accepted input. An order index may be absent but not null, and
  // 2147483648 is one more than the largest i32, 2147483647. Operator words must match exactly, so
  // "in" is refused here although the reader of stored operators accepts it in any letter case.
  const std::vector<std::pair<std::string, std::string>> conditions = {
      {R"({"operator":"IN","value":1})", "missing field `contextKey`"},
      {R"({"contextKey":"k","operator":"IN"})", "missing field `value`"},
      {R"({"contextKey":"k","operator":"in","value":1})",
       "unknown variant `in`, expected one of `EQUALS`, `NOT_EQUALS`, `GREATER_THAN`, "
       "`LESS_THAN`, `GREATER_THAN_OR_EQUAL`, `LESS_THAN_OR_EQUAL`, `CONTAINS`, `STARTS_WITH`, "
       "`ENDS_WITH`, `REGEX`, `IN`, `NOT_IN`, `SEMVER_GREATER_THAN`, `SEMVER_LESS_THAN`"},
      {R"({"contextKey":"k","operator":"IN","value":1,"orderIndex":null})",
       "invalid type: unit value, expected i32"},
      {R"({"contextKey":"k","operator":"IN","value":1,"orderIndex":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"contextKey":5,"operator":"IN","value":1})",
       "invalid type: integer `5`, expected a string"},
      {R"(["k","IN"])",
       "invalid length 2, expected struct CreateRuleConditionRequest with 4 elements"},
      {R"(["k","IN",1,0,9])", "invalid length 5, expected fewer elements in array"},
      {R"("k")", "invalid type: string \"k\", expected struct CreateRuleConditionRequest"},
  };
  for (const auto& [text, message] : conditions) {
    EXPECT_EQ(refusal(decode_rule_condition(Json::parse(text))), message) << text;
  }

  EXPECT_EQ(refusal(decode_create_rule_group(
                Json::parse(R"({"criteriaId":"c","logicOperator":"Or","conditions":[]})"))),
            "unknown variant `Or`, expected one of `AND`, `OR`");
  // A create must name its conditions, whereas an update may leave them out.
  EXPECT_EQ(
      refusal(decode_create_rule_group(Json::parse(R"({"criteriaId":"c","logicOperator":"OR"})"))),
      "missing field `conditions`");
  // The sequence form needs both elements even though both fields are optional when keyed; an
  // update that changes nothing is written [null,null].
  EXPECT_EQ(refusal(decode_update_rule_group(Json::parse(R"(["OR"])"))),
            "invalid length 1, expected struct UpdateRuleGroupRequest with 2 elements");
  // A fractional weight is refused, not rounded. The message comes from the innermost record and
  // does not say which allocation was at fault.
  EXPECT_EQ(refusal(decode_set_variant_allocations(
                Json::parse(R"({"allocations":[{"variantControl":"on","weight":1.5}]})"))),
            "invalid type: floating point `1.5`, expected i32");
  EXPECT_EQ(refusal(decode_set_variant_allocations(
                Json::parse(R"({"allocations":[{"variantControl":"on"}]})"))),
            "missing field `weight`");
}

TEST(CriteriaBodyTest, UpdateFieldsAreOptionalAndNullKeepsWhatIsStored) {
  for (const char* text :
       {R"({})", R"({"logicOperator":null,"conditions":null})", R"([null,null])"}) {
    auto decoded = decode_update_rule_group(Json::parse(text));
    ASSERT_TRUE(decoded) << text << ": " << decoded.error();
    // Absent, null and positional null all have to equal a default request, which is how "leave
    // this field alone" is expressed.
    EXPECT_EQ(*decoded, logic::UpdateRuleGroupRequest{}) << text;
  }
  // An empty list is a value of its own: it asks for the conditions to be removed, where null
  // would keep them.
  auto cleared = decode_update_rule_group(Json::parse(R"({"conditions":[],"logicOperator":"OR"})"));
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(cleared->logic_operator, db::LogicOperator::Or);
  EXPECT_EQ(cleared->conditions, std::vector<CreateRuleConditionRequest>());
}

TEST(CriteriaBodyTest, GroupsAndAllocationsInBothForms) {
  // One expected group serves two mixed bodies: a keyed group holding a sequence condition, then a
  // sequence group holding a keyed one. The form is thus chosen for each record, not once for the
  // whole body.
  const logic::CreateRuleGroupRequest group{
      .criteria_id = "c-1",
      .logic_operator = db::LogicOperator::Or,
      .conditions = {
          {.context_key = "k", .op = db::RuleOperator::In, .value = 1, .order_index = 0}}};
  EXPECT_EQ(decode_create_rule_group(Json::parse(
                R"({"criteriaId":"c-1","logicOperator":"OR","conditions":[["k","IN",1]]})")),
            group);
  EXPECT_EQ(decode_create_rule_group(
                Json::parse(R"(["c-1","OR",[{"contextKey":"k","operator":"IN","value":1}]])")),
            group);

  // The spaces in " on " must survive, as the decoder does not trim names, and a weight of 0 is
  // accepted.
  const logic::SetVariantAllocationsRequest allocations{.allocations = {{" on ", 60}, {"off", 0}}};
  EXPECT_EQ(decode_set_variant_allocations(Json::parse(
                R"({"allocations":[{"variantControl":" on ","weight":60},["off",0]]})")),
            allocations);
  // The outer brackets are the request, whose only field is the list; the second pair is that
  // list, and the innermost pairs are the allocations. Dropping one level would change what each
  // element means.
  EXPECT_EQ(decode_set_variant_allocations(Json::parse(R"([[[" on ",60],["off",0]]])")),
            allocations);
}

}  // namespace
}  // namespace quorvel::rest::criteria_body_test
