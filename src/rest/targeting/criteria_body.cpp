/*
 * Turns the JSON bodies of the targeting requests into typed request structs, or into the error of
 * the first field that fails. Each record reader names its keys in one array, gets one pointer per
 * key from criteria_record_fields, and reads the fields in key order through the required,
 * optional and integer-or-zero helpers. Larger bodies are built from the same pieces: a criterion
 * holds allocations and rule groups, and a rule group holds conditions read by
 * decode_rule_condition. No state is kept between calls. The readers look at shape and type only;
 * whether the fields fit together is not asked here.
 */
#include "rest/targeting/criteria_body.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "database/flags/feature_vocabulary.hpp"

namespace quorvel::rest {
namespace {

using json::Json;

// The result lines up with keys by index: (*fields)[i] belongs to keys[i] and is null when that
// field was not given. The same order is the element order of the array form, so moving a name in
// a kKeys array changes the accepted input as well as the indexes used below it. optional_tail is
// how many of the last elements the array form may leave out.
json::Decoded<std::vector<const Json*>> criteria_record_fields(
    const Json& value, std::string_view record, std::span<const std::string_view> keys,
    std::size_t optional_tail = 0) {
  return json::record_fields(value, record, keys, optional_tail);
}

// A field that must be given (null is a value like any other: it passes only where T takes it).
template <class T, class Read>
json::Decoded<T> criteria_required(const Json* field, std::string_view key, Read&& read) {
  if (field == nullptr) return std::unexpected(json::missing_field(key));
  return std::forward<Read>(read)(*field);
}

// A field whose absence and null both mean "not given".
template <class T, class Read>
json::Decoded<std::optional<T>> criteria_optional(const Json* field, Read&& read) {
  if (field == nullptr || field->is_null()) return std::optional<T>();
  auto read_value = std::forward<Read>(read)(*field);
  // Decoded<T> and Decoded<std::optional<T>> are different types, so the error has to be moved
  // across. A value of the wrong type stays an error and is not taken for "not given".
  if (!read_value) return std::unexpected(std::move(read_value.error()));
  return std::optional<T>(std::move(*read_value));
}

// A 32-bit integer whose absence means 0; null is no number.
json::Decoded<std::int32_t> criteria_integer_or_zero(const Json* field) {
  if (field == nullptr) return 0;
  return json::read_integer<std::int32_t>(*field);
}

// Wraps the list read in one function, so that it can be handed to criteria_required and
// criteria_optional alike.
json::Decoded<std::vector<logic::CreateRuleConditionRequest>> read_rule_conditions(
    const Json& value) {
  return json::read_array_of<logic::CreateRuleConditionRequest>(value, decode_rule_condition);
}

// The object {"weight": 30, "variantControl": "on"} and the array ["on", 30] give the same
// allocation. The weight is held only to its 32-bit type: neither its sign nor the sum over a list
// is looked at here.
json::Decoded<logic::CreateVariantAllocationRequest> read_variant_allocation(const Json& value) {
  static constexpr std::array<std::string_view, 2> kKeys = {"variantControl", "weight"};
  auto fields = criteria_record_fields(value, "CreateVariantAllocationRequest", kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto control = criteria_required<std::string>((*fields)[0], kKeys[0], json::read_string);
  if (!control) return std::unexpected(std::move(control.error()));
  auto weight =
      criteria_required<std::int32_t>((*fields)[1], kKeys[1], json::read_integer<std::int32_t>);
  if (!weight) return std::unexpected(std::move(weight.error()));
  return logic::CreateVariantAllocationRequest{.variant_control = std::move(*control),
                                               .weight = *weight};
}

// Serves both the optional list inside a criterion and the required one of
// decode_set_variant_allocations, so a change to the element format reaches both bodies.
json::Decoded<std::vector<logic::CreateVariantAllocationRequest>> read_variant_allocations(
    const Json& value) {
  return json::read_array_of<logic::CreateVariantAllocationRequest>(value, read_variant_allocation);
}

// Has no criteriaId, unlike CreateRuleGroupRequest, because the group arrives nested in its
// criterion. Both fields are required: a null list of conditions goes to the array reader and does
// not count as left out.
json::Decoded<logic::InlineRuleGroupRequest> read_inline_rule_group(const Json& value) {
  static constexpr std::array<std::string_view, 2> kKeys = {"logicOperator", "conditions"};
  auto fields = criteria_record_fields(value, "InlineRuleGroupRequest", kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto op = criteria_required<db::LogicOperator>((*fields)[0], kKeys[0], db::read_logic_operator);
  if (!op) return std::unexpected(std::move(op.error()));
  auto conditions = criteria_required<std::vector<logic::CreateRuleConditionRequest>>(
      (*fields)[1], kKeys[1], read_rule_conditions);
  if (!conditions) return std::unexpected(std::move(conditions.error()));
  return logic::InlineRuleGroupRequest{.logic_operator = *op, .conditions = std::move(*conditions)};
}

json::Decoded<std::vector<logic::InlineRuleGroupRequest>> read_inline_rule_groups(
    const Json& value) {
  return json::read_array_of<logic::InlineRuleGroupRequest>(value, read_inline_rule_group);
}

// {"priority": 2} alone is a complete criterion: the other four fields become empty optionals. An
// empty list is not the same as null, since "ruleGroups": [] goes to the reader and arrives as a
// given list without elements.
json::Decoded<logic::CreateStageCriterionRequest> read_stage_criterion(const Json& value) {
  static constexpr std::array<std::string_view, 5> kKeys = {"priority", "variantAllocations",
                                                            "ruleGroups", "variantSelectionMode",
                                                            "selectedVariantControl"};
  auto fields = criteria_record_fields(value, "CreateStageCriterionRequest", kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto priority = criteria_integer_or_zero((*fields)[0]);
  if (!priority) return std::unexpected(std::move(priority.error()));
  auto allocations = criteria_optional<std::vector<logic::CreateVariantAllocationRequest>>(
      (*fields)[1], read_variant_allocations);
  if (!allocations) return std::unexpected(std::move(allocations.error()));
  auto groups = criteria_optional<std::vector<logic::InlineRuleGroupRequest>>(
      (*fields)[2], read_inline_rule_groups);
  if (!groups) return std::unexpected(std::move(groups.error()));
  // The mode and selectedVariantControl are read independently of each other. A body that gives
  // one without the other still decodes, and the caller receives just what was given.
  auto mode =
      criteria_optional<db::VariantSelectionMode>((*fields)[3], db::parse_variant_selection_mode);
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto control = criteria_optional<std::string>((*fields)[4], json::read_string);
  if (!control) return std::unexpected(std::move(control.error()));
  return logic::CreateStageCriterionRequest{.priority = *priority,
                                            .variant_allocations = std::move(*allocations),
                                            .rule_groups = std::move(*groups),
                                            .variant_selection_mode = *mode,
                                            .selected_variant_control = std::move(*control)};
}

}  // namespace

// The body is the array itself, with no object around it, whereas decode_set_variant_allocations
// expects its list under a key.
json::Decoded<std::vector<logic::CreateStageCriterionRequest>> decode_stage_criteria(
    const Json& value) {
  return json::read_array_of<logic::CreateStageCriterionRequest>(value, read_stage_criterion);
}

json::Decoded<logic::CreateRuleConditionRequest> decode_rule_condition(const Json& value) {
  static constexpr std::array<std::string_view, 4> kKeys = {"contextKey", "operator", "value",
                                                            "orderIndex"};
  // The optional tail of 1 covers orderIndex alone. An array of three elements leaves the fourth
  // pointer null, and criteria_integer_or_zero then makes order_index 0.
  auto fields = criteria_record_fields(value, "CreateRuleConditionRequest", kKeys, 1);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto key = criteria_required<std::string>((*fields)[0], kKeys[0], json::read_string);
  if (!key) return std::unexpected(std::move(key.error()));
  auto op = criteria_required<db::RuleOperator>((*fields)[1], kKeys[1], db::read_rule_operator);
  if (!op) return std::unexpected(std::move(op.error()));
  // The reader hands on a copy of the JSON value without comparing its type with the operator.
  // {"value": null} yields a null operand, while a body without "value" stops with the
  // missing-field error; criteria_optional would blur the two.
  auto operand = criteria_required<Json>(
      (*fields)[2], kKeys[2], [](const Json& given) -> json::Decoded<Json> { return given; });
  if (!operand) return std::unexpected(std::move(operand.error()));
  auto order_index = criteria_integer_or_zero((*fields)[3]);
  if (!order_index) return std::unexpected(std::move(order_index.error()));
  return logic::CreateRuleConditionRequest{.context_key = std::move(*key),
                                           .op = *op,
                                           .value = std::move(*operand),
                                           .order_index = *order_index};
}

// The order of the reads decides which error is reported: a body with a number as criteriaId and
// no logicOperator is answered for criteriaId.
json::Decoded<logic::CreateRuleGroupRequest> decode_create_rule_group(const Json& value) {
  static constexpr std::array<std::string_view, 3> kKeys = {"criteriaId", "logicOperator",
                                                            "conditions"};
  auto fields = criteria_record_fields(value, "CreateRuleGroupRequest", kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto criteria_id = criteria_required<std::string>((*fields)[0], kKeys[0], json::read_string);
  if (!criteria_id) return std::unexpected(std::move(criteria_id.error()));
  auto op = criteria_required<db::LogicOperator>((*fields)[1], kKeys[1], db::read_logic_operator);
  if (!op) return std::unexpected(std::move(op.error()));
  auto conditions = criteria_required<std::vector<logic::CreateRuleConditionRequest>>(
      (*fields)[2], kKeys[2], read_rule_conditions);
  if (!conditions) return std::unexpected(std::move(conditions.error()));
  return logic::CreateRuleGroupRequest{.criteria_id = std::move(*criteria_id),
                                       .logic_operator = *op,
                                       .conditions = std::move(*conditions)};
}

// Empty optionals carry "keep" to the caller, so {"conditions": []} must stay distinct from
// {"conditions": null}: the first arrives as a given list without elements, the second as no list.
// The array form has no optional tail here, so it fills both places, as in [null, null].
json::Decoded<logic::UpdateRuleGroupRequest> decode_update_rule_group(const Json& value) {
  static constexpr std::array<std::string_view, 2> kKeys = {"logicOperator", "conditions"};
  auto fields = criteria_record_fields(value, "UpdateRuleGroupRequest", kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto op = criteria_optional<db::LogicOperator>((*fields)[0], db::read_logic_operator);
  if (!op) return std::unexpected(std::move(op.error()));
  auto conditions = criteria_optional<std::vector<logic::CreateRuleConditionRequest>>(
      (*fields)[1], read_rule_conditions);
  if (!conditions) return std::unexpected(std::move(conditions.error()));
  return logic::UpdateRuleGroupRequest{.logic_operator = *op, .conditions = std::move(*conditions)};
}

// The list is required, unlike variantAllocations in a criterion: the body {} gets the
// missing-field error for "allocations" and does not pass as an empty list.
json::Decoded<logic::SetVariantAllocationsRequest> decode_set_variant_allocations(
    const Json& value) {
  static constexpr std::array<std::string_view, 1> kKeys = {"allocations"};
  auto fields = criteria_record_fields(value, "SetVariantAllocationsRequest", kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto allocations = criteria_required<std::vector<logic::CreateVariantAllocationRequest>>(
      (*fields)[0], kKeys[0], read_variant_allocations);
  if (!allocations) return std::unexpected(std::move(allocations.error()));
  return logic::SetVariantAllocationsRequest{.allocations = std::move(*allocations)};
}

}  // namespace quorvel::rest
