// Restoring a flag's configuration from a stored version snapshot, inside the rollback's
// transaction. A rollback brings back configuration, never live state: the kill switch, its
// schedule and the emergency override stay as they are, stages that survive keep their status,
// serving flag, request and approval marks and everything that hangs on them (contexts, canary
// gates, scheduled changes), and a stage the snapshot brings back starts NOT_DEPLOYED. A live
// stage that the snapshot would remove or move is refused, as a flag update refuses it.
#include "database/flags/feature_restore.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/text.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/flags/feature_snapshot.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {
namespace {

// Every configuration column of the flag; the kill-switch, override and `active` columns are
// live state and stay.
constexpr std::string_view kRestoreFeatureRowSql = R"(
  UPDATE features SET
    key = $2, description = $3, feature_type = $4, lifecycle_stage = $5, owner = $6,
    purpose = $7, reference_url = $8, expires_at = $9, cleanup_reason = $10, tags = $11::text[],
    archived_at = $12, deprecated_at = $13, deprecation_notice = $14
  WHERE id = $1)";

// The criteria of stages that survived the stage replacement; those of removed stages went with
// them, new stages have none.
constexpr std::string_view kRestoreDeleteCriteriaSql = R"(
  DELETE FROM feature_stage_criteria
  WHERE stage_id IN (SELECT id FROM features_pipeline_stages WHERE feature_id = $1))";

// Each table of the criteria tree is written with one statement from a JSON array of rows, so
// the number of statements does not grow with the size of the snapshot.
constexpr std::string_view kRestoreInsertCriteriaSql = R"(
  INSERT INTO feature_stage_criteria
    (id, stage_id, priority, variant_selection_mode, selected_variant_control)
  SELECT r.id, r.stage_id, r.priority, r.mode::variant_selection_mode, r.selected
  FROM jsonb_to_recordset($1::jsonb)
    AS r(id uuid, stage_id uuid, priority int, mode text, selected text))";

constexpr std::string_view kRestoreInsertAllocationsSql = R"(
  INSERT INTO variant_allocations (criteria_id, variant_control, weight)
  SELECT r.criteria_id, r.variant_control, r.weight
  FROM jsonb_to_recordset($1::jsonb) AS r(criteria_id uuid, variant_control text, weight int))";

constexpr std::string_view kRestoreInsertRuleGroupsSql = R"(
  INSERT INTO rule_groups (id, criteria_id, logic_operator)
  SELECT r.id, r.criteria_id, r.logic_operator
  FROM jsonb_to_recordset($1::jsonb) AS r(id uuid, criteria_id uuid, logic_operator text))";

constexpr std::string_view kRestoreInsertConditionsSql = R"(
  INSERT INTO rule_conditions (id, group_id, context_key, operator, value, order_index)
  SELECT r.id, r.group_id, r.context_key, r.operator, r.value, r.order_index
  FROM jsonb_to_recordset($1::jsonb)
    AS r(id uuid, group_id uuid, context_key text, operator text, value jsonb, order_index int))";

// The environments of stored live stages that the snapshot leaves out or puts elsewhere, sorted
// and without repeats; empty when every live stage stays where it is.
std::vector<std::string> moved_live_stages(const std::vector<StageEnvironmentRow>& stored,
                                           const std::vector<FeatureStageSnapshot>& restored) {
  std::unordered_map<Uuid, Uuid> environment_of;
  for (const auto& stage : restored) environment_of.emplace(stage.id, stage.environment_id);
  std::set<std::string> names;
  for (const auto& stage : stored) {
    if (!is_live_stage_status(stage.status)) continue;
    auto found = environment_of.find(stage.id);
    if (found == environment_of.end() || found->second != stage.environment_id) {
      names.insert(stage.environment_name);
    }
  }
  return {names.begin(), names.end()};
}

Result<std::vector<NewFeatureVariant>> restored_variants(
    std::vector<FeatureVariantSnapshot> variants) {
  std::vector<NewFeatureVariant> out;
  out.reserve(variants.size());
  for (auto& variant : variants) {
    const std::string word = text::to_lower_ascii(variant.value_type);
    auto type = parse_variant_value_type(word);
    if (!type) {
      return fail(ServiceError::invalid_input("Invalid snapshot variant value type: " + word));
    }
    out.push_back(NewFeatureVariant{.control = std::move(variant.control),
                                    .value = std::move(variant.value),
                                    .value_type = *type,
                                    .description = std::move(variant.description)});
  }
  return out;
}

Result<void> restore_insert_rows(Tx& tx, std::string_view sql, const json::Json& rows) {
  if (rows.empty()) return {};
  auto inserted = tx.exec(sql, rows.dump());
  if (!inserted) return fail(std::move(inserted.error()));
  return {};
}

