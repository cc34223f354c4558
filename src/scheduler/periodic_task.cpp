#include "scheduler/periodic_task.hpp"

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility> itself.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <utility>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace quorvel::scheduler {
namespace {

using Clock = std::chrono::steady_clock;

void log_failure(const PeriodicTask& task, spdlog::logger& logger, const std::string& reason) {
  std::string message;
  try {
    message = fmt::format(fmt::runtime(task.failure_message), reason);
  } catch (const fmt::format_error&) {
    // A malformed message must neither end the task nor lose the reason.
    message = fmt::format("{} {}", task.failure_message, reason);
  }
  logger.log(task.failure_level, "{}", message);
}

// Runs on the blocking pool. Nothing may escape: the task would end with it.
void run_pass(const PeriodicTask& task, spdlog::logger& logger) {
  std::string reason;
  try {
    auto outcome = task.pass();
    if (outcome) return;
    reason = outcome.error().message();
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unknown exception";
  }
  log_failure(task, logger, reason);
}

boost::asio::awaitable<void> drive(std::shared_ptr<const PeriodicTask> task,
                                   BlockingPool& blocking) {
  auto logger = log::get(task->log_target);
  if (task->start_message) logger->info("{}", *task->start_message);
  // Named, not a temporary inside the co_await below: g++ 12 destroys such temporaries twice.
  const auto one_pass = [task, logger] { run_pass(*task, *logger); };

  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  Clock::time_point due = Clock::now() + task->first_delay;
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Taken before the pass, so that the schedule does not drift by the pass's own length.
    due = next_due(task->late_ticks, due, Clock::now(), task->period);
    co_await blocking.async_run(one_pass);
  }
}

}  // namespace

Clock::time_point next_due(LateTicks late_ticks, Clock::time_point due, Clock::time_point now,
                           Clock::duration period) {
  period = std::max(period, Clock::duration(1));
  if (late_ticks == LateTicks::CatchUp || now <= due) return due + period;
  // Skip every tick that fell due while the pass ran, but the one being taken now.
  const auto missed = (now - due) / period;
  return due + period + missed * period;
}

void spawn_periodic_task(Runtime& runtime, PeriodicTask task) {
  boost::asio::co_spawn(
      runtime.io_context(),
      drive(std::make_shared<const PeriodicTask>(std::move(task)), runtime.blocking()),
      boost::asio::detached);
}

std::size_t start_periodic_tasks(Runtime& runtime, std::vector<PeriodicTask> tasks,
                                 bool schedulers_enabled) {
  if (!schedulers_enabled) return 0;
  for (auto& task : tasks) spawn_periodic_task(runtime, std::move(task));
  return tasks.size();
}

}  // namespace quorvel::scheduler
