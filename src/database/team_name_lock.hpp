// The lock under which a team's names of one kind of record (environments, pipelines) are
// decided: a check that no name is taken in any letter case, then the write, must not run
// beside another such check of the same team, or two names differing only in case both pass.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {

// Serialises the decisions about the `kind` names of the team (e.g. "pipeline_names") until
// the transaction ends; `kind` keeps this lock apart from any other advisory lock keyed by a
// team. The team row is held as a foreign key would hold it, so the team stays meanwhile.
// NotFound carrying the team id when there is no such team.
Result<void> lock_team_names(Tx& tx, std::string_view kind, const Uuid& team_id);

}  // namespace quorvel::db
