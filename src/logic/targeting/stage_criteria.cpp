/*
 * Converts targeting criteria between shapes: requests become rows to insert, stored records
 * become answer structs, and answer structs become JSON. The record conversion works from the
 * criterion down to its groups and conditions, and reports an error only where a stored operator
 * text does not parse. The JSON overloads nest the same way through one list helper, and their
 * keys come out in the order they are assigned, since ordered_json keeps insertion order.
 */
#include "logic/targeting/stage_criteria.hpp"

#include <utility>

namespace quorvel::logic {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The operator is stored as text and parsed here, with the condition's id passed along. A text
// that does not parse fails the conversion instead of falling back to the default operator of the
// answer struct.
Result<CompoundRuleConditionResponse> criterion_condition_response(
    const db::CriterionRuleCondition& condition) {
  auto op = db::stored_rule_operator(condition.id, condition.operator_text);
  if (!op) return fail(std::move(op).error());
  return CompoundRuleConditionResponse{.id = condition.id.to_string(),
                                       .context_key = condition.context_key,
                                       .value = condition.value,
                                       .order_index = condition.order_index,
                                       .op = *op};
}

// The element type picks the to_json overload. An empty vector gives [] and not null, because the
// list starts out as an array.
template <typename Item>
OrderedJson criteria_list_json(const std::vector<Item>& items) {
  OrderedJson list = OrderedJson::array();
  for (const auto& item : items) list.push_back(to_json(item));
  return list;
}

}  // namespace

// Row i belongs to request i, and write_criterion_targeting pairs ids with requests by that index.
// Rule groups and allocations are not part of these rows; they are written separately, once the
// criterion ids exist.
std::vector<db::NewStageCriterion> to_new_stage_criteria(
    const std::vector<CreateStageCriterionRequest>& criteria) {
  std::vector<db::NewStageCriterion> rows;
  rows.reserve(criteria.size());
  for (const auto& criterion : criteria) {
    rows.push_back(db::NewStageCriterion{
        .priority = criterion.priority,
        .variant_selection_mode =
            criterion.variant_selection_mode.value_or(db::VariantSelectionMode::WeightedSplit),
        .selected_variant_control = criterion.selected_variant_control,
    });
  }
  return rows;
}

// One unreadable condition fails the whole criterion, so no answer goes out with a condition left
// out, which would read as a different rule.
Result<StageCriterionResponse> to_stage_criterion_response(const db::StageCriterionRecord& record) {
  StageCriterionResponse out{.id = record.id.to_string(),
                             .stage_id = record.stage_id.to_string(),
                             .rule_groups = {},
                             .variant_allocations = {},
                             .selected_variant_control = record.selected_variant_control,
                             .priority = record.priority,
                             .variant_selection_mode = record.variant_selection_mode};
  out.rule_groups.reserve(record.rule_groups.size());
  for (const auto& group : record.rule_groups) {
    CompoundRuleGroupResponse group_out{
        .id = group.id.to_string(), .conditions = {}, .logic_operator = group.logic_operator};
    group_out.conditions.reserve(group.conditions.size());
    for (const auto& condition : group.conditions) {
      auto converted = criterion_condition_response(condition);
      if (!converted) return fail(std::move(converted).error());
      group_out.conditions.push_back(std::move(*converted));
    }
    out.rule_groups.push_back(std::move(group_out));
  }
  out.variant_allocations.reserve(record.variant_allocations.size());
  for (const auto& allocation : record.variant_allocations) {
    // The criterion id comes from the answer being built, so each allocation's criteria_id equals
    // the id of the criterion that holds it.
    out.variant_allocations.push_back({.id = allocation.id.to_string(),
                                       .criteria_id = out.id,
                                       .variant_control = allocation.variant_control,
                                       .weight = allocation.weight});
  }
  return out;
}

// Stops at the first record that fails and returns its error; the answers converted so far are
// dropped.
Result<std::vector<StageCriterionResponse>> to_stage_criterion_responses(
    const std::vector<db::StageCriterionRecord>& records) {
  std::vector<StageCriterionResponse> out;
  out.reserve(records.size());
  for (const auto& record : records) {
    auto converted = to_stage_criterion_response(record);
    if (!converted) return fail(std::move(converted).error());
    out.push_back(std::move(*converted));
  }
  return out;
}

OrderedJson to_json(const VariantAllocationResponse& allocation) {
  OrderedJson out = OrderedJson::object();
  out["id"] = allocation.id ? OrderedJson(*allocation.id) : OrderedJson(nullptr);
  out["criteriaId"] = allocation.criteria_id;
  out["variantControl"] = allocation.variant_control;
  out["weight"] = allocation.weight;
  return out;
}

OrderedJson to_json(const CompoundRuleConditionResponse& condition) {
  OrderedJson out = OrderedJson::object();
  out["id"] = condition.id;
  out["contextKey"] = condition.context_key;
  out["operator"] = db::rule_operator_text(condition.op);
  // json and ordered_json are distinct types, so the value is converted. Members of an object
  // value come out sorted by key, as json holds them, not in the order they were first sent.
  out["value"] = OrderedJson(condition.value);
  out["orderIndex"] = condition.order_index;
  return out;
}

OrderedJson to_json(const CompoundRuleGroupResponse& group) {
  OrderedJson out = OrderedJson::object();
  out["id"] = group.id;
  out["logicOperator"] = db::logic_operator_text(group.logic_operator);
  out["conditions"] = criteria_list_json(group.conditions);
  return out;
}

OrderedJson to_json(const StageCriterionResponse& criterion) {
  OrderedJson out = OrderedJson::object();
  out["id"] = criterion.id;
  out["stageId"] = criterion.stage_id;
  out["priority"] = criterion.priority;
  out["ruleGroups"] = criteria_list_json(criterion.rule_groups);
  out["variantAllocations"] = criteria_list_json(criterion.variant_allocations);
  out["variantSelectionMode"] = db::json_text(criterion.variant_selection_mode);
  // The key is written even without a selected variant, so readers find it in every criterion.
  out["selectedVariantControl"] = criterion.selected_variant_control
                                      ? OrderedJson(*criterion.selected_variant_control)
                                      : OrderedJson(nullptr);
  return out;
}

}  // namespace quorvel::logic
