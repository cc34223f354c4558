// The position of the Jira write-back capture in the activity log (`jira_writeback_cursor`, at
// most one row), and the other statements the capture runs beside the stores it shares.
//
// Nothing locks the cursor: every server process captures over the same one. It is created at
// most once whoever gets there first, and it only moves forward.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

// The stored position; none before the first capture.
Result<std::optional<Timestamp>> read_writeback_cursor(Executor& executor);

// Stores the database's now() as the position, unless a position exists already (then nothing
// changes).
Result<void> create_writeback_cursor(Executor& executor);

// Moves the position to `at`, never back: an earlier `at` leaves it where it is.
Result<void> advance_writeback_cursor(Executor& executor, Timestamp at);

// The database clock's now() less `lag`, so that the bound of a read and the times of the rows
// it reads come from one clock.
Result<Timestamp> database_time_before(Executor& executor, std::chrono::microseconds lag);

// The shadow users of every Jira integration of every team, enabled or not, one entry per
// integration.
Result<std::vector<Uuid>> list_jira_shadow_user_ids(Executor& executor);

}  // namespace quorvel::db
