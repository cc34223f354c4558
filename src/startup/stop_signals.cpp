/*
 * Turns the first SIGTERM, SIGINT or SIGQUIT into a StopMode: the handler, run by the io_context,
 * stores the mode under the mutex and wakes the thread blocked in wait().
 */
#include "startup/stop_signals.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <utility>  // Boost 1.74's Asio needs it before its own headers under g++ 12

namespace quorvel::startup {

struct StopSignals::State {
  explicit State(boost::asio::io_context& io) : signals(io, SIGTERM, SIGINT, SIGQUIT) {}

  boost::asio::signal_set signals;
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<StopMode> mode;
};

StopSignals::StopSignals(boost::asio::io_context& io) : state_(std::make_shared<State>(io)) {
  // The handler holds its own reference to the State, so the State outlives the StopSignals object
  // until a cancelled wait has completed.
  state_->signals.async_wait([state = state_](const boost::system::error_code& ec, int signal) {
    if (ec) return;  // cancelled at shutdown
    std::lock_guard lock(state->mutex);
    state->mode = signal == SIGTERM ? StopMode::Graceful : StopMode::Immediate;
    state->arrived.notify_all();
  });
}

StopSignals::~StopSignals() {
  boost::system::error_code ignored;
  state_->signals.cancel(ignored);
}

StopMode StopSignals::wait() {
  std::unique_lock lock(state_->mutex);
  // The predicate catches a signal that came before this call.
  state_->arrived.wait(lock, [&] { return state_->mode.has_value(); });
  return *state_->mode;
}

}  // namespace quorvel::startup
