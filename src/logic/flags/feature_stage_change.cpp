// Stage change requests: a stage's move towards deployment or rollback. The move is decided on
// the stage's locked row and stored with its activity record (and the approval request, when
// the approval engine creates one) in one transaction; the flag is then published, the reason
// judged and the change announced.
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logic/delivery/feature_updates.hpp"
#include "logic/flags/dependency_graph.hpp"
#include "logic/flags/feature.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kStageChangeInvalidId = "Invalid UUID format";
// Begins with a semicolon because it is appended to a finished description.
constexpr std::string_view kApprovedAtOnceSuffix =
    "; approved at once because no approval policy applies";

// The two statuses that ask for something instead of reporting it. Only these go to the approval
// engine, and only these can be approved at once.
bool is_stage_request_status(StageChangeRequest request) {
  return request == StageChangeRequest::DeploymentRequested ||
         request == StageChangeRequest::RollbackRequested;
}

// Rejections get special treatment twice: they are refused while an approval request for the stage
// is pending, and once stored they announce nothing.
bool is_stage_rejection(StageChangeRequest request) {
  return request == StageChangeRequest::DeploymentRejected ||
         request == StageChangeRequest::RollbackRejected;
}

// Only a deployment depends on the flags this one depends on.
bool stage_change_needs_rollout_check(StageChangeRequest request) {
  // Rollbacks and rejections skip the check, so a stage can be taken back even while a flag this
  // one depends on is not rolled out.
  return request == StageChangeRequest::DeploymentRequested ||
         request == StageChangeRequest::Deployed;
}

// The status a request status reaches when no approval is needed.
std::string_view approved_stage_status(StageChangeRequest request) {
  // Meant for the two request statuses alone. Any value but DeploymentRequested takes the rollback
  // arm, so the caller tests with `is_stage_request_status` first.
  return db::db_text(request == StageChangeRequest::DeploymentRequested
                         ? db::StageStatus::DeploymentApproved
                         : db::StageStatus::RollbackApproved);
}

// "deployment" or "rollback", as the request notifications word it.
std::string_view stage_request_kind(StageChangeRequest request) {
  // As above, every value but DeploymentRequested reads as a rollback, so only a request status
  // may be passed.
  return request == StageChangeRequest::DeploymentRequested ? "deployment" : "rollback";
}

// What every record of one change tells.
struct StageChangeFacts {
  // This struct holds references and a view, not copies, so it must not outlive the flag, the
  // options or the caller's id text. In `request_stage_change` it is a local that lives no longer
  // than they do.
  const db::Feature& feature;
  Uuid stage_id;
  // The id text exactly as the caller passed it, which the activity of a change applied without
  // approval names.
  std::string_view stage_text;
  Uuid environment_id;
  // Empty when the lookup failed. The texts then fall back to the stage id or leave the
  // environment out.
  std::optional<std::string> environment_name;
  StageChangeRequest request;
  Uuid requester_id;
  std::optional<std::string> requester_name;
  const StageChangeOptions& options;
};

// What one change writes: the kind of write, the status and its activity record.
struct StageChangeRecord {
  // Tells `record_stage_change_in` whether the status is written as a request or as a decision.
  StageStatusWrite write;
  // The status to store, which can differ from the one asked for: a DeploymentRequested that needs
  // no approval is stored with the text of DeploymentApproved.
  std::string status;
  db::NewActivity activity;
};

// Any failure, a missing environment included, only leaves the name unknown.
std::optional<std::string> stage_environment_name(const EnvironmentLogic& environments,
                                                  const Uuid& environment_id) {
  auto environment = environments.get_environment(environment_id.to_string());
  if (!environment) return std::nullopt;
  return std::move(environment->name);
}

// A user that cannot be read does not stop the change; its activity then carries the requester's
// id without a name.
std::optional<std::string> stage_requester_name(const db::UserRepository& users,
                                                const Uuid& requester_id) {
  auto user = users.get_by_id(requester_id);
  if (!user) return std::nullopt;
  return std::move(user->username);
}

// Adds to the caller's object in place. An option that was not given leaves its key out, so a
// reader must test for the key and not for null.
void add_stage_change_options(nlohmann::json& metadata, const StageChangeOptions& options) {
  if (options.external_ref) metadata["external_ref"] = *options.external_ref;
  if (options.reason) metadata["reason"] = *options.reason;
}

