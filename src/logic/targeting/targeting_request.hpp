// The requests of the targeting endpoints (rule groups and variant allocations), the checks they
// pass before any transaction, and the conversions between them, the store's records and the
// answers.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "database/targeting/compound_rules.hpp"
#include "database/targeting/rule_vocabulary.hpp"
#include "database/targeting/variant_allocations.hpp"
#include "logic/targeting/stage_criteria.hpp"

namespace quorvel::logic {

// The longest context key and variant control the store holds, in characters.
inline constexpr std::size_t kMaxRuleContextKeyChars = 100;
inline constexpr std::size_t kMaxVariantControlChars = 100;
// The most weight a criterion's allocations may share out.
inline constexpr std::int32_t kMaxTotalAllocationWeight = 100;

struct CreateRuleGroupRequest {
  std::string criteria_id;  // UUID text, parsed by the handler
  db::LogicOperator logic_operator = db::LogicOperator::And;
  std::vector<CreateRuleConditionRequest> conditions;
  bool operator==(const CreateRuleGroupRequest&) const = default;
};

// Absent (or null) keeps what is stored; an empty condition list removes every condition.
struct UpdateRuleGroupRequest {
  std::optional<db::LogicOperator> logic_operator;
  std::optional<std::vector<CreateRuleConditionRequest>> conditions;
  bool operator==(const UpdateRuleGroupRequest&) const = default;
};

struct SetVariantAllocationsRequest {
  std::vector<CreateVariantAllocationRequest> allocations;
  bool operator==(const SetVariantAllocationsRequest&) const = default;
};

// In list order, the first failure decides: a context key that is not blank once trimmed of
// Unicode white space and holds at most 100 characters as it is stored (untrimmed), else
// InvalidInput "contextKey must be between 1 and 100 characters". Nothing else is checked
// (operators are valid from the decoder; values and order indexes are free).
Result<void> check_rule_conditions(std::span<const CreateRuleConditionRequest> conditions);

// At most kMaxCriterionAllocations allocations ("A criterion may have at most 1000 variant
// allocations, got <n>"), then in list order, each allocation's control before its weight: a control not blank once trimmed
// and of at most 100 characters as stored ("variantControl must be between 1 and 100
// characters"), a weight in 0..100
// ("weight must be between 0 and 100"); then the sum at most 100 ("Total weight exceeds 100:
// got <sum>"); then no control named twice, compared as sent ("Duplicate variantControl").
// All InvalidInput. A sum below 100 and an empty list pass.
Result<void> check_variant_allocations(std::span<const CreateVariantAllocationRequest> allocations);

// The store's records, in list order, every text as sent (untrimmed).
std::vector<db::NewRuleCondition> to_new_rule_conditions(
    std::span<const CreateRuleConditionRequest> conditions);
std::vector<db::NewVariantAllocation> to_new_variant_allocations(
    std::span<const CreateVariantAllocationRequest> allocations);

// The group with its stored conditions in row order, each operator read back through
// parse_rule_operator; a stored operator it cannot read is a data fault (logged, DatabaseError).
Result<CompoundRuleGroupResponse> to_rule_group_response(
    const Uuid& group_id, db::LogicOperator logic_operator,
    const std::vector<db::RuleConditionRow>& conditions);

// The group's conditions read on the pool (committed data) and the answer built from them.
Result<CompoundRuleGroupResponse> read_rule_group_response(const std::shared_ptr<db::Pool>& pool,
                                                           const db::RuleGroupRow& group);

// In row order, each with its stored id.
std::vector<VariantAllocationResponse> to_variant_allocation_responses(
    const std::vector<db::VariantAllocationRow>& allocations);

}  // namespace quorvel::logic
