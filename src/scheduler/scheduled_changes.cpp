/*
 * Carries out scheduled feature changes: claims the due ones in batches, checks that each may run,
 * applies it and stores what came of it. A pass first recovers changes left behind by an
 * interrupted run, then takes each claimed change through start, creator check, freeze check and
 * action until one of these ends it. Status updates name executing as the status the row must
 * still have, so a change settled elsewhere is not overwritten. Executed and blocked outcomes
 * share a transaction with their activity record, while an error travels up to the pass, which
 * marks the change failed.
 */
#include "scheduler/scheduled_changes.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "database/flags/feature_vocabulary.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/flags/feature_bulk.hpp"
#include "logic/governance/freeze.hpp"
#include "logic/governance/scheduled_change_creator.hpp"

namespace quorvel::scheduler {
namespace {

using db::ScheduledChangeStatus;
using ExecutionOutcome = std::expected<void, ScheduledChangeError>;

// Stands as the actor's name both in the change's own activity record and in what is done to the
// flag; the actor's id remains that of the creator.
constexpr std::string_view kScheduledChangeActorName = "scheduled-change";
constexpr std::string_view kScheduledChangeExecuted = "Scheduled change executed";

// The identity the flag's own records name for a change: "scheduled-change" on behalf of its
// creator, none without one.
std::optional<logic::FeatureActor> scheduled_change_actor(
    const db::ScheduledFeatureChange& change) {
  if (!change.requested_by) return std::nullopt;
  return logic::FeatureActor{.name = std::string(kScheduledChangeActorName),
                             .id = *change.requested_by};
}

// An absent id becomes an explicit null, so the metadata has the same keys for every change.
nlohmann::json scheduled_change_uuid_or_null(const std::optional<Uuid>& id) {
  return id ? nlohmann::json(id->to_string()) : nlohmann::json(nullptr);
}

// Describes the change as it was claimed, not the row as updated. The metadata's status is
// therefore the activity type, such as scheduled_change_blocked, and not the status column's
// value.
db::NewActivity scheduled_change_activity(const db::ScheduledFeatureChange& change,
                                          std::string_view activity_type, std::string description) {
  return db::NewActivity{
      .activity_type = std::string(activity_type),
      .entity_type = "feature",
      .entity_id = change.feature_id.to_string(),
      .actor_id = change.requested_by,
      .actor_name = std::string(kScheduledChangeActorName),
      .description = std::move(description),
      .metadata = nlohmann::json{
          {"scheduled_change_id", change.id.to_string()},
          {"team_id", change.team_id.to_string()},
          {"feature_id", change.feature_id.to_string()},
          {"stage_id", scheduled_change_uuid_or_null(change.stage_id)},
          {"environment_id", scheduled_change_uuid_or_null(change.environment_id)},
          {"action", change.action},
          {"requested_status", change.requested_status ? nlohmann::json(*change.requested_status)
                                                       : nlohmann::json(nullptr)},
          {"scheduled_at", format_rfc3339(change.scheduled_at, Rfc3339Style::PlusZero)},
          {"status", activity_type}}};
}

// An outcome of a change, as the row and the activity log keep it.
struct ScheduledChangeOutcome {
  ScheduledChangeStatus status = ScheduledChangeStatus::Executed;
  // Filled for an executed change only; a blocked one fills failure_message instead, and the empty
  // one of the two is passed to the row update as it is.
  std::optional<std::string> result_message;
  std::optional<std::string> failure_message;
  // A view that owns nothing: it must point to text that outlives the outcome, as the string
  // literals of the two builders below do.
  std::string_view activity_type;
  std::string description;
};

ScheduledChangeOutcome executed_outcome() {
  return {.status = ScheduledChangeStatus::Executed,
          .result_message = std::string(kScheduledChangeExecuted),
          .activity_type = "scheduled_change_executed",
          .description = std::string(kScheduledChangeExecuted)};
}

// Takes two texts because the row and the activity log may differ. An unauthorized creator leaves
// the bare code in the row and the code with its reason in the log, while a freeze window gives
// both the same sentence.
ScheduledChangeOutcome blocked_outcome(std::string failure_message, std::string description) {
  return {.status = ScheduledChangeStatus::Blocked,
          .failure_message = std::move(failure_message),
          .activity_type = "scheduled_change_blocked",
          .description = std::move(description)};
}

// The outcome and its record on `tx`, only while the change is still executing; false when it
// is not (then nothing is written, and the caller must drop `tx`).
Result<bool> record_scheduled_change_outcome_in(db::Tx& tx,
                                                const db::ActivityLogRepository& activities,
                                                const db::ScheduledFeatureChange& change,
                                                ScheduledChangeOutcome outcome) {
  // The update goes first because its answer decides whether an activity record is due at all.
  auto updated =
      db::update_scheduled_change_status(tx, change.id, outcome.status, outcome.result_message,
                                         outcome.failure_message, ScheduledChangeStatus::Executing);
  if (!updated) return fail(std::move(updated).error());
  if (!*updated) return false;
  // An error here reaches the caller before any commit, so the new status is not kept without its
  // record.
  auto logged = activities.log_activity_in(
      tx, scheduled_change_activity(change, outcome.activity_type, std::move(outcome.description)));
  if (!logged) return fail(std::move(logged).error());
  return true;
}

// Commits `tx` with the outcome in it; false when the change is no longer executing (marked
// failed as interrupted meanwhile): it keeps that status, and whatever `tx` holds is dropped
// with it.
std::expected<bool, ScheduledChangeError> commit_scheduled_change_outcome(
    db::Tx tx, const ScheduledChangeScheduler& scheduler, const db::ScheduledFeatureChange& change,
    ScheduledChangeOutcome outcome) {
  // The transaction was taken by value, so a return before the commit below ends it uncommitted,
  // together with anything the caller had already written on it.
  auto recorded =
      record_scheduled_change_outcome_in(tx, scheduler.activities, change, std::move(outcome));
  if (!recorded) {
    return std::unexpected(ScheduledChangeError::database(std::move(recorded).error()));
  }
  // Answered as false and not as an error, since the pass would log an error as a failed change
  // and try to mark it so.
  if (!*recorded) {
    log::get(kScheduledChangesLogTarget)
        ->warn("Scheduled feature change {} is no longer executing; its outcome is dropped",
               change.id.to_string());
    return false;
  }
  if (auto committed = tx.commit(); !committed) {
    return std::unexpected(ScheduledChangeError::database(std::move(committed).error()));
  }
  return true;
}

// Opens a transaction of its own for outcomes that have no flag writes to share one with: blocked
// changes, and actions the feature service has already carried out.
ExecutionOutcome finish_scheduled_change(const ScheduledChangeScheduler& scheduler,
                                         const db::ScheduledFeatureChange& change,
                                         ScheduledChangeOutcome outcome) {
  auto tx = scheduler.pool->begin();
  if (!tx) return std::unexpected(ScheduledChangeError::database(std::move(tx).error()));
  auto committed =
      commit_scheduled_change_outcome(std::move(*tx), scheduler, change, std::move(outcome));
  // Kept and dropped outcomes both end as success here; the drop has been logged, and the row
  // needs nothing more.
  if (!committed) return std::unexpected(std::move(committed).error());
  return {};
}

// The name of the first active window (by start) that covers an environment of the change now:
// the change's own environment, else every environment of the flag's stages.
Result<std::optional<std::string>> covering_freeze_window(
    const ScheduledChangeScheduler& scheduler, const db::ScheduledFeatureChange& change) {
  std::vector<Uuid> environments;
  // A change that names its environment is held to that one alone. Without one, a flag with stages
  // in three environments is checked against all three, and a freeze in a single one of them is
  // enough to block it.
  if (change.environment_id) {
    environments.push_back(*change.environment_id);
  } else {
    auto listed = db::list_feature_environment_ids(*scheduler.pool, change.feature_id);
    if (!listed) return fail(std::move(listed).error());
    environments = std::move(*listed);
  }
  // One reading serves the whole loop, so all environments are judged at the same instant.
  const Timestamp at = now();
  // The search stops at the first environment that has a window, in the order of the list. An
  // empty list finds none, so a flag without environments is not held back.
  for (const auto& environment : environments) {
    auto window =
        logic::load_active_freeze_windows(*scheduler.pool, change.team_id, environment, at);
    // A failed lookup must not pass for the absence of a freeze: it goes up as an error, and the
    // change fails instead of running unchecked.
    if (!window) return fail(std::move(window).error());
    if (*window) return std::optional<std::string>((*window)->name);
  }
  return std::nullopt;
}

// Archives the flag as a bulk archive of this one flag does (its version and activity record),
// records the outcome in the same transaction, and publishes the flag once that is committed.
ExecutionOutcome archive_scheduled_feature(const ScheduledChangeScheduler& scheduler,
                                           const db::ScheduledFeatureChange& change) {
  auto tx = scheduler.pool->begin();
  if (!tx) return std::unexpected(ScheduledChangeError::database(std::move(tx).error()));
  // Stays empty for a change without a creator. The archive itself does not insist on one, unlike
  // the stage change below.
  std::optional<logic::ActingUser> actor;
  if (change.requested_by) {
    actor = logic::ActingUser{.id = *change.requested_by,
                              .username = std::string(kScheduledChangeActorName)};
  }
  const logic::BulkFeatureActionInput input{.team_id = change.team_id,
                                            .feature_ids = {change.feature_id},
                                            .action = logic::BulkFeatureAction::Archive,
                                            .archive_confirmation = true,
                                            .actor = std::move(actor)};
  auto archived = logic::apply_bulk_feature_action(*tx, scheduler.activities, input);
  if (!archived) {
    return std::unexpected(ScheduledChangeError::database(std::move(archived).error().error));
  }
  const auto& result = archived->results.front();
  // The call can succeed as a whole while its single item fails, so the item's own result is
  // checked too. Both returns below leave the transaction uncommitted.
  if (!result.success) {
    // A flag that is gone archives nothing: the change did not happen.
    if (!result.feature_key) {
      return std::unexpected(ScheduledChangeError::invalid_change("feature not found"));
    }
    // The item reports its failure only as text, which is wrapped in a database failure to fit the
    // error type.
    return std::unexpected(ScheduledChangeError::feature_operation(
        ServiceError::database(DatabaseFailure{.message = result.message})));
  }
  auto committed =
      commit_scheduled_change_outcome(std::move(*tx), scheduler, change, executed_outcome());
  if (!committed) return std::unexpected(std::move(committed).error());
  // The outcome was dropped and the archive with it, so there is no change to publish.
  if (!*committed) return {};
  for (const auto& id : archived->changed_features) scheduler.features->publish_feature(id);
  return {};
}

// Asks for the stage status through the feature service, which publishes the flag once the
// change is committed.
ExecutionOutcome request_scheduled_stage_change(const ScheduledChangeScheduler& scheduler,
                                                const db::ScheduledFeatureChange& change) {
  // These fields are optional in the change, so each is checked before the feature service is
  // called. The order decides which message is stored: a change lacking both its stage and its
  // creator fails with "stage_id missing".
  if (!change.stage_id) {
    return std::unexpected(ScheduledChangeError::invalid_change("stage_id missing"));
  }
  if (!change.requested_status) {
    return std::unexpected(ScheduledChangeError::invalid_change("requested_status missing"));
  }
  const auto request = db::parse_requested_stage_status(*change.requested_status);
  if (!request) {
    return std::unexpected(ScheduledChangeError::invalid_change("unsupported requested_status " +
                                                                *change.requested_status));
  }
  if (!change.requested_by) {
    return std::unexpected(ScheduledChangeError::invalid_change("requested_by missing"));
  }
  // A reason made up of blanks trims to nothing and is passed on as no reason at all.
  const auto reason = text::trim(change.reason);
  auto changed = scheduler.features->request_stage_change(
      change.stage_id->to_string(), *request, *change.requested_by,
      logic::StageChangeOptions{
          .external_ref = std::nullopt,
          .reason = reason.empty() ? std::nullopt : std::optional<std::string>(reason),
          .justification_check_requested = false});
  if (!changed) {
    return std::unexpected(ScheduledChangeError::feature_operation(std::move(changed).error()));
  }
  // The service's answer is not examined beyond its success: a request it accepts counts as
  // executed.
  return finish_scheduled_change(scheduler, change, executed_outcome());
}

}  // namespace

// The prefix tells the kind of error and the rest is its own text, as in "invalid scheduled
// change: stage_id missing". The pass both logs this string and stores it as the row's failure
// message, so a change of wording shows in both places.
std::string ScheduledChangeError::message() const {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Database>) {
          return "database error: " + value.error.message();
        } else if constexpr (std::is_same_v<T, FeatureOperation>) {
          return "feature operation failed: " + value.error.message();
        } else {
          // Takes whatever alternative is left over, so a new kind of error needs either a text
          // member or a branch of its own above.
          return "invalid scheduled change: " + value.text;
        }
      },
      value_);
}

