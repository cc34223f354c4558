// The kill switch and emergency override of a flag, as a change inside a caller's transaction
// (the repository offers the same changes on the pool, and the timed ones).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/flags/feature_records.hpp"

namespace quorvel::db {

class Tx;

// What switching a kill switch on records.
struct KillSwitchRequest {
  // Greater than 0: switch it on that many minutes from now (the flag stays served until then,
  // unless its switch is already on, which stays on). Absent, 0 or less: switch it on now.
  std::optional<std::int32_t> rollback_minutes;
  // The emergency override record; absent values store NULL. Its applied time is always now.
  std::optional<std::string> override_reason;
  std::optional<Timestamp> override_expires_at;
  std::optional<Uuid> override_actor_id;
};

// The flag as the transaction sees it after the change; NotFound for an id of no flag.
Result<Feature> set_kill_switch_state_in_transaction(Tx& tx, const Uuid& feature_id,
                                                     const KillSwitchRequest& request,
                                                     const Clock& clock = *system_clock());
// Served again: the switch off, any schedule cancelled, the override record emptied.
Result<Feature> clear_kill_switch_in_transaction(Tx& tx, const Uuid& feature_id);

// Locks the flag row (FOR NO KEY UPDATE) until the caller's transaction ends, so that what the
// transaction reads of the flag before its kill-switch change (the snapshot the version diff
// starts from, the state the activity reports) is still the flag's state when the change
// lands; NotFound for an id of no flag.
Result<void> lock_feature_for_kill_switch(Tx& tx, const Uuid& feature_id);

// The timed changes of the rollback loop. Each changes the flag only while it is still due
// (scheduled no later than `now` and not yet on) or its override still expired (expiry no
// later than `now` while the flag is forced), and answers it as the transaction then sees it;
// none when it changed nothing (another process or a user got there first); NotFound for an
// id of no flag. Firing keeps the override record, and an earlier applied time.
Result<std::optional<Feature>> fire_due_kill_switch_in_transaction(Tx& tx, const Uuid& feature_id,
                                                                   Timestamp now);
Result<std::optional<Feature>> restore_expired_override_in_transaction(Tx& tx,
                                                                       const Uuid& feature_id,
                                                                       Timestamp now);

}  // namespace quorvel::db
