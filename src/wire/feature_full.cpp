/*
 * Turns a flag and its related rows into the nested protobuf message that describes the whole
 * flag. The builder walks from the flag to its stages by flag id, then from each stage to its
 * criteria by stage id, and a helper fills in a criterion with its rule groups and allocations.
 * Lists keep the order in which the records hold them, since nothing is sorted here. The two text
 * helpers give times and JSON values one form throughout the message.
 */
#include "wire/feature_full.hpp"

#include <optional>
#include <utility>

#include "database/flags/feature_vocabulary.hpp"
#include "database/targeting/rule_vocabulary.hpp"

namespace quorvel::wire {
namespace {

// Each add_ call appends an empty entry that the parent message owns and returns a pointer to it,
// so filling the reference fills the message in place.
void fill_feature_full_criterion(cindral::StageCriterionFull& out,
                                 const db::StageCriterionRecord& criterion) {
  out.set_id(criterion.id.to_string());
  out.set_stage_id(criterion.stage_id.to_string());
  out.set_priority(criterion.priority);
  for (const db::CriterionRuleGroup& group : criterion.rule_groups) {
    cindral::RuleGroup& rule_group = *out.add_rule_groups();
    rule_group.set_id(group.id.to_string());
    rule_group.set_logic_operator(group.logic_operator == db::LogicOperator::Or ? "OR" : "AND");
    for (const db::CriterionRuleCondition& condition : group.conditions) {
      cindral::RuleCondition& rule = *rule_group.add_conditions();
      rule.set_id(condition.id.to_string());
      rule.set_context_key(condition.context_key);
      rule.set_operator_(condition.operator_text);
      rule.set_value(feature_json_text(condition.value));
      rule.set_order_index(condition.order_index);
    }
  }
  for (const db::CriterionAllocation& allocation : criterion.variant_allocations) {
    cindral::VariantAllocation& entry = *out.add_variant_allocations();
    entry.set_variant_control(allocation.variant_control);
    entry.set_weight(allocation.weight);
  }
  // Only SpecificVariant is tested for, so every other mode goes out as a weighted split. The
  // logic operator above works the same way, with "AND" for whatever is not Or.
  out.set_variant_selection_mode(
      criterion.variant_selection_mode == db::VariantSelectionMode::SpecificVariant
          ? "SPECIFIC_VARIANT"
          : "WEIGHTED_SPLIT");
  out.set_selected_variant_control(criterion.selected_variant_control.value_or(""));
}

std::string feature_optional_time_text(const std::optional<Timestamp>& at) {
  return at ? feature_time_text(*at) : std::string();
}

}  // namespace

std::string feature_time_text(Timestamp at) {
  return format_rfc3339(at, Rfc3339Style::PlusZero, Rfc3339Fraction::Auto);
}

std::string feature_json_text(const nlohmann::json& value) {
  // dump() throws on a string that is not valid UTF-8. Catching that here costs the one value its
  // text, while the rest of the flag is still built.
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// The flag is taken by value so that its key and description can be moved out; neither may be read
// from it after that. The maps are const and may serve many flags, so their rows are only read.
cindral::FeatureFull build_feature_snapshot_entry(db::Feature flag,
                                                  const SnapshotRelations& maps) {
  cindral::FeatureFull full;
  full.set_id(flag.id.to_string());
  full.set_key(std::move(flag.key));
  full.set_description(flag.description ? std::move(*flag.description) : std::string());
  full.set_feature_type(flag.feature_type == db::FeatureType::Contextual ? "Contextual"
                                                                          : "Simple");
  full.set_team_id(flag.team_id.to_string());
  full.set_created_at(feature_time_text(flag.created_at));
  full.set_kill_switch_enabled(flag.kill_switch_enabled);
  full.set_kill_switch_activated_at(feature_optional_time_text(flag.kill_switch_activated_at));
  full.set_rollback_scheduled_at(feature_optional_time_text(flag.rollback_scheduled_at));
  full.set_active(flag.active);

  if (auto stages = maps.stages_by_feature.find(flag.id);
      stages != maps.stages_by_feature.end()) {
    for (const db::FeatureStageRow& stage : stages->second) {
      cindral::FeatureStageFull& entry = *full.add_stages();
      entry.set_id(stage.id.to_string());
      entry.set_environment_id(stage.environment_id.to_string());
      entry.set_order_index(stage.order_index);
      entry.set_position(stage.position);
      entry.set_enabled(stage.enabled);
      auto criteria = maps.criteria_by_stage.find(stage.id);
      // The stage is already in the message at this point, so one without criteria is still sent,
      // with an empty list.
      if (criteria == maps.criteria_by_stage.end()) continue;
      for (const db::StageCriterionRecord& criterion : criteria->second) {
        fill_feature_full_criterion(*entry.add_criterias(), criterion);
      }
    }
  }

  for (const db::FeatureDependency& dependency : flag.dependencies) {
    cindral::FeatureDependencyFull& entry = *full.add_dependencies();
    entry.set_feature_id(dependency.feature_id.to_string());
    entry.set_depends_on_id(dependency.depends_on_id.to_string());
  }

  // A contextual flag with no entry in the map gets an empty variant list, not an error.
  if (flag.feature_type == db::FeatureType::Contextual) {
    if (auto variants = maps.variants_by_feature.find(flag.id);
        variants != maps.variants_by_feature.end()) {
      for (const db::FeatureVariantRow& variant : variants->second) {
        cindral::FeatureVariant& entry = *full.add_variants();
        entry.set_control(variant.control);
        entry.set_value(feature_json_text(variant.value));
      }
    }
  }
  return full;
}

}  // namespace quorvel::wire
