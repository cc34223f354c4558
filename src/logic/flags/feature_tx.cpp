/*
 * Changes a flag's kill switch or deletes the flag inside the caller's transaction, and logs an
 * activity for it through the same transaction. Both kill switch paths lock the flag and take a
 * snapshot, change the row, log the activity, and then store a version holding the new snapshot
 * and its differences from the old one. Deletion only removes the rows and logs. A failed step
 * returns its error at once and may leave earlier writes pending, so the caller must roll back on
 * failure and commit only on success.
 */
#include "logic/flags/feature_tx.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "database/flags/feature_kill_switch.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/flags/feature_snapshot.hpp"
#include "database/flags/feature_versions.hpp"
#include "logic/targeting/snapshot_diff.hpp"
#include "logic/targeting/targeting_activity.hpp"

namespace quorvel::logic {
namespace {

using json::Json;

// The parser's own message goes into the InvalidInput error, and callers run this before they
// touch the database.
Result<Uuid> parse_feature_tx_id(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(ServiceError::invalid_input(id.error()));
  return *id;
}

// Without an actor both this and the name below are empty, and the activity is still written.
std::optional<Uuid> feature_tx_actor_id(const std::optional<FeatureActor>& actor) {
  return actor ? std::optional<Uuid>(actor->id) : std::nullopt;
}

std::optional<std::string> feature_tx_actor_name(const std::optional<FeatureActor>& actor) {
  return actor ? std::optional<std::string>(actor->name) : std::nullopt;
}

// A member of the snapshot's `feature` object, null when the member or the object is missing.
Json feature_tx_snapshot_member(const Json& snapshot, std::string_view key) {
  const Json* feature = json::find(snapshot, "feature");
  const Json* value = feature ? json::find(*feature, key) : nullptr;
  return value ? *value : Json(nullptr);
}

// The state the snapshot before the change records, in the members of the activity metadata.
Json kill_switch_state_of_snapshot(const Json& snapshot) {
  // The snapshot's spellings are mapped to the member names kill_switch_state_json uses, with
  // `enabled` becoming `active`, so old_state and new_state can be compared member by member.
  return Json{{"kill_switch_enabled", feature_tx_snapshot_member(snapshot, "killSwitchEnabled")},
              {"active", feature_tx_snapshot_member(snapshot, "enabled")}};
}

// A missing time becomes a JSON null, which keeps the member present in the metadata.
Json feature_tx_time(const std::optional<Timestamp>& at) {
  return at ? Json(format_rfc3339(*at, Rfc3339Style::PlusZero)) : Json(nullptr);
}

db::NewActivity kill_switch_activity(std::string activity_type, const db::Feature& row,
                                     const std::optional<FeatureActor>& actor,
                                     std::string description, Json metadata) {
  return db::NewActivity{.activity_type = std::move(activity_type),
                         .entity_type = "feature",
                         .entity_id = row.id.to_string(),
                         .actor_id = feature_tx_actor_id(actor),
                         .actor_name = feature_tx_actor_name(actor),
                         .description = std::move(description),
                         .metadata = std::move(metadata)};
}

}  // namespace

// The lock comes before the read. In the other order, a change that takes the same lock could slip
// in between, and the snapshot would no longer show the state that the coming write replaces.
Result<json::Json> snapshot_before_kill_switch_change(db::Tx& tx, const Uuid& feature_id) {
  if (auto locked = db::lock_feature_for_kill_switch(tx, feature_id); !locked) {
    return fail(std::move(locked.error()));
  }
  return db::build_feature_config_snapshot(tx, feature_id);
}

// Takes the state from the row it is given, so new_state is right only when that is the row
// returned by the change.
json::Json kill_switch_state_json(const db::Feature& feature) {
  return Json{{"kill_switch_enabled", feature.kill_switch_enabled}, {"active", feature.active}};
}

// Must run after the row was changed and in the same transaction, because it builds the second
// snapshot itself and compares it with `before`. Called ahead of the change, it would find no
// difference made by it.
Result<void> record_kill_switch_version(db::Tx& tx, const Uuid& feature_id,
                                        const json::Json& before,
                                        const std::optional<Uuid>& actor_id,
                                        const std::optional<std::string>& actor_name) {
  auto after = db::build_feature_config_snapshot(tx, feature_id);
  if (!after) return fail(std::move(after.error()));
  std::vector<FeatureVersionDiffEntry> changes;
  diff_json_snapshots("", before, *after, changes);
  auto version = db::record_feature_version(
      tx, feature_id, *after, serialize_targeting_change(std::move(changes)), actor_id,
      actor_name, db::kVersionSourceKillSwitch);
  if (!version) return fail(std::move(version.error()));
  return {};
}

// Clears the kill switch and returns the flag together with the id of the logged activity. The row
// returned by the update supplies new_state, the description and the response; old_state has to
// come from the snapshot taken earlier, since the row no longer shows it.
Result<KillSwitchChange> record_emergency_enable(db::Tx& tx,
                                                const db::ActivityLogRepository& activity_log,
                                                std::string_view feature_id,
                                                std::string_view reason,
                                                const std::optional<FeatureActor>& actor) {
  auto id = parse_feature_tx_id(feature_id);
  if (!id) return fail(std::move(id.error()));
  auto before = snapshot_before_kill_switch_change(tx, *id);
  if (!before) return fail(std::move(before.error()));
  auto row = db::clear_kill_switch_in_transaction(tx, *id);
  if (!row) return fail(std::move(row.error()));

  Json metadata = {{"feature_id", row->id.to_string()},
                   {"feature_key", row->key},
                   {"reason", reason},
                   {"old_state", kill_switch_state_of_snapshot(*before)},
                   {"new_state", kill_switch_state_json(*row)}};
  auto activity = activity_log.log_activity_in(
      tx, kill_switch_activity(
              "kill_switch_deactivated", *row, actor,
              fmt::format("Feature is enabled and kill switch deactivated for '{}'", row->key),
              std::move(metadata)));
  if (!activity) return fail(std::move(activity.error()));

  // Comes after the update so that the new snapshot includes it. An error here fails the whole
  // call, even though the activity has already been written to the transaction.
  if (auto version = record_kill_switch_version(tx, *id, *before, feature_tx_actor_id(actor),
                                                feature_tx_actor_name(actor));
      !version) {
    return fail(std::move(version.error()));
  }
  return KillSwitchChange{.feature = feature_row_to_response(*row), .activity_id = activity->id};
}

// Engages the kill switch now or asks for it after a delay, following the same order of steps as
// record_emergency_enable. The delay, reason, expiry and actor id are handed to the store, and the
// clock passed in is the one the store call receives.
Result<KillSwitchChange> record_kill_switch_activation(
    db::Tx& tx, const db::ActivityLogRepository& activity_log, std::string_view feature_id,
    std::string_view reason, const std::optional<FeatureActor>& actor,
    std::optional<std::int32_t> rollback_in_minutes, std::optional<Timestamp> expires_at,
    const Clock& clock) {
  auto id = parse_feature_tx_id(feature_id);
  if (!id) return fail(std::move(id.error()));
  auto before = snapshot_before_kill_switch_change(tx, *id);
  if (!before) return fail(std::move(before.error()));
  auto row = db::set_kill_switch_state_in_transaction(
      tx, *id,
      db::KillSwitchRequest{.rollback_minutes = rollback_in_minutes,
                            .override_reason = std::string(reason),
                            .override_expires_at = expires_at,
                            .override_actor_id = feature_tx_actor_id(actor)},
      clock);
  if (!row) return fail(std::move(row.error()));

  // Chooses the wording only; the store gets the delay as it was given. A delay of 30 yields the
  // scheduled text ending in "(in 30 minutes)", while no delay, 0 or -5 yields the activated text.
  const bool scheduled = rollback_in_minutes && *rollback_in_minutes > 0;
  // A schedule asked for on an engaged flag keeps it engaged: the row then has no due time.
  std::string description =
      scheduled ? fmt::format("Kill switch scheduled for feature '{}' at {} (in {} minutes)",
                              row->key,
                              row->rollback_scheduled_at
                                  ? format_rfc3339(*row->rollback_scheduled_at,
                                                   Rfc3339Style::PlusZero)
                                  : std::string("unknown"),
                              *rollback_in_minutes)
                : fmt::format("Kill switch activated for feature '{}'", row->key);
  // The delay and expiry are written as null when absent, so these members exist in each entry.
  // The delay is the requested number, even where the description does not mention it.
  Json metadata = {{"feature_id", row->id.to_string()},
                   {"feature_key", row->key},
                   {"rollback_in_minutes",
                    rollback_in_minutes ? Json(*rollback_in_minutes) : Json(nullptr)},
                   {"reason", reason},
                   {"old_state", kill_switch_state_of_snapshot(*before)},
                   {"new_state", kill_switch_state_json(*row)},
                   {"expires_at", feature_tx_time(expires_at)}};
  // Scheduled and immediate changes share this activity type. A reader of the log tells them apart
  // by rollback_in_minutes and new_state.
  auto activity = activity_log.log_activity_in(
      tx, kill_switch_activity("kill_switch_activated", *row, actor, std::move(description),
                               std::move(metadata)));
  if (!activity) return fail(std::move(activity.error()));

  if (auto version = record_kill_switch_version(tx, *id, *before, feature_tx_actor_id(actor),
                                                feature_tx_actor_name(actor));
      !version) {
    return fail(std::move(version.error()));
  }
  return KillSwitchChange{.feature = feature_row_to_response(*row), .activity_id = activity->id};
}

// The key and team id come from the caller because nothing is read from the flag before its rows
// go. They are logged as given, without a check against the deleted flag, so the caller must pass
// the values that belong to it.
Result<void> delete_feature_in_transaction(db::Tx& tx,
                                           const db::ActivityLogRepository& activity_log,
                                           std::string_view feature_id, std::string_view key,
                                           const Uuid& team_id,
                                           const std::optional<FeatureActor>& actor) {
  auto id = parse_feature_tx_id(feature_id);
  if (!id) return fail(std::move(id.error()));
  if (auto deleted = db::delete_feature_rows(tx, *id); !deleted) {
    return fail(std::move(deleted.error()));
  }
  // The text is rebuilt from the parsed id, so the entry uses the same form as the kill switch
  // entries, whatever spelling the caller sent.
  const std::string id_text = id->to_string();
  auto activity = activity_log.log_activity_in(
      tx, db::NewActivity{.activity_type = "feature_deleted",
                          .entity_type = "feature",
                          .entity_id = id_text,
                          .actor_id = feature_tx_actor_id(actor),
                          .actor_name = feature_tx_actor_name(actor),
                          .description = fmt::format("Deleted feature '{}'", key),
                          .metadata = Json{{"feature_id", id_text},
                                           {"feature_key", key},
                                           {"team_id", team_id.to_string()}}});
  // A failed log entry fails the deletion too, which keeps a flag from vanishing without a trace
  // once the caller rolls back.
  if (!activity) return fail(std::move(activity.error()));
  return {};
}

}  // namespace quorvel::logic
