// The request bodies of the targeting endpoints, decoded strictly: keys matched exactly (unknown
// ones passed over, a repeated one already refused by the reader), a required key missing or a
// value of the wrong type refused with the decoder's message, operators only in their canonical
// spelling. Each record may also come as an array of its fields' values in declaration order.
#pragma once

#include <vector>

#include "core/json.hpp"
#include "logic/targeting/targeting_request.hpp"

namespace quorvel::rest {

// {"contextKey", "operator", "value" (any JSON value, null included), "orderIndex" (i32, 0 when
// absent; in the array form the fourth element may be left out)}.
json::Decoded<logic::CreateRuleConditionRequest> decode_rule_condition(const json::Json& value);

// {"criteriaId" (a string; its UUID form is the handler's check), "logicOperator",
// "conditions"}.
json::Decoded<logic::CreateRuleGroupRequest> decode_create_rule_group(const json::Json& value);

// {"logicOperator", "conditions"}, each absent or null to keep what is stored.
json::Decoded<logic::UpdateRuleGroupRequest> decode_update_rule_group(const json::Json& value);

// {"allocations": [{"variantControl", "weight" (i32)}, ...]}.
json::Decoded<logic::SetVariantAllocationsRequest> decode_set_variant_allocations(
    const json::Json& value);

// [{"priority" (i32, 0 when absent; null refused), "variantAllocations" ([{"variantControl",
// "weight"}] or null), "ruleGroups" ([{"logicOperator", "conditions"}] or null),
// "variantSelectionMode" ("WEIGHTED_SPLIT", "SPECIFIC_VARIANT" or null), "selectedVariantControl"
// (text or null)}, ...]; in the array form of a criterion all five values are given.
json::Decoded<std::vector<logic::CreateStageCriterionRequest>> decode_stage_criteria(
    const json::Json& value);

}  // namespace quorvel::rest
