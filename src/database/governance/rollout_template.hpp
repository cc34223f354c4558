// The team rollout templates of `rollout_templates`: named stage plans a team keeps for rolling
// flags out. Rows marked as system rows are never written or read here.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <pqxx/row>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

// One row, every column in table order.
struct RolloutTemplateRow {
  Uuid id;
  std::optional<Uuid> team_id;
  std::string name;
  std::optional<std::string> description;
  std::string template_type;
  nlohmann::json config;
  std::optional<Uuid> created_by;
  bool is_system = false;
  Timestamp created_at;
  Timestamp updated_at;
  bool operator==(const RolloutTemplateRow&) const = default;
};

// A team template as it is first stored; id and times of record come from the column defaults.
struct NewRolloutTemplate {
  Uuid team_id;
  std::string name;
  std::optional<std::string> description;
  std::string template_type;
  std::string config;  // JSON text of the stored form
  std::optional<Uuid> created_by;
};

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
