// The threads where blocking work runs (database calls, password hashing, outbound HTTP), so
// that the I/O threads never wait on it.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility> itself.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvel {

namespace detail {
// Logs an exception that escaped a task given to BlockingPool::post.
void log_escaped_task_exception(std::exception_ptr error) noexcept;
}  // namespace detail

class BlockingPool {
 public:
  static constexpr std::size_t kDefaultThreads = 64;

  explicit BlockingPool(std::size_t threads = kDefaultThreads);
  // Abandons queued work and waits for the running tasks.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  using executor_type = boost::asio::thread_pool::executor_type;
  executor_type get_executor() { return pool_.get_executor(); }

  // Fire and forget. An exception escaping `task` is logged, not propagated.
  template <class F>
  void post(F task) {
    boost::asio::post(pool_, [task = std::move(task)]() mutable {
      try {
        task();
      } catch (...) {
        detail::log_escaped_task_exception(std::current_exception());
      }
    });
  }

  // For start-up code and tests, which may block on the future.
  template <class F>
  auto run(F task) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto packaged = std::make_shared<std::packaged_task<R()>>(std::move(task));
    auto future = packaged->get_future();
    boost::asio::post(pool_, [packaged] { (*packaged)(); });
    return future;
  }

  // Runs `task` on the pool and resumes the awaiting coroutine on its own executor with the
  // result, or rethrows there what `task` threw.
  //
  // g++ 12 destroys the captures of a lambda written directly inside a co_await expression
  // twice; name the lambda first and pass the variable:
  //   auto work = [state] { ... };
  //   co_await pool.async_run(std::move(work));
  template <class F>
  auto async_run(F task) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr)>(
          Initiation<R>{&pool_}, boost::asio::use_awaitable, std::move(task));
    } else {
      // Carried in an optional so that R need not be default-constructible.
      std::optional<R> result =
          co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                               void(std::exception_ptr, std::optional<R>)>(
              Initiation<R>{&pool_}, boost::asio::use_awaitable, std::move(task));
      co_return std::move(*result);
    }
  }

  // Lets queued work finish, then ends the threads. Nothing may be posted afterwards.
  void join();
  // Drops queued work that has not started; running tasks finish.
  void stop();

 private:
  template <class R>
  struct Initiation {
    boost::asio::thread_pool* pool;

    template <class Handler, class F>
    void operator()(Handler handler, F task) const {
      // Keeps the caller's executor from running out of work while the task runs.
      auto resume_on = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                           boost::asio::execution::outstanding_work.tracked);
      boost::asio::post(*pool, [handler = std::move(handler), task = std::move(task),
                                resume_on = std::move(resume_on)]() mutable {
        std::exception_ptr error;
        if constexpr (std::is_void_v<R>) {
          try {
            task();
          } catch (...) {
            error = std::current_exception();
          }
          boost::asio::post(resume_on, [handler = std::move(handler), error]() mutable {
            std::move(handler)(error);
          });
        } else {
          std::optional<R> result;
          try {
            result.emplace(task());
          } catch (...) {
            error = std::current_exception();
          }
          boost::asio::post(resume_on, [handler = std::move(handler), error,
                                        result = std::move(result)]() mutable {
            std::move(handler)(error, std::move(result));
          });
        }
      });
    }
  };

  boost::asio::thread_pool pool_;
};

}  // namespace quorvel
