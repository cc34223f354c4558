/*
 * Turns stored flag rows into the flat definitions that flags are evaluated from. The load first
 * reads the flag's closure, then the criteria of every stage in it, and only then converts, so a
 * failed read leaves no half-built result. Conversion runs from flag to stage to criterion to
 * condition, moving texts out of the rows on the way. The criteria map is shared by all flags of
 * one load and is used up as their stages are converted.
 */
#include "logic/delivery/evaluation_definitions.hpp"

#include <utility>
#include <vector>

#include "database/delivery/evaluation_definitions.hpp"
#include "database/pool.hpp"
#include "database/targeting/rule_vocabulary.hpp"

namespace quorvel::logic {
namespace {

using Loaded = std::expected<std::optional<LoadedEvaluationFlag>, EvaluationLoadFailure>;

std::unexpected<EvaluationLoadFailure> load_failed(EvaluationLoadStep step, ServiceError error) {
  return std::unexpected(EvaluationLoadFailure{.step = step, .error = std::move(error)});
}

evaluation::EvaluationCondition to_evaluation_condition(db::CriterionRuleCondition&& stored) {
  // Stored text is read leniently: what names none of the operators tests as IN.
  const auto op = db::parse_rule_operator(stored.operator_text).value_or(db::RuleOperator::In);
  return {.context_key = std::move(stored.context_key), .value = std::move(stored.value), .op = op};
}

// Consumes the record; groups, conditions and allocations keep the order they were stored in.
evaluation::EvaluationCriterion to_evaluation_criterion(db::StageCriterionRecord&& stored) {
  evaluation::EvaluationCriterion criterion{
      .rule_groups = {},
      .allocations = {},
      .selected_variant_control = std::move(stored.selected_variant_control),
      .priority = stored.priority,
      .variant_selection_mode = stored.variant_selection_mode,
  };
  criterion.rule_groups.reserve(stored.rule_groups.size());
  for (auto& group : stored.rule_groups) {
    evaluation::EvaluationRuleGroup rule_group{.conditions = {},
                                               .logic_operator = group.logic_operator};
    rule_group.conditions.reserve(group.conditions.size());
    for (auto& condition : group.conditions) {
      rule_group.conditions.push_back(to_evaluation_condition(std::move(condition)));
    }
    criterion.rule_groups.push_back(std::move(rule_group));
  }
  criterion.allocations.reserve(stored.variant_allocations.size());
  for (auto& allocation : stored.variant_allocations) {
    criterion.allocations.push_back(
        {.variant_control = std::move(allocation.variant_control), .weight = allocation.weight});
  }
  return criterion;
}

}  // namespace

evaluation::FlagDefinition to_flag_definition(db::EvaluationFlagRow&& flag,
                                              db::CriteriaByStage& criteria) {
  // A flag is on only when both switches agree: active with the kill switch enabled gives is_on
  // true, while an inactive flag gives false whatever its kill switch says.
  evaluation::FlagDefinition definition{
      .id = flag.id.to_string(),
      .key = std::move(flag.key),
      .feature_type = flag.feature_type,
      .dependency_ids = std::move(flag.depends_on),
      .stages = {},
      .variants = {},
      .enabled = flag.active,
      .is_on = flag.active && flag.kill_switch_enabled,
  };
  definition.stages.reserve(flag.stages.size());
  for (const auto& stage : flag.stages) {
    evaluation::EvaluationStage& evaluation_stage = definition.stages.emplace_back(
        evaluation::EvaluationStage{.environment_id = stage.environment_id.to_string(),
                                    .criteria = {},
                                    .enabled = stage.enabled});
    // Criteria are matched by the stage's own id, which the definition does not carry. A stage
    // without an entry keeps an empty list.
    if (auto found = criteria.find(stage.id); found != criteria.end()) {
      evaluation_stage.criteria.reserve(found->second.size());
      // The entry stays in the map with its criteria moved from, so a stage must not be converted
      // twice from the same map.
      for (auto& criterion : found->second) {
        evaluation_stage.criteria.push_back(to_evaluation_criterion(std::move(criterion)));
      }
    }
  }
  definition.variants.reserve(flag.variants.size());
  for (auto& variant : flag.variants) {
    definition.variants.push_back(
        {.control = std::move(variant.control), .value = std::move(variant.value)});
  }
  return definition;
}

std::string_view EvaluationLoadFailure::prefix() const {
  switch (step) {
    case EvaluationLoadStep::Feature:
      return "Failed to load feature: ";
    case EvaluationLoadStep::Dependency:
      return "Failed to load dependency: ";
    case EvaluationLoadStep::Criteria:
      return "Failed to load stage criteria: ";
  }
  // Reached only by a value outside the enumerators; without it the function would end without
  // returning.
  return "Failed to load feature: ";
}

std::string EvaluationLoadFailure::message() const {
  return std::string(prefix()) + error.message();
}

Loaded load_evaluation_definitions(db::Pool& pool, const Uuid& team_id, std::string_view key) {
  using Step = EvaluationLoadStep;
  auto connection = pool.acquire();
  // A connection that cannot be borrowed counts as a failure of the flag's lookup.
  if (!connection) return load_failed(Step::Feature, std::move(connection.error()));

  auto closure = db::load_evaluation_closure(*connection, team_id, key);
  if (!closure) return load_failed(Step::Feature, std::move(closure.error()));
  // An unknown key is a successful load with an empty result, distinct from the error above.
  if (!*closure) return std::optional<LoadedEvaluationFlag>();
  auto& flags = (*closure)->flags;
  // Checked before the criteria are read, so an incomplete closure costs no further read.
  if (const auto& missing = (*closure)->missing_dependency) {
    return load_failed(Step::Dependency, ServiceError::not_found(*missing));
  }

  // Gathered over the whole closure so that a single call fetches the criteria: two flags with
  // three stages each give six ids.
  std::vector<Uuid> stage_ids;
  for (const auto& flag : flags) {
    for (const auto& stage : flag.stages) stage_ids.push_back(stage.id);
  }
  auto criteria = db::load_evaluation_criteria(*connection, team_id, stage_ids);
  if (!criteria) return load_failed(Step::Criteria, std::move(criteria.error()));

  // Relies on the requested flag being the first row. Its key is copied here because the loop
  // below moves the rows' keys away.
  LoadedEvaluationFlag loaded{.id = flags.front().id, .key = flags.front().key, .definitions = {}};
  auto& definitions = loaded.definitions;
  definitions.reserve(flags.size());
  for (auto& flag : flags) {
    // Copied beforehand, so the map key does not depend on when the row is given up.
    const Uuid id = flag.id;
    definitions.emplace(id, to_flag_definition(std::move(flag), *criteria));
  }
  return std::optional<LoadedEvaluationFlag>(std::move(loaded));
}

}  // namespace quorvel::logic