// Keeps the key in the object with a null value when the text is absent, where
// `add_stage_change_options` would leave it out.
nlohmann::json stage_change_json_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The request waits for approval: its status is written as asked, under the canonical stage id.
StageChangeRecord stage_change_approval_path_record(const StageChangeFacts& facts,
                                                    const db::ApprovalRequest& approval) {
  const std::string_view status = db::db_text(facts.request);
  const std::string stage_id = facts.stage_id.to_string();
  const std::string team_id = facts.feature.team_id.to_string();
  // A list of pairs that each start with a string becomes a JSON object. The team id goes in under
  // two spellings with the same value, so a change to one belongs to both.
  nlohmann::json metadata{
      {"feature_id", facts.feature.id.to_string()},
      {"feature_key", facts.feature.key},
      {"stage_id", stage_id},
      {"status", status},
      {"team_id", team_id},
      {"teamId", team_id},
      {"environment_id", facts.environment_id.to_string()},
      {"environment_name", stage_change_json_text(facts.environment_name)},
      {"approval_request_id", approval.id.to_string()},
  };
  add_stage_change_options(metadata, facts.options);
  // Names the environment when it is known and otherwise the stage by its canonical id, the same
  // text as in the metadata and the entity id.
  std::string description = facts.environment_name
                                ? fmt::format("Requested {} for feature '{}' environment '{}'",
                                              status, facts.feature.key, *facts.environment_name)
                                : fmt::format("Requested {} for feature '{}' stage '{}'", status,
                                              facts.feature.key, stage_id);
  return StageChangeRecord{
      .write = StageStatusWrite::Requested,
      .status = std::string(status),
      .activity = db::NewActivity{.activity_type = "stage_change_requested",
                                  .entity_type = "stage",
                                  .entity_id = stage_id,
                                  .actor_id = facts.requester_id,
                                  .actor_name = facts.requester_name,
                                  .description = std::move(description),
                                  .metadata = std::move(metadata)},
  };
}

// Words the change as it was asked for, not as it is stored: a deployment request approved at once
// still reads "Requested ...", and the caller appends the remark on the approval. Without an
// environment name the text names the stage as the caller wrote its id.
std::string stage_change_direct_path_description(const StageChangeFacts& facts) {
  const std::string& key = facts.feature.key;
  const auto& environment = facts.environment_name;
  // There is no `default`, so a compiler that checks enumeration switches can point out a status
  // added later. The empty result after the switch is reached only by a value that none of the
  // cases lists.
  switch (facts.request) {
    case StageChangeRequest::DeploymentRequested:
    case StageChangeRequest::RollbackRequested: {
      const std::string_view requested = db::db_text(facts.request);
      return environment ? fmt::format("Requested {} for feature '{}' environment '{}'", requested,
                                       key, *environment)
                         : fmt::format("Requested {} for feature '{}' stage '{}'", requested, key,
                                       facts.stage_text);
    }
    case StageChangeRequest::DeploymentRejected:
    case StageChangeRequest::RollbackRejected:
      return environment ? fmt::format("Rejected change request for feature '{}' environment '{}'",
                                       key, *environment)
                         : fmt::format("Rejected change request for feature '{}' stage '{}'", key,
                                       facts.stage_text);
    case StageChangeRequest::Deployed:
      return environment
                 ? fmt::format("Deployed feature '{}' to environment '{}'", key, *environment)
                 : fmt::format("Deployed feature '{}' to stage '{}'", key, facts.stage_text);
    case StageChangeRequest::Rollbacked:
      return environment
                 ? fmt::format("Rolled back feature '{}' from environment '{}'", key, *environment)
                 : fmt::format("Rolled back feature '{}' from stage '{}'", key, facts.stage_text);
  }
  return {};
}

// Deployment and rollback share one word for requests and one for rejections, so the type alone
// does not tell them apart; the metadata's `status` does. A request approved at once is still
// logged as a request.
std::string_view stage_change_direct_path_activity_type(StageChangeRequest request) {
  switch (request) {
    case StageChangeRequest::DeploymentRequested:
    case StageChangeRequest::RollbackRequested:
      return "stage_change_requested";
    case StageChangeRequest::DeploymentRejected:
    case StageChangeRequest::RollbackRejected:
      return "stage_rejected";
    case StageChangeRequest::Deployed:
      return "stage_deployed";
    case StageChangeRequest::Rollbacked:
      return "stage_rollbacked";
  }
  return {};
}

