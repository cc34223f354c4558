// The server's background tasks: the periodic tasks (scheduler/periodic_task.hpp) of the loops
// in scheduler/, each given what it needs from the wiring.
#pragma once

#include <cstddef>
#include <vector>

#include "scheduler/periodic_task.hpp"

namespace quorvel {
class Runtime;
}

namespace quorvel::startup {

struct Wiring;

// The background tasks of the server in the order they start, each given copies of what it
// needs from the wiring.
std::vector<scheduler::PeriodicTask> background_tasks(const Wiring& wiring);

// Start-up's step for the background tasks: the tasks above, when `schedulers_enabled`.
std::size_t start_background_tasks(Runtime& runtime, const Wiring& wiring, bool schedulers_enabled);

}  // namespace quorvel::startup
