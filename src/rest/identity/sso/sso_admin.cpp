/*
 * Lets a caller pass only if its policy actor is an administrator, and records a refusal before
 * the 403 goes back.
 */
#include "rest/identity/sso/sso_admin.hpp"

#include <optional>

#include "app/app_state.hpp"
#include "logic/access/policy.hpp"
#include "logic/access/request_actor.hpp"
#include "rest/access/caller.hpp"

namespace quorvel::rest {

std::expected<logic::AuthenticatedUser, ApiError> require_sso_admin(
    const http::RequestContext& context) {
  auto caller = require_caller(context);
  if (!caller) return caller;
  // A system client never counts as an administrator, whatever its record says.
  if (caller->policy_actor().admin) return caller;
  // Needs a caller to record, so a request without one has already returned with require_caller's
  // error and leaves no record here.
  logic::record_request_deny("manage_sso", logic::label(logic::PolicyReason::AdminAccessRequired),
                             context.app().pool, *caller, logic::ResourceKind::Sso, std::nullopt,
                             std::nullopt);
  return std::unexpected(ApiError::forbidden("Admin access required"));
}

}  // namespace quorvel::rest
