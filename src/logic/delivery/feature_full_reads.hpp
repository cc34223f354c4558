// The reads behind every whole flag this server sends or evaluates (wire/feature_full.hpp builds
// the message): a fixed number of batched reads of the feature store, whatever the number of
// flags.
#pragma once

#include <span>
#include <vector>

#include "core/error.hpp"
#include "database/flags/feature_repository.hpp"
#include "proto/cindral.pb.h"
#include "wire/feature_full.hpp"

namespace quorvel::logic {

// The one loader of the stages, criteria and variants of a list of flags, for every place that
// sends or evaluates whole flags (snapshots, change broadcasts, lookups, evaluation). One stage
// read for all flags, one criteria read per team owning flags with stages (in
// ascending order of the team ids' bytes), and one variant read when some flag is contextual;
// an empty list reads nothing. Every stage is loaded, whatever its environment or status. The
// first failing read ends the call with its error.
Result<wire::SnapshotRelations> load_snapshot_relations(const db::FeatureRepository& features,
                                                        std::span<const db::Feature> flags);

// One FeatureFull per flag, in the order given, or the first store error (no partial list).
Result<std::vector<cindral::FeatureFull>> build_snapshot_features(
    const db::FeatureRepository& features, std::vector<db::Feature> flags);

// The FeatureFull of one flag, as a change broadcast carries it.
Result<cindral::FeatureFull> build_feature_full(const db::FeatureRepository& features,
                                                db::Feature flag);

}  // namespace quorvel::logic
