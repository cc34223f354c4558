/*
 * Turns requests about freeze windows into stored rows and writes an activity record with each
 * stored change. The validators touch no database: they parse ids, trim texts and fill defaults,
 * and their results are what the create and update functions take. Those functions, like the
 * delete, run on the executor the caller passes and neither commit nor roll back, so the caller
 * must undo the transaction when an error comes back after a write. Activity records are built
 * from the row the store returned, and one metadata shape serves creation, change and deletion.
 */
#include "logic/governance/freeze_window.hpp"

#include <utility>

#include "core/text.hpp"
#include "database/audit/activity_log.hpp"
#include "database/identity/team.hpp"
#include "logic/access/request_actor.hpp"
#include "logic/judgment/judgment_service.hpp"

namespace quorvel::logic {
namespace {

// Absent and blank stay distinct: absent gives nullopt, while white space alone gives an empty
// string that is still present. " prod " becomes "prod".
std::optional<std::string> freeze_window_trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string(text::trim(*value));
}

// Absent, empty and white-space-only text count alike here, unlike in freeze_window_trimmed.
bool freeze_window_blank(const std::optional<std::string>& value) {
  return !value || text::trim(*value).empty();
}

// There are three outcomes: success without an id when none was sent, success with an id, or
// InvalidInput. Callers must test the Result before the optional inside it. The text reaches the
// parser as sent, without trimming.
Result<std::optional<Uuid>> parse_optional_environment_id(const std::optional<std::string>& sent) {
  if (!sent) return std::nullopt;
  auto id = Uuid::parse(*sent);
  if (!id) return std::unexpected(ServiceError::invalid_input("invalid environment_id"));
  return std::optional<Uuid>(*id);
}

// Shared by creation and update, so both refuse with the same words.
ServiceError freeze_window_times_refused() {
  return ServiceError::invalid_input("endsAt must be after startsAt");
}

// A window names an environment of its own team or none: one of another team would never apply
// and would vanish with that team's environment.
Result<void> check_freeze_window_environment(db::Executor& tx, const Uuid& team_id,
                                             const std::optional<Uuid>& environment_id) {
  // Without an id there is nothing to look up: a new window may go by environment type alone, and
  // in a change an absent id leaves the stored environment as it is.
  if (!environment_id) return {};
  auto held = db::hold_team_environment(tx, team_id, *environment_id);
  // The first test catches a lookup that failed, whose error passes on; the second catches one
  // that worked but did not find the environment in this team.
  if (!held) return std::unexpected(std::move(held).error());
  if (!*held) return std::unexpected(ServiceError::not_found(*environment_id));
  return {};
}

// Keeps the key in the metadata with a JSON null when the value is absent, instead of dropping the
// key.
nlohmann::json freeze_window_json_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

db::NewActivity freeze_window_activity(std::string_view activity_type, std::string_view verb,
                                       const db::FreezeWindowRow& window, const ActingUser& actor,
                                       nlohmann::json metadata) {
  // The name is copied into the text, so the record stays readable once the window is gone: verb
  // "Deleted" and name "Holidays" give "Deleted freeze window 'Holidays'".
  return db::NewActivity{.activity_type = std::string(activity_type),
                         .entity_type = "freeze_window",
                         .entity_id = window.id.to_string(),
                         .actor_id = actor.id,
                         .actor_name = actor.username,
                         .description = std::string(verb) + " freeze window '" + window.name + "'",
                         .metadata = std::move(metadata)};
}

}  // namespace

bool may_manage_freeze_windows(const AuthenticatedUser& user) { return is_team_admin(user); }

