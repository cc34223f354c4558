// Withdrawing a pending approval request: the request becomes "cancelled" and its stage goes
// back to the status it had before the change was asked for.
//
// Who may withdraw: the requester, a Team Admin who belongs to the flag's team, or an enabled
// administrator. Any other member of the team could otherwise throw out a colleague's request.
#include <optional>
#include <string>
#include <utility>

#include "database/flags/feature_repository.hpp"
#include "database/governance/approval.hpp"
#include "logic/access/policy.hpp"
#include "logic/governance/approval.hpp"
#include "logic/governance/approval_decision.hpp"
#include "logic/identity/role.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kCancelAction = "approval_cancel";
constexpr std::string_view kCancelNotMember =
    "User is not a member of the team that owns this approval request";
constexpr std::string_view kCancelNotPermitted =
    "Only the requester, a Team Admin of the team or an administrator can cancel this approval "
    "request";

}  // namespace

Result<void> ApprovalLogic::cancel_request_check_membership(const db::ApprovalRequest& request,
                                                            const Uuid& actor_id) const {
  auto admin = load_user_admin_flag(actor_id);
  if (!admin) return std::unexpected(std::move(admin).error());
  if (*admin) return {};

  auto member = user_in_feature_team(request.feature_id, actor_id);
  if (!member) return std::unexpected(std::move(member).error());
  std::string_view reason = "team_membership_required";
  std::string_view message = kCancelNotMember;
  if (*member) {
    if (actor_id == request.requested_by) return {};
    auto roles = roles_.roles_of_user(actor_id);
    if (!roles) return std::unexpected(std::move(roles).error());
    for (const auto& role : *roles) {
      if (role.id == kTeamAdminRoleId) return {};
    }
    reason = "team_admin_role_required";
    message = kCancelNotPermitted;
  }

  // The record names the team when it can be found; the refusal stands either way.
  auto team_id = load_policy_team_id(request.policy_id);
  auto system_client = approvals_->system_client_exists(actor_id);
  const ActorKind kind =
      system_client && *system_client ? ActorKind::SystemClient : ActorKind::User;
  record_handler_deny(pool_, kCancelAction, reason, deny_actor(load_actor_roles(actor_id), actor_id, kind),
                      ResourceKind::ApprovalRequest, request.id,
                      team_id ? std::optional<Uuid>(*team_id) : std::nullopt);
  return std::unexpected(ServiceError::invalid_input(std::string(message)));
}

Result<db::ApprovalRequest> ApprovalLogic::cancel_request(const Uuid& request_id,
                                                          const Uuid& actor_id) const {
  auto request = approvals_->get_request(request_id);
  if (!request) return std::unexpected(std::move(request).error());
  if (!*request) return std::unexpected(ServiceError::not_found(request_id));
  if (auto allowed = cancel_request_check_membership(**request, actor_id); !allowed) {
    return std::unexpected(std::move(allowed).error());
  }
  auto team_id = load_policy_team_id((*request)->policy_id);
  if (!team_id) return std::unexpected(std::move(team_id).error());

  // A stage change whose payload names its stage and the status to go back to.
  std::optional<StageDecisionPayload> reset;
  if ((*request)->change_type == kStageChangeType) {
    if (auto payload = read_stage_decision_payload(**request);
        payload && payload->previous_status) {
      reset = std::move(*payload);
    }
  }
  const std::string actor_name = reset ? resolve_actor_name(actor_id) : std::string();

  auto tx = pool_->begin();
  if (!tx) return std::unexpected(std::move(tx).error());
  auto cancelled = approvals_->cancel_request(*tx, request_id);
  if (!cancelled) return std::unexpected(std::move(cancelled).error());

  if (reset) {
    // Only a stage that still waits for this request goes back; one that has moved on since
    // (or is gone) keeps what it has, and the request is cancelled all the same.
    auto stage = db::lock_stage_row(*tx, reset->stage_id);
    if (!stage) return std::unexpected(std::move(stage).error());
    if (*stage && (*stage)->status == reset->next_status) {
      auto restored = db::reset_stage_status_in(*tx, reset->stage_id, *reset->previous_status);
      if (!restored) return std::unexpected(std::move(restored).error());
      auto recorded = record_decision_activity(*tx, *cancelled, kApprovalCancelledActivity,
                                               reset->previous_status, actor_id, actor_name);
      if (!recorded && recorded.error().kind() != ErrorKind::NotFound) {
        return std::unexpected(std::move(recorded).error());
      }
    }
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(std::move(committed).error());
  }
  publish_approval_request_event(*cancelled, *team_id);
  return std::move(*cancelled);
}

}  // namespace quorvel::logic
