// Which approval policy governs a stage change, who may approve it, and the preview of both.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "logic/governance/approval.hpp"

namespace quorvel::logic {
namespace {

// Compares exactly, case included. These are the two stage changes for which the preview looks up
// a policy.
bool is_approval_request_status(std::string_view status) {
  return status == "DEPLOYMENT_REQUESTED" || status == "ROLLBACK_REQUESTED";
}

}  // namespace

// A higher rank is a narrower scope: 3 for an environment listed by id, 2 for production, 1 for
// all, 0 for no match. Whether the policy is enabled is left to choose_governing_policy.
std::uint8_t rank_policy_match(const db::ApprovalPolicy& policy, const Uuid& environment_id,
                               std::string_view environment_type) {
  if (policy.applies_to == "all") return 1;
  if (policy.applies_to == "production_only")
    return text::iequals_ascii(environment_type, "production") ? 2 : 0;
  if (policy.applies_to == "specific_environments") {
    const auto& ids = policy.environment_ids;
    // A "specific_environments" policy without a list matches nothing.
    return ids && std::find(ids->begin(), ids->end(), environment_id) != ids->end() ? 3 : 0;
  }
  // An unknown scope word matches nothing, so such a policy never governs.
  return 0;
}

std::optional<db::ApprovalPolicy> choose_governing_policy(
    const std::vector<db::ApprovalPolicy>& live_policies, const Uuid& environment_id,
    std::string_view environment_type) {
  struct Candidate {
    std::uint8_t score;
    // Points into live_policies, which outlives the candidates; only the winner is copied, on
    // return.
    const db::ApprovalPolicy* policy;
  };
  std::vector<Candidate> candidates;
  for (const auto& policy : live_policies) {
    if (!policy.enabled) continue;
    const std::uint8_t score = rank_policy_match(policy, environment_id, environment_type);
    if (score > 0) candidates.push_back({score, &policy});
  }
  if (candidates.empty()) return std::nullopt;
  // A policy that waits for a person governs before one that would approve by itself.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    // Scope comes before everything else: a policy with rank 3 that approves by itself still
    // governs over a manual one with rank 2. The rules below only break ties.
    if (a.score != b.score) return a.score > b.score;
    const bool a_auto = a.policy->auto_approve_after_hours.has_value();
    const bool b_auto = b.policy->auto_approve_after_hours.has_value();
    if (a_auto != b_auto) return !a_auto;
    // Among equals the newest governs; with equal times too, the stable sort keeps the order of
    // the input.
    return a.policy->created_at > b.policy->created_at;
  });
  return *candidates.front().policy;
}

std::string_view routing_reason_of(const db::ApprovalPolicy& policy) {
  const bool users = !policy.approver_user_ids.empty();
  const bool roles = !policy.approver_role_ids.empty();
  // Users and roles together without fallback_to_roles fall to the next line and read "Explicit
  // approvers only". The text describes the policy's settings, not whether anyone was found.
  if (users && roles && policy.fallback_to_roles) return "Explicit approvers plus role fallback";
  if (users) return "Explicit approvers only";
  if (roles) return "Role-based approvers";
  return "No approver routing source configured";
}

std::string_view policy_match_outcome_text(PolicyMatchOutcome outcome) {
  switch (outcome) {
    case PolicyMatchOutcome::NotRequired:
      return "not_required";
    case PolicyMatchOutcome::RequiresApproval:
      return "requires_approval";
    case PolicyMatchOutcome::AutoApproved:
      return "auto_approved";
    case PolicyMatchOutcome::Blocked:
      return "blocked";
  }
  return "not_required";
}

Result<std::optional<db::ApprovalPolicy>> ApprovalLogic::find_matching_policy(
    const Uuid& team_id, const Uuid& environment_id) const {
  auto environment = environments_->get_environment(environment_id.to_string());
  if (!environment) return std::unexpected(std::move(environment).error());
  // Another team's environment is answered like a missing one: its type must not show through
  // the policies that would match it.
  if (Uuid::parse(environment->team_id) != team_id) {
    return fail(ServiceError::not_found(environment_id));
  }
  auto policies = approvals_->list_team_policies(team_id);
  if (!policies) return std::unexpected(std::move(policies).error());
  // An empty optional is a success here: the environment exists, but no enabled policy covers it.
  return choose_governing_policy(*policies, environment_id, environment->environment_type);
}

Result<ApproverRouting> ApprovalLogic::resolve_eligible_approvers(
    const db::ApprovalPolicy& policy, const std::optional<Uuid>& requester_id) const {
  // Runs on the pool; the overload below lets the caller choose the executor for the read.
  return resolve_eligible_approvers(*pool_, policy, requester_id);
}

Result<ApproverRouting> ApprovalLogic::resolve_eligible_approvers(
    db::Executor& executor, const db::ApprovalPolicy& policy,
    const std::optional<Uuid>& requester_id) const {
  auto ids = approvals_->eligible_approver_ids(executor, policy, requester_id);
  if (!ids) return std::unexpected(std::move(ids).error());
  // The reason comes from the policy and not from the ids, so it is filled in even when nobody is
  // eligible.
  return ApproverRouting{.eligible_approver_ids = std::move(*ids),
                         .routing_reason = std::string(routing_reason_of(policy))};
}

Result<PolicyMatchPreview> ApprovalLogic::preview_policy_match(
    const Uuid& team_id, const Uuid& environment_id, std::string_view requested_status) const {
  PolicyMatchPreview preview{.requested_status = std::string(requested_status),
                             .environment_id = environment_id};
  // Decided before any read, so for other statuses the team and environment are not checked at
  // all. This early return and the one for no policy leave the outcome as PolicyMatchPreview
  // initialises it.
  if (!is_approval_request_status(requested_status)) {
    preview.message = fmt::format("{} does not require approval interception", requested_status);
    return preview;
  }
  auto policy = find_matching_policy(team_id, environment_id);
  if (!policy) return std::unexpected(std::move(policy).error());
  // The outer Result has already been checked for failure; this tests the optional inside it.
  if (!*policy) {
    preview.message = "No enabled approval policy matches this environment";
    return preview;
  }
  // Nobody is left out as requester: the preview asks who could approve anyone's change.
  auto routing = resolve_eligible_approvers(**policy, std::nullopt);
  if (!routing) return std::unexpected(std::move(routing).error());
  const auto count = static_cast<std::int64_t>(routing->eligible_approver_ids.size());
  const std::int32_t required = (*policy)->required_approvers;
  // A shortage is tested before the hours, so it wins over auto-approval: with 1 eligible
  // approver, 2 required and 24 hours set, the outcome is Blocked, with the warning "Only 1
  // eligible approver(s) found for 2 required approval(s)".
  if (count < required) {
    preview.outcome = PolicyMatchOutcome::Blocked;
    preview.message = "Matched policy cannot be satisfied with current approvers";
    preview.warnings.push_back(fmt::format(
        "Only {} eligible approver(s) found for {} required approval(s)", count, required));
  } else if (const auto hours = (*policy)->auto_approve_after_hours) {
    preview.outcome = PolicyMatchOutcome::AutoApproved;
    preview.message =
        fmt::format("Matched policy will auto-approve after {} hour(s) if still pending", *hours);
  } else {
    preview.outcome = PolicyMatchOutcome::RequiresApproval;
    preview.message = "Matched policy requires manual approval";
  }
  // The policy is moved out last because the branches above still read it. A Blocked preview
  // carries the policy and the count as well.
  preview.policy = std::move(*policy);
  preview.eligible_approver_count = count;
  return preview;
}

}  // namespace quorvel::logic
