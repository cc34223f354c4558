// The smallest Beast WebSocket server that holds what a dashboard live stream holds: it accepts
// every upgrade, sends the one text frame it was given, and then only reads (answering pings and
// closes as Beast does), one strand per connection. The floor against which the resident memory
// of the server's idle streams is measured (bench/insight/ws_idle_memory.sh). Built only for the
// benchmark; it has no routing, no checks and no logging.
//
// Usage: bare_websocket_server <port> <threads> <frame-file>
// Boost 1.74's Asio needs <utility> before its own headers under g++ 12.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const std::string& frame) : ws_(std::move(socket)), frame_(frame) {}

  void start() {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->ws_.text(true);
      self->ws_.async_write(asio::buffer(self->frame_),
                            [self](beast::error_code ec2, std::size_t) {
                              if (!ec2) self->read();
                            });
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  const std::string& frame_;
};

void accept(asio::io_context& io, tcp::acceptor& acceptor, const std::string& frame) {
  acceptor.async_accept(asio::make_strand(io), [&](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<Session>(std::move(socket), frame)->start();
    accept(io, acceptor, frame);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: bare_websocket_server <port> <threads> <frame-file>\n";
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  const int threads = std::stoi(argv[2]);
  std::ifstream file(argv[3], std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  const std::string frame = content.str();

  asio::io_context io(threads);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  accept(io, acceptor, frame);

  std::vector<std::thread> workers;
  for (int i = 1; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& worker : workers) worker.join();
}