// The criteria with their allocations, rule groups and conditions, under the snapshot's ids
// (allocations get new ones); condition values as the snapshot holds them.
Result<void> insert_restored_criteria(Tx& tx, const std::vector<StageCriterionSnapshot>& criteria) {
  json::Json criterion_rows = json::Json::array();
  json::Json allocation_rows = json::Json::array();
  json::Json group_rows = json::Json::array();
  json::Json condition_rows = json::Json::array();
  for (const auto& criterion : criteria) {
    const std::string criterion_id = criterion.id.to_string();
    criterion_rows.push_back({{"id", criterion_id},
                              {"stage_id", criterion.stage_id.to_string()},
                              {"priority", criterion.priority},
                              {"mode", criterion.variant_selection_mode},
                              {"selected", criterion.selected_variant_control
                                               ? json::Json(*criterion.selected_variant_control)
                                               : json::Json(nullptr)}});
    for (const auto& allocation : criterion.variant_allocations) {
      allocation_rows.push_back({{"criteria_id", criterion_id},
                                 {"variant_control", allocation.variant_control},
                                 {"weight", allocation.weight}});
    }
    for (const auto& group : criterion.rule_groups) {
      const std::string group_id = group.id.to_string();
      group_rows.push_back({{"id", group_id},
                            {"criteria_id", criterion_id},
                            {"logic_operator", group.logic_operator}});
      for (const auto& condition : group.conditions) {
        condition_rows.push_back({{"id", condition.id.to_string()},
                                  {"group_id", group_id},
                                  {"context_key", condition.context_key},
                                  {"operator", condition.op},
                                  {"value", condition.value},
                                  {"order_index", condition.order_index}});
      }
    }
  }
  // A criterion before its allocations and groups, a group before its conditions.
  for (const auto& [sql, rows] : {std::pair{kRestoreInsertCriteriaSql, &criterion_rows},
                                  std::pair{kRestoreInsertAllocationsSql, &allocation_rows},
                                  std::pair{kRestoreInsertRuleGroupsSql, &group_rows},
                                  std::pair{kRestoreInsertConditionsSql, &condition_rows}}) {
    if (auto inserted = restore_insert_rows(tx, sql, *rows); !inserted) return inserted;
  }
  return {};
}

std::string restore_joined(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += separator;
    out += texts[i];
  }
  return out;
}

}  // namespace

Result<Feature> restore_feature_from_snapshot(Tx& tx, const Uuid& feature_id, json::Json snapshot,
                                              bool archive_confirmed) {
  auto parsed = parse_feature_config_snapshot(snapshot);
  if (!parsed) return fail(std::move(parsed.error()));
  FeatureConfigSnapshot& restored = *parsed;
  if (restored.feature.id != feature_id) {
    return fail(ServiceError::invalid_input("Snapshot does not belong to this feature"));
  }

  auto current = fetch_features_with_dependencies(tx, feature_id);
  if (!current) return fail(std::move(current.error()));
  if (restored.feature.key != current->key) {
    if (auto available =
            ensure_feature_key_available(tx, current->team_id, restored.feature.key, feature_id);
        !available) {
      return fail(std::move(available.error()));
    }
  }
  if (restored.feature.lifecycle_stage == "archived" && !archive_confirmed) {
    auto blockers = archive_blockers(tx, feature_id);
    if (!blockers) return fail(std::move(blockers.error()));
    if (!blockers->empty()) {
      return fail(ServiceError::invalid_input("Archive confirmation required: " +
                                              restore_joined(*blockers, ", ")));
    }
  }
  auto stored_stages = list_stages_with_environment_names(tx, feature_id);
  if (!stored_stages) return fail(std::move(stored_stages.error()));
  if (auto moved = moved_live_stages(*stored_stages, restored.stages); !moved.empty()) {
    return fail(ServiceError::live_stage_change(std::move(moved)));
  }
  auto variants = restored_variants(std::move(restored.variants));
  if (!variants) return fail(std::move(variants.error()));

  const FeatureSnapshotMetadata& f = restored.feature;
  if (auto updated =
          tx.exec(kRestoreFeatureRowSql, feature_id, f.key, f.description, f.feature_type,
                  f.lifecycle_stage, f.owner, f.purpose, f.reference_url, f.expires_at,
                  f.cleanup_reason, f.tags, f.archived_at, f.deprecated_at, f.deprecation_notice);
      !updated) {
    return fail(std::move(updated.error()));
  }
  if (auto replaced = replace_feature_dependencies(tx, feature_id, restored.dependencies);
      !replaced) {
    return fail(std::move(replaced.error()));
  }

  // Matched by id like a flag update: surviving stages are moved in place with their state,
  // the snapshot's other stages are added as not deployed.
  std::vector<NewFeatureStage> stages;
  stages.reserve(restored.stages.size());
  for (auto& stage : restored.stages) {
    stages.push_back(NewFeatureStage{.position = std::move(stage.position),
                                     .id = stage.id,
                                     .environment_id = stage.environment_id,
                                     .parent_id = stage.parent_stage_id,
                                     .order_index = stage.order_index,
                                     .enabled = false});
  }
  if (auto replaced = replace_feature_stages(tx, feature_id, stages); !replaced) {
    return fail(std::move(replaced.error()));
  }
  if (auto deleted = tx.exec(kRestoreDeleteCriteriaSql, feature_id); !deleted) {
    return fail(std::move(deleted.error()));
  }

  // The variants before the criteria, whose selected variant must exist.
  if (auto deleted = delete_feature_variants(tx, feature_id); !deleted) {
    return fail(std::move(deleted.error()));
  }
  if (auto inserted = insert_feature_variants(tx, feature_id, *variants); !inserted) {
    return fail(std::move(inserted.error()));
  }
  if (auto inserted = insert_restored_criteria(tx, restored.criteria); !inserted) {
    return fail(std::move(inserted.error()));
  }
  return fetch_features_with_dependencies(tx, feature_id);
}

}  // namespace quorvel::db