// No approval is needed: a request status is approved at once, every other status is written
// as asked, as a decision of the requester.
StageChangeRecord stage_change_direct_path_record(const StageChangeFacts& facts) {
  // Decides the status, the metadata, the description and the kind of write together.
  // RollbackRequested gives the status RollbackApproved, the remark on the approval and a
  // Requested write; Deployed keeps its own status, gets no remark and is an Approved write.
  const bool approved_at_once = is_stage_request_status(facts.request);
  const std::string_view requested = db::db_text(facts.request);
  const std::string_view status =
      approved_at_once ? approved_stage_status(facts.request) : requested;
  const std::string team_id = facts.feature.team_id.to_string();
  nlohmann::json metadata{
      {"feature_id", facts.feature.id.to_string()},
      {"feature_key", facts.feature.key},
      {"stage_id", facts.stage_text},
      {"status", status},
      {"team_id", team_id},
      {"teamId", team_id},
  };
  // `status` already holds the approved status here, so the one that was asked for is kept under
  // its own key.
  if (approved_at_once) {
    metadata["requested_status"] = requested;
    metadata["approval"] = "not_required";
  }
  // An unknown environment leaves this key out, whereas the approval path writes it as null.
  if (facts.environment_name) metadata["environment_name"] = *facts.environment_name;
  metadata["environment_id"] = facts.environment_id.to_string();
  add_stage_change_options(metadata, facts.options);
  std::string description = stage_change_direct_path_description(facts);
  if (approved_at_once) description += kApprovedAtOnceSuffix;
  // A request approved at once is written as Requested although its status is an approved one: the
  // kind of write follows what was asked, the status what was reached.
  return StageChangeRecord{
      .write = approved_at_once ? StageStatusWrite::Requested : StageStatusWrite::Approved,
      .status = std::string(status),
      .activity = db::NewActivity{.activity_type = std::string(
                                      stage_change_direct_path_activity_type(facts.request)),
                                  .entity_type = "stage",
                                  .entity_id = std::string(facts.stage_text),
                                  .actor_id = facts.requester_id,
                                  .actor_name = facts.requester_name,
                                  .description = std::move(description),
                                  .metadata = std::move(metadata)},
  };
}

// The announcement of a request status: to the approvers the approval request was routed to,
// or to the team when it was approved at once. `status` is the status written.
NotificationRequest stage_request_notification(const StageChangeFacts& facts,
                                               std::string_view status,
                                               const db::ApprovalRequest* approval) {
  const std::string_view kind = stage_request_kind(facts.request);
  const std::string& key = facts.feature.key;
  // The message names the requester by id even when the user name is known.
  const std::string actor = facts.requester_id.to_string();
  const auto& environment = facts.environment_name;
  std::string title = environment
                          ? fmt::format("Feature {} request for {}: {}", kind, *environment, key)
                          : fmt::format("Feature {} request: {}", kind, key);
  std::string message = environment
                            ? fmt::format("{} requested a {} for feature '{}' in environment '{}'.",
                                          actor, kind, key, *environment)
                            : fmt::format("{} requested a {} for feature '{}'.", actor, kind, key);
  // The message already ends in a full stop, so the reference follows as a sentence of its own.
  if (facts.options.external_ref)
    message = fmt::format("{} Ref: {}.", message, *facts.options.external_ref);

  nlohmann::json data{
      {"feature_id", facts.feature.id.to_string()},
      {"feature_key", key},
      {"stage_id", facts.stage_id.to_string()},
      {"status", status},
      {"team_id", facts.feature.team_id.to_string()},
      {"environment_id", facts.environment_id.to_string()},
      {"environment_name", stage_change_json_text(environment)},
      {"requested_by", actor},
  };
  // Left absent when the request was approved at once, which addresses the team. With an approval
  // request it is set even if the list of approvers is empty, so absent and empty must be kept
  // apart.
  std::optional<std::vector<Uuid>> recipients;
  if (approval) {
    nlohmann::json approvers = nlohmann::json::array();
    for (const auto& id : approval->eligible_approver_ids) approvers.push_back(id.to_string());
    data["approval_request_id"] = approval->id.to_string();
    data["eligible_approver_ids"] = std::move(approvers);
    // Written as null when the approval request gives no reason for its routing, so the key is
    // there for every routed request.
    data["routing_reason"] = stage_change_json_text(approval->routing_reason);
    data["admin_override_enabled"] = approval->admin_override_enabled;
    recipients = approval->eligible_approver_ids;
  }
  if (facts.options.external_ref) data["external_ref"] = *facts.options.external_ref;
  return NotificationRequest{
      .notification_type = "stage_change_requested",
      .subject = std::move(title),
      .message = std::move(message),
      .metadata = std::move(data),
      .team_id = facts.feature.team_id,
      .actor_id = facts.requester_id,
      .recipient_user_ids = std::move(recipients),
  };
}

