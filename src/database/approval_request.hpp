// The approval engine's tables as the stage changes read them until the engine itself is built:
// whether a team has any approval policy, and the pending request that waits on a stage.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

// What the stage changes use of a stored approval request.
struct ApprovalRequestRow {
  Uuid id;
  std::string change_type;  // "stage_change" for the requests of a stage
  std::vector<Uuid> eligible_approver_ids;
  std::optional<std::string> routing_reason;
  bool admin_override_enabled = false;
  bool operator==(const ApprovalRequestRow&) const = default;
};

// Whether any approval policy row belongs to the team, whatever its state.
Result<bool> team_has_approval_policy(Executor& executor, const Uuid& team_id);

// The newest pending "stage_change" request whose change payload names the stage, if any.
Result<std::optional<ApprovalRequestRow>> find_pending_stage_change_request(Executor& executor,
                                                                            const Uuid& stage_id);

}  // namespace quorvel::db
