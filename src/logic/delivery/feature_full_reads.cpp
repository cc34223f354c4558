/*
 * Builds complete snapshot entries for flags by reading their related rows in bulk and then
 * joining them in memory. A single flag is wrapped in a list of one and takes the same path as
 * many. The number of reads grows with the number of owning teams, not of flags. The first read
 * that fails ends the work with its error, and no partial result is returned.
 */
#include "logic/delivery/feature_full_reads.hpp"

#include <map>
#include <utility>

#include "database/flags/feature_vocabulary.hpp"

namespace quorvel::logic {

Result<wire::SnapshotRelations> load_snapshot_relations(const db::FeatureRepository& features,
                                                        std::span<const db::Feature> flags) {
  wire::SnapshotRelations maps;
  // No flags means empty maps and no query.
  if (flags.empty()) return maps;

  std::vector<Uuid> ids;
  ids.reserve(flags.size());
  for (const db::Feature& flag : flags) ids.push_back(flag.id);
  auto stages = features.list_stages_of_features(ids);
  if (!stages) return fail(std::move(stages).error());
  maps.stages_by_feature = std::move(*stages);

  // Criteria are read per owning team (the read is scoped to one team's flags and contexts),
  // teams in ascending order of their ids' bytes.
  std::map<Uuid, std::vector<Uuid>> stage_ids_by_team;
  for (const db::Feature& flag : flags) {
    auto found = maps.stages_by_feature.find(flag.id);
    // A flag without an entry is skipped before its team is added to the map, so it causes no
    // criteria read by itself. Two flags of one team with 2 and 1 stages lead to one read with 3
    // ids.
    if (found == maps.stages_by_feature.end()) continue;
    std::vector<Uuid>& team_stages = stage_ids_by_team[flag.team_id];
    for (const db::FeatureStageRow& stage : found->second) team_stages.push_back(stage.id);
  }
  for (const auto& [team_id, stage_ids] : stage_ids_by_team) {
    auto criteria = features.get_stage_criteria(team_id, stage_ids);
    if (!criteria) return fail(std::move(criteria).error());
    for (auto& [stage_id, list] : *criteria) {
      // The teams' answers are merged into one map keyed by stage id, so later lookups need no
      // team.
      maps.criteria_by_stage.insert_or_assign(stage_id, std::move(list));
    }
  }

  std::vector<Uuid> contextual;
  for (const db::Feature& flag : flags) {
    if (flag.feature_type == db::FeatureType::Contextual) contextual.push_back(flag.id);
  }
  // Variants are read for contextual flags only; without any, the query is left out and the map
  // stays empty.
  if (!contextual.empty()) {
    auto variants = features.list_variants_of_features(contextual);
    if (!variants) return fail(std::move(variants).error());
    maps.variants_by_feature = std::move(*variants);
  }
  return maps;
}

Result<std::vector<cindral::FeatureFull>> build_snapshot_features(
    const db::FeatureRepository& features, std::vector<db::Feature> flags) {
  // The relations have to be loaded first, because the loop below moves each flag away. Entries
  // keep the order of the flags.
  auto maps = load_snapshot_relations(features, flags);
  if (!maps) return fail(std::move(maps).error());
  std::vector<cindral::FeatureFull> built;
  built.reserve(flags.size());
  for (db::Feature& flag : flags) {
    built.push_back(wire::build_feature_snapshot_entry(std::move(flag), *maps));
  }
  return built;
}

Result<cindral::FeatureFull> build_feature_full(const db::FeatureRepository& features,
                                                db::Feature flag) {
  std::vector<db::Feature> one;
  one.push_back(std::move(flag));
  auto built = build_snapshot_features(features, std::move(one));
  if (!built) return fail(std::move(built).error());
  // One flag in gives one entry out, so front() exists once the build has succeeded.
  return std::move(built->front());
}

}  // namespace quorvel::logic
