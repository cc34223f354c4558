// The targeting criteria of a stage as the API takes and answers them: the request of one
// criterion with its inline rule groups and allocations, and the answer of a stage's criteria
// with their rule groups, conditions and allocations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "database/flags/feature_records.hpp"
#include "database/flags/feature_vocabulary.hpp"
#include "database/targeting/rule_vocabulary.hpp"

namespace quorvel::logic {

// --- Requests ---------------------------------------------------------------------------------

struct CreateVariantAllocationRequest {
  std::string variant_control;
  std::int32_t weight = 0;
  bool operator==(const CreateVariantAllocationRequest&) const = default;
};

struct CreateRuleConditionRequest {
  std::string context_key;
  db::RuleOperator op = db::RuleOperator::Equals;
  nlohmann::json value;  // null included
  std::int32_t order_index = 0;
  bool operator==(const CreateRuleConditionRequest&) const = default;
};

// A rule group written together with its criterion.
struct InlineRuleGroupRequest {
  db::LogicOperator logic_operator = db::LogicOperator::And;
  std::vector<CreateRuleConditionRequest> conditions;
  bool operator==(const InlineRuleGroupRequest&) const = default;
};

struct CreateStageCriterionRequest {
  std::int32_t priority = 0;
  std::optional<std::vector<CreateVariantAllocationRequest>> variant_allocations;
  std::optional<std::vector<InlineRuleGroupRequest>> rule_groups;
  std::optional<db::VariantSelectionMode> variant_selection_mode;  // absent: weighted split
  std::optional<std::string> selected_variant_control;
  bool operator==(const CreateStageCriterionRequest&) const = default;
};

// The criterion rows of the requests, in list order: no mode stands for the weighted split.
std::vector<db::NewStageCriterion> to_new_stage_criteria(
    const std::vector<CreateStageCriterionRequest>& criteria);

// --- Answers ----------------------------------------------------------------------------------

struct VariantAllocationResponse {
  std::optional<std::string> id;
  std::string criteria_id;
  std::string variant_control;
  std::int32_t weight = 0;
  bool operator==(const VariantAllocationResponse&) const = default;
};

struct CompoundRuleConditionResponse {
  std::string id;
  std::string context_key;
  nlohmann::json value;  // as the store answers it
  std::int32_t order_index = 0;
  db::RuleOperator op = db::RuleOperator::Equals;
  bool operator==(const CompoundRuleConditionResponse&) const = default;
};

struct CompoundRuleGroupResponse {
  std::string id;
  std::vector<CompoundRuleConditionResponse> conditions;
  db::LogicOperator logic_operator = db::LogicOperator::And;
  bool operator==(const CompoundRuleGroupResponse&) const = default;
};

struct StageCriterionResponse {
  std::string id;
  std::string stage_id;
  std::vector<CompoundRuleGroupResponse> rule_groups;
  std::vector<VariantAllocationResponse> variant_allocations;
  std::optional<std::string> selected_variant_control;
  std::int32_t priority = 0;
  db::VariantSelectionMode variant_selection_mode = db::VariantSelectionMode::WeightedSplit;
  bool operator==(const StageCriterionResponse&) const = default;
};

// The stored criterion as the API answers it: ids as text, groups, conditions and allocations
// in stored order, each allocation with its stored id. A stored operator that names no rule
// operator is a fault of the data, not a rule to guess: it is logged and answered as a
// DatabaseError.
Result<StageCriterionResponse> to_stage_criterion_response(const db::StageCriterionRecord& record);
Result<std::vector<StageCriterionResponse>> to_stage_criterion_responses(
    const std::vector<db::StageCriterionRecord>& records);

// The JSON forms; an absent allocation id is written as null.
nlohmann::ordered_json to_json(const VariantAllocationResponse& allocation);
nlohmann::ordered_json to_json(const CompoundRuleConditionResponse& condition);
nlohmann::ordered_json to_json(const CompoundRuleGroupResponse& group);
nlohmann::ordered_json to_json(const StageCriterionResponse& criterion);

}  // namespace quorvel::logic
