// The lock that makes a resync of SCIM group grants decide from committed memberships: a user's
// account row held from before the user's groups are read until the transaction ends, so that a
// second group change of the same user reads them only once the first has committed.
#pragma once

#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

// The users' `users` rows locked (FOR NO KEY UPDATE: rows that reference them can still be
// written) in ascending id order, the order every group change takes them in.
Result<void> lock_users_for_grant_sync(Executor& tx, const std::vector<Uuid>& user_ids);

}  // namespace quorvel::db
