/*
 * Wraps the canary service's gate analysis in a periodic task, turning its outcome into a log line
 * and never into an error for the loop.
 */
#include "scheduler/canary_governance.hpp"

#include <string>
#include <utility>

#include "core/log.hpp"

namespace quorvel::scheduler {

void run_canary_governance_pass(const logic::CanaryLogic& canary) {
  auto logger = log::get(kCanaryGovernanceLogTarget);
  auto analysed = canary.analyze_gates();
  if (!analysed) {
    logger->warn("Canary governance scheduler encountered an error: {}",
                 analysed.error().display());
    // Ends the pass without a retry; the next tick analyses the gates afresh.
    return;
  }
  // Zero gates stay silent, so an idle installation does not log a line every minute.
  if (*analysed > 0) logger->info("Canary governance processed {} enabled gate(s)", *analysed);
}

PeriodicTask canary_governance_task(std::shared_ptr<const logic::CanaryLogic> canary) {
  return PeriodicTask{
      .log_target = std::string(kCanaryGovernanceLogTarget),
      .start_message = std::nullopt,
      .period = kCanaryGovernancePeriod,
      .first_delay = {},
      .late_ticks = LateTicks::Skip,
      // The pass logs its own failure, worded as the canary service words it.
      .pass = [canary = std::move(canary)]() -> Result<void> {
        // The closure owns a share of the service, which keeps the reference valid for as long as
        // the task exists.
        run_canary_governance_pass(*canary);
        return {};
      },
      .failure_message = "Canary governance scheduler encountered an error: {}",
  };
}

}  // namespace quorvel::scheduler
