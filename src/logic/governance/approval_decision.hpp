// What the ways of deciding an approval request share beyond the service's own routines: the
// words they write and the reading of a stage change's payload.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/flags/feature_records.hpp"
#include "database/governance/approval_records.hpp"
#include "logic/access/policy_vocabulary.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kStageChangeType = "stage_change";

// Activity types of decisions.
inline constexpr std::string_view kStageApprovedActivity = "stage_approved";
inline constexpr std::string_view kStageRejectedActivity = "stage_rejected";
inline constexpr std::string_view kApprovalCancelledActivity = "approval_request_cancelled";
inline constexpr std::string_view kApprovedExternallyActivity =
    "approval_request_approved_externally";

// Actor names of decisions that no person took.
inline constexpr std::string_view kAutoApprovalActor = "Auto-approval";
inline constexpr std::string_view kReconciliationActor = "Approval reconciliation";

inline constexpr std::string_view kRequestAlreadyResolved = "Request is already resolved";
// A decision that arrives after the stage has left the requested status.
inline constexpr std::string_view kStageNoLongerWaiting =
    "The stage is no longer waiting for this decision";

// The members of a stage change's payload that deciding reads.
struct StageDecisionPayload {
  Uuid stage_id;
  std::string next_status;
  std::optional<std::string> approval_target_status;
  std::optional<std::string> rejection_target_status;
  std::optional<std::string> previous_status;
};

// The two jobs of the automation loop; each counts its failed attempts on the request.
enum class AutomationKind { AutoApproval, Reconciliation };

// An approval given outside the system (a Jira status the team trusts, for example).
struct ExternalApproval {
  // Display label of the outside approver; the activity's actor name.
  std::string approver_name;
  // Stored as the request's `approval_source` ("jira", ...).
  std::string source;
  // Stored unchanged in the request's `external_approver`.
  nlohmann::json external_approver;
  // Extra members of the activity's metadata; used only when it is a JSON object.
  nlohmann::json details;
  // The integration's user in this system: the activity's actor and, without a request, the
  // stage's approving user.
  Uuid actor_id;
};

struct ExternalApprovalOutcome {
  enum class Kind {
    // The stage waited without a pending request and is now marked approved.
    StageApproved,
    // The stage's pending request is approved and the change applied.
    RequestApproved,
    // Nothing changed: the request was decided meanwhile or the stage waits for nothing.
    AlreadyResolved,
  };
  Kind kind = Kind::AlreadyResolved;
  std::optional<Uuid> request_id;  // RequestApproved only
  bool operator==(const ExternalApprovalOutcome&) const = default;
};

// What every activity of one outside approval tells: the stage's flag, its environment's name
// when it could be read, and the metadata members common to both ways of approving.
struct ExternalApprovalFacts {
  const db::Feature& feature;
  std::optional<std::string> environment_name;
  nlohmann::json details;
};

// InvalidInput "Missing stage_id in change_payload" / "Missing next_status in change_payload",
// or the UUID parser's text for a stage id that is not one. Members of another JSON type than
// string count as absent.
Result<StageDecisionPayload> read_stage_decision_payload(const db::ApprovalRequest& request);

struct ApprovalActorDetails;

// The actor of a deny record: the id and kind, with the name, admin flag and role names when
// they could be loaded.
std::optional<PolicyActor> deny_actor(const std::optional<ApprovalActorDetails>& details,
                                      const Uuid& actor_id, ActorKind kind);

// The stage a "stage_change" request names, when its payload names one that parses.
std::optional<Uuid> decision_stage_id(const db::ApprovalRequest& request);

}  // namespace quorvel::logic
