// Whether the database answers at all: one trivial statement on a borrowed connection.
#pragma once

#include "core/error.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

// Runs SELECT 1. The failure (pool exhausted, connection lost, server down) comes back as the
// client reported it and is not logged here: the caller decides how loudly a failed probe is
// told.
Result<void> run_health_probe(Executor& executor);

}  // namespace quorvel::db
