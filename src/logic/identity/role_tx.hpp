// Replacing the roles a user holds manually, run on the caller's open transaction (the handler
// begins and commits it).
#pragma once

#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/executor.hpp"
#include "logic/identity/role.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::logic {

// Makes the user's manual roles exactly the listed ones, each assigned by the caller (a role
// listed twice counts once; an SSO-held role that is listed becomes manual; SSO-held roles of
// other ids stay), writes one "role_assigned" activity per role gained, in list order, then one
// "role_revoked" per role lost, ascending by id, and answers every role the user holds
// afterwards, by name. The user's row is locked first so that concurrent replacements run one
// after the other. A non-empty list for a user that does not exist, or a listed role that does
// not exist, is NotFound with that id and writes nothing.
Result<std::vector<RoleResponse>> assign_user_roles_in_transaction(
    db::Executor& tx, const db::ActivityLogRepository& activities, const Uuid& user_id,
    const std::vector<Uuid>& role_ids, const std::optional<ActingUser>& acting);

}  // namespace quorvel::logic
