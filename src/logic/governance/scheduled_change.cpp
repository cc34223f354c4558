/*
 * Checks, stores, moves and cancels flag changes that are due later. The check functions write
 * nothing and stop at the first failure, so a request with several mistakes is told of one. The
 * functions ending in _tx take the caller's executor and neither begin nor commit: each writes the
 * change row first and its activity row second, and returns an error if either write fails. The
 * two rows stand or fall together only if the caller passes an open transaction and rolls it back
 * on an error. A refused move or cancellation is a successful result holding
 * ScheduledChangeRefused, not an error.
 */
#include "logic/governance/scheduled_change.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/text.hpp"
#include "database/audit/activity_log.hpp"
#include "logic/access/request_actor.hpp"
#include "logic/governance/freeze.hpp"
#include "logic/judgment/judgment_service.hpp"

namespace quorvel::logic {
namespace {

// Shared by creation and rescheduling, so both refuse a past time with the same text.
ServiceError scheduled_in_the_past() {
  return ServiceError::invalid_input("scheduledAt must be in the future");
}

// The record of a move or cancellation, on the change itself.
db::NewActivity scheduled_change_edit_activity(std::string_view activity_type,
                                               std::string_view verb,
                                               const db::ScheduledFeatureChange& change,
                                               const AuthenticatedUser& caller,
                                               nlohmann::json metadata) {
  // Setting keys by name needs a JSON object here, so callers pass key and value pairs; a pair
  // named like one of these three keys would be overwritten.
  metadata["team_id"] = change.team_id.to_string();
  metadata["feature_id"] = change.feature_id.to_string();
  metadata["scheduled_at"] = format_rfc3339(change.scheduled_at, Rfc3339Style::PlusZero);
  // Filed under the change's own id, while create_scheduled_change_tx files its record under the
  // feature. The feature_id in the metadata links the two.
  return db::NewActivity{.activity_type = std::string(activity_type),
                         .entity_type = "scheduled_change",
                         .entity_id = change.id.to_string(),
                         .actor_id = caller.user_id,
                         .actor_name = caller.username,
                         .description = fmt::format("{} scheduled {} change", verb, change.action),
                         .metadata = std::move(metadata)};
}

}  // namespace

Result<std::string> check_schedule_time_and_reason(Timestamp scheduled_at, std::string_view reason,
                                                   Timestamp now) {
  // The time is judged first: with a past time and a bad reason, only the time is reported.
  if (scheduled_at <= now) return fail(scheduled_in_the_past());
  return validate_change_reason(reason, kScheduleReasonLabel);
}

Result<std::optional<Uuid>> parse_optional_stage_id(const std::optional<std::string>& stage_id) {
  // An absent id is a success holding no value. Whether the action needs a stage is decided later
  // by require_stage_id, which keeps a malformed id apart from a missing one.
  if (!stage_id) return std::nullopt;
  auto id = Uuid::parse(*stage_id);
  if (!id) return fail(ServiceError::invalid_input("invalid stage_id"));
  return std::optional<Uuid>(*id);
}

Result<Uuid> require_stage_id(const std::optional<Uuid>& stage_id) {
  if (!stage_id) {
    return fail(ServiceError::invalid_input("stageId is required for STAGE_CHANGE schedules"));
  }
  return *stage_id;
}

Result<std::string> require_requested_status(const std::optional<std::string>& requested_status) {
  if (!requested_status) {
    return fail(
        ServiceError::invalid_input("requestedStatus is required for STAGE_CHANGE schedules"));
  }
  return *requested_status;
}

Result<ScheduleTarget> check_schedule_target(const CreateScheduledChangeRequest& request) {
  auto stage_id = parse_optional_stage_id(request.stage_id);
  if (!stage_id) return fail(std::move(stage_id).error());
  ScheduleTarget target{.stage_id = *stage_id};
  // Other actions leave here with stage_request empty, whatever status was sent, but keep a
  // well-formed stage_id.
  if (request.action != db::ScheduledChangeAction::StageChange) return target;
  // Only the outcome matters; the id itself is already in target.
  if (auto required = require_stage_id(target.stage_id); !required) {
    return fail(std::move(required).error());
  }
  auto status = require_requested_status(request.requested_status);
  if (!status) return fail(std::move(status).error());
  target.stage_request = db::parse_requested_stage_status(*status);
  // An unknown word parses to no value. Past this point a stage change has both stage_id and
  // stage_request set.
  if (!target.stage_request) {
    return fail(ServiceError::invalid_input("requestedStatus is not supported"));
  }
  return target;
}

Result<std::optional<std::optional<Uuid>>> scheduled_stage_environment(
    db::Executor& executor, db::ScheduledChangeAction action, const Uuid& stage_id,
    const Uuid& feature_id) {
  // Looked up before the action is considered, so the stage must belong to the feature for every
  // action, not just for stage changes.
  auto environment = db::find_feature_stage_environment(executor, stage_id, feature_id);
  if (!environment) return fail(std::move(environment).error());
  if (!*environment) return std::nullopt;
  if (action != db::ScheduledChangeAction::StageChange) {
    // The outer optional holds an empty inner one: the stage is the feature's, but no environment
    // is recorded. Returning std::nullopt instead would empty the outer optional and read as a
    // stage that is not the feature's.
    return std::optional<std::optional<Uuid>>(std::optional<Uuid>());
  }
  return std::optional<std::optional<Uuid>>(*environment);
}

Result<CreatedScheduledChange> create_scheduled_change_tx(db::Executor& tx,
                                                          const db::NewScheduledChange& change,
                                                          std::string_view feature_key,
                                                          const ActingUser& actor) {
  auto created = db::insert_scheduled_change(tx, change);
  if (!created) return fail(std::move(created).error());
  const std::string action(db::db_text(change.action));
  // Written after the change because the record names the stored row's id; its metadata also comes
  // from that row rather than from the request.
  auto recorded = db::insert_activity_row(
      tx, db::NewActivity{
              .activity_type = "scheduled_change_created",
              .entity_type = "feature",
              .entity_id = created->feature_id.to_string(),
              .actor_id = actor.id,
              .actor_name = actor.username,
              .description = fmt::format("Scheduled {} for feature '{}'", action, feature_key),
              .metadata = nlohmann::json{
                  {"scheduled_change_id", created->id.to_string()},
                  {"team_id", created->team_id.to_string()},
                  {"feature_id", created->feature_id.to_string()},
                  {"action", created->action},
                  {"scheduled_at", format_rfc3339(created->scheduled_at, Rfc3339Style::PlusZero)},
                  {"reason", created->reason}}});
  // The change row is already written on tx at this point, so the caller must roll back to avoid a
  // change without its record.
  if (!recorded) return fail(std::move(recorded).error());
  // The row is moved out only now, since the record above still reads from it.
  return CreatedScheduledChange{.change = std::move(*created), .activity_id = recorded->id};
}

Result<RescheduleScheduledChangeRequest> check_reschedule(RescheduleScheduledChangeRequest request,
                                                          Timestamp now) {
  // Without a reason only the time is checked, and the field stays empty so that the stored reason
  // is kept.
  if (!request.reason) {
    if (request.scheduled_at <= now) return fail(scheduled_in_the_past());
    return request;
  }
  auto reason = check_schedule_time_and_reason(request.scheduled_at, *request.reason, now);
  if (!reason) return fail(std::move(reason).error());
  // The transaction passes this field on as it stands, so the trimmed text has to replace the sent
  // one here.
  request.reason = std::move(*reason);
  return request;
}

Result<ScheduledChangeEdit> reschedule_scheduled_change_tx(
    db::Executor& tx, const Uuid& id, const RescheduleScheduledChangeRequest& request,
    const AuthenticatedUser& caller) {
  // The old due time is read before the update replaces it, as the activity record needs both. The
  // lock keeps another move from slipping in between, which would make the recorded previous time
  // wrong.
  auto previous = db::lock_scheduled_change_time(tx, id);
  if (!previous) return fail(std::move(previous).error());
  // The defaults apply: NotEditable and no team.
  if (!*previous) return ScheduledChangeRefused{};
  // The caller's id and admin right go into the statement itself, so a change that is not pending
  // and a caller without the right both come back as an empty result. Unlike the cancellation,
  // this path cannot tell the caller which it was.
  auto moved =
      db::reschedule_scheduled_change(tx, id, request.scheduled_at, request.timezone,
                                      request.reason, caller.user_id, is_team_admin(caller));
  if (!moved) return fail(std::move(moved).error());
  if (!*moved) return ScheduledChangeRefused{};
  auto recorded = db::insert_activity_row(
      tx, scheduled_change_edit_activity(
              "scheduled_change_rescheduled", "Rescheduled", **moved, caller,
              {{"previous_scheduled_at", format_rfc3339(**previous, Rfc3339Style::PlusZero)}}));
  if (!recorded) return fail(std::move(recorded).error());
  return ScheduledChangeEdit(std::move(**moved));
}

Result<ScheduledChangeEdit> cancel_scheduled_change_tx(db::Executor& tx, const Uuid& id,
                                                       const AuthenticatedUser& caller) {
  // Locking the whole row lets the status and creator be judged here, each with its own refusal,
  // and keeps them true until the update below.
  auto locked = db::lock_scheduled_change(tx, id);
  if (!locked) return fail(std::move(locked).error());
  if (!*locked) return ScheduledChangeRefused{.refusal = ScheduledChangeRefusal::NotFound};
  const auto& waiting = **locked;
  // The row carries its status as text, so it is compared with the text form of the enum. From
  // here on the refusals carry the team, since the row has been read.
  if (waiting.status != db::db_text(db::ScheduledChangeStatus::Pending)) {
    return ScheduledChangeRefused{.refusal = ScheduledChangeRefusal::NotPending,
                                  .team_id = waiting.team_id};
  }
  // An empty requested_by equals no user id, so a change without a recorded creator can be
  // cancelled only by a caller who passes is_team_admin.
  if (waiting.requested_by != caller.user_id && !is_team_admin(caller)) {
    return ScheduledChangeRefused{.refusal = ScheduledChangeRefusal::NotPermitted,
                                  .team_id = waiting.team_id};
  }
  auto cancelled = db::update_scheduled_change_status(tx, id, db::ScheduledChangeStatus::Cancelled,
                                                      "Cancelled by user", std::nullopt,
                                                      db::ScheduledChangeStatus::Pending);
  if (!cancelled) return fail(std::move(cancelled).error());
  // The row is locked and pending, so the statement finds it.
  if (!*cancelled) {
    return ScheduledChangeRefused{.refusal = ScheduledChangeRefusal::NotPending,
                                  .team_id = waiting.team_id};
  }
  // The record describes the row as the update returned it, not the copy read under the lock. This
  // reference points into cancelled, which is therefore moved from only at the end.
  const auto& change = **cancelled;
  // A missing creator is written as JSON null, so the requested_by key is present in every
  // cancellation record.
  auto recorded = db::insert_activity_row(
      tx,
      scheduled_change_edit_activity(
          "scheduled_change_cancelled", "Cancelled", change, caller,
          {{"action", change.action},
           {"requested_by", change.requested_by ? nlohmann::json(change.requested_by->to_string())
                                                : nlohmann::json(nullptr)}}));
  if (!recorded) return fail(std::move(recorded).error());
  return ScheduledChangeEdit(std::move(**cancelled));
}

Result<std::optional<db::ScheduledChangeFeature>> find_scheduled_change_feature(
    db::Executor& executor, const Uuid& feature_id) {
  return db::find_scheduled_change_feature(executor, feature_id);
}

Result<std::vector<db::ScheduledFeatureChange>> list_scheduled_changes(db::Executor& executor,
                                                                      const Uuid& feature_id) {
  return db::list_feature_scheduled_changes(executor, feature_id);
}

void record_scheduled_change_justification(const judgment::JudgmentService* judgments,
                                           const Uuid& team_id,
                                           judgment::JudgmentSubjectType subject_type,
                                           const Uuid& subject_id,
                                           std::optional<std::string> flag_key,
                                           std::string_view reason) {
  if (judgments == nullptr) return;
  // The check owns its texts: the reason is copied out of the caller's view and the key is moved
  // in. Nothing is returned, so the caller learns no outcome.
  judgments->record_justification_check(
      judgment::JustificationCheck{.team_id = team_id,
                                   .subject_type = subject_type,
                                   .subject_id = subject_id,
                                   .flag_key = std::move(flag_key),
                                   .reason = std::string(reason),
                                   .reason_kind = judgment::ReasonKind::ScheduledChange});
}

}  // namespace quorvel::logic
