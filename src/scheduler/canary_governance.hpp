// The canary governance loop: once a minute it has the canary service analyse every enabled
// gate, so that a regressing canary is switched off without anybody asking. The service does
// the work (results, activity records, kill switches); the loop adds the schedule and the log.
//
// Every server process runs it and analyses every enabled gate: nothing is claimed, and each
// analysis stores its own result.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "logic/governance/canary.hpp"
#include "scheduler/periodic_task.hpp"

namespace quorvel::scheduler {

inline constexpr std::string_view kCanaryGovernanceLogTarget =
    "cindral_backend::scheduler::canary_governance";
inline constexpr std::chrono::seconds kCanaryGovernancePeriod{60};

// One pass. Logs "Canary governance processed <n> enabled gate(s)" when it analysed any, or
// "Canary governance scheduler encountered an error: ..." when the gates could not be listed.
void run_canary_governance_pass(const logic::CanaryLogic& canary);

// The background task: the first pass at once, then one a minute; a pass that outlasts the
// period delays the next one, and the ticks it missed are dropped.
PeriodicTask canary_governance_task(std::shared_ptr<const logic::CanaryLogic> canary);

}  // namespace quorvel::scheduler
