// Creating a flag inside a transaction the caller began: the dependency checks, the flag with
// its stages, variants and dependencies, and its `feature_created` activity, all on that
// transaction. It never commits or publishes: a new flag is announced by its first change.
#pragma once

#include <optional>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/transaction.hpp"
#include "logic/flags/feature.hpp"
#include "logic/flags/feature_request.hpp"

namespace quorvel::logic {

// The request's ids must be UUID texts already (stage, environment and dependency ids). The key
// is stored trimmed of white space, the optional texts trimmed (blank ones absent) and the tags
// normalised. Refusals: the dependency checks' InvalidInput, RecordAlreadyExists "Feature with
// key '<key>' already exists" (any letter case), the store's mapped refusals. Answers the new
// flag's id.
Result<Uuid> create_feature_with_activity(db::Tx& tx, const db::ActivityLogRepository& activities,
                                          const Uuid& team_id, CreateFeatureRequest request,
                                          const std::optional<FeatureActor>& actor);

}  // namespace quorvel::logic