// Takes one claimed change to its end. Success covers executed, blocked and no longer executing
// alike; an error means that the caller still has to mark the change failed. Both checks come
// before the action, so a blocked change has not touched the flag.
ExecutionOutcome execute_scheduled_change(const db::ScheduledFeatureChange& change,
                                          const ScheduledChangeScheduler& scheduler) {
  // Changes are claimed by the batch, so this one may have waited behind others. Asking again
  // right before the work keeps a change that was taken back in the meantime from being run.
  auto started = db::start_scheduled_change(*scheduler.pool, change);
  if (!started) return std::unexpected(ScheduledChangeError::database(std::move(started).error()));
  if (!*started) {
    log::get(kScheduledChangesLogTarget)
        ->warn("Scheduled feature change {} is no longer executing; it is not executed",
               change.id.to_string());
    return {};
  }
  auto verdict = logic::authorize_scheduled_change_creator(scheduler.pool, change, now());
  if (!verdict) return std::unexpected(ScheduledChangeError::database(std::move(verdict).error()));
  // Being unable to judge the creator is not a refusal: the change ends failed with the underlying
  // error, whereas a refusal below ends it blocked.
  if (auto* unavailable = std::get_if<logic::CreatorUnavailable>(&*verdict)) {
    return std::unexpected(ScheduledChangeError::feature_operation(unavailable->error));
  }
  if (auto* blocked = std::get_if<logic::CreatorBlocked>(&*verdict)) {
    return finish_scheduled_change(
        scheduler, change,
        blocked_outcome("creator_not_authorized", "creator_not_authorized: " + blocked->reason));
  }

  // Looked up when the change runs, not when it was scheduled, and after the creator check, so an
  // unauthorized creator is reported as such even during a freeze.
  auto window = covering_freeze_window(scheduler, change);
  if (!window) return std::unexpected(ScheduledChangeError::database(std::move(window).error()));
  if (*window) {
    // The first dereference opens the lookup's result and the second the optional name in it. The
    // same text then serves the row and the activity log.
    auto message = fmt::format("Blocked by active freeze window '{}'", **window);
    return finish_scheduled_change(scheduler, change, blocked_outcome(message, message));
  }

  // Parsed after both checks, so a change with an unknown action that meets a freeze window ends
  // blocked and not failed.
  const auto action = db::parse_scheduled_change_action(change.action);
  if (!action) {
    return std::unexpected(
        ScheduledChangeError::invalid_change("unsupported action " + change.action));
  }
  switch (*action) {
    // Enabling a flag means releasing its kill switch, and disabling it means activating that
    // switch.
    case db::ScheduledChangeAction::EnableFeature: {
      auto changed = scheduler.features->deactivate_kill_switch(
          change.feature_id.to_string(), change.reason, scheduled_change_actor(change));
      if (!changed) {
        return std::unexpected(ScheduledChangeError::feature_operation(std::move(changed).error()));
      }
      return finish_scheduled_change(scheduler, change, executed_outcome());
    }
    case db::ScheduledChangeAction::DisableFeature: {
      auto changed = scheduler.features->activate_kill_switch(
          change.feature_id.to_string(), std::nullopt, change.reason, std::nullopt,
          scheduled_change_actor(change));
      if (!changed) {
        return std::unexpected(ScheduledChangeError::feature_operation(std::move(changed).error()));
      }
      return finish_scheduled_change(scheduler, change, executed_outcome());
    }
    case db::ScheduledChangeAction::ArchiveFeature:
      return archive_scheduled_feature(scheduler, change);
    case db::ScheduledChangeAction::StageChange:
      return request_scheduled_stage_change(scheduler, change);
  }
  // Each case above returns, so only a parsed action without a case of its own gets here.
  return std::unexpected(
      ScheduledChangeError::invalid_change("unsupported action " + change.action));
}

