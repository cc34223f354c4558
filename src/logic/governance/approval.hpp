// The approval engine: it decides whether a stage change needs approval and under which policy,
// routes the request to the users who may approve it with a risk summary of the change, and
// announces every change of a request to the dashboards as an ApprovalRequestEvent.
//
// One instance is built at start-up (new_approval_logic) and shared; services and loops that
// need their own copy take rebind(). Nothing in an instance changes after construction. The
// engine opens its own transactions on its pool, except where a caller hands it one: a stage
// change creates its request in the transaction that moves the stage, and announces it after
// that commit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/flags/feature_records.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/governance/approval.hpp"
#include "database/identity/role.hpp"
#include "database/identity/user.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/delivery/channels.hpp"
#include "logic/flags/stage_approvals.hpp"
#include "logic/flags/stage_change.hpp"
#include "logic/governance/approval_decision.hpp"
#include "logic/identity/user.hpp"
#include "logic/judgment/judgment_service.hpp"
#include "logic/targeting/environment.hpp"

namespace quorvel::logic {

// --- Policy matching and routing -------------------------------------------------------------

// How well a policy covers an environment: 0 not at all, 1 "all", 2 "production_only" on an
// environment of type "production" (any letter case), 3 "specific_environments" listing it.
std::uint8_t rank_policy_match(const db::ApprovalPolicy& policy, const Uuid& environment_id,
                               std::string_view environment_type);

// Of the team's live policies (newest first, as the store lists them), the enabled one that
// covers the environment best: highest score, then one without auto-approval before one with,
// then the newest; ties keep the given order.
std::optional<db::ApprovalPolicy> choose_governing_policy(
    const std::vector<db::ApprovalPolicy>& live_policies, const Uuid& environment_id,
    std::string_view environment_type);

// Why the policy's approvers are who they are, from its lists alone.
std::string_view routing_reason_of(const db::ApprovalPolicy& policy);

struct ApproverRouting {
  std::vector<Uuid> eligible_approver_ids;  // ascending, no repeats
  std::string routing_reason;
  bool operator==(const ApproverRouting&) const = default;
};

enum class PolicyMatchOutcome { NotRequired, RequiresApproval, AutoApproved, Blocked };

// "not_required", "requires_approval", "auto_approved", "blocked".
std::string_view policy_match_outcome_text(PolicyMatchOutcome outcome);

// What creating a request would do, without creating it.
struct PolicyMatchPreview {
  PolicyMatchOutcome outcome = PolicyMatchOutcome::NotRequired;
  std::string message;
  std::string change_type = "stage_change";
  std::string requested_status;
  Uuid environment_id;
  std::optional<db::ApprovalPolicy> policy;
  std::optional<std::int64_t> eligible_approver_count;
  std::vector<std::string> warnings;
  bool operator==(const PolicyMatchPreview&) const = default;
};

// Who an actor is, for the actor part of a deny record.
struct ApprovalActorDetails {
  std::string username;
  bool is_admin = false;
  std::vector<std::string> role_names;
  bool operator==(const ApprovalActorDetails&) const = default;
};

class ApprovalLogic : public StageApprovals {
 public:
  // `notify` may be empty: then nothing is announced to people. `judgments` is absent without an
  // AI client.
  ApprovalLogic(std::shared_ptr<db::Pool> pool, std::unique_ptr<db::ApprovalRepository> approvals,
                std::unique_ptr<db::FeatureRepository> features,
                std::unique_ptr<EnvironmentLogic> environments, db::RoleRepository roles,
                logic::ApprovalEvents::Sender events, logic::FeatureUpdates::Sender updates,
                NotificationSender notify,
                std::shared_ptr<const judgment::JudgmentService> judgments);

  // --- Creation ------------------------------------------------------------------------------

  // Whether moving the stage to `requested_status` needs approval: none when the status is not
  // a request ("DEPLOYMENT_REQUESTED", "ROLLBACK_REQUESTED") or no enabled, live policy covers
  // the stage's environment; else the stored pending request with its change payload. Runs on
  // the caller's transaction, so that the request and the stage's new status land together;
  // once that commits the caller hands the request to announce_created_request. Refused with
  // InvalidInput when the policy has fewer eligible approvers than it requires, or was deleted
  // meanwhile; nothing is written then.
  Result<std::optional<db::ApprovalRequest>> create_stage_change_request(
      db::Tx& tx, const db::Feature& feature, const db::FeatureStageRow& stage,
      std::string_view requested_status, const Uuid& requested_by,
      const StageChangeOptions& details) const override;
  // The same in a transaction of its own, announced once committed.
  Result<std::optional<db::ApprovalRequest>> create_stage_change_request(
      const db::Feature& feature, const db::FeatureStageRow& stage,
      std::string_view requested_status, const Uuid& requested_by,
      const StageChangeOptions& details) const;
  // Announces a committed new request to the dashboards of the flag's team, then queues its
  // AI risk assessment (with AI judgments, a policy whose mode is not "off" and the team's
  // approval-risk judgment on) and, once queued, announces it again. `stage` is the stage as
  // the request found it. Never fails: what the assessment cannot do is logged.
  void announce_created_request(const db::ApprovalRequest& request, const db::Feature& feature,
                                const db::FeatureStageRow& stage) const override;
  // Withdraws the AI risk assessment of a request approved (by `approver`) before it ran; one
  // already done stays. Nothing without AI judgments; a store error is logged.
  void apply_ai_risk_assessment(const Uuid& request_id, std::string_view approver) const;

