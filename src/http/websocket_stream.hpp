// The server's side of an accepted WebSocket upgrade (Boost.Beast): the handshake, the outgoing
// queue and the reading of frames behind WebSocketConnection. Only the server uses this header.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/message.hpp"
#include "http/websocket.hpp"

namespace quorvel::http {

// A connection the server holds, HTTP or WebSocket, as HttpServer::stop and the connection caps
// see it. Both calls may come from any thread.
class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  // Graceful (only_idle): ends the connection once what it is doing is done. Immediate: now.
  virtual void stop(bool only_idle) = 0;
  // Ends the connection if it is waiting for a request (near the connection cap).
  virtual void end_if_idle() = 0;
};

struct WebSocketUpgrade {
  boost::asio::io_context* io = nullptr;
  // The connected TCP socket, taken from its HTTP session.
  boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v4();
  boost::asio::ip::tcp::socket::native_handle_type socket = -1;
  // What the client sent after the request head: its first frames.
  std::string early_bytes;
  // From the checked request head.
  std::string target;
  std::string host;
  std::string key;
  std::shared_ptr<WebSocketAcceptor> acceptor;
  // How long a write may make no progress before the peer counts as gone.
  std::chrono::milliseconds write_stall_limit{30000};
  // Called once, on the connection's strand, when its TCP connection has been closed.
  std::function<void()> on_closed;
};

class UpgradedConnection : public ServerConnection {
 public:
  // Writes the 101 and hands the connection to the acceptor; a failed handshake drops it.
  // Called once, after the server has registered the connection (so that stop() finds it).
  virtual void start() = 0;
};

// Takes over the socket (and closes it on every path), but does nothing until start().
std::shared_ptr<UpgradedConnection> make_websocket_connection(WebSocketUpgrade upgrade);

}  // namespace quorvel::http
