// The team rollout templates of `rollout_templates`: named stage plans a team keeps for rolling
// flags out. Rows marked as system rows are never written or read here.
#pragma once

#include <pqxx/row>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/governance/rollout_template_records.hpp"

namespace quorvel::db {

// The ten columns read by name; the client throws for a missing column or another type.
RolloutTemplateRow decode_rollout_template_row(const pqxx::row& row);

// A unique violation (a name the team already has, ignoring case) is RecordAlreadyExists.
Result<RolloutTemplateRow> insert_rollout_template(Executor& executor,
                                                   const NewRolloutTemplate& rollout_template);

// Every template of the team, by lower-cased name, the newest first among equal names.
Result<std::vector<RolloutTemplateRow>> list_team_rollout_templates(Executor& executor,
                                                                    const Uuid& team_id);

// The team's template with that id; NotFound with the id when the team has none.
Result<RolloutTemplateRow> get_team_rollout_template(Executor& executor, const Uuid& id,
                                                     const Uuid& team_id);

}  // namespace quorvel::db
