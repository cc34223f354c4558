// Why a flag may not be deleted, and the deletion that honours it.
//
// The reasons are computed from one record of facts the feature store reads for the flag, so
// that the delete endpoint and every reader of the reasons name exactly the same ones. The
// deletion reads those facts with the flag row locked, so a reason that arises between a read
// of the reasons and the delete still stops the delete.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/flags/feature_records.hpp"
#include "database/transaction.hpp"
#include "logic/flags/feature.hpp"

namespace quorvel::logic {

// Evaluations of how many days, today included, stop a deletion.
inline constexpr std::int64_t kRecentEvaluationDays = 7;

// In the fixed order not archived, live stages, code references, recent evaluations,
// dependents, pending approvals; each at most once. Counts are compared signed: a negative
// count (more bulk polls than evaluations in the daily rows) blocks nothing.
std::vector<DeleteBlocker> delete_blockers_from_facts(const db::DeleteBlockerFacts& facts);

// What a deletion removed: the key and team its removal is announced under.
struct DeletedFeature {
  Uuid id;
  std::string key;
  Uuid team_id;
};

// On the caller's transaction: locks the flag row, reads the facts, refuses with
// FeatureDeleteBlocked when anything blocks, else deletes the flag with its activity record.
// NotFound for an id of no flag. The caller commits, then announces the removal.
Result<DeletedFeature> delete_feature_unless_blocked(db::Tx& tx,
                                                     const db::ActivityLogRepository& activities,
                                                     const Uuid& feature_id,
                                                     const std::optional<FeatureActor>& actor);

}  // namespace quorvel::logic
