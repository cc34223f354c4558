// Flag changes scheduled for a later time (`scheduled_feature_changes`). A change waits as
// "PENDING", may be moved or cancelled while it waits, and is claimed ("EXECUTING") by one
// executor once due, which leaves it "EXECUTED", "BLOCKED" or "FAILED". Rows are never deleted
// by the application: they go with their team, flag or stage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/governance/scheduled_change_records.hpp"
#include "database/identity/role.hpp"

namespace quorvel::db {

// None when no flag has the id.
Result<std::optional<ScheduledChangeFeature>> find_scheduled_change_feature(Executor& executor,
                                                                            const Uuid& feature_id);

// The environment of the flag's stage `stage_id`; none when the stage is not one of the flag's
// (or does not exist).
Result<std::optional<Uuid>> find_feature_stage_environment(Executor& executor, const Uuid& stage_id,
                                                           const Uuid& feature_id);

Result<ScheduledFeatureChange> insert_scheduled_change(Executor& executor,
                                                       const NewScheduledChange& change);

// Every change of the flag in every status, latest due time first.
Result<std::vector<ScheduledFeatureChange>> list_feature_scheduled_changes(Executor& executor,
                                                                           const Uuid& feature_id);

// --- Moving and cancelling a waiting change ---------------------------------------------------

// The change's due time, its row locked until the end of the caller's transaction; none when
// no change has the id.
Result<std::optional<Timestamp>> lock_scheduled_change_time(Executor& executor, const Uuid& id);

// The whole change, locked likewise; none when no change has the id.
Result<std::optional<ScheduledFeatureChange>> lock_scheduled_change(Executor& executor,
                                                                    const Uuid& id);

// Moves a pending change to `scheduled_at`, with the time zone and reason when given (absent
// ones keep the stored), but only for its creator `caller_id` or when `any_creator`; none when
// the change is not pending or the caller may not move it.
Result<std::optional<ScheduledFeatureChange>> reschedule_scheduled_change(
    Executor& executor, const Uuid& id, Timestamp scheduled_at,
    const std::optional<std::string>& timezone, const std::optional<std::string>& reason,
    const Uuid& caller_id, bool any_creator);

// --- The executor's statements ---------------------------------------------------------------

// Moves up to `limit` due pending changes (earliest due first) to "EXECUTING" and answers them,
// in no particular order. Rows another claim holds at that moment are skipped, so concurrent
// claims (of several server processes) never hand out one change twice; the claim's locks last
// for this one statement only.
Result<std::vector<ScheduledFeatureChange>> claim_due_scheduled_changes(Executor& executor,
                                                                        std::int64_t limit);

// Marks the start of the execution of `claimed` (as the claim answered it), only while that
// claim still holds: the change is "EXECUTING", not started, and not claimed again since. False
// otherwise (another process took it for interrupted while it waited its turn in its batch, and
// may have claimed it anew), and then it must not be executed.
Result<bool> start_scheduled_change(Executor& executor, const ScheduledFeatureChange& claimed);

// Sets the status and both messages (absent ones to NULL), stamps `executed_at` for "EXECUTED",
// "FAILED" and "BLOCKED" and `cancelled_at` for "CANCELLED", and answers the row after it, but
// only while the row is in status `expected`: a change that another writer has moved on
// meanwhile keeps its status, and the answer is none (also for an id of no change).
Result<std::optional<ScheduledFeatureChange>> update_scheduled_change_status(
    Executor& executor, const Uuid& id, ScheduledChangeStatus status,
    const std::optional<std::string>& result_message,
    const std::optional<std::string>& failure_message, ScheduledChangeStatus expected);

// The changes still "EXECUTING" `after_seconds` after their claim or the start of their
// execution: their process stopped. One whose execution had not started goes back to "PENDING"
// (it is due, and the next claim takes it); one whose execution had started is marked "FAILED"
// with `failure_message`, since what it did is unknown.
struct InterruptedScheduledChanges {
  std::vector<Uuid> due_again;
  std::vector<Uuid> failed;
};
Result<InterruptedScheduledChanges> recover_interrupted_scheduled_changes(
    Executor& executor, std::int64_t after_seconds, std::string_view failure_message);

// The creator of a change as the executor judges them again: an enabled user row (every system
// client has one), the roles it holds, and its system-client record when it is one.
struct ScheduledChangeCreatorClient {
  Uuid team_id;
  bool enabled = false;
  Timestamp expires_at;
};
struct ScheduledChangeCreator {
  std::string username;
  bool is_admin = false;
  std::vector<Role> roles;
  std::optional<ScheduledChangeCreatorClient> system_client;
};

// None when no enabled user has the id.
Result<std::optional<ScheduledChangeCreator>> find_scheduled_change_creator(Executor& executor,
                                                                            const Uuid& user_id);

// Every environment in which the flag has a stage, each once, in no particular order.
Result<std::vector<Uuid>> list_feature_environment_ids(Executor& executor, const Uuid& feature_id);

}  // namespace quorvel::db
