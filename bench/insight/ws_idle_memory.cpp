// The resident memory a server spends on each idle WebSocket: opens the streams of TARGETS_FILE
// (one request target a line) on 127.0.0.1:PORT, the first WARM of them before the baseline is
// read (so that the server's first stream, its threads, pools and caches, is not counted), waits
// until every stream has its first frame and IDLE_SECONDS more have passed, and prints the
// growth of the server's resident memory divided by the streams opened after the baseline.
// A stream that fails, or whose first frame is an error, voids the figure (exit 1).
//
// Usage: ws_idle_memory <port> <server pid> <targets file> <warm> <idle seconds>
//   Run by bench/insight/ws_idle_memory.sh against the server and its bare peer in turn.
#include <utility>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/process_memory.hpp"
#include "lib/stream_clients.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

std::atomic<int> g_ready{0};
std::atomic<int> g_failed{0};
std::atomic<bool> g_closing{false};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(net::io_context& io, std::string target) : ws_(net::make_strand(io)), target_(std::move(target)) {}

  void start(const tcp::endpoint& endpoint, const std::string& host) {
    host_ = host;
    beast::get_lowest_layer(ws_).async_connect(
        endpoint, [self = shared_from_this()](beast::error_code ec) {
          if (ec) return self->fail("connect", ec);
          self->ws_.async_handshake(self->host_, self->target_, [self](beast::error_code ec2) {
            if (ec2) return self->fail("handshake", ec2);
            self->read();
          });
        });
  }

  void close() {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->fail("read", ec);
      const std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (!self->first_) {
        self->first_ = true;
        if (text.find("\"error\"") != std::string::npos) {
          std::cerr << "error frame: " << text << "\n";
          ++g_failed;
          return;
        }
        ++g_ready;
      }
      self->read();
    });
  }

  void fail(const char* what, beast::error_code ec) {
    if (g_closing) return;
    std::cerr << what << ": " << ec.message() << "\n";
    ++g_failed;
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::string host_;
  std::string target_;
  bool first_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: ws_idle_memory <port> <server pid> <targets file> <warm> <idle seconds>\n";
    return 2;
  }
  const std::string port = argv[1];
  const std::string pid = argv[2];
  std::vector<std::string> targets;
  {
    std::ifstream file(argv[3]);
    for (std::string line; std::getline(file, line);) {
      if (!line.empty()) targets.push_back(line);
    }
  }
  const int warm = std::atoi(argv[4]);
  const int idle_seconds = std::atoi(argv[5]);
  const int total = static_cast<int>(targets.size());
  if (warm >= total) {
    std::cerr << "fewer targets than warm streams\n";
    return 2;
  }

  net::io_context io;
  auto work = net::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(std::stoi(port)));
  const std::string host = "127.0.0.1:" + port;

  std::vector<std::shared_ptr<Stream>> streams;
  auto open = [&](int n) {
    streams.push_back(std::make_shared<Stream>(io, targets[static_cast<std::size_t>(n)]));
    streams.back()->start(endpoint, host);
  };
  // In waves of 500, each awaited before the next: a server flooded with handshakes at once
  // answers none of them in time.
  auto open_until = [&](int end) {
    for (int n = static_cast<int>(streams.size()); n < end; ++n) {
      open(n);
      if ((n + 1) % 500 == 0 &&
          !quorvel::bench::wait_for_streams(g_ready, g_failed, n + 1, std::chrono::seconds(120))) {
        break;
      }
    }
    if (!quorvel::bench::wait_for_streams(g_ready, g_failed, end, std::chrono::seconds(120)) ||
        g_failed > 0) {
      std::cerr << "streams ready: " << g_ready << " of " << end << ", failed: " << g_failed
                << "\n";
      std::_Exit(1);
    }
  };
  open_until(warm);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long before = quorvel::bench::process_memory(pid).resident_kib;

  open_until(total);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const long after = quorvel::bench::process_memory(pid).resident_kib;
  if (g_failed > 0 || after < 0) {
    std::cerr << "a stream failed while idle, or the server is gone\n";
    return 1;
  }
  std::printf("%.2f\n", static_cast<double>(after - before) / (total - warm));

  g_closing = true;
  for (auto& stream : streams) stream->close();
  work.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  io.stop();
  for (auto& thread : threads) thread.join();
  return 0;
}
