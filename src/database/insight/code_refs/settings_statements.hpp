// The statements of a repository settings change, each run on the caller's executor (the
// change's transaction): the row locked before the change is decided, the three settings
// written, and the repository read back with its branch scans before the commit, so that the
// answer shows what was committed.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/insight/code_refs/code_refs.hpp"
#include "database/insight/code_refs/records.hpp"

namespace quorvel::db {

// The repository when it belongs to the team, locked until the caller's transaction ends;
// none for an unknown id and for another team's repository alike.
Result<std::optional<CodeRefRepositoryRow>> lock_repository(Executor& executor,
                                                            const Uuid& repository_id,
                                                            const Uuid& team_id);

// Writes the three settings (the template's none as NULL) and returns the row as written. No
// row is a database failure: the caller holds the row's lock, so it cannot have gone.
Result<CodeRefRepositoryRow> update_repository_settings(
    Executor& executor, const Uuid& repository_id, const std::string& default_branch,
    const std::optional<std::string>& browse_url_template, bool settings_pinned);

// The repository with its branch scans by name, as the team's list gives each entry; none
// when no repository has the id.
Result<std::optional<CodeRefRepositoryWithBranches>> read_repository_with_branches(
    Executor& executor, const Uuid& repository_id);

}  // namespace quorvel::db
