// The statements that remove a scanned repository or one branch scan of it, each run on the
// caller's executor (the deletion's transaction, which also writes the activity record). The
// schema's cascades take everything stored under the deleted row.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/insight/code_refs/records.hpp"

namespace quorvel::db {

// Deletes the repository when it belongs to the team, with its branch scans, their references
// and its last-seen marks; none when the team has no such repository. The row stays locked
// until the caller's transaction ends, so a second deletion waits and then finds nothing.
Result<std::optional<CodeRefRepositoryRow>> delete_code_ref_repository_row(
    Executor& executor, const Uuid& repository_id, const Uuid& team_id);

// Deletes the scan of the branch of exactly that name (case included) of the team's
// repository, with its references; the repository's last-seen marks stay. None when the team
// has no such repository or the repository no such branch.
Result<std::optional<CodeRefBranchRow>> delete_code_ref_branch_row(Executor& executor,
                                                                   const Uuid& repository_id,
                                                                   const Uuid& team_id,
                                                                   std::string_view branch);

}  // namespace quorvel::db
