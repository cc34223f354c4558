#include "scheduler/ai_judgment_retry.hpp"

#include <map>
#include <utility>

#include "core/log.hpp"

namespace quorvel::scheduler {
namespace {

constexpr std::int64_t kAiJudgmentRetryBatch = 50;
constexpr std::string_view kSwitchedOffText = "skipped: AI feature turned off for this team";

}  // namespace

std::size_t run_ai_judgment_retry_sweep(const logic::judgment::JudgmentEngine& engine) {
  auto claimed = engine.judgments().claim_retryable(kAiJudgmentRetryBatch);
  if (!claimed) {
    log::get(logic::judgment::kJudgmentServiceLogTarget)
        ->error("Could not claim retryable AI judgments: {}", claimed.error());
    return 0;
  }

  // Read once per team and kind for this sweep only, so that a switch turned on or off takes
  // effect at the next sweep; a failed read counts as off for the rest of the sweep.
  std::map<std::pair<Uuid, logic::judgment::JudgmentKind>, bool> switches;
  for (const auto& row : *claimed) {
    // An unknown kind needs no switch: the runner marks it failed with its own text.
    if (auto kind = logic::judgment::parse_judgment_kind(row.kind)) {
      auto [cached, added] = switches.try_emplace({row.team_id, *kind}, false);
      if (added) {
        cached->second = logic::judgment::read_team_ai_settings(engine, row.team_id,
                                                                logic::judgment::feature_of(*kind));
      }
      if (!cached->second) {
        logic::judgment::mark_judgment_failed(engine, row, kSwitchedOffText);
        continue;
      }
    }
    logic::judgment::run_judgment(engine, row, std::nullopt);
  }

  if (!claimed->empty()) {
    log::get(kAiJudgmentRetryLogTarget)
        ->info("AI judgment retry sweep re-ran {} judgment(s)", claimed->size());
  }
  return claimed->size();
}

PeriodicTask ai_judgment_retry_task(std::shared_ptr<const logic::judgment::JudgmentEngine> engine,
                                    std::chrono::steady_clock::duration period) {
  PeriodicTask task;
  task.log_target = std::string(kAiJudgmentRetryLogTarget);
  task.period = period;
  // The first sweep at once; a sweep that outlasts the period is followed by the missed ones.
  task.first_delay = std::chrono::steady_clock::duration::zero();
  task.late_ticks = LateTicks::CatchUp;
  task.pass = [engine = std::move(engine)]() -> Result<void> {
    run_ai_judgment_retry_sweep(*engine);
    return {};
  };
  task.failure_message = "AI judgment retry sweep failed: {}";
  return task;
}

}  // namespace quorvel::scheduler
