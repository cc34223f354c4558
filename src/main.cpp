/*
 * Runs the program on a runtime, shuts that down and exits with 0, or with 1 on failure.
 */
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "core/runtime.hpp"
#include "startup/logging.hpp"
#include "startup/resources.hpp"
#include "startup/startup.hpp"

int main() {
  quorvel::startup::tune_allocator();
  quorvel::startup::tune_locks();
  std::unique_ptr<quorvel::Runtime> runtime;
  try {
    runtime = std::make_unique<quorvel::Runtime>();
    runtime->start();
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }

  auto result = quorvel::startup::run(*runtime);

  // Whatever still runs (background tasks, streams) ends with the runtime; nothing waits for it.
  runtime->stop();
  runtime->join();
  // Comes after the join, so work on the runtime can log until it ends.
  quorvel::startup::stop_logging();

  // Read only now, so a failed run goes through the same shutdown.
  if (!result) {
    fmt::print(stderr, "Error: {}\n", result.error());
    return 1;
  }
  return 0;
}
