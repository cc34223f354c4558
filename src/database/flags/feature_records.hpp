// The records in which the feature store hands flags, stages, variants and criteria to its
// callers, and the records callers give it to create or change them. All are plain values
// owned by whoever holds them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <pqxx/row>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/flags/feature_vocabulary.hpp"
#include "database/targeting/rule_vocabulary.hpp"

namespace quorvel::db {

// --- The flag ---------------------------------------------------------------------------------

// The 31 columns every flag lookup selects from `features` under the alias `f`, ending in
// "FROM features f"; each lookup appends its own WHERE, ORDER and paging text, which must
// therefore name the table as `f`.
inline constexpr std::string_view FEATURE_SELECT = R"(SELECT
  f.id AS feature_id, f.key AS feature_key, f.description, f.feature_type, f.team_id,
  f.created_at, f.kill_switch_enabled, f.kill_switch_activated_at, f.rollback_scheduled_at,
  f.active AS feature_enabled, f.emergency_override_reason, f.emergency_override_expires_at,
  f.emergency_override_actor_id, f.emergency_override_applied_at, f.lifecycle_stage, f.owner,
  f.purpose, f.reference_url, f.expires_at, f.cleanup_reason, f.tags, f.archived_at,
  f.deprecated_at, f.deprecation_notice, f.last_evaluated_at, f.evaluation_count_7d,
  f.evaluation_count_30d, f.evaluation_count_90d, f.flag_kind, f.flag_kind_source,
  f.flag_kind_confidence
FROM features f)";

// One row of FEATURE_SELECT, as stored.
struct FeatureRow {
  Uuid feature_id;
  std::string feature_key;
  std::optional<std::string> description;
  std::string feature_type;
  Uuid team_id;
  Timestamp created_at;
  bool kill_switch_enabled = true;
  std::optional<Timestamp> kill_switch_activated_at;
  std::optional<Timestamp> rollback_scheduled_at;
  bool feature_enabled = true;
  std::optional<std::string> emergency_override_reason;
  std::optional<Timestamp> emergency_override_expires_at;
  std::optional<Uuid> emergency_override_actor_id;
  std::optional<Timestamp> emergency_override_applied_at;
  std::string lifecycle_stage;
  std::optional<std::string> owner;
  std::optional<std::string> purpose;
  std::optional<std::string> reference_url;
  std::optional<Timestamp> expires_at;
  std::optional<std::string> cleanup_reason;
  std::vector<std::string> tags;
  std::optional<Timestamp> archived_at;
  std::optional<Timestamp> deprecated_at;
  std::optional<std::string> deprecation_notice;
  std::optional<Timestamp> last_evaluated_at;
  std::int64_t evaluation_count_7d = 0;
  std::int64_t evaluation_count_30d = 0;
  std::int64_t evaluation_count_90d = 0;
  std::optional<std::string> flag_kind;
  std::optional<std::string> flag_kind_source;
  std::optional<float> flag_kind_confidence;
};

// One dependency edge: the flag `feature_id` depends on the flag `depends_on_id`.
struct FeatureDependency {
  Uuid feature_id;
  Uuid depends_on_id;
  bool operator==(const FeatureDependency&) const = default;
};

