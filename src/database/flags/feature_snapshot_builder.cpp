// Building the version snapshot of a flag from the rows it has inside a transaction. Every
// list is sorted by values of its own (ids by their bytes, texts by their bytes), so that two
// images of an unchanged flag are equal whatever order the database returns rows in.
#include <algorithm>
#include <tuple>
#include <utility>

#include "database/error_mapping.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/flags/feature_snapshot.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {
namespace {

// The id, feature_id and time columns do not reach the snapshot; the row is selected whole because
// decode_feature_variant_row decodes it. The ORDER BY follows the database's collation, so the
// builder sorts the variants again by bytes.
constexpr std::string_view kSnapshotVariantsSql = R"(
  SELECT id, feature_id, control, value, value_type, description, created_at, updated_at
  FROM feature_variants WHERE feature_id = $1 ORDER BY control)";

// Byte order of texts (a prefix first), which the database's collation need not follow.
bool snapshot_bytes_less(std::string_view a, std::string_view b) { return a < b; }

// Takes the flag by value so that its texts and tags can be moved out instead of copied. The
// caller therefore reads whatever else it needs from the flag, such as the dependency edges,
// before handing it over. The typed feature_type is turned back into its column word, while
// lifecycle_stage is already text and goes across unchanged.
FeatureSnapshotMetadata snapshot_metadata(Feature f) {
  return FeatureSnapshotMetadata{
      .id = f.id,
      .team_id = f.team_id,
      .key = std::move(f.key),
      .description = std::move(f.description),
      .feature_type = std::string(db_text(f.feature_type)),
      .enabled = f.active,
      .created_at = f.created_at,
      .kill_switch_enabled = f.kill_switch_enabled,
      .kill_switch_activated_at = f.kill_switch_activated_at,
      .rollback_scheduled_at = f.rollback_scheduled_at,
      .emergency_override_reason = std::move(f.emergency_override_reason),
      .emergency_override_expires_at = f.emergency_override_expires_at,
      .emergency_override_actor_id = f.emergency_override_actor_id,
      .emergency_override_applied_at = f.emergency_override_applied_at,
      .lifecycle_stage = std::move(f.lifecycle_stage),
      .owner = std::move(f.owner),
      .purpose = std::move(f.purpose),
      .reference_url = std::move(f.reference_url),
      .expires_at = f.expires_at,
      .cleanup_reason = std::move(f.cleanup_reason),
      .tags = std::move(f.tags),
      .archived_at = f.archived_at,
      .deprecated_at = f.deprecated_at,
      .deprecation_notice = std::move(f.deprecation_notice),
  };
}

