// The activity row of a change written on the change's own transaction, so that the row and
// the change commit or vanish together.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/executor.hpp"
#include "logic/audit/acting_user.hpp"

namespace quorvel::logic {

// Writes the row with the acting user on `tx` (the change's transaction) (absent: no actor); a
// failed write returns the store's error, already logged by the store.
Result<void> record_activity_in(db::Executor& tx, const db::ActivityLogRepository& activity_log,
                                std::string_view entity_type, std::string_view activity_type,
                                const Uuid& entity_id, std::string description,
                                nlohmann::json metadata, const std::optional<ActingUser>& actor);

}  // namespace quorvel::logic
