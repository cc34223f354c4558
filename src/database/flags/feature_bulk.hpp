// The statements of actions applied to many flags of one team at once: reading the team's flags
// among a list of ids, and the column changes, each restricted to one flag and its team. All run
// on the caller's transaction; failures pass through map_database_error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/flags/feature_records.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {

// The team's flags whose id is in `ids`, each once, in id order, without dependency edges;
// ids of another team's flags or of no flag find nothing. With `lock` the rows stay locked
// (FOR NO KEY UPDATE, taken in id order so that two such calls never wait for each other in a
// circle) until the transaction ends.
Result<std::vector<Feature>> load_team_features_by_ids(Tx& tx, const Uuid& team_id,
                                                       std::span<const Uuid> ids, bool lock);

// NULL clears the owner.
Result<void> set_team_feature_owner(Tx& tx, const Uuid& id, const Uuid& team_id,
                                    const std::optional<std::string>& owner);
// The list is stored as given.
Result<void> set_team_feature_tags(Tx& tx, const Uuid& id, const Uuid& team_id,
                                   const std::vector<std::string>& tags);
// The stored lifecycle word and both lifecycle timestamps, as given.
Result<void> set_team_feature_lifecycle(Tx& tx, const Uuid& id, const Uuid& team_id,
                                        std::string_view lifecycle,
                                        const std::optional<Timestamp>& deprecated_at,
                                        const std::optional<Timestamp>& archived_at);

}  // namespace quorvel::db
