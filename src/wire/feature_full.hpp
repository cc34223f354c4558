// A flag's whole configuration as SDKs, edge nodes and relays receive it (`FeatureFull`): in
// change broadcasts, snapshots and GetFeatureByKey. Built from the feature store in a fixed
// number of batched reads, whatever the number of flags.
//
// Text forms on the wire: ids as 36 characters of hyphenated lower case; times as RFC 3339 in
// UTC with "+00:00" and a fraction only when the sub-second part is not zero; JSON values as
// compact JSON with object members in byte order of their names.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time.hpp"
#include "database/flags/feature_repository.hpp"
#include "proto/cindral.pb.h"

namespace quorvel::rpc {

// What the batched reads found for one call: everything a flag needs besides its own row.
struct SnapshotRelations {
  db::StagesByFeature stages_by_feature;      // an entry only for flags with stages
  db::CriteriaByStage criteria_by_stage;      // an entry only for stages with criteria
  db::VariantsByFeature variants_by_feature;  // contextual flags only
};

// "2024-03-01T12:00:05.250+00:00".
std::string feature_time_text(Timestamp at);
// Compact JSON text; empty text for a value that cannot be written (a string that is not
// UTF-8, which no value read from the store holds).
std::string feature_json_text(const nlohmann::json& value);

// The one loader of the stages, criteria and variants of a list of flags, for every place that
// sends or evaluates whole flags (snapshots, change broadcasts, lookups, evaluation). One stage
// read for all flags, one criteria read per team owning flags with stages (in
// ascending order of the team ids' bytes), and one variant read when some flag is contextual;
// an empty list reads nothing. Every stage is loaded, whatever its environment or status. The
// first failing read ends the call with its error.
Result<SnapshotRelations> load_snapshot_relations(const db::FeatureRepository& features,
                                                  std::span<const db::Feature> flags);

// The flag's FeatureFull from what the reads found; never touches the store. A simple flag
// carries no variants even when some are stored.
cindral::FeatureFull build_feature_snapshot_entry(db::Feature flag, const SnapshotRelations& maps);

// One FeatureFull per flag, in the order given, or the first store error (no partial list).
Result<std::vector<cindral::FeatureFull>> build_snapshot_features(
    const db::FeatureRepository& features, std::vector<db::Feature> flags);

// The FeatureFull of one flag, as a change broadcast carries it.
Result<cindral::FeatureFull> build_feature_full(const db::FeatureRepository& features,
                                                db::Feature flag);

}  // namespace quorvel::rpc
