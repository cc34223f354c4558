// The kill switch and the emergency override of a flag: switching it on now or at a scheduled
// time, clearing it, and the timed changes the rollback loop applies (due kill switches,
// expired overrides). "Now" is the repository's clock, read once per operation; no statement
// uses the database's clock.
//
// States: served (kill_switch_enabled and active TRUE, nothing scheduled), scheduled (served
// until rollback_scheduled_at), switched off (both FALSE, kill_switch_activated_at set).
#include <chrono>
#include <utility>

#include "database/error_mapping.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {
namespace {

// $1 scheduled, $2 now, $3 the scheduled time. Switching on now always engages the switch. A
// schedule serves the flag until its time, except on a flag whose switch is already on: that
// stays on (with its activation time), since a schedule must never release an engaged switch.
// The override columns are written either way; the applied time is always now.
constexpr std::string_view kSetKillSwitchSql = R"(
  UPDATE features SET
    kill_switch_enabled = $1::boolean AND kill_switch_enabled,
    kill_switch_activated_at = CASE WHEN NOT $1::boolean THEN $2::timestamptz
                                    WHEN kill_switch_enabled THEN NULL
                                    ELSE kill_switch_activated_at END,
    rollback_scheduled_at = CASE WHEN $1::boolean AND kill_switch_enabled THEN $3::timestamptz
                                 ELSE NULL END,
    active = $1::boolean AND kill_switch_enabled,
    emergency_override_reason = $4,
    emergency_override_expires_at = $5,
    emergency_override_actor_id = $6,
    emergency_override_applied_at = $2::timestamptz
  WHERE id = $7)";

// Served, with the schedule cancelled and the override record emptied, whatever the state was.
constexpr std::string_view kClearKillSwitchSql = R"(
  UPDATE features SET
    kill_switch_enabled = true, active = true, kill_switch_activated_at = NULL,
    rollback_scheduled_at = NULL, emergency_override_reason = NULL,
    emergency_override_expires_at = NULL, emergency_override_actor_id = NULL,
    emergency_override_applied_at = NULL
  WHERE id = $1)";

// Several server processes may list the same flag; each change re-checks in its own WHERE
// that the flag is still due (or still expired), so a flag changed in the meantime, by another
// process or by a user, is left alone.
constexpr std::string_view kDueKillSwitchCondition =
    " f.kill_switch_enabled = true AND f.rollback_scheduled_at IS NOT NULL"
    " AND f.rollback_scheduled_at <= $1";
constexpr std::string_view kExpiredOverrideCondition =
    " f.emergency_override_expires_at IS NOT NULL AND f.emergency_override_expires_at <= $1"
    " AND (f.active = false OR f.kill_switch_enabled = false"
    " OR f.rollback_scheduled_at IS NOT NULL)";

// $1 now, $2 the flag. The override reason, expiry and actor stay; an earlier applied time too.
constexpr std::string_view kActivateDueKillSwitchSql = R"(
  UPDATE features f SET
    kill_switch_enabled = false, active = false, kill_switch_activated_at = $1,
    rollback_scheduled_at = NULL,
    emergency_override_applied_at = COALESCE(emergency_override_applied_at, $1)
  WHERE f.id = $2 AND f.kill_switch_enabled = true AND f.rollback_scheduled_at IS NOT NULL
    AND f.rollback_scheduled_at <= $1)";

// $1 the flag, $2 now: the clear, only while the override is still expired.
constexpr std::string_view kRestoreExpiredOverrideSql = R"(
  UPDATE features f SET
    kill_switch_enabled = true, active = true, kill_switch_activated_at = NULL,
    rollback_scheduled_at = NULL, emergency_override_reason = NULL,
    emergency_override_expires_at = NULL, emergency_override_actor_id = NULL,
    emergency_override_applied_at = NULL
  WHERE f.id = $1 AND f.emergency_override_expires_at IS NOT NULL
    AND f.emergency_override_expires_at <= $2
    AND (f.active = false OR f.kill_switch_enabled = false OR f.rollback_scheduled_at IS NOT NULL))";

constexpr std::string_view kKillSwitchFeatureExistsSql = "SELECT 1 FROM features WHERE id = $1";

constexpr std::string_view kLockFeatureForKillSwitchSql =
    "SELECT 1 FROM features WHERE id = $1 FOR NO KEY UPDATE";

std::string kill_switch_timed_list_sql(std::string_view condition, std::string_view order_column) {
  return std::string(FEATURE_SELECT) + " WHERE" + std::string(condition) + " ORDER BY " +
         std::string(order_column) + " ASC";
}

Result<void> write_kill_switch_state(Executor& executor, const Uuid& feature_id,
                                     const KillSwitchRequest& request, Timestamp now) {
  const bool scheduled = request.rollback_minutes && *request.rollback_minutes > 0;
  std::optional<Timestamp> scheduled_at;
  // At most 2^31 minutes (about 4,083 years) ahead, well inside the time range.
  if (scheduled) scheduled_at = now + std::chrono::minutes(*request.rollback_minutes);
  auto updated =
      mapped(executor.exec(kSetKillSwitchSql, scheduled, now, scheduled_at, request.override_reason,
                           request.override_expires_at, request.override_actor_id, feature_id));
  if (!updated) return fail(std::move(updated.error()));
  return {};
}

