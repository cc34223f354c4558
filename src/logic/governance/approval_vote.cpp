// Votes on approval requests: who may vote, how many approvals a request needs, and the vote
// with the decision it may bring, stored in one transaction.
//
// A vote that decides its request is all or nothing: when the decision cannot be carried to
// the stage (the payload is unreadable, the stage is gone or has moved on), the vote itself is
// rolled back too, so that a refused decision never leaves a counted vote behind that a later
// vote could complete.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "database/governance/approval.hpp"
#include "logic/access/policy.hpp"
#include "logic/governance/approval.hpp"
#include "logic/governance/approval_decision.hpp"
#include "logic/identity/role.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kVoteAction = "approval_vote";

// A refusal: its reason word for the deny record and the error the voter gets.
struct VoteRefusal {
  std::string_view reason;
  ServiceError error;
};

// For refusals that are plain invalid input; the two with an error kind of their own build their
// VoteRefusal directly. The message goes to the voter, the reason word to the deny record.
VoteRefusal vote_refusal(std::string_view reason, std::string_view message) {
  return {reason, ServiceError::invalid_input(std::string(message))};
}

bool holds_role(const std::vector<db::Role>& roles, const Uuid& role_id) {
  return std::ranges::any_of(roles, [&](const db::Role& role) { return role.id == role_id; });
}

}  // namespace

// Approving and rejecting differ only in the vote value handed on, so a change to the voting rules
// belongs in cast_vote and reaches both.
Result<db::ApprovalRequest> ApprovalLogic::approve_request(
    const Uuid& request_id, const Uuid& voter_id, std::optional<std::string> comment) const {
  return cast_vote(request_id, voter_id, db::ApprovalVoteValue::Approve, std::move(comment));
}

Result<db::ApprovalRequest> ApprovalLogic::reject_request(
    const Uuid& request_id, const Uuid& voter_id, std::optional<std::string> comment) const {
  return cast_vote(request_id, voter_id, db::ApprovalVoteValue::Reject, std::move(comment));
}

// Works in three phases: reads and checks without a transaction, the vote and a possible decision
// inside one, events after the commit. Every early return between begin and commit leaves the
// transaction uncommitted. The returned request carries its status after the vote, which tells the
// caller whether this vote decided it.
Result<db::ApprovalRequest> ApprovalLogic::cast_vote(const Uuid& request_id, const Uuid& voter_id,
                                                     db::ApprovalVoteValue vote,
                                                     std::optional<std::string> comment) const {
  auto request = approvals_->get_request(request_id);
  if (!request) return std::unexpected(std::move(request).error());
  if (!*request) return std::unexpected(ServiceError::not_found(request_id));
  // An early exit on a status read before the transaction; what happens after the vote goes by the
  // status that record_vote returns.
  if ((*request)->status != db::ApprovalRequestStatus::Pending) {
    return std::unexpected(ServiceError::invalid_input(std::string(kRequestAlreadyResolved)));
  }
  auto policy = approvals_->get_policy((*request)->policy_id);
  if (!policy) return std::unexpected(std::move(policy).error());
  if (!*policy) return std::unexpected(ServiceError::not_found((*request)->policy_id));

  // Comes before anything is stored, so a refused voter leaves a deny record but no vote.
  if (auto eligible = check_vote_eligibility(**request, **policy, vote, voter_id); !eligible) {
    return std::unexpected(std::move(eligible).error());
  }
  auto required = effective_required_approvals(**request, **policy);
  if (!required) return std::unexpected(std::move(required).error());
  // Read before the transaction, so that it never holds a second connection.
  const std::string actor_name = resolve_actor_name(voter_id);

  auto tx = pool_->begin();
  if (!tx) return std::unexpected(std::move(tx).error());
  auto voted = approvals_->record_vote(*tx,
                                       db::NewApprovalVote{
                                           .request_id = (*request)->id,
                                           .approver_id = voter_id,
                                           .vote = vote,
                                           .comment = std::move(comment),
                                       },
                                       *required);
  if (!voted) return std::unexpected(std::move(voted).error());
  const Uuid team_id = (*policy)->team_id;

  // Still pending means that the vote was counted without deciding: it is committed by itself, one
  // event goes out and the stage is not touched.
  if (voted->status == db::ApprovalRequestStatus::Pending) {
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(std::move(committed).error());
    }
    publish_approval_request_event(*voted, team_id);
    return std::move(*voted);
  }

  // With Pending ruled out above, whatever is not Approved is treated as a rejection: it selects
  // the activity, leaves the time of execution empty and sends no approval notice.
  const bool approved = voted->status == db::ApprovalRequestStatus::Approved;
  // The stage goes first because the activity record is built from what this call returns.
  auto applied = apply_stage_decision(*tx, *voted, voter_id);
  if (!applied) return std::unexpected(std::move(applied).error());
  auto recorded = record_decision_activity(
      *tx, *voted, approved ? kStageApprovedActivity : kStageRejectedActivity, *applied, voter_id,
      actor_name);
  if (!recorded) return std::unexpected(std::move(recorded).error());
  // The vote's own update already set the status; this stamps the time of execution.
  auto decided = approvals_->update_request_status(
      *tx, voted->id, voted->status,
      approved ? std::optional<Timestamp>(now()) : std::optional<Timestamp>());
  if (!decided) return std::unexpected(std::move(decided).error());
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(std::move(committed).error());
  }

  // Published only after the commit, so that no listener hears of a decision that was rolled back.
  // A deciding vote sends two request events, first the request as the vote left it, then the one
  // with the final update.
  publish_approval_request_event(*voted, team_id);
  publish_approval_request_event(*decided, team_id);
  publish_feature_update(decided->feature_id);
  if (approved) notify_stage_change_approved(*decided, team_id, voter_id);
  return std::move(*decided);
}

