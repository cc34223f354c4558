// The team rollout templates of `rollout_templates` as the template store hands them out and
// takes them in: named stage plans a team keeps for rolling flags out.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "core/uuid.hpp"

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

}  // namespace quorvel::db