nlohmann::json freeze_window_metadata(const db::FreezeWindowRow& window) {
  // Made an array explicitly because a default json value is null: a window without an environment
  // must show [] here, not null.
  nlohmann::json environment_ids = nlohmann::json::array();
  if (window.environment_id) environment_ids.push_back(window.environment_id->to_string());
  return nlohmann::json{
      {"team_id", window.team_id.to_string()},
      {"name", window.name},
      {"starts_at", format_rfc3339(window.starts_at, Rfc3339Style::PlusZero)},
      {"ends_at", format_rfc3339(window.ends_at, Rfc3339Style::PlusZero)},
      {"environment_ids", std::move(environment_ids)},
      {"environment_type", freeze_window_json_or_null(window.environment_type)},
      {"reason", freeze_window_json_or_null(window.reason)},
  };
}

Result<db::NewFreezeWindow> validate_create_freeze_window(const CreateFreezeWindowRequest& request,
                                                          std::string_view team_id,
                                                          const Uuid& created_by) {
  auto team = Uuid::parse(team_id);
  if (!team) return std::unexpected(ServiceError::invalid_input("invalid team_id"));
  // One of the two is enough: a type of "production" with no id passes, and the window is stored
  // without an environment id.
  if (freeze_window_blank(request.environment_id) &&
      freeze_window_blank(request.environment_type)) {
    return std::unexpected(
        ServiceError::invalid_input("environmentId or environmentType is required"));
  }
  // Equal times are refused too, since such a window would have no length: 10:00 to 10:00 fails,
  // 10:00 to 10:01 passes.
  if (request.ends_at <= request.starts_at) return std::unexpected(freeze_window_times_refused());
  auto environment_id = parse_optional_environment_id(request.environment_id);
  if (!environment_id) return std::unexpected(std::move(environment_id).error());
  // Absent options become UTC, NONE and active here. The name and the recurrence word are taken
  // without a check, so any rule on them has to be applied before this call.
  return db::NewFreezeWindow{.team_id = *team,
                             .name = std::string(text::trim(request.name)),
                             .environment_id = *environment_id,
                             .environment_type = freeze_window_trimmed(request.environment_type),
                             .starts_at = request.starts_at,
                             .ends_at = request.ends_at,
                             .timezone = request.timezone.value_or("UTC"),
                             .recurrence = request.recurrence.value_or("NONE"),
                             .reason = freeze_window_trimmed(request.reason),
                             .active = request.active.value_or(true),
                             .created_by = created_by};
}

// The times are not compared here, because a change may carry just one of them;
// update_freeze_window_tx compares them once it has the stored row. Nor is an environment id or
// type required, since absent fields keep what is stored.
Result<FreezeWindowUpdate> validate_update_freeze_window(const UpdateFreezeWindowRequest& request,
                                                         std::string_view id) {
  auto window_id = Uuid::parse(id);
  if (!window_id) return std::unexpected(ServiceError::invalid_input("invalid freeze_window_id"));
  auto environment_id = parse_optional_environment_id(request.environment_id);
  if (!environment_id) return std::unexpected(std::move(environment_id).error());
  return FreezeWindowUpdate{.id = *window_id,
                            .change = db::FreezeWindowChange{
                                .name = freeze_window_trimmed(request.name),
                                .environment_id = *environment_id,
                                .environment_type = freeze_window_trimmed(request.environment_type),
                                .starts_at = request.starts_at,
                                .ends_at = request.ends_at,
                                .timezone = request.timezone,
                                .recurrence = request.recurrence,
                                .reason = freeze_window_trimmed(request.reason),
                                .active = request.active}};
}

Result<db::FreezeWindowRow> create_freeze_window_tx(db::Executor& tx,
                                                    const db::NewFreezeWindow& window,
                                                    const ActingUser& actor) {
  // The team is held before the environment lookup and the insert, so a failure here ends the call
  // with nothing written.
  if (auto team = db::hold_existing_team(tx, window.team_id); !team) {
    return std::unexpected(std::move(team).error());
  }
  if (auto checked = check_freeze_window_environment(tx, window.team_id, window.environment_id);
      !checked) {
    return std::unexpected(std::move(checked).error());
  }
  auto created = db::insert_freeze_window(tx, window);
  if (!created) return std::unexpected(std::move(created).error());
  // By now the window is already inserted on this transaction. If the record fails, the error
  // returned below is the caller's signal to roll back, or the window would stay without its
  // record.
  auto recorded = db::insert_activity_row(
      tx, freeze_window_activity("freeze_window_created", "Created", *created, actor,
                                 freeze_window_metadata(*created)));
  if (!recorded) return std::unexpected(std::move(recorded).error());
  return created;
}

