/*
 * Runs one io_context on a set of threads beside a blocking pool. start() launches the I/O
 * threads, stop() ends both loops, and join() waits for them, so join() comes after stop(), as in
 * the destructor.
 */
#include "core/runtime.hpp"

#include <sched.h>

#include "core/log.hpp"

namespace quorvel {

std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails when the kernel's mask is larger than cpu_set_t; the count below then stands in.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned processors = std::thread::hardware_concurrency();
  return processors == 0 ? 2 : processors;
}

std::size_t default_io_threads() { return usable_processors(); }

// io_thread_count_ is declared before io_, so it is already set when passed as the concurrency
// hint: 0 with four usable processors gives 4 for both.
Runtime::Runtime(RuntimeOptions options)
    : io_thread_count_(options.io_threads == 0 ? default_io_threads() : options.io_threads),
      io_(static_cast<int>(io_thread_count_)),
      blocking_(options.blocking_threads) {}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::start() {
  if (!threads_.empty()) return;
  // Taken before any thread starts, since run() returns at once when there is no work.
  work_.emplace(
      boost::asio::prefer(io_.get_executor(), boost::asio::execution::outstanding_work.tracked));
  threads_.reserve(io_thread_count_);
  for (std::size_t i = 0; i < io_thread_count_; ++i) threads_.emplace_back([this] { run_io(); });
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  blocking_.stop();
}

void Runtime::join() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  blocking_.join();
}

void Runtime::run_io() {
  // A handler that throws must not take the I/O thread, and with it every connection it
  // serves, down with it: log and keep running.
  for (;;) {
    try {
      // After a throw, run() may be called again without restart().
      io_.run();
      return;
    } catch (const std::exception& e) {
      log::get(log::kStartupTarget)->error("I/O handler failed: {}", e.what());
    } catch (...) {
      log::get(log::kStartupTarget)->error("I/O handler failed with an unknown exception");
    }
  }
}

}  // namespace quorvel