// The announcement of a deployment or a rollback, to the team.
NotificationRequest stage_outcome_notification(const StageChangeFacts& facts) {
  // Everything but Deployed is worded as a rollback, so requests and rejections have to be sorted
  // out before the call, as `stage_change_notification` does.
  const bool deployed = facts.request == StageChangeRequest::Deployed;
  const std::string& key = facts.feature.key;
  const std::string actor = facts.requester_id.to_string();
  const auto& environment = facts.environment_name;
  std::string title;
  std::string message;
  if (deployed) {
    title = environment ? fmt::format("Feature deployed to {}: {}", *environment, key)
                        : fmt::format("Feature deployed: {}", key);
    message = environment ? fmt::format("{} deployed feature '{}' to environment '{}'.", actor, key,
                                        *environment)
                          : fmt::format("{} deployed feature '{}'.", actor, key);
  } else {
    title = environment ? fmt::format("Feature rolled back from {}: {}", *environment, key)
                        : fmt::format("Feature rolled back: {}", key);
    message = environment ? fmt::format("{} rolled back feature '{}' from environment '{}'.", actor,
                                        key, *environment)
                          : fmt::format("{} rolled back feature '{}'.", actor, key);
  }
  // The key of the requester depends on the outcome: `deployed_by` or `rolled_back_by`. The status
  // is not among the data; the notification type tells which of the two happened.
  nlohmann::json data{
      {"feature_id", facts.feature.id.to_string()},
      {"feature_key", key},
      {"stage_id", facts.stage_id.to_string()},
      {"team_id", facts.feature.team_id.to_string()},
      {"environment_id", facts.environment_id.to_string()},
      {"environment_name", stage_change_json_text(environment)},
      {deployed ? "deployed_by" : "rolled_back_by", actor},
  };
  return NotificationRequest{
      .notification_type = deployed ? "feature_deployed" : "feature_rolled_back",
      .subject = std::move(title),
      .message = std::move(message),
      .metadata = std::move(data),
      .team_id = facts.feature.team_id,
      .actor_id = facts.requester_id,
  };
}

// What a committed change announces: nothing for a rejection, and nothing for an approval
// request routed as anything but a stage change.
std::optional<NotificationRequest> stage_change_notification(
    const StageChangeFacts& facts, std::string_view status,
    const std::optional<db::ApprovalRequest>& approval) {
  // An approval request exists only for a request status, so this branch settles that case and the
  // tests below see changes without one.
  if (approval) {
    if (approval->change_type != "stage_change") return std::nullopt;
    return stage_request_notification(facts, status, &*approval);
  }
  // A request status that gets here was approved at once. The null pointer makes the notification
  // go to the team and leaves the approval data out.
  if (is_stage_request_status(facts.request))
    return stage_request_notification(facts, status, nullptr);
  // Must come before the last line, which would announce a rejection as a rollback.
  if (is_stage_rejection(facts.request)) return std::nullopt;
  return stage_outcome_notification(facts);
}

}  // namespace

