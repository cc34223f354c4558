/*
 * Turns due kill switches and expired emergency overrides into flag changes made through the
 * feature service. The periodic task runs one pass function, which goes through two
 * list-then-change loops and adds both into a single count. Inside a loop an error concerns one
 * flag and the next flag still gets its turn, while an error of either listing goes back to the
 * task, which logs it with its own failure message.
 */
#include "scheduler/kill_switch_rollback.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/log.hpp"

namespace quorvel::scheduler {
namespace {

// A flag in the loop's records: its key, then its id as ID("...").
std::string kill_switch_rollback_flag(const logic::FeatureResponse& flag) {
  return fmt::format("{} (ID(\"{}\"))", flag.key, flag.id);
}

}  // namespace

Result<std::uint64_t> process_kill_switch_rollbacks(const logic::FeatureLogic& features) {
  auto logger = log::get(kKillSwitchRollbackLogTarget);
  // Counts only changes that took effect: of three due flags, one failing and one answering false
  // leave it at 1.
  std::uint64_t processed = 0;

  auto due = features.list_due_kill_switch_rollbacks();
  if (!due) return fail(std::move(due.error()));
  for (const auto& flag : *due) {
    auto fired = features.execute_scheduled_kill_switch(flag.id, std::nullopt);
    if (!fired) {
      logger->warn("Failed to auto-disable feature {}: {}", kill_switch_rollback_flag(flag),
                   fired.error().message());
      continue;
    }
    // Released, rescheduled or fired elsewhere since it was listed: nothing to do.
    if (!*fired) continue;
    logger->info("Auto-disabled feature via scheduled rollback: {}",
                 kill_switch_rollback_flag(flag));
    ++processed;
  }

  auto expired = features.list_expired_emergency_overrides();
  // The firings of the first loop stand, but their count is lost with this return, so the task
  // logs the error and no summary.
  if (!expired) return fail(std::move(expired.error()));
  for (const auto& flag : *expired) {
    auto restored = features.expire_emergency_override(flag.id);
    if (!restored) {
      logger->warn("Failed to expire emergency override for feature {}: {}",
                   kill_switch_rollback_flag(flag), restored.error().message());
      continue;
    }
    if (!*restored) continue;
    logger->info("Expired emergency override and restored feature: {}",
                 kill_switch_rollback_flag(flag));
    ++processed;
  }
  return processed;
}

PeriodicTask kill_switch_rollback_task(std::shared_ptr<const logic::FeatureLogic> features) {
  return PeriodicTask{
      .log_target = std::string(kKillSwitchRollbackLogTarget),
      .start_message = "Starting Kill Switch rollback scheduler",
      .period = kKillSwitchRollbackPeriod,
      .first_delay = {},
      .late_ticks = LateTicks::CatchUp,
      .pass = [features = std::move(features)]() -> Result<void> {
        auto processed = process_kill_switch_rollbacks(*features);
        if (!processed) return fail(std::move(processed.error()));
        // A pass that changed nothing writes no summary, which keeps idle minutes out of the log.
        if (*processed > 0) {
          log::get(kKillSwitchRollbackLogTarget)
              ->info("Processed {} kill switch scheduler item(s)", *processed);
        }
        return {};
      },
      .failure_message = "Error processing rollbacks: {}",
      .failure_level = spdlog::level::err,
  };
}

}  // namespace quorvel::scheduler
