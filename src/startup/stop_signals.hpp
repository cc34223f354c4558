// The signals that end the server: SIGTERM asks for a graceful stop, SIGINT and SIGQUIT for an
// immediate one.
#pragma once

#include <chrono>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace quorvel::startup {

enum class StopMode { Graceful, Immediate };

// How long a graceful stop may let requests in progress run on.
inline constexpr std::chrono::seconds kGracefulStopLimit{30};

class StopSignals {
 public:
  // Installs the handlers; the io_context must be running for them to fire.
  explicit StopSignals(boost::asio::io_context& io);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until one of the signals has arrived and tells which kind of stop it asks for.
  StopMode wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::startup
