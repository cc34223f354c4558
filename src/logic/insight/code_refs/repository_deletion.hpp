// Removing a scanned repository, or one branch scan of it, together with the activity record
// of the removal, on the caller's transaction: both commit or neither does.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "logic/insight/code_refs/repository_activity.hpp"

namespace quorvel::db {
class ActivityLogRepository;
}

namespace quorvel::logic {

// Deletes the team's repository and everything stored under it, recorded with the deleted
// name. A repository the team does not have is the not-found error of `repository_id`.
Result<void> delete_code_ref_repository_tx(db::Executor& tx,
                                           const db::ActivityLogRepository& activities,
                                           const Uuid& team_id, const Uuid& repository_id,
                                           const RepositoryActor& actor);

// Deletes the scan of `branch` (matched exactly) of the team's repository, recorded with the
// repository's stored name. The repository is read on `tx` too, so the deletion holds one
// connection however many run at once. No such repository, or no such branch in it, is the
// not-found error of `repository_id`. The default branch goes like any other; the repository
// keeps naming it.
Result<void> delete_code_ref_branch_tx(db::Executor& tx,
                                       const db::ActivityLogRepository& activities,
                                       const Uuid& team_id, const Uuid& repository_id,
                                       std::string_view branch, const RepositoryActor& actor);

}  // namespace quorvel::logic
