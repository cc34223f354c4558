// Placeholder until the sweep lands.
#include "scheduler/ai_judgment_retry.hpp"

namespace quorvel::scheduler {

std::size_t run_ai_judgment_retry_sweep(const judgment::JudgmentEngine& /*engine*/) { return 0; }

app::PeriodicTask ai_judgment_retry_task(std::shared_ptr<const judgment::JudgmentEngine> engine,
                                         std::chrono::steady_clock::duration period) {
  app::PeriodicTask task;
  task.log_target = std::string(kAiJudgmentRetryLogTarget);
  task.period = period;
  task.pass = [engine]() -> Result<void> {
    run_ai_judgment_retry_sweep(*engine);
    return {};
  };
  task.failure_message = "AI judgment retry sweep failed: {}";
  return task;
}

}  // namespace quorvel::scheduler
