// The writes of a SCIM group change, each one set-based statement on the caller's transaction:
// a new group row, its name and external id, memberships added and removed, and the share lock
// on the members' SCIM user rows that proves them live. Member ids are bound as one uuid[]
// whatever their number; callers pass them ascending, the one order every group change locks
// users in. None of these begins, commits or rolls back, and failures come back mapped but
// otherwise as the database reported them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/identity/scim/scim_records.hpp"

namespace quorvel::db {

// A group of the provider under a fresh random id; both times are the transaction's.
Result<ScimGroupRow> insert_scim_group(Executor& tx, const Uuid& provider_id,
                                       std::string_view display_name,
                                       const std::optional<std::string>& external_id);

// Writes both values (no external id writes NULL) and the change time; the number of rows
// changed, 0 for a group that is gone. It names no provider: callers pass only a group they
// locked within theirs.
Result<std::uint64_t> update_scim_group(Executor& tx, const Uuid& group_id,
                                        std::string_view display_name,
                                        const std::optional<std::string>& external_id);

// The users that became members; those that already were are left alone and not returned.
Result<std::vector<Uuid>> add_scim_group_members(Executor& tx, const Uuid& group_id,
                                                 const std::vector<Uuid>& user_ids);

// The users whose membership was removed; users that were no members are ignored.
Result<std::vector<Uuid>> remove_scim_group_members(Executor& tx, const Uuid& group_id,
                                                    const std::vector<Uuid>& user_ids);

// Those of the users that are live SCIM users of the provider, ascending, their rows
// share-locked until the transaction ends: a SCIM deletion of one of them waits for it.
Result<std::vector<Uuid>> lock_live_scim_members(Executor& tx, const Uuid& provider_id,
                                                 const std::vector<Uuid>& user_ids);

}  // namespace quorvel::db
