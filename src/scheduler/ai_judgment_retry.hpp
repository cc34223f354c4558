// The AI judgment retry loop: once a minute it claims judgments that failed or were left
// pending and runs each again, one after another, unless its team has switched that kind off.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "logic/judgment/service.hpp"
#include "scheduler/periodic_task.hpp"

namespace quorvel::scheduler {

inline constexpr std::string_view kAiJudgmentRetryLogTarget =
    "cindral_backend::scheduler::ai_judgment_retry";
inline constexpr std::chrono::seconds kAiJudgmentRetryPeriod{60};

// One sweep; answers the number of rows claimed.
std::size_t run_ai_judgment_retry_sweep(const logic::judgment::JudgmentEngine& engine);

// The loop as a background task: the first sweep at once, missed ticks caught up.
PeriodicTask ai_judgment_retry_task(
    std::shared_ptr<const logic::judgment::JudgmentEngine> engine,
    std::chrono::steady_clock::duration period = kAiJudgmentRetryPeriod);

}  // namespace quorvel::scheduler
