#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "app/logging.hpp"
#include "app/resources.hpp"
#include "app/startup.hpp"
#include "core/runtime.hpp"

int main() {
  quorvel::app::tune_allocator();
  std::unique_ptr<quorvel::Runtime> runtime;
  try {
    runtime = std::make_unique<quorvel::Runtime>();
    runtime->start();
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }

  auto result = quorvel::app::run(*runtime);

  // Whatever still runs (background tasks, streams) ends with the runtime; nothing waits for it.
  runtime->stop();
  runtime->join();
  quorvel::app::stop_logging();

  if (!result) {
    fmt::print(stderr, "Error: {}\n", result.error());
    return 1;
  }
  return 0;
}
