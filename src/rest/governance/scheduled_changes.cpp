/*
 * Serves creation, listing, rescheduling and cancellation of the scheduled changes of a feature
 * flag. Creation checks the request, finds the flag, judges the caller and resolves the stage
 * before it opens a transaction to store the change. Rescheduling and cancelling share
 * edit_in_own_transaction, whose result is either the edited change or a refusal that each handler
 * turns into its own HTTP error. Justifications, and the denial of a cancellation, are recorded
 * only after that transaction has ended, so they neither hold it open nor undo it.
 */
#include "rest/governance/scheduled_changes.hpp"

#include <utility>

#include "app/app_state.hpp"
#include "core/time.hpp"
#include "database/governance/scheduled_change_records.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/access/policy.hpp"
#include "logic/access/request_actor.hpp"
#include "logic/flags/stage_change_vocabulary.hpp"
#include "logic/governance/scheduled_change.hpp"
#include "logic/identity/role.hpp"
#include "logic/judgment/service.hpp"
#include "rest/access/access.hpp"
#include "rest/access/caller.hpp"
#include "rest/governance/scheduled_change_body.hpp"
#include "rest/json_body.hpp"
#include "rest/own_transaction.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

// May the caller schedule this change of the flag now? Switching and archiving are updates of
// the flag in its team; a stage change first needs the stage-change role for the requested
// status (a refusal is recorded before it is answered), then the right to act in the flag's
// team. The executor asks the same again when the change falls due.
std::expected<void, ApiError> authorize_schedule(const http::RequestContext& context,
                                                 const logic::AuthenticatedUser& caller,
                                                 const logic::CreateScheduledChangeRequest& body,
                                                 const logic::ScheduleTarget& target,
                                                 const db::ScheduledChangeFeature& feature) {
  // The policy actor is built once and serves whichever of the checks below applies, as well as
  // the record of a denial.
  const auto& app = context.app();
  auto actor = logic::build_policy_actor(*app.pool, caller);
  if (!actor) return std::unexpected(ApiError::from(std::move(actor).error()));
  // Actions other than a stage change are settled here. The code below dereferences
  // target.stage_request, which relies on the action being StageChange, so it must stay behind
  // this return.
  if (body.action != db::ScheduledChangeAction::StageChange) {
    return answer_policy_outcome(
        logic::authorize_team_action(app.pool, *actor, feature.id, feature.team_id));
  }
  auto roles = app.roles->held_roles(caller.user_id);
  if (!roles) return std::unexpected(ApiError::from(std::move(roles).error()));
  // Judges the held roles against the requested status in its database wording.
  if (auto allowed = logic::check_stage_change_role(*roles, db::db_text(*target.stage_request));
      !allowed) {
    // The role check receives only roles and a status word, so the denial is recorded here, where
    // the actor, the flag and its team are at hand.
    logic::record_handler_deny(app.pool, "scheduled_stage_change_role", "role_not_permitted",
                               *actor, logic::ResourceKind::Feature, feature.id, feature.team_id);
    return std::unexpected(ApiError::forbidden(allowed.error().message(), "policy_denied"));
  }
  // The role alone is not enough: a caller who holds it but may not act in this flag's team is
  // refused at this point.
  return answer_policy_outcome(logic::authorize_resource_action(
      app.pool, *actor, feature.id, logic::PolicyAction::ActInTeam, logic::ResourceKind::Feature));
}

