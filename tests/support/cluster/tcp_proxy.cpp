#include "support/cluster/tcp_proxy.hpp"

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <map>
#include <utility>

namespace quorvel::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One accepted connection and the one it opened to the target. Each direction reads from one
// socket and writes what it read to the other before reading again, so a slow reader slows its
// writer as it would without the proxy.
class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  // `ended` is called once, on the proxy's thread, when both sockets have been closed.
  Pipe(tcp::socket accepted, std::function<void(Pipe*)> ended)
      : client_(std::move(accepted)), target_(client_.get_executor()), ended_(std::move(ended)) {}

  tcp::socket& target() { return target_; }

  void start() {
    relay(client_, target_, client_to_target_);
    relay(target_, client_, target_to_client_);
  }

  // Both sockets closed at once: what a cut does, and what ends a pipe after an error.
  void close() {
    boost::system::error_code ignored;
    client_.close(ignored);
    target_.close(ignored);
    if (auto ended = std::exchange(ended_, nullptr)) ended(this);
  }

 private:
  using Buffer = std::array<char, 16 * 1024>;

  void relay(tcp::socket& from, tcp::socket& to, Buffer& buffer) {
    from.async_read_some(asio::buffer(buffer), [self = shared_from_this(), &from, &to, &buffer](
                                                   boost::system::error_code error,
                                                   std::size_t read) {
      if (error == asio::error::eof) {
        // The other side learns of the end, and the opposite direction runs on until it
        // ends as well.
        boost::system::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        self->direction_ended();
        return;
      }
      if (error) {
        self->close();
        return;
      }
      asio::async_write(to, asio::buffer(buffer.data(), read),
                        [self, &from, &to, &buffer](boost::system::error_code error, std::size_t) {
                          if (error) {
                            self->close();
                            return;
                          }
                          self->relay(from, to, buffer);
                        });
    });
  }

  void direction_ended() {
    if (++ended_directions_ == 2) close();
  }

  tcp::socket client_;
  tcp::socket target_;
  Buffer client_to_target_{};
  Buffer target_to_client_{};
  int ended_directions_ = 0;
  std::function<void(Pipe*)> ended_;
};

}  // namespace

// Touched only on the proxy's thread, except `joined` and the executor.
struct TcpProxy::State {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor{io};
  tcp::endpoint target;
  bool cut = false;
  bool closing = false;
  std::map<Pipe*, std::shared_ptr<Pipe>> pipes;
  std::atomic<std::size_t> joined{0};

  void accept_next(const std::shared_ptr<State>& self) {
    acceptor.async_accept([self](boost::system::error_code error, tcp::socket socket) {
      if (error || self->closing) return;
      if (self->cut) {
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        self->join(self, std::move(socket));
      }
      self->accept_next(self);
    });
  }

  void join(const std::shared_ptr<State>& self, tcp::socket socket) {
    auto pipe =
        std::make_shared<Pipe>(std::move(socket), [this](Pipe* ended) { pipes.erase(ended); });
    pipes.emplace(pipe.get(), pipe);
    pipe->target().async_connect(target, [self, pipe](boost::system::error_code error) {
      // A cut while connecting has closed the pipe already.
      if (self->pipes.count(pipe.get()) == 0) return;
      if (error) {
        pipe->close();
        return;
      }
      self->joined.fetch_add(1);
      pipe->start();
    });
  }

  void close_pipes() {
    // Each closed pipe removes itself, so the loop walks a copy.
    const auto open = std::exchange(pipes, {});
    for (const auto& [raw, pipe] : open) pipe->close();
  }
};

namespace {

// Runs `work` on the proxy's thread and waits for it.
template <class Work>
void run_on(asio::io_context& io, Work work) {
  std::promise<void> done;
  asio::post(io, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace

TcpProxy::TcpProxy(std::uint16_t target_port) : state_(std::make_shared<State>()) {
  state_->target = tcp::endpoint(asio::ip::address_v4::loopback(), target_port);
  const tcp::endpoint listen(asio::ip::address_v4::loopback(), 0);
  state_->acceptor.open(listen.protocol());
  state_->acceptor.bind(listen);
  state_->acceptor.listen(asio::socket_base::max_listen_connections);
  port_ = state_->acceptor.local_endpoint().port();
  state_->accept_next(state_);
  thread_ = std::thread([state = state_] { state->io.run(); });
}

TcpProxy::~TcpProxy() {
  run_on(state_->io, [state = state_.get()] {
    state->closing = true;
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    state->close_pipes();
  });
  // With every socket closed the pending operations end, and with them the thread's work.
  state_->work.reset();
  thread_.join();
}

std::string TcpProxy::address() const { return "127.0.0.1:" + std::to_string(port_); }

void TcpProxy::cut() {
  run_on(state_->io, [state = state_.get()] {
    state->cut = true;
    state->close_pipes();
  });
}

void TcpProxy::heal() {
  run_on(state_->io, [state = state_.get()] { state->cut = false; });
}

std::size_t TcpProxy::joined() const { return state_->joined.load(); }

}  // namespace quorvel::testing
