// The access checks that REST handlers run themselves, before any work of their own, and the one
// translation of a refused policy check into the answer. The authentication guard already
// decides team-scoped writes by their path; reads, and handlers that address a resource by its
// own id, decide here. Every check answers nothing on success, or the error the handler returns
// unchanged.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "http/route.hpp"
#include "logic/access/authenticated_user.hpp"
#include "logic/access/policy_vocabulary.hpp"
#include "rest/error.hpp"

namespace quorvel::app {
struct AppState;
}

namespace quorvel::rest {

// Why an access-policy check refused a request.
class PolicyRefusal {
 public:
  struct Unauthenticated {};
  // The policy denied the action; `reason` is the decision's reason code.
  struct Denied {
    std::string reason;
  };
  // The policy could not be evaluated; the cause is logged, never answered.
  struct Unavailable {
    ServiceError error;
  };
  // A service error answered as such.
  struct Service {
    ServiceError error;
  };
  using Value = std::variant<Unauthenticated, Denied, Unavailable, Service>;

  PolicyRefusal(Value value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  // The refusal an outcome of the policy engine stands for; none when it allows.
  static std::optional<PolicyRefusal> of(const logic::PolicyOutcome& outcome);

  const Value& value() const { return value_; }

 private:
  Value value_;
};

// The answer to a refusal: 401 "User authentication not found"; 403 `policy_denied` with the
// reason as message; after an error log "Policy authorization failed: ...", 500 "Authorization
// service is temporarily unavailable"; or the service error's own answer.
ApiError require_user_with_policy(const PolicyRefusal& refusal);

// Success when the policy allows, else the answer to its refusal.
std::expected<void, ApiError> answer_policy_outcome(const logic::PolicyOutcome& outcome);

// The caller as the access policy's actor: a caller whose id is a system client's is that
// system client, whatever its record says. 500 "Internal server error" when that lookup fails.
std::expected<logic::PolicyActor, ApiError> resolve_policy_actor(
    const app::AppState& app, const logic::AuthenticatedUser& caller);

// Whether the request's caller may take `action` on `resource_kind` in `team_id`, judged by the
// access policy (which records its denials). A caller whose id is a system client's is judged
// as that system client, whatever its record says. Answers the caller when allowed: 401
// without one, 500 "Internal server error" when the system-client lookup fails, else the
// policy's refusal through `require_user_with_policy`.
std::expected<logic::AuthenticatedUser, ApiError> authorize_caller(
    const http::RequestContext& context, logic::PolicyAction action,
    logic::ResourceKind resource_kind, const std::optional<Uuid>& team_id);

// May the caller act in `team_id` (none when the request names no team) on a resource of this
// kind? `authorize_caller` with the action `act_in_team`.
std::expected<void, ApiError> require_authenticated_user(const http::RequestContext& context,
                                                         logic::ResourceKind resource_kind,
                                                         const std::optional<Uuid>& team_id);

// May the caller act in the team that owns the resource `resource_id` of this kind? A resource
// that does not exist has no team, which the policy denies to everyone but administrators: it
// is never answered as not found here. A failed team lookup is logged and answered 500
// "Authorization service is temporarily unavailable", before the caller is even looked at.
std::expected<void, ApiError> authorize_team_scoped_request(const Uuid& resource_id,
                                                            const http::RequestContext& context,
                                                            logic::ResourceKind resource_kind);

// May the caller read code-reference data of the team? Administrators, members of the team and
// the team's own system clients pass; a caller whose id is a system client's is judged as that
// client. 401 without a caller; the policy's refusal as `authorize_caller` answers it. Reads
// only; the policy records its own decision.
std::expected<void, ApiError> resolve_code_refs_caller(const http::RequestContext& context,
                                                       const Uuid& team_id);

}  // namespace quorvel::rest
