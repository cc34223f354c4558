/*
 * Applies one flag update on the caller's transaction, in three phases whose order matters.
 * update_feature_with_version first locks the flag and takes its before-image, then matches the
 * body's stages to the stored ones and runs the dependency and variant checks, and only then
 * writes the row, the activity and the version. A refusal from the checks therefore comes before
 * the flag row is changed. The stored row read after the lock feeds the variant guard and supplies
 * the old key and lifecycle stage.
 */
#include "logic/flags/feature_update_tx.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/flags/feature_snapshot.hpp"
#include "database/flags/feature_versions.hpp"
#include "logic/flags/dependency_graph.hpp"
#include "logic/flags/feature_stage_tree.hpp"
#include "logic/flags/feature_tx.hpp"
#include "logic/targeting/snapshot_diff.hpp"
#include "logic/targeting/targeting_activity.hpp"

namespace quorvel::logic {
namespace {

// An empty list counts as all boolean, so a flag without variants passes the guard.
bool update_variants_all_boolean(const std::vector<db::NewFeatureVariant>& variants) {
  return std::ranges::all_of(variants, [](const auto& v) { return v.value.is_boolean(); });
}

// A flag that others depend on must keep serving booleans: a dependency passes only when the
// flag evaluates to true.
Result<void> guard_non_boolean_variants(db::Tx& tx, const db::Feature& stored,
                                        const FeatureUpdate& update) {
  auto stored_variants = db::list_variants_of_features_in(tx, std::span<const Uuid>(&stored.id, 1));
  if (!stored_variants) return fail(std::move(stored_variants).error());
  std::vector<db::NewFeatureVariant> kept;
  // A flag with no entry in the map leaves `kept` empty, which the check below treats as boolean.
  if (auto found = stored_variants->find(stored.id); found != stored_variants->end()) {
    for (const auto& row : found->second) {
      kept.push_back({.control = row.control, .value = row.value, .value_type = row.value_type});
    }
  }
  // A contextual flag that already holds a non-boolean value passes: the guard refuses the step
  // into that state, not later edits within it. Stored non-boolean values on a flag of another
  // type do not exempt it.
  if (stored.feature_type == db::FeatureType::Contextual && !update_variants_all_boolean(kept))
    return {};
  if (update.changes.feature_type == db::FeatureType::Simple) return {};
  // Without variants in the update the stored ones are judged. A simple flag holding the value
  // "red" that turns contextual without sending variants thus still reaches the dependents check.
  if (update_variants_all_boolean(update.changes.variants ? *update.changes.variants : kept))
    return {};

  // The team's graph is loaded last, only once the update is known to leave non-boolean values.
  auto dependents = dependent_flag_keys(tx, update.team_id, stored.id);
  if (!dependents) return fail(std::move(dependents).error());
  if (dependents->empty()) return {};
  return fail(non_boolean_dependents_refusal(*update.changes.key, *dependents));
}

}  // namespace

Result<std::vector<std::string>> dependent_flag_keys(db::Tx& tx, const Uuid& team_id,
                                                     const Uuid& feature_id) {
  auto graph = db::load_team_dependency_graph(tx, team_id);
  if (!graph) return fail(std::move(graph).error());
  std::vector<std::string> dependents;
  // Walking the flags rather than the edges keeps the graph's flag order and lists a flag once,
  // however many of its edges match.
  for (const auto& flag : graph->flags) {
    if (flag.id == feature_id) continue;
    const bool depends = std::ranges::any_of(graph->edges, [&](const db::FeatureDependency& e) {
      return e.feature_id == flag.id && e.depends_on_id == feature_id;
    });
    if (depends) dependents.push_back(flag.key);
  }
  return dependents;
}

ServiceError non_boolean_dependents_refusal(std::string_view key,
                                            const std::vector<std::string>& dependent_keys) {
  std::string joined;
  for (const auto& dependent : dependent_keys) {
    // The first key gets only its opening quote, later ones a comma before it: keys a and b give
    // 'a', 'b'.
    joined += (joined.empty() ? "'" : ", '") + dependent + "'";
  }
  return ServiceError::invalid_input(
      "Feature '" + std::string(key) +
      "' cannot serve non-boolean variant values while other features depend on it (" + joined +
      "). A dependency passes only when it evaluates to true; remove those dependencies first or "
      "keep the variant values boolean");
}

Result<std::vector<db::NewFeatureStage>> reconcile_stages(
    const std::vector<PreparedStage>& stages, const std::vector<db::StageEnvironmentRow>& stored) {
  // Ids named anywhere in the body are claimed before any matching. With S1 stored in environment
  // E and a body of [no id, E] then [S1, E], the first stage gets a new id and the second keeps
  // S1; claiming on the way would give S1 to both.
  std::set<Uuid> claimed;
  for (const auto& stage : stages) {
    if (stage.id) claimed.insert(*stage.id);
  }
  std::vector<std::string> blockers;
  std::vector<db::NewFeatureStage> records;
  records.reserve(stages.size());
  for (const auto& stage : stages) {
    Uuid id;
    if (stage.id) {
      id = *stage.id;
      auto match = std::ranges::find(stored, id, &db::StageEnvironmentRow::id);
      // Only a live stage is pinned to its environment; one that is not live moves freely. An id
      // with no stored row is kept as given.
      if (match != stored.end() && match->environment_id != stage.environment_id &&
          db::is_live_stage_status(match->status)) {
        blockers.push_back(match->environment_name);
      }
    } else {
      auto match = std::ranges::find_if(stored, [&](const db::StageEnvironmentRow& row) {
        return row.environment_id == stage.environment_id && !claimed.contains(row.id);
      });
      if (match != stored.end()) {
        id = match->id;
        // Claiming the row stops the next stage without id from taking it too: two such stages in
        // one environment continue two different stored rows, and a third gets a new id.
        claimed.insert(id);
      } else {
        id = Uuid::v4();
      }
    }
    records.push_back(db::NewFeatureStage{.position = stage.position,
                                          .id = id,
                                          .environment_id = stage.environment_id,
                                          .order_index = stage.order_index});
  }
  // Stored rows still unclaimed here are the ones the update would remove. Blockers are gathered
  // over both loops, so one refusal names every environment concerned.
  for (const auto& row : stored) {
    if (!claimed.contains(row.id) && db::is_live_stage_status(row.status)) {
      blockers.push_back(row.environment_name);
    }
  }
  if (!blockers.empty()) {
    // std::unique drops only adjacent repeats, hence the sort first: prod, dev, prod becomes dev,
    // prod.
    std::ranges::sort(blockers);
    blockers.erase(std::unique(blockers.begin(), blockers.end()), blockers.end());
    return fail(ServiceError::live_stage_change(std::move(blockers)));
  }
  return records;
}

Result<UpdatedFeature> update_feature_with_version(db::Tx& tx,
                                                   const db::ActivityLogRepository& activities,
                                                   FeatureUpdate update,
                                                   const FeatureActor& actor) {
  // Copied because `update.changes` is moved into the row change below, while the activity and the
  // version still need the id.
  const Uuid id = update.changes.id;
  // The row lock comes first: the before-image and every check below then see what the
  // previous update of this flag committed.
  auto before = snapshot_before_kill_switch_change(tx, id);
  if (!before) return fail(std::move(before).error());
  auto stored_stages = db::list_stages_with_environment_names(tx, id);
  if (!stored_stages) return fail(std::move(stored_stages).error());
  auto stages = reconcile_stages(update.stages, *stored_stages);
  if (!stages) return fail(std::move(stages).error());
  if (auto linked = link_stage_parents(*stages, update.relationships); !linked) {
    return fail(std::move(linked).error());
  }
  auto stored = db::fetch_features_with_dependencies(tx, id);
  if (!stored) return fail(std::move(stored).error());
  // A reference into `update.changes`, which the caller must have given a key. It must not be read
  // after the move below; from there on the key comes from the stored result.
  const std::string& key = *update.changes.key;
  if (auto graph = validate_dependency_graph(tx, key, update.dependencies, update.team_id, id);
      !graph) {
    return fail(std::move(graph).error());
  }
  std::vector<Uuid> existing;
  for (const auto& edge : stored->dependencies) existing.push_back(edge.depends_on_id);
  if (auto boolean = validate_boolean_dependencies(tx, key, existing, update.dependencies);
      !boolean) {
    return fail(std::move(boolean).error());
  }
  if (auto guarded = guard_non_boolean_variants(tx, *stored, update); !guarded) {
    return fail(std::move(guarded).error());
  }

  update.changes.stages = std::move(*stages);
  update.changes.dependencies = update.dependencies;
  auto updated = db::update_feature_in_transaction(tx, std::move(update.changes));
  if (!updated) return fail(std::move(updated).error());

  UpdatedFeature result{.feature = std::move(*updated),
                        .old_key = stored->key,
                        .old_lifecycle_stage = stored->lifecycle_stage};
  const auto& after = result.feature;
  const bool lifecycle_changed = after.lifecycle_stage != stored->lifecycle_stage;
  // Set only when this update changed the stage: editing a flag that stays archived does not
  // report it as archived again.
  result.archived = lifecycle_changed && text::iequals_ascii(after.lifecycle_stage, "archived");
  nlohmann::json metadata = {{"feature_id", id.to_string()},
                             {"feature_key", after.key},
                             {"old_lifecycle_stage", stored->lifecycle_stage},
                             {"new_lifecycle_stage", after.lifecycle_stage}};
  if (result.archived && after.cleanup_reason) {
    const auto trimmed = text::trim(*after.cleanup_reason);
    // A reason of nothing but whitespace is left out of both the result and the metadata.
    if (!trimmed.empty()) {
      result.cleanup_reason = std::string(trimmed);
      metadata["cleanup_reason"] = *result.cleanup_reason;
    }
  }
  auto logged = activities.log_activity_in(
      tx, db::NewActivity{
              .activity_type = lifecycle_changed ? "feature_lifecycle_updated" : "feature_updated",
              .entity_type = "feature",
              .entity_id = id.to_string(),
              .actor_id = actor.id,
              .actor_name = actor.name,
              .description = "Updated feature '" + after.key + "'",
              .metadata = std::move(metadata)});
  // From the row change on, a failure leaves statements already run on the transaction; the caller
  // has to drop it rather than commit.
  if (!logged) return fail(std::move(logged).error());
  result.activity_id = logged->id;

  // Built on the same transaction after the row change, so the image holds the new state and the
  // differences cover exactly what lies between the two snapshots.
  auto image = db::build_feature_config_snapshot(tx, id);
  if (!image) return fail(std::move(image).error());
  std::vector<FeatureVersionDiffEntry> differences;
  diff_json_snapshots("", *before, *image, differences);
  auto version =
      db::record_feature_version(tx, id, *image, serialize_targeting_change(std::move(differences)),
                                 actor.id, actor.name, db::kVersionSourceUpdate);
  if (!version) return fail(std::move(version).error());
  return result;
}

}  // namespace quorvel::logic
