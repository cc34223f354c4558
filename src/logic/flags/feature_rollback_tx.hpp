// Rolling a flag back to one of its stored versions, inside a transaction the caller began.
//
// A rollback is a configuration change like a flag update: it brings back the version's key,
// descriptive columns, dependencies, stages, variants and targeting, never live state. Every
// stage keeps its status, serving flag and request and approval marks, the kill switch, its
// schedule and the emergency override stay, and a stage the version brings back starts not
// deployed: deploying is left to stage-change requests, which pass approvals and freezes. A
// live stage the version would remove or move is refused as an update refuses it. The caller
// runs the freeze check of the version's stage environments before it begins the transaction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/flags/feature_records.hpp"
#include "database/transaction.hpp"
#include "logic/flags/feature.hpp"

namespace quorvel::logic {

struct RolledBackFeature {
  db::Feature feature;  // as restored, read on the transaction
  std::string old_key;  // as stored before the rollback
};

// The environments of the stages a stored snapshot describes, each once, in the snapshot's
// order. InvalidInput "Invalid feature snapshot: <reason>" when it cannot be read.
Result<std::vector<Uuid>> snapshot_stage_environments(const json::Json& snapshot);

// Locks the flag row first, so that the before-image and every check see what the previous
// change of the flag committed. Refusals, each before anything is written (the caller drops the
// transaction on any failure):
//   NotFound (flag id), NotFound (version id, also for a version of another flag);
//   InvalidInput "Invalid feature snapshot: ..." (unreadable, or a feature type other than
//   "Simple" and "Contextual");
//   the dependency checks' refusals for the version's dependencies as the team stands today;
//   InvalidInput "Feature '<key>' cannot serve non-boolean variant values ..." when the flag
//   would start serving non-boolean values while other flags depend on it;
//   the restore's: another flag's snapshot, a key clash, an unconfirmed archive, a live stage
//   removed or moved (LiveStageChange), an unknown variant value type.
// Writes the activity "feature_updated" and the next version (source "rollback"), whose change
// summary lists the differences between the flag's snapshots before and after.
Result<RolledBackFeature> rollback_feature_version(db::Tx& tx,
                                                   const db::ActivityLogRepository& activities,
                                                   const Uuid& feature_id, const Uuid& version_id,
                                                   bool archive_confirmed,
                                                   const std::optional<FeatureActor>& actor);

}  // namespace quorvel::logic