// Converts one loaded criterion and brings its three nested lists into their fixed order:
// allocations, rule groups, and the conditions inside each group. The caller sorts the criteria
// themselves, since their order depends on the other criteria of the flag.
StageCriterionSnapshot criterion_snapshot(StageCriterionRecord record) {
  StageCriterionSnapshot out{
      .id = record.id,
      .stage_id = record.stage_id,
      .priority = record.priority,
      .variant_selection_mode = std::string(db_text(record.variant_selection_mode)),
      .selected_variant_control = std::move(record.selected_variant_control),
      .variant_allocations = {},
      .rule_groups = {},
  };
  for (auto& allocation : record.variant_allocations) {
    out.variant_allocations.push_back({std::move(allocation.variant_control), allocation.weight});
  }
  // Byte order puts "B" (0x42) before "a" (0x61) and "on" before "on-2". The weight takes no part
  // in the order, so changing a weight alters one value in the image without moving its entry.
  std::stable_sort(out.variant_allocations.begin(), out.variant_allocations.end(),
                   [](const auto& a, const auto& b) {
                     return snapshot_bytes_less(a.variant_control, b.variant_control);
                   });
  for (auto& group : record.rule_groups) {
    RuleGroupSnapshot snapshot_group{
        .id = group.id,
        .logic_operator = std::string(logic_operator_text(group.logic_operator)),
        .conditions = {},
    };
    for (auto& condition : group.conditions) {
      snapshot_group.conditions.push_back({.id = condition.id,
                                           .context_key = std::move(condition.context_key),
                                           .op = std::move(condition.operator_text),
                                           .value = std::move(condition.value),
                                           .order_index = condition.order_index});
    }
    // The order index decides and the id breaks ties: conditions with indexes 1, 0, 1 come out as
    // the 0 first, then the two 1s by id bytes. This runs before the group is moved into the
    // result.
    std::stable_sort(snapshot_group.conditions.begin(), snapshot_group.conditions.end(),
                     [](const auto& a, const auto& b) {
                       return std::tie(a.order_index, a.id) < std::tie(b.order_index, b.id);
                     });
    out.rule_groups.push_back(std::move(snapshot_group));
  }
  std::stable_sort(out.rule_groups.begin(), out.rule_groups.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

}  // namespace

// Reads the flag, its stages, its variants and its criteria in that order, all on the caller's
// transaction, and returns the first error met without a partial snapshot. It writes nothing and
// leaves commit or rollback to the caller.
Result<json::Json> build_feature_config_snapshot(Tx& tx, const Uuid& feature_id) {
  auto feature = fetch_features_with_dependencies(tx, feature_id);
  if (!feature) return fail(std::move(feature.error()));
  FeatureConfigSnapshot snapshot;
  snapshot.schema_version = kFeatureSnapshotSchemaVersion;
  for (const auto& edge : feature->dependencies)
    snapshot.dependencies.push_back(edge.depends_on_id);
  std::sort(snapshot.dependencies.begin(), snapshot.dependencies.end());
  // Taken before the flag is moved into the snapshot on the next line; the criteria load further
  // down still needs the team.
  const Uuid team_id = feature->team_id;
  snapshot.feature = snapshot_metadata(std::move(*feature));

  auto stages = list_feature_stages_in_transaction(tx, feature_id);
  if (!stages) return fail(std::move(stages.error()));
  // Collects the ids that the criteria are loaded for. The stage query has no ORDER BY, so this
  // list has no fixed order, which does no harm because the loaded criteria are sorted afterwards.
  std::vector<Uuid> stage_ids;
  for (auto& stage : *stages) {
    stage_ids.push_back(stage.id);
    snapshot.stages.push_back({.id = stage.id,
                               .environment_id = stage.environment_id,
                               .order_index = stage.order_index,
                               .parent_stage_id = stage.parent_stage_id,
                               .position = std::move(stage.position),
                               .status = std::move(stage.status),
                               .enabled = stage.enabled});
  }
  // Stages in different environments may share an order index, for example two stages at index 0,
  // so the id is needed to settle their order.
  std::stable_sort(snapshot.stages.begin(), snapshot.stages.end(),
                   [](const auto& a, const auto& b) {
                     return std::tie(a.order_index, a.id) < std::tie(b.order_index, b.id);
                   });

  auto variant_rows = mapped(tx.exec(kSnapshotVariantsSql, feature_id));
  if (!variant_rows) return fail(std::move(variant_rows.error()));
  // The rows are decoded inside the callback so that a value that cannot be read comes back as an
  // error of this Result, handled just like a failed query.
  auto variants = decoded([&] {
    std::vector<FeatureVariantSnapshot> out;
    for (const auto& row : *variant_rows) {
      FeatureVariantRow variant = decode_feature_variant_row(row);
      out.push_back({.control = std::move(variant.control),
                     .value = std::move(variant.value),
                     .value_type = std::string(db_text(variant.value_type)),
                     .description = std::move(variant.description)});
    }
    return out;
  });
  if (!variants) return fail(std::move(variants.error()));
  snapshot.variants = std::move(*variants);
  std::stable_sort(
      snapshot.variants.begin(), snapshot.variants.end(),
      [](const auto& a, const auto& b) { return snapshot_bytes_less(a.control, b.control); });

  // Conditions keep their stored values: an IN condition naming a context is configuration
  // (the context's key), not the context's entries at the time.
  auto criteria = load_criteria_of_stages(tx, team_id, stage_ids, ContextExpansion::Stored);
  if (!criteria) return fail(std::move(criteria.error()));
  // The criteria arrive grouped by stage and are flattened into one list. The group key can be
  // dropped because each record carries its own stage_id.
  for (auto& [stage_id, records] : *criteria) {
    for (auto& record : records) snapshot.criteria.push_back(criterion_snapshot(std::move(record)));
  }
  // Criteria are grouped by the bytes of the stage id, not by the stage's order index, so
  // reordering stages leaves this list as it was. Within one stage, priority 1 comes before
  // priority 2, and equal priorities fall back to the id.
  std::stable_sort(
      snapshot.criteria.begin(), snapshot.criteria.end(), [](const auto& a, const auto& b) {
        return std::tie(a.stage_id, a.priority, a.id) < std::tie(b.stage_id, b.priority, b.id);
      });

  // The writer emits lists in the order it is given, so any sorting has to be finished by this
  // point.
  return write_feature_config_snapshot(std::move(snapshot));
}

}  // namespace quorvel::db