// Runs one pass and answers its tallies. Failures of recovery, claiming and single changes are
// logged on the spot and not returned, so a caller cannot tell from the answer that a claim
// failed.
ScheduledChangesPass process_scheduled_changes(const ScheduledChangeScheduler& scheduler,
                                               std::chrono::steady_clock::duration budget) {
  auto logger = log::get(kScheduledChangesLogTarget);
  // Measured on the steady clock, so setting the system time neither stretches nor cuts the
  // budget.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  ScheduledChangesPass pass;

  // Built through the error type so that rows and log carry the same prefix as other invalid
  // changes.
  const std::string interrupted_text =
      ScheduledChangeError::invalid_change(std::string(kInterruptedExecution)).message();
  // Comes before the first claim, so a change made due again here can be claimed by this same
  // pass.
  auto interrupted = db::recover_interrupted_scheduled_changes(
      *scheduler.pool, kInterruptedExecutionSeconds, interrupted_text);
  // Failing to recover does not stop the pass: the due changes are still claimed, and the two
  // recovery tallies keep their initial values.
  if (!interrupted) {
    logger->error("Could not recover interrupted scheduled feature changes: {}",
                  interrupted.error().message());
  } else {
    for (const auto& id : interrupted->due_again) {
      logger->warn("Scheduled feature change {} was claimed by a process that stopped before "
                   "executing it; it is due again",
                   id.to_string());
    }
    for (const auto& id : interrupted->failed) {
      logger->warn("Scheduled feature change {} failed: {}", id.to_string(), interrupted_text);
    }
    pass.due_again = interrupted->due_again.size();
    pass.interrupted = interrupted->failed.size();
  }

  for (;;) {
    auto claimed = db::claim_due_scheduled_changes(*scheduler.pool, kScheduledChangeClaimLimit);
    if (!claimed) {
      logger->warn("Scheduled feature change scheduler encountered an error: {}",
                   ScheduledChangeError::database(std::move(claimed).error()).message());
      // Changes from earlier batches stay done and are still counted below; the next pass claims
      // anew.
      break;
    }
    for (const auto& change : *claimed) {
      // Counts every claimed change whatever comes of it, so blocked, failed and dropped ones are
      // included.
      ++pass.processed;
      auto executed = execute_scheduled_change(change, scheduler);
      if (executed) continue;
      const std::string failure = executed.error().message();
      logger->warn("Scheduled feature change {} failed: {}", change.id.to_string(), failure);
      // Marked only while still executing, so a change settled elsewhere in the meantime keeps its
      // status. This writes the row alone; no activity record goes with a failure.
      auto failed = db::update_scheduled_change_status(*scheduler.pool, change.id,
                                                       ScheduledChangeStatus::Failed, std::nullopt,
                                                       failure, ScheduledChangeStatus::Executing);
      // Left "EXECUTING", the change is dealt with as interrupted by a later pass.
      if (!failed) {
        logger->error("Could not mark scheduled feature change {} failed: {}",
                      change.id.to_string(), failed.error().message());
      }
    }
    // A batch short of the limit took every change due at its claim.
    if (claimed->size() < static_cast<std::size_t>(kScheduledChangeClaimLimit) ||
        std::chrono::steady_clock::now() >= deadline) {
      // The deadline is looked at between batches only, so a claimed batch is worked through to
      // its end and even a zero budget allows one batch. With a budget of 10 seconds and full
      // batches of 4 seconds each, the pass stops after the third, at 12 seconds.
      break;
    }
  }
  if (pass.processed > 0) {
    logger->info("Scheduled feature changes processed {} item(s)", pass.processed);
  }
  return pass;
}

PeriodicTask scheduled_changes_task(std::shared_ptr<const ScheduledChangeScheduler> scheduler) {
  return PeriodicTask{
      .log_target = std::string(kScheduledChangesLogTarget),
      .start_message = std::nullopt,
      .period = kScheduledChangesPeriod,
      .first_delay = {},
      .late_ticks = LateTicks::CatchUp,
      .pass = [scheduler = std::move(scheduler)]() -> Result<void> {
        // The tallies are not used here, and the budget is the declared default. Since the pass
        // logs the errors it is given, only an exception can bring up the failure message below.
        process_scheduled_changes(*scheduler);
        return {};
      },
      .failure_message = "Scheduled feature change scheduler encountered an error: {}",
  };
}

}  // namespace quorvel::scheduler
