// The scheduled-change executor: every 30 seconds it claims the due pending changes, 25 at a
// time and again while more are due (for up to 30 seconds a pass), and executes them one at a
// time with the rights their creator holds at that moment. A change ends "EXECUTED", "BLOCKED"
// (its creator may no longer make it, or a freeze window covers it) or "FAILED" (its action
// could not be carried out).
//
// The claim hands each change to exactly one server process, and the start of each execution
// is marked on the change while that claim still holds. Every outcome is written only while the
// change is still "EXECUTING", together with its activity record in one transaction, so a final
// status is never overwritten. When a process stops while it holds a claim, the next pass of any
// process, 10 minutes after the claim, puts the changes whose execution had not started back to
// wait (they run as if newly due), and marks failed those whose execution had started (what
// they did is unknown) 10 minutes after that start. A process that was only slow finds its
// claim so taken over when a change's turn comes, and leaves the change alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"
#include "database/audit/activity_log.hpp"
#include "database/governance/scheduled_change.hpp"
#include "logic/flags/feature.hpp"
#include "scheduler/periodic_task.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::scheduler {

inline constexpr std::string_view kScheduledChangesLogTarget =
    "cindral_backend::scheduler::scheduled_changes";
inline constexpr std::chrono::seconds kScheduledChangesPeriod{30};
inline constexpr std::int64_t kScheduledChangeClaimLimit = 25;
// A pass claims another batch only while it has run for less than this, so that changes due in
// their thousands are worked through in passes that each end, the next starting at once.
inline constexpr std::chrono::seconds kScheduledChangesPassBudget = kScheduledChangesPeriod;
// How long after its claim, or the start of its own execution, a change still "EXECUTING" counts
// as interrupted. Counted from the start too, because the changes of a batch wait for those
// claimed with them: the last of 25 may start long after the claim.
inline constexpr std::int64_t kInterruptedExecutionSeconds = 600;
inline constexpr std::string_view kInterruptedExecution = "execution interrupted";

// Why the execution of one change ended without an outcome; the loop then marks it failed with
// the display text.
class ScheduledChangeError {
 public:
  struct Database {
    ServiceError error;
  };
  struct FeatureOperation {
    ServiceError error;
  };
  struct InvalidChange {
    std::string text;
  };
  using Value = std::variant<Database, FeatureOperation, InvalidChange>;

  static ScheduledChangeError database(ServiceError error) {
    return ScheduledChangeError(Database{std::move(error)});
  }
  static ScheduledChangeError feature_operation(ServiceError error) {
    return ScheduledChangeError(FeatureOperation{std::move(error)});
  }
  static ScheduledChangeError invalid_change(std::string text) {
    return ScheduledChangeError(InvalidChange{std::move(text)});
  }

  // "database error: ...", "feature operation failed: ..." or "invalid scheduled change: ...",
  // each followed by the service error's display text (which never shows a database's own
  // message) or the text.
  std::string message() const;
  const Value& value() const { return value_; }

 private:
  explicit ScheduledChangeError(Value value) : value_(std::move(value)) {}
  Value value_;
};

// What the executor works with: a feature service of its own (which publishes the flags its
// switches and stage changes commit), the pool and the activity log.
struct ScheduledChangeScheduler {
  std::shared_ptr<const logic::FeatureLogic> features;
  std::shared_ptr<db::Pool> pool;
  db::ActivityLogRepository activities;
};

// Executes one claimed change: the creator check, the freeze check over the change's
// environment (or every environment of the flag's stages), the action, and the outcome with
// its activity record. A blocked change is a success; an error leaves the change "EXECUTING"
// for the loop to mark failed. A change no longer "EXECUTING" when its turn comes is left as it
// is, unexecuted.
std::expected<void, ScheduledChangeError> execute_scheduled_change(
    const db::ScheduledFeatureChange& change, const ScheduledChangeScheduler& scheduler);

// What one pass did.
struct ScheduledChangesPass {
  std::size_t due_again = 0;    // put back to wait: claimed by a process that stopped first
  std::size_t interrupted = 0;  // marked failed for an execution that never finished
  std::size_t processed = 0;    // claimed, whatever their outcome
};

// One pass: interrupted claims and executions dealt with, then due changes claimed 25 at a time
// and executed in turn, another batch claimed after a full one until `budget` has passed since
// the pass began. A failed claim ends the pass; everything else is logged and the pass goes on.
ScheduledChangesPass process_scheduled_changes(
    const ScheduledChangeScheduler& scheduler,
    std::chrono::steady_clock::duration budget = kScheduledChangesPassBudget);

// The background task: the first pass at once, then one every 30 seconds, late ticks caught up.
PeriodicTask scheduled_changes_task(std::shared_ptr<const ScheduledChangeScheduler> scheduler);

}  // namespace quorvel::scheduler
