// Who acts behind an authenticated request, as the access policy and its audit records name
// them: a person or a system client. Both reach a handler as the same caller record, and only
// the system-client table tells them apart (every system client has a user row of its own).
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "logic/access/authenticated_user.hpp"
#include "logic/access/policy_vocabulary.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

class PolicyLookups;

// The caller as the policy's actor, judged by one lookup of its id among the system clients
// (in `lookups` when given, else on the pool): a system client never counts as an
// administrator, whatever its record says. A failed lookup is the database error; no partial
// actor is ever made.
Result<PolicyActor> build_policy_actor(db::Pool& pool, const AuthenticatedUser& caller,
                                       const PolicyLookups* lookups = nullptr);

// Audits a refusal a handler made on its own ground, naming the caller as build_policy_actor
// resolves it (as a person from the caller record alone when that lookup fails). Never fails
// and never changes what the handler answers; a failed write is logged by the deny recorder.
void record_request_deny(std::string_view action, std::string_view reason,
                         const std::shared_ptr<db::Pool>& pool, const AuthenticatedUser& caller,
                         ResourceKind resource, const std::optional<Uuid>& resource_id,
                         const std::optional<Uuid>& team_id);

// A system administrator (never a system client), or a holder of the Team Admin role, known by
// its fixed id whatever its name. Roles carry no team.
bool is_team_admin(const AuthenticatedUser& caller);

}  // namespace quorvel::logic
