// The kill switch and emergency override of a flag as the feature service changes them: by a
// user (engage, schedule, release) and by the rollback loop (fire a due schedule, end an
// expired override).
//
// The loop's changes are conditional: the UPDATE itself tests that the flag is still due or
// still expired, so two passes (or two server processes) that list the same flag change it
// once, and a flag a user released or rescheduled after it was listed is left alone.
#include <fmt/format.h>

#include <utility>

#include "database/flags/feature_kill_switch.hpp"
#include "database/flags/feature_repository.hpp"
#include "logic/delivery/feature_updates.hpp"
#include "logic/flags/feature.hpp"
#include "logic/flags/feature_tx.hpp"

namespace quorvel::logic {
namespace {

using json::Json;

constexpr std::string_view kKillSwitchInvalidId = "Invalid UUID format";
// Who the records of an expired override name.
constexpr std::string_view kKillSwitchSystemActor = "System";

// The operations below that take an id as text parse it here first, so a malformed id is refused
// before a transaction begins.
Result<Uuid> parse_kill_switch_feature_id(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(ServiceError::invalid_input(std::string(kKillSwitchInvalidId)));
  return *id;
}

// An absent time becomes an explicit JSON null, so the member is present in the metadata whether
// or not there is a time.
Json kill_switch_time_json(const std::optional<Timestamp>& at) {
  return at ? Json(format_rfc3339(*at, Rfc3339Style::PlusZero)) : Json(nullptr);
}

Json kill_switch_text_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// Without an actor both this and kill_switch_actor_name give none, so the id and the name are
// present or absent together.
std::optional<Uuid> kill_switch_actor_id(const std::optional<FeatureActor>& actor) {
  return actor ? std::optional<Uuid>(actor->id) : std::nullopt;
}

std::optional<std::string> kill_switch_actor_name(const std::optional<FeatureActor>& actor) {
  return actor ? std::optional<std::string>(actor->name) : std::nullopt;
}

// Used for notifications, after the commit. The activity and version of a timed change take the
// actor's name as given instead.
std::optional<std::string> kill_switch_display_name(const std::optional<FeatureActor>& actor,
                                                    const FeatureLogic& service) {
  return resolve_actor_display_name(kill_switch_actor_name(actor), kill_switch_actor_id(actor),
                                    service);
}

// Every notification of a kill-switch change names the flag the same way.
Json kill_switch_notification_data(const db::Feature& flag) {
  return Json{{"feature_id", flag.id.to_string()},
              {"feature_key", flag.key},
              {"team_id", flag.team_id.to_string()}};
}

// Chooses among four wordings: with or without a name, and with or without a schedule. Absent,
// zero and negative minutes all count as no schedule. With the name "Sam" and 15 minutes the text
// says that Sam activated the switch and scheduled automatic rollback in 15 minutes, followed by
// the due time if the row has one.
std::string activation_message(const db::Feature& flag, const std::optional<std::string>& name,
                               std::optional<std::int32_t> rollback_in_minutes) {
  if (!rollback_in_minutes || *rollback_in_minutes < 1) {
    return name ? fmt::format("{} activated the kill switch for feature '{}'.", *name, flag.key)
                : fmt::format("Kill switch was activated for feature '{}'.", flag.key);
  }
  // A schedule asked for on an engaged flag leaves no due time.
  const std::string due =
      flag.rollback_scheduled_at
          ? fmt::format(" (at {})", format_rfc3339(*flag.rollback_scheduled_at,
                                                   Rfc3339Style::PlusZero))
          : std::string();
  return name ? fmt::format("{} activated the kill switch for feature '{}' and scheduled "
                            "automatic rollback in {} minutes{}.",
                            *name, flag.key, *rollback_in_minutes, due)
              : fmt::format("Kill switch was activated for feature '{}' with automatic "
                            "rollback in {} minutes{}.",
                            flag.key, *rollback_in_minutes, due);
}

// Runs `change` in a transaction of the service's pool and re-reads the flag on it before the
// commit. None from `change` means nothing changed: the transaction is dropped.
template <class Change>
Result<std::optional<db::Feature>> kill_switch_transaction(const FeatureLogic& service,
                                                           const Uuid& id, Change&& change) {
  auto tx = service.pool()->begin();
  if (!tx) return fail(std::move(tx.error()));
  // The callback reports three outcomes: an error, false for nothing changed, and true for a
  // change to commit. The first two return before the commit.
  Result<bool> changed = change(*tx);
  if (!changed) return fail(std::move(changed.error()));
  // An empty optional is a success, which lets callers tell a flag that needed no change from a
  // failed operation.
  if (!*changed) return std::optional<db::Feature>();
  // Reading on the same transaction shows the row with this change already in it. Because it comes
  // before the commit, a failed read also keeps the change from being committed.
  auto flag = db::fetch_features_with_dependencies(*tx, id);
  if (!flag) return fail(std::move(flag.error()));
  if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
  return std::optional<db::Feature>(std::move(*flag));
}

// One of the rollback loop's changes on the transaction: the row locked and its snapshot taken,
// the conditional `change`, and, only when it changed the flag, the activity that `describe`
// builds from the changed row and the version. False when the flag was no longer due or
// expired: nothing was written.
template <class Change, class Describe>
Result<bool> timed_kill_switch_change(db::Tx& tx, const db::ActivityLogRepository& activities,
                                      const Uuid& id, const std::optional<Uuid>& actor_id,
                                      const std::optional<std::string>& actor_name,
                                      Change&& change, Describe&& describe) {
  // The snapshot has to come before `change`, because the version recorded at the end is given the
  // flag's earlier state. The row lock lasts until the transaction ends, so another writer cannot
  // alter the row between the snapshot and the update.
  auto before = snapshot_before_kill_switch_change(tx, id);
  if (!before) return fail(std::move(before.error()));
  Result<std::optional<db::Feature>> changed = change(tx);
  if (!changed) return fail(std::move(changed.error()));
  // Returning here skips both the activity and the version, so a pass that comes too late leaves
  // no record of a change it did not make.
  if (!*changed) return false;
  // `describe` supplies the activity type, description and metadata. The entity and actor fields
  // are filled in here for both timed operations, and would overwrite anything `describe` put in
  // them.
  db::NewActivity activity = describe(**changed);
  activity.entity_type = "feature";
  activity.entity_id = id.to_string();
  activity.actor_id = actor_id;
  activity.actor_name = actor_name;
  if (auto logged = activities.log_activity_in(tx, std::move(activity)); !logged) {
    return fail(std::move(logged.error()));
  }
  // The version gets the same actor as the activity. An error from either one reaches
  // kill_switch_transaction, which then returns without committing, so the change is not kept
  // without its records.
  if (auto version = record_kill_switch_version(tx, id, *before, actor_id, actor_name);
      !version) {
    return fail(std::move(version.error()));
  }
  return true;
}

}  // namespace

// Works in a fixed order: change and commit, publish the update, notify, answer. The update, the
// notification and the response are all built from the one row that was re-read before the commit.
Result<FeatureResponse> FeatureLogic::activate_kill_switch(
    std::string_view feature_id, std::optional<std::int32_t> rollback_in_minutes,
    std::string_view reason, std::optional<Timestamp> expires_at,
    const std::optional<FeatureActor>& actor) const {
  auto id = parse_kill_switch_feature_id(feature_id);
  if (!id) return fail(std::move(id.error()));
  auto flag = kill_switch_transaction(*this, *id, [&](db::Tx& tx) -> Result<bool> {
    // The repository's clock is handed over, the same one from which the two timed operations
    // below take their current time.
    auto changed = record_kill_switch_activation(tx, activities_, id->to_string(), reason, actor,
                                                 rollback_in_minutes, expires_at,
                                                 features_->clock());
    if (!changed) return fail(std::move(changed.error()));
    // A successful activation always counts as a change, so the optional returned by the
    // transaction holds a flag whenever there is no error.
    return true;
  });
  if (!flag) return fail(std::move(flag.error()));
  const db::Feature& row = **flag;

  // Sent only after the commit has succeeded, so an activation that failed is not announced.
  send_feature_update(*features_, updates_, row);
  const auto name = kill_switch_display_name(actor, *this);
  // The notifier may be unset; the change and its update then go ahead without a notification.
  if (notify_) {
    Json data = kill_switch_notification_data(row);
    // The minutes are those requested, while the due time next to them comes from the stored row.
    // A request that left no due time therefore shows its minutes beside a null time.
    data["rollback_in_minutes"] = rollback_in_minutes ? Json(*rollback_in_minutes) : Json(nullptr);
    data["rollback_scheduled_at"] = kill_switch_time_json(row.rollback_scheduled_at);
    data["activated_by"] = kill_switch_text_json(name);
    data["reason"] = kill_switch_text_json(row.emergency_override_reason);
    data["expires_at"] = kill_switch_time_json(row.emergency_override_expires_at);
    notify_(NotificationRequest{
        .notification_type = "kill_switch_activated",
        .subject = fmt::format("Kill switch activated: {}", row.key),
        .message = activation_message(row, name, rollback_in_minutes),
        .metadata = std::move(data),
        .team_id = row.team_id,
        .actor_id = kill_switch_actor_id(actor),
    });
  }
  return feature_row_to_response(row);
}

// Releases the switch at a user's request, without testing for a due or expired time. It publishes
// the update but, unlike activation, calls no notifier.
Result<FeatureResponse> FeatureLogic::deactivate_kill_switch(
    std::string_view feature_id, std::string_view reason,
    const std::optional<FeatureActor>& actor) const {
  auto id = parse_kill_switch_feature_id(feature_id);
  if (!id) return fail(std::move(id.error()));
  auto flag = kill_switch_transaction(*this, *id, [&](db::Tx& tx) -> Result<bool> {
    auto changed = record_emergency_enable(tx, activities_, id->to_string(), reason, actor);
    if (!changed) return fail(std::move(changed.error()));
    // As with activation, success always means a change, so the optional can be dereferenced once
    // the error check has passed.
    return true;
  });
  if (!flag) return fail(std::move(flag.error()));
  send_feature_update(*features_, updates_, **flag);
  return feature_row_to_response(**flag);
}

// The answer is a list of candidates, not a promise: execute_scheduled_kill_switch tests each flag
// again and may answer none for one listed here.
Result<std::vector<FeatureResponse>> FeatureLogic::list_due_kill_switch_rollbacks() const {
  auto flags = features_->list_due_kill_switch_rollbacks();
  if (!flags) return fail(std::move(flags.error()));
  std::vector<FeatureResponse> responses;
  responses.reserve(flags->size());
  for (const auto& flag : *flags) responses.push_back(feature_row_to_response(flag));
  return responses;
}

// Supplies the candidates for expire_emergency_override, which likewise decides again under the
// row lock.
Result<std::vector<FeatureResponse>> FeatureLogic::list_expired_emergency_overrides() const {
  auto flags = features_->list_expired_emergency_overrides();
  if (!flags) return fail(std::move(flags.error()));
  std::vector<FeatureResponse> responses;
  responses.reserve(flags->size());
  for (const auto& flag : *flags) responses.push_back(feature_row_to_response(flag));
  return responses;
}

// Answers an error, none when the flag was no longer due, or the changed flag. A caller should
// treat none as a normal outcome, since another pass may have fired the schedule first.
Result<std::optional<FeatureResponse>> FeatureLogic::execute_scheduled_kill_switch(
    std::string_view feature_id, const std::optional<FeatureActor>& actor) const {
  auto id = parse_kill_switch_feature_id(feature_id);
  if (!id) return fail(std::move(id.error()));
  auto flag = kill_switch_transaction(*this, *id, [&](db::Tx& tx) {
    return timed_kill_switch_change(
        tx, activities_, *id, kill_switch_actor_id(actor), kill_switch_actor_name(actor),
        [&](db::Tx& change_tx) {
          // The current time is read after the row lock was obtained, so time spent waiting for
          // the lock counts towards the schedule being due.
          return db::fire_due_kill_switch_in_transaction(change_tx, *id,
                                                         features_->clock().now());
        },
        [&](const db::Feature& row) {
          return db::NewActivity{
              .activity_type = "kill_switch_activated",
              .description = fmt::format(
                  "Scheduled kill switch executed for feature '{}' (auto-disabled)", row.key),
              .metadata = Json{{"feature_id", id->to_string()},
                               {"feature_key", row.key},
                               {"scheduled_execution", true}}};
        });
  });
  if (!flag) return fail(std::move(flag.error()));
  // Nothing was written, so neither an update nor a notification goes out.
  if (!*flag) return std::optional<FeatureResponse>();
  const db::Feature& row = **flag;

  send_feature_update(*features_, updates_, row);
  const auto name = kill_switch_display_name(actor, *this);
  if (notify_) {
    Json data = kill_switch_notification_data(row);
    // The notification type is the same one that activate_kill_switch sends; this member tells a
    // fired schedule from a direct activation.
    data["scheduled_execution"] = true;
    data["executed_by"] = kill_switch_text_json(name);
    notify_(NotificationRequest{
        .notification_type = "kill_switch_activated",
        .subject = fmt::format("Scheduled kill switch executed: {}", row.key),
        .message = name ? fmt::format("{} executed the scheduled kill switch for feature '{}'.",
                                      *name, row.key)
                        : fmt::format("Scheduled kill switch executed for feature '{}'.", row.key),
        .metadata = std::move(data),
        .team_id = row.team_id,
        .actor_id = kill_switch_actor_id(actor),
    });
  }
  return std::optional<FeatureResponse>(feature_row_to_response(row));
}

// Takes no actor, because the change comes from the passing of time: its activity and version
// carry the system name without an actor id, and its notification has no actor id either.
Result<std::optional<FeatureResponse>> FeatureLogic::expire_emergency_override(
    std::string_view feature_id) const {
  auto id = parse_kill_switch_feature_id(feature_id);
  if (!id) return fail(std::move(id.error()));
  // Read outside the transaction; only the notification reports its reason and expiry.
  auto noticed = features_->get_feature(*id);
  // A failed read ends the operation before the transaction begins, so `noticed` holds a flag
  // wherever the notification uses it.
  if (!noticed) return fail(std::move(noticed.error()));

  const std::optional<std::string> system_actor{std::string(kKillSwitchSystemActor)};
  // The row before the change, read under the lock: what the activity reports.
  std::optional<db::Feature> previous;
  auto flag = kill_switch_transaction(*this, *id, [&](db::Tx& tx) {
    return timed_kill_switch_change(
        tx, activities_, *id, std::nullopt, system_actor,
        [&](db::Tx& change_tx) -> Result<std::optional<db::Feature>> {
          // The snapshot has already locked the row, so this reads the state that the conditional
          // update then judges. It must run before that update, because the activity reports the
          // old reason, expiry and state beside the new state.
          auto read = db::fetch_features_with_dependencies(change_tx, *id);
          if (!read) return fail(std::move(read.error()));
          previous = std::move(*read);
          return db::restore_expired_override_in_transaction(change_tx, *id,
                                                             features_->clock().now());
        },
        [&](const db::Feature& row) {
          // timed_kill_switch_change calls this only after the change callback has returned a
          // changed row, so `previous` is filled by the time it is dereferenced.
          return db::NewActivity{
              .activity_type = "kill_switch_deactivated",
              .description = fmt::format(
                  "Emergency override expired for feature '{}'; feature was restored", row.key),
              .metadata = Json{
                  {"feature_id", id->to_string()},
                  {"feature_key", row.key},
                  {"expired_override", true},
                  {"reason", kill_switch_text_json(previous->emergency_override_reason)},
                  {"expired_at", kill_switch_time_json(previous->emergency_override_expires_at)},
                  {"old_state", kill_switch_state_json(*previous)},
                  {"new_state", kill_switch_state_json(row)}}};
        });
  });
  if (!flag) return fail(std::move(flag.error()));
  // The override was no longer expired when the update tested it, for example because a user had
  // extended it, so the flag is not announced.
  if (!*flag) return std::optional<FeatureResponse>();
  const db::Feature& row = **flag;

  send_feature_update(*features_, updates_, row);
  if (notify_) {
    Json data = kill_switch_notification_data(row);
    data["expired_override"] = true;
    data["reason"] = kill_switch_text_json(noticed->emergency_override_reason);
    data["expired_at"] = kill_switch_time_json(noticed->emergency_override_expires_at);
    notify_(NotificationRequest{
        .notification_type = "kill_switch_deactivated",
        .subject = fmt::format("Emergency override expired: {}", row.key),
        .message = fmt::format(
            "Emergency override expired for feature '{}'; the feature was restored.", row.key),
        .metadata = std::move(data),
        .team_id = row.team_id,
        .actor_id = std::nullopt,
    });
  }
  return std::optional<FeatureResponse>(feature_row_to_response(row));
}

}  // namespace quorvel::logic
