/*
 * Brings a flag back to a stored version as a fixed sequence: snapshot the flag, load the version,
 * check it against the team of today, restore, log the activity, snapshot again and record the
 * difference as a new version. The first snapshot has to be taken before the restore and the
 * second after it, since the recorded change is the comparison of the two. Nothing here commits;
 * each failure is returned at once and the caller ends the transaction. The environment listing is
 * separate and needs only the snapshot, no transaction.
 */
#include "logic/flags/feature_rollback_tx.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "database/flags/feature_repository.hpp"
#include "database/flags/feature_restore.hpp"
#include "database/flags/feature_snapshot.hpp"
#include "database/flags/feature_versions.hpp"
#include "logic/flags/dependency_graph.hpp"
#include "logic/flags/feature_tx.hpp"
#include "logic/flags/feature_update_tx.hpp"
#include "logic/targeting/snapshot_diff.hpp"
#include "logic/targeting/targeting_activity.hpp"

namespace quorvel::logic {
namespace {

// A parsed snapshot holds the feature type as text, so it is compared with these words and not
// with db::FeatureType.
constexpr std::string_view kSimpleType = "Simple";
constexpr std::string_view kContextualType = "Contextual";

// A flag without variants counts as all boolean, because `all_of` holds for an empty range.
bool rollback_values_all_boolean(const auto& variants) {
  return std::ranges::all_of(variants, [](const auto& variant) { return variant.value.is_boolean(); });
}

// A flag that others depend on must keep serving booleans. A flag that serves other values
// already is not refused again: the version then changes nothing about what its dependents see
// pass or fail.
Result<void> guard_rollback_values(db::Tx& tx, const db::Feature& stored,
                                   const db::FeatureConfigSnapshot& target) {
  auto stored_variants = db::list_variants_of_features_in(tx, std::span<const Uuid>(&stored.id, 1));
  if (!stored_variants) return fail(std::move(stored_variants).error());
  // The exemption needs both a stored Contextual type and a stored non-boolean variant. A
  // Contextual flag with the values true and "blue" passes here; a flag stored as Simple goes on
  // to the checks below, whatever its variants hold.
  if (stored.feature_type == db::FeatureType::Contextual) {
    auto found = stored_variants->find(stored.id);
    if (found != stored_variants->end() && !rollback_values_all_boolean(found->second)) return {};
  }
  // Only a Contextual version with a non-boolean value can be refused, so the dependents are read
  // only when the answer hangs on them.
  if (target.feature.feature_type != kContextualType) return {};
  if (rollback_values_all_boolean(target.variants)) return {};

  auto dependents = dependent_flag_keys(tx, stored.team_id, stored.id);
  if (!dependents) return fail(std::move(dependents).error());
  if (dependents->empty()) return {};
  std::ranges::sort(*dependents);  // byte order, whatever the database's collation
  return fail(non_boolean_dependents_refusal(target.feature.key, *dependents));
}

}  // namespace

Result<std::vector<Uuid>> snapshot_stage_environments(const json::Json& snapshot) {
  auto parsed = db::parse_feature_config_snapshot(snapshot);
  if (!parsed) return fail(std::move(parsed).error());
  std::vector<Uuid> environments;
  for (const auto& stage : parsed->stages) {
    // Keeps the first appearance of each environment: stages in A, B, A give A, B.
    if (std::ranges::find(environments, stage.environment_id) == environments.end()) {
      environments.push_back(stage.environment_id);
    }
  }
  return environments;
}

Result<RolledBackFeature> rollback_feature_version(db::Tx& tx,
                                                   const db::ActivityLogRepository& activities,
                                                   const Uuid& feature_id, const Uuid& version_id,
                                                   bool archive_confirmed,
                                                   const std::optional<FeatureActor>& actor) {
  auto before = snapshot_before_kill_switch_change(tx, feature_id);
  if (!before) return fail(std::move(before).error());
  auto version = db::get_feature_version_in_transaction(tx, feature_id, version_id);
  if (!version) return fail(std::move(version).error());
  auto stored = db::fetch_features_with_dependencies(tx, feature_id);
  if (!stored) return fail(std::move(stored).error());
  auto target = db::parse_feature_config_snapshot(version->snapshot);
  if (!target) return fail(std::move(target).error());

  const std::string& key = target->feature.key;
  // The dependencies come from the version, but the team comes from the stored flag.
  if (auto graph =
          validate_dependency_graph(tx, key, target->dependencies, stored->team_id, feature_id);
      !graph) {
    return fail(std::move(graph).error());
  }
  // The flag's present dependencies, which the boolean check receives beside the version's list.
  std::vector<Uuid> existing;
  for (const auto& edge : stored->dependencies) existing.push_back(edge.depends_on_id);
  if (auto boolean = validate_boolean_dependencies(tx, key, existing, target->dependencies);
      !boolean) {
    return fail(std::move(boolean).error());
  }
  const std::string& type = target->feature.feature_type;
  // Has to come before the guard below, which lets any type other than Contextual pass and so
  // would not stop an unknown word.
  if (type != kContextualType && type != kSimpleType) {
    return fail(ServiceError::invalid_input(
        "Invalid feature snapshot: unknown feature type '" + type + "'"));
  }
  if (auto guarded = guard_rollback_values(tx, *stored, *target); !guarded) {
    return fail(std::move(guarded).error());
  }

  // Works from the version's raw snapshot; the parsed `target` serves only the checks above.
  auto restored =
      db::restore_feature_from_snapshot(tx, feature_id, version->snapshot, archive_confirmed);
  if (!restored) return fail(std::move(restored).error());

  // Without an actor both stay empty, and the activity and the version are recorded without one.
  std::optional<Uuid> actor_id;
  std::optional<std::string> actor_name;
  if (actor) {
    actor_id = actor->id;
    actor_name = actor->name;
  }
  const std::string id_text = feature_id.to_string();
  auto logged = activities.log_activity_in(
      tx, db::NewActivity{
              .activity_type = "feature_updated",
              .entity_type = "feature",
              .entity_id = id_text,
              .actor_id = actor_id,
              .actor_name = actor_name,
              .description = "Rolled back feature '" + restored->key + "' to version " +
                             std::to_string(version->version_number),
              .metadata = nlohmann::json{{"feature_id", id_text},
                                         {"feature_key", restored->key},
                                         {"target_version_id", version_id.to_string()},
                                         {"target_version_number", version->version_number}}});
  if (!logged) return fail(std::move(logged).error());

  // Read on the same transaction, so it sees the restored rows before they are committed.
  auto after = db::build_feature_config_snapshot(tx, feature_id);
  if (!after) return fail(std::move(after).error());
  std::vector<FeatureVersionDiffEntry> differences;
  diff_json_snapshots("", *before, *after, differences);
  auto recorded = db::record_feature_version(tx, feature_id, *after,
                                             serialize_targeting_change(std::move(differences)),
                                             actor_id, actor_name, db::kVersionSourceRollback);
  if (!recorded) return fail(std::move(recorded).error());
  // `stored` was read before the restore, so its key is still the old one; a caller can compare it
  // with `feature.key` to notice a rename.
  return RolledBackFeature{.feature = std::move(*restored), .old_key = std::move(stored->key)};
}

}  // namespace quorvel::logic
