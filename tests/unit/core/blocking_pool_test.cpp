/*
 * Exercises the ways work handed to a BlockingPool reports back: co_await resumes the caller on
 * its own executor, a future carries the value or the exception, and a posted task that throws
 * leaves only a log entry. The coroutine tests drive an io_context on the test's own thread, so
 * what the coroutine wrote to captured locals is read after run() returns. Where a Runtime
 * executes handlers, they run on its I/O threads, and the test waits for a promise to learn that
 * one got there.
 */
#include "core/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "core/runtime.hpp"
#include "support/log_capture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::blocking_pool_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits return as soon as the future is ready, so the full time passes only when a task does not
// finish.
constexpr auto kPatience = 30s;

// A value without a default constructor, which the result path must not need.
struct Answer {
  explicit Answer(int v) : value(v) {}
  int value;
};

TEST(BlockingPoolTest, AsyncRunWorksOnThePoolAndResumesOnTheCallersExecutor) {
  BlockingPool pool(2);
  asio::io_context io;
  const auto io_thread = std::this_thread::get_id();
  std::thread::id task_thread;
  std::thread::id resumed_thread;
  bool resumed_in_context = false;
  // Stays empty if the coroutine ends early, since asio::detached discards an exception that
  // escapes it; the comparison with 42 then fails.
  std::optional<int> result;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Answer answer = co_await pool.async_run([&] {
          task_thread = std::this_thread::get_id();
          return Answer(41);
        });
        resumed_thread = std::this_thread::get_id();
        resumed_in_context = io.get_executor().running_in_this_thread();
        result = answer.value + 1;
      },
      asio::detached);
  // run() returns only once the coroutine has finished: the pending task keeps it busy.
  io.run();

  EXPECT_EQ(result, 42);
  EXPECT_NE(task_thread, io_thread);
  EXPECT_EQ(resumed_thread, io_thread);
  EXPECT_TRUE(resumed_in_context);
}

TEST(BlockingPoolTest, AsyncRunResumesOnTheCallersStrand) {
  BlockingPool pool(2);
  asio::io_context io;
  auto strand = asio::make_strand(io);
  bool on_strand = false;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        co_await pool.async_run([] {});
        // One thread runs the io_context here, so a thread id could not tell the strand from the
        // bare context; the strand itself has to be asked.
        on_strand = strand.running_in_this_thread();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(on_strand);
}

TEST(BlockingPoolTest, AsyncRunRethrowsInTheCoroutine) {
  BlockingPool pool(2);
  asio::io_context io;
  std::string caught_value;
  std::string caught_void;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          // The declared int return type makes this a task with a value; a body that only throws
          // is deduced as void, which is the case tried next.
          co_await pool.async_run([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
          caught_value = e.what();
        }
        try {
          co_await pool.async_run([] { throw std::invalid_argument("void boom"); });
        } catch (const std::invalid_argument& e) {
          caught_void = e.what();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(caught_value, "boom");
  EXPECT_EQ(caught_void, "void boom");
}

TEST(BlockingPoolTest, RunCarriesResultsAndExceptionsThroughTheFuture) {
  BlockingPool pool(2);
  auto value = pool.run([] { return std::string("done"); });
  auto failure = pool.run([]() -> int { throw std::runtime_error("bad"); });
  ASSERT_EQ(value.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(value.get(), "done");
  ASSERT_EQ(failure.wait_for(kPatience), std::future_status::ready);
  EXPECT_THROW(failure.get(), std::runtime_error);
}

TEST(BlockingPoolTest, PostedTaskThatThrowsIsLoggedAndThePoolGoesOn) {
  testing::LogCapture logs;
  BlockingPool pool(1);
  pool.post([] { throw std::runtime_error("escaped"); });
  // The pool has one thread, so 7 comes back only if the pool can still work after the exception.
  // The log is read once this result is there, which relies on the tasks running in the order they
  // were queued.
  auto after = pool.run([] { return 7; });
  ASSERT_EQ(after.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(after.get(), 7);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "Blocking task failed: escaped"));
}

TEST(BlockingPoolTest, JoinLetsQueuedWorkFinish) {
  BlockingPool pool(1);
  std::atomic<int> done = 0;
  for (int i = 0; i < 100; ++i) pool.post([&] { ++done; });
  // One thread has 100 tasks to get through, so a join that dropped the queue would most likely
  // leave the count short.
  pool.join();
  EXPECT_EQ(done, 100);
}

TEST(RuntimeTest, RunsCoroutinesThatUseTheBlockingPool) {
  Runtime runtime(RuntimeOptions{.io_threads = 2, .blocking_threads = 2});
  EXPECT_EQ(runtime.io_thread_count(), 2u);
  runtime.start();

  std::promise<int> finished;
  auto result = finished.get_future();
  asio::co_spawn(
      runtime.get_executor(),
      [&]() -> asio::awaitable<void> {
        int value = co_await runtime.blocking().async_run([] { return 5; });
        finished.set_value(value * 2);
      },
      asio::detached);
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(result.get(), 10);

  runtime.stop();
  runtime.join();
}

TEST(RuntimeTest, IoThreadSurvivesAThrowingHandler) {
  testing::LogCapture logs;
  Runtime runtime(RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
  runtime.start();
  asio::post(runtime.get_executor(), [] { throw std::runtime_error("handler broke"); });
  std::promise<void> later;
  // Needs the same single I/O thread, so it is reached only if that thread goes on after the
  // throw.
  asio::post(runtime.get_executor(), [&] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "I/O handler failed: handler broke"));
}

TEST(RuntimeTest, DefaultsToOneIoThreadPerUsableProcessor) {
  // io_threads is left out, so its default decides the count, which can be read without start().
  Runtime runtime(RuntimeOptions{.blocking_threads = 1});
  EXPECT_EQ(runtime.io_thread_count(), usable_processors());
}

}  // namespace
}  // namespace quorvel::blocking_pool_test
