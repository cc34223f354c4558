// Carrying a decided approval request to its flag: the stage takes the status the request's
// payload names for the outcome, the decision is written to the activity log in the deciding
// transaction, and after the commit the dashboards and the SDK update streams are told, and for
// an approval the team's people too.
//
// Every way of deciding a request (votes, the automation loop, external approval) runs the two
// transactional routines here between its guarded status update and its commit, so the stage,
// the activity and the request's status land together or not at all.
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "database/audit/activity_log.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/flags/feature_vocabulary.hpp"
#include "logic/delivery/feature_updates.hpp"
#include "logic/flags/stage_change_vocabulary.hpp"
#include "logic/governance/approval.hpp"
#include "logic/governance/approval_decision.hpp"

namespace quorvel::logic {
namespace {

// Error texts that read_stage_decision_payload returns as invalid input. decision_stage_id reads
// the same stage_id member but answers an absent one with nullopt, so neither text comes from
// there.
constexpr std::string_view kMissingStageId = "Missing stage_id in change_payload";
constexpr std::string_view kMissingNextStatus = "Missing next_status in change_payload";

// A payload member that is a JSON string; any other type counts as absent.
std::optional<std::string> payload_text(const nlohmann::json& payload, std::string_view key) {
  // A payload that is an array, a plain string or null has no members to look up, so every key
  // counts as absent.
  if (!payload.is_object()) return std::nullopt;
  const auto member = payload.find(key);
  // Nothing is converted: a stage_id of 7 is absent, not "7". An empty string is still a string
  // and is returned as present.
  if (member == payload.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// "Approved", "Rejected", "Cancelled" or "Decided", as the activity's sentence opens.
std::string_view decision_word(std::string_view activity_type) {
  // The comparison is exact, so an activity type outside these three, such as
  // kApprovedExternallyActivity, opens its sentence with "Decided".
  if (activity_type == kStageApprovedActivity) return "Approved";
  if (activity_type == kStageRejectedActivity) return "Rejected";
  if (activity_type == kApprovalCancelledActivity) return "Cancelled";
  return "Decided";
}

// The approver as a notification names them: first and last name, else the user name, else the
// id (also when the user cannot be read).
std::string approver_display_name(const db::UserRepository& users, const Uuid& approver) {
  auto user = users.get_by_id(approver);
  if (!user) return approver.to_string();
  // Joining before trimming covers a missing half: "Ada" with an empty last name gives "Ada " and
  // then "Ada", while two empty names leave only the space and fall through to the user name.
  const std::string full = fmt::format("{} {}", user->first_name, user->last_name);
  if (auto name = text::trim(full); !name.empty()) return std::string(name);
  // Trimming only tests for a blank user name here; the name itself is returned as stored, spaces
  // included.
  if (!text::trim(user->username).empty()) return std::move(user->username);
  return approver.to_string();
}

}  // namespace

// The result always holds an actor. Without details it carries just the id and kind, and the
// remaining members keep PolicyActor's defaults, so a failed lookup of the person still leaves a
// deny record with someone to name.
std::optional<PolicyActor> deny_actor(const std::optional<ApprovalActorDetails>& details,
                                      const Uuid& actor_id, ActorKind kind) {
  PolicyActor actor{.actor_id = actor_id, .kind = kind};
  if (details) {
    actor.role_names = details->role_names;
    actor.name = details->username;
    actor.admin = details->is_admin;
  }
  return actor;
}

// The lenient counterpart of read_stage_decision_payload: another change type, an absent stage_id
// and an unparsable one all give nullopt, so a caller cannot tell them apart and gets no error to
// pass on.
std::optional<Uuid> decision_stage_id(const db::ApprovalRequest& request) {
  if (request.change_type != kStageChangeType) return std::nullopt;
  auto text = payload_text(request.change_payload.tree(), "stage_id");
  if (!text) return std::nullopt;
  auto id = Uuid::parse(*text);
  if (!id) return std::nullopt;
  return *id;
}

// Checks run in order and stop at the first failure: stage_id present, stage_id parses,
// next_status present. A payload lacking both members therefore reports only the stage_id. The two
// target statuses and previous_status are optional and never cause an error.
Result<StageDecisionPayload> read_stage_decision_payload(const db::ApprovalRequest& request) {
  const auto& payload = request.change_payload.tree();
  auto stage_text = payload_text(payload, "stage_id");
  if (!stage_text)
    return std::unexpected(ServiceError::invalid_input(std::string(kMissingStageId)));
  auto stage_id = Uuid::parse(*stage_text);
  if (!stage_id) return std::unexpected(ServiceError::invalid_input(stage_id.error()));
  auto next_status = payload_text(payload, "next_status");
  if (!next_status) {
    return std::unexpected(ServiceError::invalid_input(std::string(kMissingNextStatus)));
  }
  return StageDecisionPayload{
      .stage_id = *stage_id,
      .next_status = std::move(*next_status),
      .approval_target_status = payload_text(payload, "approval_target_status"),
      .rejection_target_status = payload_text(payload, "rejection_target_status"),
      .previous_status = payload_text(payload, "previous_status"),
  };
}

// Moves the stage to the status the decision leads to and returns that status, or nullopt when
// there was nothing to apply. Call it inside the deciding transaction with the request as it reads
// after its status update, since the outcome is taken from request.status. On an error the caller
// must not commit, or the request would be decided with its stage left behind.
Result<std::optional<std::string>> ApprovalLogic::apply_stage_decision(
    db::Tx& tx, const db::ApprovalRequest& request, const Uuid& deciding_user) const {
  // Other change types have no stage to move. They leave before the payload is read, so a missing
  // stage_id is no error for them.
  if (request.change_type != kStageChangeType) return std::optional<std::string>();
  auto payload = read_stage_decision_payload(request);
  if (!payload) return std::unexpected(std::move(payload).error());

  std::string target;
  switch (request.status) {
    case db::ApprovalRequestStatus::Approved:
    case db::ApprovalRequestStatus::AutoApproved:
      // The fallback is the requested status itself. With next_status "requested" and
      // approval_target_status "approved", an approval writes "approved"; without the second
      // member it writes "requested" again, and the stage keeps its status while the deciding user
      // is still passed on.
      target = payload->approval_target_status.value_or(payload->next_status);
      break;
    case db::ApprovalRequestStatus::Rejected:
      // Rejections use their own target and never look at approval_target_status; without a
      // rejection target the stage stays at next_status.
      target = payload->rejection_target_status.value_or(payload->next_status);
      break;
    default:
      // A request in any other status, one still undecided included, touches no stage. The nullopt
      // also makes record_decision_activity write nothing when it is handed on as the status.
      return std::optional<std::string>();
  }

  // The stage row stays locked until the decision commits, so that no stage change can slip in
  // between this check and the write. A stage moved on since the request was made (rolled
  // back, deployed by hand, asked again) is not overwritten by a late decision.
  auto stage = db::lock_stage_row(tx, payload->stage_id);
  if (!stage) return std::unexpected(std::move(stage).error());
  if (!*stage) return std::unexpected(ServiceError::not_found(payload->stage_id));
  // next_status is what the stage was set to while it waited, so any difference means the request
  // no longer describes the stage. The error comes before the write, leaving the stage as it was
  // found.
  if ((*stage)->status != payload->next_status) {
    return std::unexpected(ServiceError::invalid_input(std::string(kStageNoLongerWaiting)));
  }
  auto marked = db::mark_stage_approved_in(tx, payload->stage_id, target, deciding_user);
  if (!marked) return std::unexpected(std::move(marked).error());
  // An empty result means no stage was marked; reporting it as not found keeps the caller from
  // committing a decision without its stage.
  if (!*marked) return std::unexpected(ServiceError::not_found(payload->stage_id));
  return std::optional<std::string>(std::move(target));
}

// Writes the activity row for a decision on the caller's transaction, so the row lasts only if
// that transaction commits. The status is meant to be what apply_stage_decision returned. Errors
// are handed back rather than logged, because the caller has to give up the whole decision when
// its record cannot be written.
Result<void> ApprovalLogic::record_decision_activity(db::Tx& tx, const db::ApprovalRequest& request,
                                                     std::string_view activity_type,
                                                     const std::optional<std::string>& status,
                                                     const std::optional<Uuid>& actor_id,
                                                     std::string actor_name) const {
  // No status means no stage was moved, so there is nothing to record; that is success, not an
  // error.
  if (!status) return {};
  const auto stage_id = decision_stage_id(request);
  if (!stage_id) return {};

  // Read on the deciding transaction, which holds the stage row locked already: a decision
  // never holds a second connection.
  auto stage = db::lock_stage_row(tx, *stage_id);
  if (!stage) return std::unexpected(std::move(stage).error());
  if (!*stage) return std::unexpected(ServiceError::not_found(*stage_id));
  auto feature = db::fetch_features_with_dependencies(tx, (*stage)->feature_id);
  if (!feature) return std::unexpected(std::move(feature).error());
  std::optional<std::string> environment_name;
  // The name only decorates the description and metadata, so an error from this list is not
  // returned: the description then leaves out its environment part and the metadata holds null.
  if (auto stages = db::list_stages_with_environment_names(tx, feature->id)) {
    for (auto& row : *stages) {
      if (row.id == *stage_id) environment_name = std::move(row.environment_name);
    }
  }

  const auto kind = stage_change_kind(request.change_type, request.change_payload.tree());
  // A payload whose kind cannot be told still gets a readable sentence, for example "Approved the
  // stage change request for feature 'checkout' in environment 'prod'".
  const std::string kind_text = kind ? std::string(*kind) : std::string("stage change");
  std::string description = fmt::format("{} the {} request for feature '{}'",
                                        decision_word(activity_type), kind_text, feature->key);
  if (environment_name) description += fmt::format(" in environment '{}'", *environment_name);

  nlohmann::json metadata = {
      {"feature_id", feature->id.to_string()},
      {"feature_key", feature->key},
      {"team_id", feature->team_id.to_string()},
      {"stage_id", stage_id->to_string()},
      {"environment_id", (*stage)->environment_id.to_string()},
      {"environment_name", environment_name ? nlohmann::json(*environment_name) : nullptr},
      {"status", *status},
      {"approval_request_id", request.id.to_string()},
  };
  // These two keys appear only when the request has the values, unlike environment_name, which is
  // always there and may be null. Code reading the metadata has to allow for both forms.
  if (request.external_ref) metadata["external_ref"] = *request.external_ref;
  if (request.request_reason) metadata["reason"] = *request.request_reason;

  auto written = db::insert_activity_row(tx, db::NewActivity{
                                                 .activity_type = std::string(activity_type),
                                                 .entity_type = "stage",
                                                 .entity_id = stage_id->to_string(),
                                                 .actor_id = actor_id,
                                                 .actor_name = std::move(actor_name),
                                                 .description = std::move(description),
                                                 .metadata = std::move(metadata),
                                             });
  if (!written) return std::unexpected(std::move(written).error());
  return {};
}

// Returns nothing to its caller, so it belongs after the commit: sent earlier, it could announce a
// change that is then rolled back.
void ApprovalLogic::publish_feature_update(const Uuid& feature_id) const {
  send_feature_update(*features_, updates_, feature_id);
}

// Builds the team's notification for an approved stage change. Failed lookups never stop it; each
// has a plainer substitute. It reads through the repositories and not a transaction, so call it
// after the commit.
void ApprovalLogic::notify_stage_change_approved(const db::ApprovalRequest& request,
                                                 const Uuid& team_id,
                                                 const std::optional<Uuid>& approver) const {
  if (!notify_) return;
  const auto kind = stage_change_kind(request.change_type, request.change_payload.tree());
  // Here an unknown kind ends the call, while record_decision_activity falls back to "stage
  // change" and carries on.
  if (!kind) return;

  auto feature = features_->get_feature(request.feature_id);
  // If the flag cannot be read, its id stands in for the key in the subject, message and metadata.
  const std::string key = feature ? feature->key : request.feature_id.to_string();
  std::optional<std::string> approver_name;
  if (approver) approver_name = approver_display_name(users_, *approver);
  auto environment_id = request.environment_id;
  // The request's own environment wins; the payload's environment_id is consulted only when the
  // request has none, and text that does not parse leaves the environment unset.
  if (!environment_id) {
    if (auto text = payload_text(request.change_payload.tree(), "environment_id")) {
      if (auto parsed = Uuid::parse(*text)) environment_id = *parsed;
    }
  }
  std::optional<std::string> environment_name;
  if (environment_id) {
    // When this lookup fails the name is left out of the texts, but the metadata still carries the
    // environment's id.
    if (auto environment = environments_->get_environment(environment_id->to_string())) {
      environment_name = std::move(environment->name);
    }
  }

  const bool auto_approved = request.status == db::ApprovalRequestStatus::AutoApproved;
  const std::string_view decision = auto_approved ? "auto-approved" : "approved";
  std::string subject =
      environment_name
          ? fmt::format("Feature {} request {} in {}: {}", *kind, decision, *environment_name, key)
          : fmt::format("Feature {} request {}: {}", *kind, decision, key);
  const std::string in_environment =
      environment_name ? fmt::format(" in environment '{}'", *environment_name) : std::string();
  std::string message;
  // A known approver is tested first, so the message names that person even for an auto-approved
  // request. The subject depends on the status alone and would still say "auto-approved".
  if (approver_name) {
    message = fmt::format("{} approved the {} request for feature '{}'{}.", *approver_name, *kind,
                          key, in_environment);
  } else if (auto_approved) {
    message = fmt::format("The {} request for feature '{}' was auto-approved{}.", *kind, key,
                          in_environment);
  } else {
    message =
        fmt::format("A {} request was approved for feature '{}'{}.", *kind, key, in_environment);
  }

  nlohmann::json metadata = {
      {"approval_request_id", request.id.to_string()},
      {"feature_id", request.feature_id.to_string()},
      {"feature_key", key},
      {"team_id", team_id.to_string()},
      {"environment_id",
       environment_id ? nlohmann::json(environment_id->to_string()) : nlohmann::json(nullptr)},
      {"environment_name", json::or_null<nlohmann::json>(environment_name)},
      {"approved_by", json::or_null<nlohmann::json>(approver_name)},
      {"auto_approved", auto_approved},
      {"status", db::approval_status_text(request.status)},
  };
  notify_(NotificationRequest{
      .notification_type = "stage_change_approved",
      .subject = std::move(subject),
      .message = std::move(message),
      .metadata = std::move(metadata),
      .team_id = team_id,
      .actor_id = std::nullopt,
      .recipient_user_ids = std::nullopt,
  });
}

}  // namespace quorvel::logic