Result<std::optional<db::FreezeWindowRow>> update_freeze_window_tx(db::Executor& tx,
                                                                   const FreezeWindowUpdate& update,
                                                                   const ActingUser& actor) {
  // Locking comes first so that the stored times and team used in the checks below cannot be
  // changed by another transaction before the write.
  auto before = db::lock_freeze_window(tx, update.id);
  if (!before) return std::unexpected(std::move(before).error());
  if (!*before) return std::nullopt;
  const auto& change = update.change;
  // Compares the times as they would be after the change, taking the stored value for an absent
  // one. With 10:00 to 12:00 stored, a change that only moves the start to 13:00 is refused,
  // because 12:00 is not after 13:00.
  if (change.ends_at.value_or((*before)->ends_at) <=
      change.starts_at.value_or((*before)->starts_at)) {
    return std::unexpected(freeze_window_times_refused());
  }
  // The team is taken from the locked row, as the validated update carries only the window id and
  // the changed fields.
  if (auto checked = check_freeze_window_environment(tx, (*before)->team_id, change.environment_id);
      !checked) {
    return std::unexpected(std::move(checked).error());
  }
  auto after = db::update_freeze_window(tx, update.id, change);
  if (!after) return std::unexpected(std::move(after).error());
  auto metadata = freeze_window_metadata(*after);
  // The row read under the lock still holds the old values. They are nested under "before", while
  // the top level shows the window as it is now.
  metadata["before"] = freeze_window_metadata(**before);
  auto recorded =
      db::insert_activity_row(tx, freeze_window_activity("freeze_window_updated", "Updated", *after,
                                                         actor, std::move(metadata)));
  if (!recorded) return std::unexpected(std::move(recorded).error());
  return std::optional<db::FreezeWindowRow>(std::move(*after));
}

Result<std::optional<db::FreezeWindowRow>> delete_freeze_window_tx(db::Executor& tx, const Uuid& id,
                                                                   const ActingUser& actor) {
  // The delete hands back the removed row, which supplies the name and metadata for the record, so
  // no earlier read is needed. An unknown id returns none before a record is written.
  auto deleted = db::delete_freeze_window(tx, id);
  if (!deleted) return std::unexpected(std::move(deleted).error());
  if (!*deleted) return std::nullopt;
  auto recorded = db::insert_activity_row(
      tx, freeze_window_activity("freeze_window_deleted", "Deleted", **deleted, actor,
                                 freeze_window_metadata(**deleted)));
  if (!recorded) return std::unexpected(std::move(recorded).error());
  return deleted;
}

Result<std::vector<db::FreezeWindowRow>> list_freeze_windows(db::Executor& executor,
                                                             const Uuid& team_id) {
  return db::list_team_freeze_windows(executor, team_id);
}

void record_freeze_window_justification(const judgment::JudgmentService* judgments,
                                        const db::FreezeWindowRow& window, std::string reason) {
  // The judgment service is optional; without one the reason is dropped and the caller sees no
  // difference.
  if (judgments == nullptr) return;
  judgments->record_justification_check(
      judgment::JustificationCheck{.team_id = window.team_id,
                                   .subject_type = judgment::JudgmentSubjectType::FreezeWindow,
                                   .subject_id = window.id,
                                   .flag_key = std::nullopt,
                                   .reason = std::move(reason),
                                   .reason_kind = judgment::ReasonKind::FreezeWindow});
}

}  // namespace quorvel::logic