  // --- Reads ---------------------------------------------------------------------------------

  // Whether a pending stage-change request waits on the stage.
  Result<bool> has_pending_stage_request(const Uuid& stage_id) const;
  Result<bool> has_pending_stage_request(db::Executor& executor, const Uuid& stage_id) const override;
  // NotFound carrying the id when there is no such request.
  Result<db::ApprovalRequest> get_request(const Uuid& request_id) const;
  // Newest first, 20 to a page unless asked otherwise; pages count from 1.
  Result<db::ApprovalRequestPage> list_requests_filtered(
      const std::optional<Uuid>& team_id,
      const std::optional<std::vector<db::ApprovalRequestStatus>>& statuses,
      std::optional<std::int32_t> page, std::optional<std::int32_t> page_size) const;

  // --- Policies ------------------------------------------------------------------------------

  // Soft-deleted policies too; none when no policy has the id.
  Result<std::optional<db::ApprovalPolicy>> get_policy(const Uuid& id) const;
  // The team's live policies, enabled or not, newest first.
  Result<std::vector<db::ApprovalPolicy>> list_team_policies(const Uuid& team_id) const;
  // The store, for the policy writes that run on a caller's transaction (approval_tx).
  const db::ApprovalRepository& store() const { return *approvals_; }

  // --- Matching and routing ------------------------------------------------------------------

  // The team's governing policy for the environment; an environment that does not exist or
  // belongs to another team is NotFound carrying its id.
  Result<std::optional<db::ApprovalPolicy>> find_matching_policy(const Uuid& team_id,
                                                                 const Uuid& environment_id) const;
  // The users who may approve under the policy, the requester left out when given.
  Result<ApproverRouting> resolve_eligible_approvers(const db::ApprovalPolicy& policy,
                                                     const std::optional<Uuid>& requester_id) const;
  Result<ApproverRouting> resolve_eligible_approvers(db::Executor& executor,
                                                     const db::ApprovalPolicy& policy,
                                                     const std::optional<Uuid>& requester_id) const;
  // What a stage change to `requested_status` in the environment would meet; reads only.
  Result<PolicyMatchPreview> preview_policy_match(const Uuid& team_id, const Uuid& environment_id,
                                                  std::string_view requested_status) const;

  // --- Events --------------------------------------------------------------------------------

  // Sends the request with its votes (none when they cannot be read) to the dashboards. Never
  // fails: without receivers the event is dropped.
  void publish_approval_request_event(const db::ApprovalRequest& request,
                                      const Uuid& team_id) const;

  // --- Actor and team lookups ----------------------------------------------------------------

  // The user's admin flag while the user is enabled; false for a missing or disabled user.
  Result<bool> load_user_admin_flag(const Uuid& user_id) const;
  // Whether the actor belongs to the flag's team, as a member or as a system client of it;
  // false for a missing flag.
  Result<bool> user_in_feature_team(const Uuid& feature_id, const Uuid& actor_id) const;
  // The team of the policy, soft-deleted or not; NotFound carrying the id when there is none.
  Result<Uuid> load_policy_team_id(const Uuid& policy_id) const;
  // The user's name, or the id's text when it cannot be read or is blank.
  std::string resolve_actor_name(const Uuid& user_id) const;
  // None when the user or their roles cannot be read (a failed read is logged).
  std::optional<ApprovalActorDetails> load_actor_roles(const Uuid& user_id) const;

  // A copy with copies of the repositories and services, the same senders and the same pool.
  std::unique_ptr<ApprovalLogic> rebind() const;
  std::unique_ptr<StageApprovals> rebind_stage_approvals() const override { return rebind(); }

 private:
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<db::ApprovalRepository> approvals_;
  std::unique_ptr<db::FeatureRepository> features_;
  std::unique_ptr<EnvironmentLogic> environments_;
  db::RoleRepository roles_;
  db::UserRepository users_;
  logic::ApprovalEvents::Sender events_;
  logic::FeatureUpdates::Sender updates_;
  NotificationSender notify_;
  std::shared_ptr<const judgment::JudgmentService> judgments_;  // absent without an AI client

