// The change-freeze windows of `change_freeze_windows`: periods during which a team's flags in
// matching environments change only by an override.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

// One row, every column in table order.
struct FreezeWindowRow {
  Uuid id;
  Uuid team_id;
  std::string name;
  std::optional<Uuid> environment_id;
  std::optional<std::string> environment_type;
  Timestamp starts_at;
  Timestamp ends_at;
  std::string timezone;
  std::string recurrence;  // the stored word: "NONE", "DAILY" or "WEEKLY"
  std::optional<std::string> reason;
  bool active = true;
  std::optional<Uuid> created_by;
  Timestamp created_at;
  Timestamp updated_at;
  bool operator==(const FreezeWindowRow&) const = default;
};

// The team's active windows that apply to the environment, earliest start first: those naming
// it, and those naming no environment whose type equals its type in any letter case. An id of
// no environment has none.
Result<std::vector<FreezeWindowRow>> list_active_freeze_windows(Executor& executor,
                                                                const Uuid& team_id,
                                                                const Uuid& environment_id);

}  // namespace quorvel::db
