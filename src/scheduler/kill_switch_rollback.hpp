// The kill-switch rollback loop: once a minute it takes out of service every flag whose
// scheduled kill switch has come due, then restores every flag whose emergency override has
// expired while it is still forced. The feature service makes each change (row, activity,
// version, in one transaction) and publishes it to the update streams after its commit; the
// loop adds the order, the logging and the containment of failures.
//
// Each change is conditional on the flag still being due or expired, so the passes of several
// server processes, and a user's release between listing and change, never change a flag twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "logic/flags/feature.hpp"
#include "scheduler/periodic_task.hpp"

namespace quorvel::scheduler {

inline constexpr std::string_view kKillSwitchRollbackLogTarget =
    "cindral_backend::scheduler::kill_switch_rollback";
inline constexpr std::chrono::seconds kKillSwitchRollbackPeriod{60};

// One pass: due kill switches first (earliest due first), then expired overrides (earliest
// expiry first), listed after the firings so that a flag whose due time and expiry have both
// passed ends the pass served. A failed item is logged and skipped; a failed listing ends the
// pass with its error. Answers how many flags it changed.
Result<std::uint64_t> process_kill_switch_rollbacks(const logic::FeatureLogic& features);

// The background task: the first pass at once, then one a minute, late ticks caught up.
PeriodicTask kill_switch_rollback_task(std::shared_ptr<const logic::FeatureLogic> features);

}  // namespace quorvel::scheduler