// The time and reason are checked before the flag is looked up, so a refused time on an unknown
// flag reports the time and costs no query for the flag.
http::HandlerResult create_scheduled_change(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_create_scheduled_change);
  if (!body) return std::unexpected(std::move(body.error()));
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  auto feature_id = path_uuid(context, "id", "invalid feature_id");
  if (!feature_id) return std::unexpected(std::move(feature_id.error()));
  // Returns the reason to use from here on, which is why the stored change and the justification
  // take *reason and not the text in the body.
  auto reason = logic::check_schedule_time_and_reason(body->scheduled_at, body->reason, now());
  if (!reason) return std::unexpected(ApiError::from(std::move(reason).error()));
  // The result has two layers: an outer error means the lookup failed, an empty inner optional
  // means there is no such flag. Past both checks, **feature is the flag itself.
  auto feature = logic::find_scheduled_change_feature(*app.pool, *feature_id);
  if (!feature) return std::unexpected(ApiError::from(std::move(feature).error()));
  if (!*feature) {
    return std::unexpected(ApiError::not_found(std::string(logic::kScheduledFeatureNotFound)));
  }
  // Yields the stage id and requested stage status in checked form; the permission check and the
  // stage lookup use these instead of the texts in the body.
  auto target = logic::check_schedule_target(*body);
  if (!target) return std::unexpected(ApiError::from(std::move(target).error()));
  // Comes before the stage lookup, so a caller without the right gets the same refusal whether or
  // not the stage exists.
  if (auto allowed = authorize_schedule(context, *caller, *body, *target, **feature); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // Stays empty when the target names no stage. It is derived from the stage, as the request has
  // no field for an environment.
  std::optional<Uuid> environment_id;
  if (target->stage_id) {
    auto environment =
        logic::scheduled_stage_environment(*app.pool, body->action, *target->stage_id, *feature_id);
    if (!environment) return std::unexpected(ApiError::from(std::move(environment).error()));
    // Layered like the flag lookup: no error but an empty value means that no matching stage was
    // found, which is a 404.
    if (!*environment) {
      return std::unexpected(ApiError::not_found(std::string(logic::kScheduledStageNotFound)));
    }
    environment_id = **environment;
  }

  // The team comes from the stored flag, not from the request. A body with only action, reason and
  // scheduledAt is stored with payload {} and timezone "UTC".
  const db::NewScheduledChange change{.team_id = (*feature)->team_id,
                                      .feature_id = *feature_id,
                                      .stage_id = target->stage_id,
                                      .environment_id = environment_id,
                                      .action = body->action,
                                      .requested_status = body->requested_status,
                                      .payload = body->payload.value_or(nlohmann::json::object()),
                                      .reason = *reason,
                                      .scheduled_at = body->scheduled_at,
                                      .timezone = body->timezone.value_or("UTC"),
                                      .requested_by = caller->user_id};
  // The flag's key goes beside the record because the record holds only the flag's id. The result
  // carries the stored change and the id of an activity, which the justification below is attached
  // to.
  auto created = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::create_scheduled_change_tx(
        tx, change, (*feature)->key,
        logic::ActingUser{.id = caller->user_id, .username = caller->username});
  });
  if (!created) return std::unexpected(std::move(created.error()));
  // After the commit: the change stands whatever the check makes of its reason.
  logic::record_scheduled_change_justification(app.judgments.get(), change.team_id,
                                               logic::judgment::JudgmentSubjectType::Activity,
                                               created->activity_id, (*feature)->key, *reason);
  return http::Response::json(201, scheduled_change_json(created->change));
}

// Runs a move or cancellation on a transaction of its own, committed only when it changed the
// change; a refusal drops the transaction (and its lock) uncommitted.
template <class Edit>
std::expected<logic::ScheduledChangeEdit, ApiError> edit_in_own_transaction(
    const app::AppState& app, Edit&& edit) {
  // Failing to begin or to commit is reported as an internal failure with its own prefix, while an
  // error from the edit itself is converted by ApiError::from and keeps its meaning.
  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to start transaction: ", tx.error()));
  auto outcome = std::forward<Edit>(edit)(*tx);
  if (!outcome) return std::unexpected(ApiError::from(std::move(outcome).error()));
  // A refusal is a value, not an error, so that the handler can still read its kind and choose the
  // answer.
  if (std::holds_alternative<logic::ScheduledChangeRefused>(*outcome)) return std::move(*outcome);
  // The edited change is handed back only after the commit has succeeded, so a handler that
  // receives one may answer 200 and record a justification for it.
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }
  return std::move(*outcome);
}

// Takes the same path as cancellation but needs a body, whose time is checked against the clock
// before the id in the path is parsed.
http::HandlerResult reschedule_scheduled_change(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_reschedule_scheduled_change);
  if (!body) return std::unexpected(std::move(body.error()));
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // Consumes the body, so only *request may be read from here on.
  auto request = logic::check_reschedule(std::move(*body), now());
  if (!request) return std::unexpected(ApiError::from(std::move(request).error()));
  auto id = path_uuid(context, "id", "invalid scheduled_change_id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto edited = edit_in_own_transaction(app, [&](db::Tx& tx) {
    return logic::reschedule_scheduled_change_tx(tx, *id, *request, *caller);
  });
  if (!edited) return std::unexpected(std::move(edited.error()));
  // Points into `edited`, which must outlive it. Whatever the kind of refusal, a move answers with
  // the same 404, while cancellation tells the kinds apart.
  const auto* moved = std::get_if<db::ScheduledFeatureChange>(&*edited);
  if (moved == nullptr) {
    return std::unexpected(ApiError::not_found(std::string(logic::kScheduledChangeNotEditable)));
  }
  // A move without a reason has nothing to judge. Here the subject is the change itself and no
  // flag key is given, whereas creation attaches the justification to its activity and passes the
  // key.
  if (request->reason) {
    logic::record_scheduled_change_justification(
        app.judgments.get(), moved->team_id, logic::judgment::JudgmentSubjectType::ScheduledChange,
        moved->id, std::nullopt, *request->reason);
  }
  return http::Response::json(200, scheduled_change_json(*moved));
}

