// Targeting: whether the criteria of a flag's stage pick the subject of an evaluation, and
// which variant it gets. Conditions test context attributes, rule groups join conditions,
// criteria join rule groups, and the first matching criterion names a variant directly or by a
// weighted split over the subject's bucket.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "evaluation/model.hpp"
#include "evaluation/regex_cache.hpp"

namespace quorvel::evaluation {

struct CriteriaMatch {
  std::optional<std::string> variant;  // control of the chosen variant
  bool matched = false;                // also true for a stage without criteria
  EvaluationReason reason = EvaluationReason::Unknown;  // STATIC, TARGETING_MATCH or UNKNOWN
};

// Tests `criteria` in list order for the input's subject. `bucket_key` is the key whose
// weighted splits are decided: the requested flag's key, or a dependency's own key. A stage
// with a weighted criterion that has allocations needs a targeting key, whichever criterion
// would match. Never fails.
CriteriaMatch match_stage_criteria(const EvaluationInput& input, std::string_view bucket_key,
                                   const std::vector<EvaluationCriterion>& criteria);

// The choice of match_stage_criteria with the chosen control left where it is: the
// criterion's own, valid as long as the criteria.
struct CriteriaChoice {
  const std::string* variant = nullptr;
  bool matched = false;
  EvaluationReason reason = EvaluationReason::Unknown;
};
CriteriaChoice choose_stage_variant(const EvaluationInput& input, std::string_view bucket_key,
                                    const std::vector<EvaluationCriterion>& criteria);

// The value served for the chosen control: a copy of the first variant with that exact control,
// else JSON true (also when no control was chosen).
Json resolve_variant_value(const std::vector<EvaluationVariant>& variants,
                           const std::optional<std::string>& control);
// The first variant with exactly `control`, or nullptr (then JSON true is served).
const EvaluationVariant* find_variant(const std::vector<EvaluationVariant>& variants,
                                      std::string_view control);

// `value` read for `op`, as condition_holds reads it on every test of a condition without it.
PreparedCondition prepare_condition(const Json& value, db::RuleOperator op);
// Prepares every condition of `stages`.
void prepare_conditions(std::vector<EvaluationStage>& stages);

// One condition against the context attributes. A missing attribute, a null, array or object
// attribute, and a null or object condition value make every operator false, the negative
// ones included. `patterns` keeps the compiled REGEX patterns.
bool condition_holds(const EvaluationCondition& condition, const Attributes& attributes,
                     RegexCache& patterns);

}  // namespace quorvel::evaluation
