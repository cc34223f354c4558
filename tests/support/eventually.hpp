// Waiting in tests for what another thread, process or the database makes true in its own time.
#pragma once

#include <chrono>
#include <thread>

namespace quorvel::testing {

// Polls `done` until it holds or `limit` has passed; asks once more at the deadline, so a last
// step that lands late still counts. True when it held.
template <class Condition>
bool eventually(Condition&& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace quorvel::testing
