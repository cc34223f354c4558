/*
 * Turns access-policy decisions into REST answers. A check runs in fixed steps: the caller is
 * taken from the request and resolved to a policy actor, the engine judges that actor, and its
 * outcome becomes a PolicyRefusal that one function maps to an ApiError. The first step to fail
 * ends the check, and its error is passed up as std::unexpected. The team-scoped and
 * code-reference checks all end in authorize_caller and drop the caller it returns. Nothing is
 * kept between calls: the pool and the credential cache come from the application state.
 */
#include "rest/access/access.hpp"

#include <string_view>
#include <type_traits>
#include <utility>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "database/pool.hpp"
#include "logic/access/authorization.hpp"
#include "logic/access/policy.hpp"
#include "logic/access/request_actor.hpp"
#include "logic/delivery/credential_cache.hpp"
#include "rest/access/caller.hpp"

namespace quorvel::rest {
namespace {

constexpr std::string_view kAccessLogTarget = "cindral_backend::rest::operational_safety";
constexpr std::string_view kAuthorizationUnavailable =
    "Authorization service is temporarily unavailable";

// Shared by a failed policy evaluation and a failed team lookup, so both leave the same log line
// and get the same 500.
ApiError authorization_unavailable(const ServiceError& error) {
  log::get(kAccessLogTarget)->error("Policy authorization failed: {}", error.debug());
  return ApiError::internal(std::string(kAuthorizationUnavailable));
}

}  // namespace

// Never yields Service: that alternative exists only in a refusal built directly from a service
// error. The reason or error is copied out of the outcome, so the refusal may outlive it.
std::optional<PolicyRefusal> PolicyRefusal::of(const logic::PolicyOutcome& outcome) {
  using Outcome = logic::PolicyOutcome;
  return std::visit(
      [](const auto& value) -> std::optional<PolicyRefusal> {
        using T = std::decay_t<decltype(value)>;
        // The branches are chosen at compile time by the alternative's type. The last one takes
        // whatever is left, so a new alternative of the outcome needs its own branch above it.
        if constexpr (std::is_same_v<T, Outcome::Allowed>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, Outcome::Unauthenticated>) {
          return PolicyRefusal(Unauthenticated{});
        } else if constexpr (std::is_same_v<T, Outcome::Denied>) {
          return PolicyRefusal(Denied{value.reason});
        } else {
          // The engine fails only when one of its own queries does.
          return PolicyRefusal(Unavailable{value.error});
        }
      },
      outcome.value());
}

ApiError require_user_with_policy(const PolicyRefusal& refusal) {
  return std::visit(
      [](const auto& value) -> ApiError {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, PolicyRefusal::Unauthenticated>) {
          return ApiError::unauthorized(std::string(kUserAuthenticationNotFound));
        } else if constexpr (std::is_same_v<T, PolicyRefusal::Denied>) {
          return ApiError::forbidden(value.reason, "policy_denied");
        } else if constexpr (std::is_same_v<T, PolicyRefusal::Unavailable>) {
          return authorization_unavailable(value.error);
        } else {
          // Only Service is left here. Unlike Unavailable, it is not logged at this point.
          return ApiError::from(value.error);
        }
      },
      refusal.value());
}

// For example, Allowed gives no refusal and so an empty success, while Denied with reason "x"
// becomes a 403 whose message is "x".
std::expected<void, ApiError> answer_policy_outcome(const logic::PolicyOutcome& outcome) {
  const auto refusal = PolicyRefusal::of(outcome);
  if (!refusal) return {};
  return std::unexpected(require_user_with_policy(*refusal));
}

std::expected<logic::PolicyActor, ApiError> resolve_policy_actor(
    const app::AppState& app, const logic::AuthenticatedUser& caller) {
  // Only the system-client table tells a system client apart: its token's record is not asked.
  auto actor = logic::build_policy_actor(*app.pool, caller, app.credentials.get());
  // Answered apart from authorization_unavailable, so a failed system-client lookup and a failed
  // policy evaluation differ in the answer.
  if (!actor) return std::unexpected(internal_failure("Database error: ", actor.error()));
  return std::move(*actor);
}

std::expected<logic::AuthenticatedUser, ApiError> authorize_caller(
    const http::RequestContext& context, logic::PolicyAction action,
    logic::ResourceKind resource_kind, const std::optional<Uuid>& team_id) {
  // Comes first, so a request without a caller is answered before the actor lookup or the policy
  // runs.
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  const auto& app = context.app();
  auto actor = resolve_policy_actor(app, *caller);
  if (!actor) return std::unexpected(std::move(actor.error()));

  // The resolved actor is judged, not the raw caller; passing the caller's own record on would
  // lose the system-client lookup.
  auto allowed = answer_policy_outcome(logic::evaluate_policy(
      app.pool, *actor, team_id, action, resource_kind, app.credentials.get()));
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  // Hands back the user as the request carried it, not the policy actor.
  return std::move(*caller);
}

std::expected<void, ApiError> require_authenticated_user(const http::RequestContext& context,
                                                         logic::ResourceKind resource_kind,
                                                         const std::optional<Uuid>& team_id) {
  auto caller = authorize_caller(context, logic::PolicyAction::ActInTeam, resource_kind, team_id);
  if (!caller) return std::unexpected(std::move(caller.error()));
  return {};
}

std::expected<void, ApiError> authorize_team_scoped_request(const Uuid& resource_id,
                                                            const http::RequestContext& context,
                                                            logic::ResourceKind resource_kind) {
  // The team is read from the stored resource rather than taken from the request, so the caller
  // cannot choose which team it is judged against.
  auto team = logic::fetch_team_id(*context.app().pool, resource_kind, resource_id);
  if (!team) return std::unexpected(authorization_unavailable(team.error()));
  return require_authenticated_user(context, resource_kind, *team);
}

std::expected<void, ApiError> resolve_code_refs_caller(const http::RequestContext& context,
                                                       const Uuid& team_id) {
  // The same check as require_authenticated_user for code references, except that a team is always
  // given: the plain Uuid becomes a filled optional.
  auto caller = authorize_caller(context, logic::PolicyAction::ActInTeam,
                                 logic::ResourceKind::CodeReference, team_id);
  if (!caller) return std::unexpected(std::move(caller.error()));
  return {};
}

}  // namespace quorvel::rest
