// The process's threads: one io_context run by a thread per processor for all network I/O and
// timers, and the blocking pool for everything that may wait.
#pragma once

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <cstddef>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/blocking_pool.hpp"

namespace quorvel {

struct RuntimeOptions {
  // 0: one per usable processor (2 when the count cannot be determined).
  std::size_t io_threads = 0;
  std::size_t blocking_threads = BlockingPool::kDefaultThreads;
};

class Runtime {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  explicit Runtime(RuntimeOptions options = {});
  // Stops and joins whatever still runs.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io_context() { return io_; }
  executor_type get_executor() { return io_.get_executor(); }
  BlockingPool& blocking() { return blocking_; }
  std::size_t io_thread_count() const { return io_thread_count_; }

  // Starts the I/O threads; they keep running, idle or not, until stop().
  void start();
  // Ends the I/O loop at once (pending handlers are not run) and drops queued blocking work.
  void stop();
  // Waits for the I/O threads and the blocking pool's threads to end.
  void join();

 private:
  using WorkGuard = decltype(boost::asio::prefer(std::declval<executor_type>(),
                                                 boost::asio::execution::outstanding_work.tracked));

  void run_io();

  std::size_t io_thread_count_;
  boost::asio::io_context io_;
  BlockingPool blocking_;
  std::optional<WorkGuard> work_;
  std::vector<std::thread> threads_;
};

// The processors this process may run on (its CPU affinity: taskset, a container's cpuset),
// 2 when it cannot be told.
std::size_t usable_processors();

// One per usable processor: threads beyond the processors a cpuset allows only take turns on
// them, each turn a wake-up and a switch that an answer pays for.
std::size_t default_io_threads();

}  // namespace quorvel