// Runs in three parts. First it reads the stage, the flag and the names without a transaction and
// refuses what can be refused early. Then, in one transaction, it locks the stage, judges the move
// again, asks the approval engine where the status calls for it, and writes the status with its
// activity. After the commit it publishes, reads the flag again if the change needed no approval,
// hands the reason to the judgment service and notifies. Whether `approval` is set decides the
// record, the second read and the recipients.
Result<FeatureResponse> FeatureLogic::request_stage_change(
    std::string_view stage_id, StageChangeRequest request, const Uuid& requester_id,
    const StageChangeOptions& options) const {
  auto parsed_stage = Uuid::parse(stage_id);
  if (!parsed_stage) return fail(ServiceError::invalid_input(std::string(kStageChangeInvalidId)));
  const Uuid stage_uuid = *parsed_stage;
  const std::string_view requested = db::db_text(request);

  auto stage = features_->get_stage(stage_uuid);
  if (!stage) return fail(std::move(stage).error());
  // The outer result reports a failed read, the inner optional a stage that does not exist, so
  // both need their own test.
  if (!*stage) return fail(ServiceError::not_found(stage_uuid));
  auto feature = features_->get_feature((*stage)->feature_id);
  if (!feature) return fail(std::move(feature).error());
  if (stage_change_needs_rollout_check(request)) {
    auto rollout = check_dependency_rollout(*features_, feature->id, (*stage)->environment_id);
    if (!rollout) return fail(std::move(rollout).error());
  }
  // A move the stage cannot make is refused before anything else is read; the move is decided
  // again below, on the locked row.
  if (auto allowed = validate_stage_transition((*stage)->status, requested); !allowed)
    return fail(std::move(allowed).error());

  // The names are looked up before the transaction begins, so that it holds the only
  // connection this request takes.
  const StageChangeFacts facts{
      .feature = *feature,
      .stage_id = stage_uuid,
      .stage_text = stage_id,
      .environment_id = (*stage)->environment_id,
      .environment_name = stage_environment_name(*environments_, (*stage)->environment_id),
      .request = request,
      .requester_id = requester_id,
      .requester_name = stage_requester_name(users_, requester_id),
      .options = options,
  };

  // Each return between here and the commit leaves the transaction uncommitted, so neither the
  // status nor an approval request created on it is stored.
  auto tx = pool_->begin();
  if (!tx) return fail(std::move(tx).error());
  // Held to the commit: a second request on the stage waits here and is then judged against
  // the status this one writes.
  auto locked = db::lock_stage_row(*tx, stage_uuid);
  if (!locked) return fail(std::move(locked).error());
  // The stage was found before, but it can have been deleted between that read and the lock.
  if (!*locked) return fail(ServiceError::not_found(stage_uuid));
  if (auto allowed = validate_stage_transition((*locked)->status, requested); !allowed)
    return fail(std::move(allowed).error());

  // Stays empty for a status that asks for nothing, and for a request when the engine finds that
  // none is needed. Both cases take the direct path below.
  std::optional<db::ApprovalRequest> approval;
  if (is_stage_request_status(request)) {
    // Gets the locked row and not the stage read earlier, so the engine works from the status that
    // the move was just judged against.
    auto created = approvals_->create_stage_change_request(*tx, *feature, **locked, requested,
                                                           requester_id, options);
    if (!created) return fail(std::move(created).error());
    approval = std::move(*created);
  } else if (is_stage_rejection(request)) {
    // Asked on the same transaction, while the stage row is locked. A rejection is refused as long
    // as the stage has an approval request open.
    auto pending = approvals_->has_pending_stage_request(*tx, stage_uuid);
    if (!pending) return fail(std::move(pending).error());
    if (*pending) return fail(ServiceError(ErrorKind::StageApprovalPending));
  }

  auto record = approval ? stage_change_approval_path_record(facts, *approval)
                         : stage_change_direct_path_record(facts);
  // Only the activity is moved out of `record`; its status is read again for the notification. The
  // id that comes back is what the justification check refers to later.
  auto activity_id = record_stage_change_in(*tx, activities_, record.write, record.status,
                                            stage_uuid, requester_id, std::move(record.activity));
  if (!activity_id) return fail(std::move(activity_id).error());
  // Everything that tells others of the change stands after this line, so nothing is announced
  // that the database did not accept.
  if (auto committed = tx->commit(); !committed) return fail(std::move(committed).error());
  // The change is stored: it is published whatever happens next.
  if (approval) approvals_->announce_created_request(*approval, *feature, **locked);
  send_feature_update(*features_, updates_, *feature);

  // A stage's status is no part of the flag row: while the request waits for approval the
  // flag as read before is the flag as it stands.
  std::optional<db::Feature> reread;
  // Read after the commit, so the repository can see what the transaction wrote.
  if (!approval) {
    auto after = features_->get_feature(feature->id);
    if (!after) return fail(std::move(after).error());
    reread = std::move(*after);
  }
  // `reread` is declared outside the block above because this reference may point into it until
  // the answer is built.
  const db::Feature& changed = reread ? *reread : *feature;

  // Needs all three: a judgment service, a caller that asked for the check, and a reason to judge.
  // The subject is the activity written above, so the check can only be recorded once that id
  // exists.
  if (judgments_ && options.justification_check_requested && options.reason) {
    judgments_->record_justification_check(judgment::JustificationCheck{
        .team_id = feature->team_id,
        .subject_type = judgment::JudgmentSubjectType::Activity,
        .subject_id = *activity_id,
        .flag_key = feature->key,
        .reason = *options.reason,
        .reason_kind = judgment::ReasonKind::StageChange,
    });
  }

  // Two things can be missing: the notifier itself, and a notification for this change, as after a
  // rejection. In either case the answer is the same as with one sent.
  if (notify_) {
    if (auto notification = stage_change_notification(facts, record.status, approval))
      notify_(std::move(*notification));
  }
  return feature_row_to_response(changed);
}

}  // namespace quorvel::logic
