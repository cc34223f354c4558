/*
 * Checks rule conditions and variant allocations before they are written, and converts them on the
 * way into the store and back out. Requests pass a check first and then to_new_rule_conditions or
 * to_new_variant_allocations, which copy without validating again. Stored rows return through the
 * response builders, where ids become text and operators are parsed. Apart from
 * read_rule_group_response, which queries the pool, the functions work purely on their arguments.
 */
#include "logic/targeting/targeting_request.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/text.hpp"
#include "logic/targeting/flag_limits.hpp"

namespace quorvel::logic {
namespace {

// Something left once trimmed, and no more than the column holds as stored: untrimmed. A text
// whose white space takes it over the limit is refused here rather than by the column, which
// would fail the whole change as a server error.
bool stored_length_within(std::string_view text, std::size_t max_chars) {
  // Blankness is judged on the trimmed text, length on the whole: 98 letters followed by three
  // spaces count as 101 characters and fail a limit of 100.
  return !text::trim(text).empty() && text::char_count(text) <= max_chars;
}

}  // namespace

Result<void> check_rule_conditions(std::span<const CreateRuleConditionRequest> conditions) {
  // An empty list passes, which lets an update remove a group's conditions.
  for (const auto& condition : conditions) {
    if (!stored_length_within(condition.context_key, kMaxRuleContextKeyChars)) {
      return fail(ServiceError::invalid_input(
          fmt::format("contextKey must be between 1 and {} characters", kMaxRuleContextKeyChars)));
    }
  }
  return {};
}

Result<void> check_variant_allocations(
    std::span<const CreateVariantAllocationRequest> allocations) {
  // The count is checked first, so an oversized list is refused before any of its texts are
  // examined.
  if (auto within = check_criterion_allocation_count(allocations.size()); !within) return within;
  // Each weight is within 0..100 when it is added, so the sum cannot overflow.
  std::int64_t total = 0;
  for (const auto& allocation : allocations) {
    if (!stored_length_within(allocation.variant_control, kMaxVariantControlChars)) {
      return fail(ServiceError::invalid_input(fmt::format(
          "variantControl must be between 1 and {} characters", kMaxVariantControlChars)));
    }
    if (allocation.weight < 0 || allocation.weight > kMaxTotalAllocationWeight) {
      return fail(ServiceError::invalid_input(
          fmt::format("weight must be between 0 and {}", kMaxTotalAllocationWeight)));
    }
    total += allocation.weight;
  }
  // The total is judged after the loop so that the message can give the full sum: weights 60 and
  // 50 are each in range but report 110.
  if (total > kMaxTotalAllocationWeight) {
    return fail(ServiceError::invalid_input(
        fmt::format("Total weight exceeds {}: got {}", kMaxTotalAllocationWeight, total)));
  }
  // The store keeps one allocation per control; a second one would fail the whole write.
  std::unordered_set<std::string_view> controls;
  for (const auto& allocation : allocations) {
    // insert reports false in second when the control is already there. The set holds views into
    // the request's strings, which outlive it, and compares them untrimmed, so "a" and "a " count
    // as different controls.
    if (!controls.insert(allocation.variant_control).second) {
      return fail(ServiceError::invalid_input("Duplicate variantControl"));
    }
  }
  return {};
}

std::vector<db::NewRuleCondition> to_new_rule_conditions(
    std::span<const CreateRuleConditionRequest> conditions) {
  std::vector<db::NewRuleCondition> out;
  out.reserve(conditions.size());
  for (const auto& condition : conditions) {
    // The operator is stored as text, which to_rule_group_response parses back. The order index is
    // copied as sent, neither renumbered nor checked for duplicates.
    out.push_back(db::NewRuleCondition{.context_key = condition.context_key,
                                       .operator_text = db::rule_operator_text(condition.op),
                                       .value = condition.value,
                                       .order_index = condition.order_index});
  }
  return out;
}

std::vector<db::NewVariantAllocation> to_new_variant_allocations(
    std::span<const CreateVariantAllocationRequest> allocations) {
  std::vector<db::NewVariantAllocation> out;
  out.reserve(allocations.size());
  for (const auto& allocation : allocations) {
    out.push_back(db::NewVariantAllocation{.variant_control = allocation.variant_control,
                                           .weight = allocation.weight});
  }
  return out;
}

Result<CompoundRuleGroupResponse> to_rule_group_response(
    const Uuid& group_id, db::LogicOperator logic_operator,
    const std::vector<db::RuleConditionRow>& conditions) {
  CompoundRuleGroupResponse out{
      .id = group_id.to_string(), .conditions = {}, .logic_operator = logic_operator};
  out.conditions.reserve(conditions.size());
  for (const auto& condition : conditions) {
    auto op = db::stored_rule_operator(condition.id, condition.operator_text);
    // One unreadable operator fails the whole answer; leaving out the condition would show the
    // client a group with different rules.
    if (!op) return fail(std::move(op).error());
    out.conditions.push_back(CompoundRuleConditionResponse{.id = condition.id.to_string(),
                                                           .context_key = condition.context_key,
                                                           .value = condition.value,
                                                           .order_index = condition.order_index,
                                                           .op = *op});
  }
  return out;
}

Result<CompoundRuleGroupResponse> read_rule_group_response(const std::shared_ptr<db::Pool>& pool,
                                                           const db::RuleGroupRow& group) {
  // This read does not go through a caller's transaction, so call it after the commit: conditions
  // written in a transaction that is still open would not appear. The logic operator is taken from
  // the given row and is not read again.
  auto conditions = db::CompoundRulesRepository(pool).get_rule_conditions(group.id);
  if (!conditions) return fail(std::move(conditions).error());
  return to_rule_group_response(group.id, group.logic_operator, *conditions);
}

std::vector<VariantAllocationResponse> to_variant_allocation_responses(
    const std::vector<db::VariantAllocationRow>& allocations) {
  std::vector<VariantAllocationResponse> out;
  out.reserve(allocations.size());
  for (const auto& allocation : allocations) {
    out.push_back(VariantAllocationResponse{.id = allocation.id.to_string(),
                                            .criteria_id = allocation.criteria_id.to_string(),
                                            .variant_control = allocation.variant_control,
                                            .weight = allocation.weight});
  }
  return out;
}

}  // namespace quorvel::logic
