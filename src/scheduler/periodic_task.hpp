// Periodic tasks: time-driven work that runs beside the servers until the process ends.
//
// Each task waits for the ticks of its own timer on the I/O threads and runs one pass per tick
// on the blocking pool. The next tick is awaited only after a pass has finished, so two passes
// of one task never overlap. A failed pass is logged and the task goes on; no task is ever
// stopped, awaited or told to finish: they end when the runtime shuts down.
#pragma once

#include <spdlog/common.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace quorvel {
class Runtime;
}

namespace quorvel::scheduler {

// What a task does with the ticks it missed while a pass outlasted its period.
enum class LateTicks {
  // The missed passes run back to back until the task is on schedule again.
  CatchUp,
  // The missed ticks are dropped: one pass follows at once, then the task keeps to the schedule
  // counted from its start.
  Skip,
};

struct PeriodicTask {
  // Target of the task's own log records.
  std::string log_target;
  // Logged at info when the task starts.
  std::optional<std::string> start_message;

  std::chrono::steady_clock::duration period;
  // From the task's start to its first pass; the schedule is counted from that pass.
  std::chrono::steady_clock::duration first_delay{};
  LateTicks late_ticks = LateTicks::CatchUp;

  // One pass; runs on the blocking pool. Its other messages (counts, failures of single items)
  // it logs itself.
  std::function<Result<void>()> pass;
  // Logged when a pass fails, with "{}" standing for the text of the service error.
  std::string failure_message;
  spdlog::level::level_enum failure_level = spdlog::level::warn;
};

// The schedule. The tick that was due at `due` was taken at `now` (not before `due`); answers
// when the next tick is due. Due times stay on the grid `first due + k * period`. A period
// shorter than one clock tick counts as one tick.
std::chrono::steady_clock::time_point next_due(LateTicks late_ticks,
                                               std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration period);

// Starts `task` on the runtime's timers and blocking pool. The runtime must outlive it.
void spawn_periodic_task(Runtime& runtime, PeriodicTask task);

// Starts `tasks` in order when background tasks are enabled, none otherwise; returns how many
// were started.
std::size_t start_periodic_tasks(Runtime& runtime, std::vector<PeriodicTask> tasks,
                                 bool schedulers_enabled);

}  // namespace quorvel::scheduler
