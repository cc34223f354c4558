/*
 * Logs the exceptions of fire-and-forget tasks and controls the life of the thread pool, which
 * gets one thread even when zero are asked for.
 */
#include "core/blocking_pool.hpp"

#include "core/log.hpp"

namespace quorvel {

namespace detail {
void log_escaped_task_exception(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::get(log::kStartupTarget)->error("Blocking task failed: {}", e.what());
  } catch (...) {
    log::get(log::kStartupTarget)->error("Blocking task failed with an unknown exception");
  }
}
}  // namespace detail

BlockingPool::BlockingPool(std::size_t threads) : pool_(std::max<std::size_t>(threads, 1)) {}

BlockingPool::~BlockingPool() {
  // Stopping comes first, since join alone would wait for the whole queue to run.
  pool_.stop();
  pool_.join();
}

void BlockingPool::join() { pool_.join(); }

void BlockingPool::stop() { pool_.stop(); }

}  // namespace quorvel
