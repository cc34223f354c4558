// The change-freeze windows of `change_freeze_windows`: periods during which a team's flags in
// matching environments change only by an override.
#pragma once

#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/governance/freeze_window_records.hpp"

namespace quorvel::db {

Result<FreezeWindowRow> insert_freeze_window(Executor& executor, const NewFreezeWindow& window);

// The window, locked until the end of the caller's transaction; none when no window has the id.
Result<std::optional<FreezeWindowRow>> lock_freeze_window(Executor& executor, const Uuid& id);

// Applies the change and stamps updated_at; answers the row after it.
Result<FreezeWindowRow> update_freeze_window(Executor& executor, const Uuid& id,
                                             const FreezeWindowChange& change);

// The deleted row; none when no window has the id.
Result<std::optional<FreezeWindowRow>> delete_freeze_window(Executor& executor, const Uuid& id);

// Every window of the team, active ones first, each group by latest start first.
Result<std::vector<FreezeWindowRow>> list_team_freeze_windows(Executor& executor,
                                                              const Uuid& team_id);

// Whether the environment exists and belongs to the team. Inside a transaction the environment
// is held (against deletion) until its end, so a window stored beside the check cannot lose it.
Result<bool> hold_team_environment(Executor& executor, const Uuid& team_id,
                                   const Uuid& environment_id);

// The team's active windows that apply to the environment, earliest start first: those naming
// it, and those naming no environment whose type equals its type in any letter case. An id of
// no environment has none.
Result<std::vector<FreezeWindowRow>> list_active_freeze_windows(Executor& executor,
                                                                const Uuid& team_id,
                                                                const Uuid& environment_id);

}  // namespace quorvel::db