// Reads no body: the caller and the id are all it needs. Whether this caller may cancel is decided
// inside the transaction and comes back as a refusal.
http::HandlerResult cancel_scheduled_change(http::RequestContext& context) {
  const auto& app = context.app();
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  auto id = path_uuid(context, "id", "invalid scheduled_change_id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto edited = edit_in_own_transaction(
      app, [&](db::Tx& tx) { return logic::cancel_scheduled_change_tx(tx, *id, *caller); });
  if (!edited) return std::unexpected(std::move(edited.error()));
  if (const auto* cancelled = std::get_if<db::ScheduledFeatureChange>(&*edited)) {
    return http::Response::json(200, scheduled_change_json(*cancelled));
  }
  // The edited change was ruled out just above, so the refusal is what the variant holds; std::get
  // would throw otherwise.
  const auto& refused = std::get<logic::ScheduledChangeRefused>(*edited);
  // A change that is no longer pending answers as invalid input and a caller without the right as
  // forbidden; the remaining kinds leave the switch for the 404 below.
  switch (refused.refusal) {
    case logic::ScheduledChangeRefusal::NotPending:
      return std::unexpected(
          ApiError::invalid_input(std::string(logic::kScheduledChangeNotPending)));
    case logic::ScheduledChangeRefusal::NotPermitted:
      // Recorded once the transaction has ended, on a connection of its own.
      logic::record_request_deny("cancel_scheduled_change", "creator_or_team_admin_required",
                                 app.pool, *caller, logic::ResourceKind::ScheduledChange, *id,
                                 refused.team_id);
      return std::unexpected(
          ApiError::forbidden(std::string(logic::kScheduledChangeCancelRefused)));
    // Named instead of covered by a default label, so a compiler that warns about unhandled
    // enumerators can point here when a new refusal is added.
    case logic::ScheduledChangeRefusal::NotFound:
    case logic::ScheduledChangeRefusal::NotEditable:
      break;
  }
  return std::unexpected(ApiError::not_found(std::string(logic::kScheduledChangeNotFound)));
}

// Access is judged by the flag's id before the changes are queried, so a refused caller causes no
// read of the list.
http::HandlerResult list_scheduled_changes(http::RequestContext& context) {
  const auto& app = context.app();
  auto feature_id = path_uuid(context, "id", "invalid feature_id");
  if (!feature_id) return std::unexpected(std::move(feature_id.error()));
  if (auto allowed =
          authorize_team_scoped_request(*feature_id, context, logic::ResourceKind::Feature);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  auto changes = logic::list_scheduled_changes(*app.pool, *feature_id);
  if (!changes) return std::unexpected(ApiError::from(std::move(changes).error()));
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& change : *changes) items.push_back(scheduled_change_json(change));
  // The list is wrapped in an object under "items" and is not paged: no window is read from the
  // query and no total is written. A flag without changes answers an empty array, not null.
  nlohmann::ordered_json answer;
  answer["items"] = std::move(items);
  return http::Response::json(200, answer);
}

}  // namespace

// {id} is a flag in the first two routes and a scheduled change in the last two. Both are UUIDs,
// so a handler bound to the wrong pattern would still parse the id and fail only at its lookup.
std::vector<http::Route> scheduled_change_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/features/{id}/scheduled-changes",
       .operation = "create_scheduled_change",
       .handler = create_scheduled_change},
      {.method = "GET",
       .pattern = "/api/v1/features/{id}/scheduled-changes",
       .operation = "list_scheduled_changes",
       .handler = list_scheduled_changes},
      {.method = "PATCH",
       .pattern = "/api/v1/scheduled-changes/{id}/reschedule",
       .operation = "reschedule_scheduled_change",
       .handler = reschedule_scheduled_change},
      {.method = "PATCH",
       .pattern = "/api/v1/scheduled-changes/{id}/cancel",
       .operation = "cancel_scheduled_change",
       .handler = cancel_scheduled_change},
  };
}

}  // namespace quorvel::rest
