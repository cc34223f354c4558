// Flag changes made inside a transaction that the caller began: releasing a flag in an
// emergency, engaging or scheduling its kill switch, deleting it. The feature service and the
// REST handlers that run their own transaction share them.
//
// A routine never begins, commits or rolls back, and never publishes: the caller commits when
// it succeeds and only then announces the change; after a failure it drops the transaction, so
// nothing of the change (statements that already ran included) remains. Every statement runs
// on the given transaction, the activity record included.
//
// Flag ids arrive as text in any usual UUID form; one that does not parse is InvalidInput with
// the parser's own description, before any statement. Written ids are lower-case hyphenated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/flags/feature_records.hpp"
#include "database/transaction.hpp"
#include "logic/flags/feature.hpp"
#include "logic/flags/feature_response.hpp"

namespace quorvel::logic {

// What an emergency change left: the flag as now stored and the activity it wrote, whose id
// the reason's justification check records against.
struct KillSwitchChange {
  FeatureResponse feature;
  Uuid activity_id;
};

// Serves the flag again: kill switch released, schedule and override record cleared, whatever
// the state was. Writes the activity "kill_switch_deactivated" and a version (source
// "kill_switch"). NotFound for an id of no flag, before anything changes.
Result<KillSwitchChange> record_emergency_enable(db::Tx& tx,
                                                const db::ActivityLogRepository& activity_log,
                                                std::string_view feature_id,
                                                std::string_view reason,
                                                const std::optional<FeatureActor>& actor);

// Engages the kill switch now, or, with `rollback_in_minutes` of at least 1, schedules it that
// many minutes ahead (a flag whose switch is already engaged stays engaged). Either way the
// override record is overwritten: `reason`, `expires_at`, the actor's id and now as the applied
// time. Writes the activity "kill_switch_activated" and a version (source "kill_switch").
// NotFound for an id of no flag, before anything changes. "Now" is read from `clock` once.
Result<KillSwitchChange> record_kill_switch_activation(
    db::Tx& tx, const db::ActivityLogRepository& activity_log, std::string_view feature_id,
    std::string_view reason, const std::optional<FeatureActor>& actor,
    std::optional<std::int32_t> rollback_in_minutes, std::optional<Timestamp> expires_at,
    const Clock& clock = *system_clock());

// Deletes the flag with its user assignments and writes the activity "feature_deleted", whose
// description and metadata name `key` and `team_id` as the caller read them. NotFound for an id
// of no flag, with nothing deleted. No version is written.
Result<void> delete_feature_in_transaction(db::Tx& tx,
                                           const db::ActivityLogRepository& activity_log,
                                           std::string_view feature_id, std::string_view key,
                                           const Uuid& team_id,
                                           const std::optional<FeatureActor>& actor);

// --- Pieces shared by every kill-switch change ---------------------------------------------------

// {"kill_switch_enabled", "active"} of a flag row, as the activity metadata reports a state.
json::Json kill_switch_state_json(const db::Feature& feature);

// The snapshot the version of a kill-switch change starts from: taken after locking the flag
// row until the transaction ends, so that no other change lands between it and this one.
// NotFound for an id of no flag.
Result<json::Json> snapshot_before_kill_switch_change(db::Tx& tx, const Uuid& feature_id);

// The next version of the flag after a kill-switch change: the snapshot as the transaction now
// sees the flag, the differences from `before`, and who made the change, with the source
// "kill_switch".
Result<void> record_kill_switch_version(db::Tx& tx, const Uuid& feature_id,
                                        const json::Json& before,
                                        const std::optional<Uuid>& actor_id,
                                        const std::optional<std::string>& actor_name);

}  // namespace quorvel::logic