// The order of the tests decides who gets in and which reason is recorded. System clients and
// self-approvals are turned away first, then the admin override may admit a voter who lacks the
// Approver role. After that role, a request with named approvers goes by its list, one without by
// team membership and the policy's roles. A failed lookup returns its error without a deny record.
Result<void> ApprovalLogic::check_vote_eligibility(const db::ApprovalRequest& request,
                                                   const db::ApprovalPolicy& policy,
                                                   db::ApprovalVoteValue vote,
                                                   const Uuid& voter_id) const {
  // Refusals all leave through this lambda, so none can be returned without its deny record.
  auto refusal = [&](VoteRefusal refused, ActorKind kind = ActorKind::User) -> Result<void> {
    record_vote_deny(request, policy, voter_id, kind, refused.reason);
    return std::unexpected(std::move(refused.error));
  };

  auto system_client = approvals_->system_client_exists(voter_id);
  if (!system_client) return std::unexpected(std::move(system_client).error());
  if (*system_client) {
    return refusal(
        {"system_client_vote_not_permitted", ServiceError(ErrorKind::SystemClientVoteNotPermitted)},
        ActorKind::SystemClient);
  }
  const bool approving = vote == db::ApprovalVoteValue::Approve;
  // Rejecting one's own request is not barred here. The test stands ahead of the override, so an
  // admin cannot approve their own request either.
  if (approving && voter_id == request.requested_by) {
    return refusal({"self_approval_not_allowed", ServiceError(ErrorKind::SelfApprovalNotAllowed)});
  }

  // The predefined roles are recognised by their fixed ids, never by a name a custom role
  // could imitate.
  auto roles = roles_.roles_of_user(voter_id);
  if (!roles) return std::unexpected(std::move(roles).error());

  // Request and policy must both allow the override. A voter who does not qualify for it is not
  // refused here but goes on to the ordinary tests.
  if (request.admin_override_enabled && policy.allow_admin_override) {
    auto admin = load_user_admin_flag(voter_id);
    if (!admin) return std::unexpected(std::move(admin).error());
    // The admin flag is enough by itself, while the team admin role counts only together with
    // membership of the feature's team.
    if (*admin) return {};
    if (holds_role(*roles, kTeamAdminRoleId)) {
      auto member = user_in_feature_team(request.feature_id, voter_id);
      if (!member) return std::unexpected(std::move(member).error());
      if (*member) return {};
    }
  }

  // Needed for either vote, and by named approvers too: a place on the list does not replace the
  // role.
  if (!holds_role(*roles, kApproverRoleId)) {
    return refusal(
        vote_refusal("approver_role_required",
                     "User does not have 'Approver' role required to vote on approval requests"));
  }

  // A non-empty list settles the matter within this block; team membership and the policy's roles
  // are not looked at.
  if (!request.eligible_approver_ids.empty()) {
    // The requester may turn down a request that was routed to others.
    if (!approving && voter_id == request.requested_by) return {};
    const auto not_eligible = [&] {
      return refusal(vote_refusal("not_eligible_approver",
                                  "User is not an eligible approver for this approval request"));
    };
    if (std::ranges::find(request.eligible_approver_ids, voter_id) ==
        request.eligible_approver_ids.end()) {
      return not_eligible();
    }
    // Being listed on the request is not enough: the store is asked about this voter as well, and
    // a no gives the same refusal as a missing entry.
    auto still_eligible = approvals_->is_eligible_approver(request.id, voter_id);
    if (!still_eligible) return std::unexpected(std::move(still_eligible).error());
    if (!*still_eligible) return not_eligible();
    return {};
  }

  auto member = user_in_feature_team(request.feature_id, voter_id);
  if (!member) return std::unexpected(std::move(member).error());
  if (!*member) {
    return refusal(
        vote_refusal("team_membership_required",
                     "User is not a member of the team that owns this approval request"));
  }
  // One matching role is enough. For an empty list any_of yields false, so a policy without
  // approver roles admits nobody on this path.
  const bool holds_policy_role = std::ranges::any_of(
      policy.approver_role_ids, [&](const Uuid& id) { return holds_role(*roles, id); });
  if (holds_policy_role) return {};
  return refusal(vote_refusal(
      "required_roles_missing",
      "User does not have any of the required roles specified in this approval policy"));
}