Result<void> write_cleared_kill_switch(Executor& executor, const Uuid& feature_id) {
  auto updated = mapped(executor.exec(kClearKillSwitchSql, feature_id));
  if (!updated) return fail(std::move(updated.error()));
  return {};
}

// A timed change's outcome: the flag as the transaction now sees it when the statement changed
// it; else NotFound when the flag is gone, or nothing (it was no longer due or expired).
Result<std::optional<Feature>> timed_change_outcome(Tx& tx, const Uuid& feature_id,
                                                    Result<pqxx::result> changed) {
  changed = mapped(std::move(changed));
  if (!changed) return fail(std::move(changed.error()));
  if (changed->affected_rows() == 0) {
    auto exists = mapped(tx.exec(kKillSwitchFeatureExistsSql, feature_id));
    if (!exists) return fail(std::move(exists.error()));
    if (exists->empty()) return fail(ServiceError::not_found(feature_id));
    return std::optional<Feature>();
  }
  auto feature = fetch_features_with_dependencies(tx, feature_id);
  if (!feature) return fail(std::move(feature.error()));
  return std::optional<Feature>(std::move(*feature));
}

// One timed change in a transaction of its own.
template <class Change>
Result<std::optional<Feature>> timed_change_committed(Pool& pool, Change&& change) {
  auto tx = pool.begin();
  if (!tx) return fail(std::move(tx.error()));
  auto outcome = change(*tx);
  if (!outcome) return outcome;
  if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
  return outcome;
}

Result<std::vector<Feature>> kill_switch_timed_list(Pool& pool, std::string_view condition,
                                                    std::string_view order_column, Timestamp now) {
  auto features =
      read_features(pool.exec(kill_switch_timed_list_sql(condition, order_column), now));
  if (!features) return features;
  return attach_dependencies(pool, std::move(*features));
}

}  // namespace

Result<Feature> FeatureRepository::set_kill_switch_state(const Uuid& feature_id,
                                                         const KillSwitchRequest& request) const {
  if (auto written = write_kill_switch_state(*pool_, feature_id, request, clock_->now());
      !written) {
    return fail(std::move(written.error()));
  }
  return get_feature(feature_id);
}

Result<Feature> FeatureRepository::clear_kill_switch(const Uuid& feature_id) const {
  if (auto written = write_cleared_kill_switch(*pool_, feature_id); !written) {
    return fail(std::move(written.error()));
  }
  return get_feature(feature_id);
}

Result<std::vector<Feature>> FeatureRepository::list_due_kill_switch_rollbacks() const {
  return kill_switch_timed_list(*pool_, kDueKillSwitchCondition, "f.rollback_scheduled_at",
                                clock_->now());
}

Result<std::vector<Feature>> FeatureRepository::list_expired_emergency_overrides() const {
  return kill_switch_timed_list(*pool_, kExpiredOverrideCondition,
                                "f.emergency_override_expires_at", clock_->now());
}

Result<std::optional<Feature>> FeatureRepository::activate_scheduled_kill_switch(
    const Uuid& feature_id) const {
  const Timestamp now = clock_->now();
  return timed_change_committed(
      *pool_, [&](Tx& tx) { return fire_due_kill_switch_in_transaction(tx, feature_id, now); });
}

Result<std::optional<Feature>> FeatureRepository::restore_expired_override(
    const Uuid& feature_id) const {
  const Timestamp now = clock_->now();
  return timed_change_committed(
      *pool_, [&](Tx& tx) { return restore_expired_override_in_transaction(tx, feature_id, now); });
}

Result<Feature> set_kill_switch_state_in_transaction(Tx& tx, const Uuid& feature_id,
                                                     const KillSwitchRequest& request,
                                                     const Clock& clock) {
  if (auto written = write_kill_switch_state(tx, feature_id, request, clock.now()); !written) {
    return fail(std::move(written.error()));
  }
  return fetch_features_with_dependencies(tx, feature_id);
}

Result<Feature> clear_kill_switch_in_transaction(Tx& tx, const Uuid& feature_id) {
  if (auto written = write_cleared_kill_switch(tx, feature_id); !written) {
    return fail(std::move(written.error()));
  }
  return fetch_features_with_dependencies(tx, feature_id);
}

Result<void> lock_feature_for_kill_switch(Tx& tx, const Uuid& feature_id) {
  auto locked = mapped(tx.exec(kLockFeatureForKillSwitchSql, feature_id));
  if (!locked) return fail(std::move(locked.error()));
  if (locked->empty()) return fail(ServiceError::not_found(feature_id));
  return {};
}

Result<std::optional<Feature>> fire_due_kill_switch_in_transaction(Tx& tx, const Uuid& feature_id,
                                                                   Timestamp now) {
  return timed_change_outcome(tx, feature_id, tx.exec(kActivateDueKillSwitchSql, now, feature_id));
}

Result<std::optional<Feature>> restore_expired_override_in_transaction(Tx& tx,
                                                                       const Uuid& feature_id,
                                                                       Timestamp now) {
  return timed_change_outcome(tx, feature_id, tx.exec(kRestoreExpiredOverrideSql, feature_id, now));
}

}  // namespace quorvel::db
