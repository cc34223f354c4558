/*
 * Builds the policy's actor from an authenticated caller, passes handler refusals on to the deny
 * recorder under that actor, and answers the team-admin question from the caller record alone.
 */
#include "logic/access/request_actor.hpp"

#include <algorithm>
#include <string>

#include "database/audit/audit_event.hpp"
#include "database/pool.hpp"
#include "logic/access/policy.hpp"
#include "logic/access/system_roles.hpp"

namespace quorvel::logic {
namespace {

// Does no lookup: the caller has to know already which kind it is, and that one flag sets both the
// kind and the admin right, so the two cannot disagree.
PolicyActor request_actor_of(const AuthenticatedUser& caller, bool system_client) {
  return PolicyActor{.role_names = caller.roles,
                     .role_ids = caller.role_ids,
                     .name = caller.username,
                     .actor_id = caller.user_id,
                     .admin = !system_client && caller.is_admin,
                     .kind = system_client ? ActorKind::SystemClient : ActorKind::User};
}

}  // namespace

Result<PolicyActor> build_policy_actor(db::Pool& pool, const AuthenticatedUser& caller,
                                       const PolicyLookups* lookups) {
  auto system_client = lookups != nullptr ? lookups->is_system_client(caller.user_id)
                                          : db::system_client_exists(pool, caller.user_id);
  // Passed on instead of guessing a kind, since a wrong guess could let a system client keep its
  // admin flag.
  if (!system_client) return fail(std::move(system_client.error()));
  return request_actor_of(caller, *system_client);
}

void record_request_deny(std::string_view action, std::string_view reason,
                         const std::shared_ptr<db::Pool>& pool, const AuthenticatedUser& caller,
                         ResourceKind resource, const std::optional<Uuid>& resource_id,
                         const std::optional<Uuid>& team_id) {
  // No lookups are given, so each call asks the pool, even when the recorder's throttle then drops
  // the record; `pool` must not be null.
  auto actor = build_policy_actor(*pool, caller);
  // The deny is recorded all the same, naming the caller as the person its record describes.
  const PolicyActor named = actor ? std::move(*actor) : request_actor_of(caller, false);
  record_handler_deny(pool, action, reason, named, resource, resource_id, team_id);
}

bool is_team_admin(const AuthenticatedUser& caller) {
  // An admin flag on a system client is ignored here, which leaves its role ids to decide.
  return (caller.is_admin && !caller.is_system_client()) || holds_team_admin_role(caller.role_ids);
}

}  // namespace quorvel::logic