// Takes the larger of the policy's number and the override, the latter capped by the approvals
// still reachable. With a policy number of 2 and an override of 5, 3 reachable approvals give 3,
// and 1 reachable gives 2. Without named approvers there is no cap and the result is 5.
Result<std::int32_t> ApprovalLogic::effective_required_approvals(
    const db::ApprovalRequest& request, const db::ApprovalPolicy& policy) const {
  std::int32_t required = policy.required_approvers;
  if (!request.required_approvers_override) return required;
  const std::int32_t raised = *request.required_approvers_override;
  // Starts at the override, so it stays uncapped when nobody is named or the map has no entry for
  // this request.
  std::int32_t reachable_limit = raised;
  if (!request.eligible_approver_ids.empty()) {
    const Uuid ids[] = {request.id};
    auto reachable = approvals_->count_reachable_approvals(ids);
    if (!reachable) return std::unexpected(std::move(reachable).error());
    if (auto found = reachable->find(request.id); found != reachable->end()) {
      // A negative count becomes 0. The minimum is taken in 64 bits and cannot exceed the
      // override, so the narrowing that follows loses nothing.
      const std::int64_t count = std::max<std::int64_t>(found->second, 0);
      reachable_limit = static_cast<std::int32_t>(std::min<std::int64_t>(raised, count));
    }
  }
  // The policy's own number is never lowered, and an override never asks for more approvals
  // than can still be given.
  return std::max(required, reachable_limit);
}

// Returns nothing, so the voter gets the refusal whatever becomes of the record. The roles are
// loaded anew here, only once a refusal is certain.
void ApprovalLogic::record_vote_deny(const db::ApprovalRequest& request,
                                     const db::ApprovalPolicy& policy, const Uuid& voter_id,
                                     ActorKind kind, std::string_view reason) const {
  record_handler_deny(pool_, kVoteAction, reason,
                      deny_actor(load_actor_roles(voter_id), voter_id, kind),
                      ResourceKind::ApprovalRequest, request.id, policy.team_id);
}

}  // namespace quorvel::logic
