// A flag's whole configuration as SDKs, edge nodes and relays receive it (`FeatureFull`): in
// change broadcasts, snapshots and GetFeatureByKey. Built here from records already read; the
// batched reads that gather them are logic's (logic/delivery/feature_full_reads.hpp).
//
// Text forms on the wire: ids as 36 characters of hyphenated lower case; times as RFC 3339 in
// UTC with "+00:00" and a fraction only when the sub-second part is not zero; JSON values as
// compact JSON with object members in byte order of their names.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/flags/feature_records.hpp"
#include "proto/cindral.pb.h"

namespace quorvel::wire {

// What the batched reads found for one call: everything a flag needs besides its own row. The
// maps are those the feature store's reads answer.
struct SnapshotRelations {
  // An entry only for flags with stages.
  std::unordered_map<Uuid, std::vector<db::FeatureStageRow>> stages_by_feature;
  // An entry only for stages with criteria.
  std::unordered_map<Uuid, std::vector<db::StageCriterionRecord>> criteria_by_stage;
  // Contextual flags only.
  std::unordered_map<Uuid, std::vector<db::FeatureVariantRow>> variants_by_feature;
};

// "2024-03-01T12:00:05.250+00:00".
std::string feature_time_text(Timestamp at);
// Compact JSON text; empty text for a value that cannot be written (a string that is not
// UTF-8, which no value read from the store holds).
std::string feature_json_text(const nlohmann::json& value);

// The flag's FeatureFull from what the reads found; never touches the store. A simple flag
// carries no variants even when some are stored.
cindral::FeatureFull build_feature_snapshot_entry(db::Feature flag, const SnapshotRelations& maps);

}  // namespace quorvel::wire