// The flag as every lookup answers it.
struct Feature {
  Uuid id;
  std::string key;
  std::optional<std::string> description;
  FeatureType feature_type = FeatureType::Simple;
  Uuid team_id;
  Timestamp created_at;
  // True while the flag is served; false means the kill switch is on.
  bool kill_switch_enabled = true;
  std::optional<Timestamp> kill_switch_activated_at;
  std::optional<Timestamp> rollback_scheduled_at;
  bool active = true;
  std::optional<std::string> emergency_override_reason;
  std::optional<Timestamp> emergency_override_expires_at;
  std::optional<Uuid> emergency_override_actor_id;
  std::optional<Timestamp> emergency_override_applied_at;
  std::string lifecycle_stage;  // as stored: draft, active, deprecated, archived
  std::optional<std::string> owner;
  std::optional<std::string> purpose;
  std::optional<std::string> reference_url;
  std::optional<Timestamp> expires_at;
  std::optional<std::string> cleanup_reason;
  std::vector<std::string> tags;
  std::optional<Timestamp> archived_at;
  std::optional<Timestamp> deprecated_at;
  std::optional<std::string> deprecation_notice;
  std::optional<Timestamp> last_evaluated_at;
  std::int64_t evaluation_count_7d = 0;
  std::int64_t evaluation_count_30d = 0;
  std::int64_t evaluation_count_90d = 0;
  std::optional<FlagKind> flag_kind;
  std::optional<FlagKindSource> flag_kind_source;
  std::optional<float> flag_kind_confidence;
  std::vector<FeatureDependency> dependencies;

  bool operator==(const Feature&) const = default;
};

// Reads the 31 columns by name, so their place in the statement does not matter; a missing
// column, a NULL in a required one or a value of another type throws (the callers decode
// inside `decoded`, which turns that into a DatabaseError).
FeatureRow decode_feature_row(const pqxx::row& row);

// The flag built from the first of the rows of one flag (callers never pass an empty list).
// Kind and kind-source texts outside their words read as absent; a feature type outside its
// two words is a broken invariant and throws "Unknown feature type, this should never happen".
// The dependencies start empty: the lookups attach them.
Feature feature_from_row(std::vector<FeatureRow> rows);

// --- Stages -----------------------------------------------------------------------------------

// One row of `features_pipeline_stages` without its request and approval columns; decoded by
// position from "id, feature_id, environment_id, order_index, parent_stage_id, position,
// status, enabled".
struct FeatureStageRow {
  Uuid id;
  Uuid feature_id;
  Uuid environment_id;
  std::int32_t order_index = 0;
  std::optional<Uuid> parent_stage_id;
  std::string position;
  std::string status;  // one of the StageStatus words, exactly as stored
  bool enabled = false;
  bool operator==(const FeatureStageRow&) const = default;
};

FeatureStageRow decode_feature_stage_row(const pqxx::row& row);

// A stage with the name of its environment, as the update endpoint checks live stages.
struct StageEnvironmentRow {
  Uuid id;
  Uuid environment_id;
  std::string environment_name;
  std::string status;
  bool operator==(const StageEnvironmentRow&) const = default;
};

// --- Variants ---------------------------------------------------------------------------------

struct FeatureVariantRow {
  Uuid id;
  Uuid feature_id;
  std::string control;
  nlohmann::json value;
  VariantValueType value_type = VariantValueType::Boolean;
  std::optional<std::string> description;
  Timestamp created_at;
  Timestamp updated_at;
  bool operator==(const FeatureVariantRow&) const = default;
};

// By position: id, feature_id, control, value, value_type, description, created_at,
// updated_at. A value type outside the enum's labels throws with its "invalid value" text.
FeatureVariantRow decode_feature_variant_row(const pqxx::row& row);

// --- Creation and update ----------------------------------------------------------------------

struct NewFeatureVariant {
  std::string control;
  nlohmann::json value;
  VariantValueType value_type = VariantValueType::Boolean;
  std::optional<std::string> description;
};

// One stage to write. Only the parent's id is used (as `parent_stage_id`).
struct NewFeatureStage {
  std::string position;
  Uuid id;
  Uuid environment_id;
  std::optional<Uuid> parent_id;
  std::int32_t order_index = 0;
  // Written by insert_feature_stages (an enabled stage starts DEPLOYED); ignored by
  // create_feature_in_transaction and for stages an update keeps.
  bool enabled = false;
};

