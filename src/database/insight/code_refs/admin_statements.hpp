// The statements of repository administration, each run on the caller's executor (the change's
// transaction, which also writes the activity record): the settings written on a row the caller
// locked with lock_repository, and the removal of a scanned repository or one branch scan of
// it, whose cascades take everything stored under the deleted row.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/insight/code_refs/records.hpp"

namespace quorvel::db {

// Writes the three settings (the template's none as NULL) and returns the row as written. No
// row is a database failure: the caller holds the row's lock, so it cannot have gone.
Result<CodeRefRepositoryRow> update_repository_settings(
    Executor& executor, const Uuid& repository_id, const std::string& default_branch,
    const std::optional<std::string>& browse_url_template, bool settings_pinned);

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