  // Whether the risk assessment of the new request was queued.
  bool queue_ai_risk_assessment(const db::ApprovalRequest& request, const db::Feature& feature,
                                const db::FeatureStageRow& stage) const;

  // --- Deciding requests: votes, cancel, automation, outside approval ------------------------
  // Every decision changes a request only while it is pending (whichever commits first wins)
  // and carries it to the stage in the same transaction; events follow the commit.
 public:
  // Votes "approve" / "reject" under the eligibility rules; a refusal leaves a deny record
  // ("approval_vote"). The request as the vote left it; a vote whose decision cannot reach the
  // stage is rolled back whole.
  Result<db::ApprovalRequest> approve_request(const Uuid& request_id, const Uuid& voter_id,
                                              std::optional<std::string> comment) const;
  Result<db::ApprovalRequest> reject_request(const Uuid& request_id, const Uuid& voter_id,
                                             std::optional<std::string> comment) const;
  // By the requester, a Team Admin of the flag's team or an enabled administrator; the stage
  // goes back to its previous status while it still waits for this request.
  Result<db::ApprovalRequest> cancel_request(const Uuid& request_id, const Uuid& actor_id) const;
  // The automation loop's two decisions; failures are counted on the request.
  Result<db::ApprovalRequest> auto_approve_due_request(const db::ApprovalRequest& request) const;
  // None when the reconciliation rule no longer holds.
  Result<std::optional<db::ApprovalRequest>> reconcile_requirements(
      const db::ApprovalRequest& request) const;
  // Approves the stage's pending request from outside, or marks a stage that waits without one.
  Result<ExternalApprovalOutcome> approve_externally(const Uuid& stage_id,
                                                     ExternalApproval approval) const;

  // On the deciding transaction: sets the stage to the status the payload names for the
  // request's outcome (none for other change types or open requests). Refused with InvalidInput
  // "The stage is no longer waiting for this decision" when the stage has left the requested
  // status; NotFound with the stage id when it is gone.
  Result<std::optional<std::string>> apply_stage_decision(db::Tx& tx,
                                                          const db::ApprovalRequest& request,
                                                          const Uuid& deciding_user) const;
  // On the deciding transaction: the decision's activity on the stage; nothing without a status
  // or a stage-change payload naming a stage.
  Result<void> record_decision_activity(db::Tx& tx, const db::ApprovalRequest& request,
                                        std::string_view activity_type,
                                        const std::optional<std::string>& status,
                                        const std::optional<Uuid>& actor_id,
                                        std::string actor_name) const;
  // The flag as it now stands, to the SDK update streams. Never fails.
  void publish_feature_update(const Uuid& feature_id) const;
  // Tells the team's audience of "stage_change_approved" that a deployment or rollback request
  // was approved, naming the approver when one is given. Nothing for a request of another kind
  // or without a notification service. Never fails: names that cannot be read give way to ids,
  // and the delivery runs elsewhere.
  void notify_stage_change_approved(const db::ApprovalRequest& request, const Uuid& team_id,
                                    const std::optional<Uuid>& approver) const;

 private:
  Result<db::ApprovalRequest> cast_vote(const Uuid& request_id, const Uuid& voter_id,
                                        db::ApprovalVoteValue vote,
                                        std::optional<std::string> comment) const;
  Result<void> check_vote_eligibility(const db::ApprovalRequest& request,
                                      const db::ApprovalPolicy& policy, db::ApprovalVoteValue vote,
                                      const Uuid& voter_id) const;
  Result<std::int32_t> effective_required_approvals(const db::ApprovalRequest& request,
                                                    const db::ApprovalPolicy& policy) const;
  void record_vote_deny(const db::ApprovalRequest& request, const db::ApprovalPolicy& policy,
                        const Uuid& voter_id, ActorKind kind, std::string_view reason) const;
  Result<void> cancel_request_check_membership(const db::ApprovalRequest& request,
                                               const Uuid& actor_id) const;
  void record_auto_approval_failure(const db::ApprovalRequest& request, const ServiceError& error,
                                    AutomationKind kind) const;
  Result<ExternalApprovalOutcome> approve_waiting_stage(const Uuid& stage_id,
                                                        const ExternalApproval& approval,
                                                        const ExternalApprovalFacts& facts) const;
};

// The approval service over the pool and the given collaborators.
std::unique_ptr<ApprovalLogic> new_approval_logic(
    std::shared_ptr<db::Pool> pool, const db::FeatureRepository& features,
    const EnvironmentLogic& environments, logic::ApprovalEvents::Sender events,
    logic::FeatureUpdates::Sender updates, NotificationSender notify = {},
    std::shared_ptr<const judgment::JudgmentService> judgments = nullptr);

}  // namespace quorvel::logic