struct NewFeature {
  std::string key;
  std::string lifecycle_stage;  // stored lower-cased
  std::vector<std::string> tags;
  std::vector<NewFeatureStage> stages;
  std::vector<Uuid> dependencies;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::string> purpose;
  std::optional<std::string> reference_url;
  std::optional<std::string> cleanup_reason;
  // Absent and empty both mean no variants.
  std::optional<std::vector<NewFeatureVariant>> variants;
  Uuid team_id;
  std::optional<Timestamp> expires_at;
  FeatureType feature_type = FeatureType::Simple;
  std::optional<FlagKind> flag_kind;  // a kind chosen by the user
};

// A flag change. Absent fields keep the stored value; `json::Maybe` fields tell absent (keep)
// from null (clear). The stage tree and the dependency list are always replaced by the lists
// given; the variants only when given.
struct FeatureChanges {
  Uuid id;
  std::optional<std::string> key;
  std::optional<std::string> description;
  std::optional<FeatureType> feature_type;
  std::optional<std::string> lifecycle_stage;
  std::optional<std::vector<std::string>> tags;
  // Null, empty or white space only stores NULL; any other text is stored as given.
  json::Maybe<std::string> owner;
  json::Maybe<std::string> purpose;
  json::Maybe<std::string> reference_url;
  json::Maybe<std::string> cleanup_reason;
  json::Maybe<Timestamp> expires_at;
  json::Maybe<FlagKind> flag_kind;
  bool archive_confirmed = false;
  std::vector<NewFeatureStage> stages;
  std::vector<Uuid> dependencies;
  std::optional<std::vector<NewFeatureVariant>> variants;
};

// --- Targeting criteria -----------------------------------------------------------------------

struct CriterionAllocation {
  Uuid id;  // the stored row's id, stable across reads
  std::string variant_control;
  std::int32_t weight = 0;
  bool operator==(const CriterionAllocation&) const = default;
};

struct CriterionRuleCondition {
  Uuid id;
  std::string context_key;
  std::string operator_text;  // the stored `operator`, unchanged
  // As stored, except that an IN condition naming a context of the team holds its values.
  nlohmann::json value;
  std::int32_t order_index = 0;
  bool operator==(const CriterionRuleCondition&) const = default;
};

struct CriterionRuleGroup {
  Uuid id;
  LogicOperator logic_operator = LogicOperator::And;
  std::vector<CriterionRuleCondition> conditions;  // by order_index
  bool operator==(const CriterionRuleGroup&) const = default;
};

struct StageCriterionRecord {
  Uuid id;
  Uuid stage_id;
  std::int32_t priority = 0;
  VariantSelectionMode variant_selection_mode = VariantSelectionMode::WeightedSplit;
  std::optional<std::string> selected_variant_control;
  std::vector<CriterionAllocation> variant_allocations;  // by variant_control
  std::vector<CriterionRuleGroup> rule_groups;           // by creation time
  bool operator==(const StageCriterionRecord&) const = default;
};

struct NewStageCriterion {
  std::int32_t priority = 0;
  VariantSelectionMode variant_selection_mode = VariantSelectionMode::WeightedSplit;
  std::optional<std::string> selected_variant_control;
};

// --- Deletion ---------------------------------------------------------------------------------

// What stands in the way of deleting a flag; the endpoints turn it into DeleteBlocker values.
struct DeleteBlockerFacts {
  std::string key;
  Uuid team_id;
  std::string lifecycle_stage;  // as stored
  std::vector<std::string> active_stage_environments;  // names of live stages' environments
  bool code_scanned = false;  // the team has a code-reference repository
  std::int64_t code_references = 0;
  std::int64_t code_reference_repositories = 0;
  std::int64_t recent_single_evaluations = 0;  // last 7 days, bulk polls not counted
  std::vector<std::string> dependent_keys;     // archived dependents included, by key
  std::int64_t pending_approvals = 0;
  bool operator==(const DeleteBlockerFacts&) const = default;
};

}  // namespace quorvel::db
