// WebSocket connections of the HTTP frame (RFC 6455), as handlers see them: no Beast type shows.
//
// A handler accepts an upgrade by answering a Response whose `websocket` is set; the server then
// completes the handshake (101 Switching Protocols, computing Sec-WebSocket-Accept from the key),
// hands the connection to the acceptor and takes no further part in it. The handler must have
// checked the upgrade headers itself (check_websocket_upgrade): the server does not answer a
// refusal of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/message.hpp"

namespace quorvel::http {

// At most this many frames wait in a connection's outgoing queue.
inline constexpr std::size_t kWebSocketQueueLimit = 32;
// The largest message payload a connection reads; a larger one is a protocol error.
inline constexpr std::size_t kWebSocketMessageLimit = 64 * 1024;

// The text of an outgoing frame. Shared: one document sent on many connections is held once.
using FrameText = std::shared_ptr<const std::string>;

// How far a connection's writing may fall behind its owner: the bytes of the frames queued and
// not written yet (the one being written included) may stay above `limit` for `grace` at most.
// Past that the frames still waiting are dropped and, after the one being written, a close frame
// kBacklogCloseCode kBacklogCloseReason ends the connection. (A peer that takes nothing at all
// is let go sooner, by the server's write stall limit.)
struct WebSocketBacklog {
  std::size_t limit = std::numeric_limits<std::size_t>::max();  // none
  std::chrono::milliseconds grace{0};
};
inline constexpr std::uint16_t kBacklogCloseCode = 1013;  // try again later
inline constexpr std::string_view kBacklogCloseReason = "backlog_exceeded";

// What the peer sent, as one event. Pings are answered by the connection itself (a pong with
// the same payload) and then reported; a close frame is echoed by the connection (the same code
// and reason, or no payload when it had none, unless a close of the owner's went first) and then
// reported, after which nothing more comes.
struct IncomingFrame {
  enum class Kind {
    Text,
    Binary,
    Ping,
    Pong,
    Close,
    // The peer went away without a close frame, or broke the protocol (a message above the
    // limit, a bad frame); nothing more comes and nothing can be sent any more.
    Ended,
  };
  Kind kind = Kind::Ended;
  std::string payload;                      // Text, Binary, Ping, Pong
  std::optional<std::uint16_t> close_code;  // Close: absent when the frame had no payload
  std::string close_reason;                 // Close
};

// One open WebSocket connection. Every call must be made on, and every callback runs on, the
// connection's strand (`executor()`), so that its owner needs no lock of its own. Destroying the
// last reference ends the connection without a close frame once the queued frames are written.
class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;

  // The strand of this connection: timers and posted work of its owner belong there.
  virtual boost::asio::any_io_executor executor() const = 0;

  // Starts reading; `on_frame` is called for every frame the peer sends, until (and including)
  // a Close or an Ended event. Called once.
  virtual void read(std::function<void(IncomingFrame)> on_frame) = 0;

  // Queues one text frame and calls `done` (later, on the strand, never within this call):
  // true once the frame is in the queue, at once while fewer than kWebSocketQueueLimit frames
  // wait, else when the connection has taken one; false when the connection is over and the
  // frame will not be sent.
  virtual void send_text(FrameText text, std::function<void(bool queued)> done) = 0;
  void send_text(std::string text, std::function<void(bool queued)> done) {
    send_text(std::make_shared<const std::string>(std::move(text)), std::move(done));
  }

  // As send_text, for a frame that makes the previous one of its kind needless (a newer version
  // of the same document): a frame queued by send_latest that the connection has not begun to
  // write is dropped, and this one is queued in its stead, behind what was queued since. A
  // dropped frame's `done` is called with true if it had not been called yet.
  virtual void send_latest(FrameText text, std::function<void(bool queued)> done) = 0;

  // Queues a close frame after the frames already queued (absent code: a frame without
  // payload), then ends the connection. Nothing can be sent afterwards.
  virtual void close(std::optional<std::uint16_t> code, std::string reason = {}) = 0;

  // Ends the connection without a close frame, once the queued frames are written.
  virtual void end() = 0;

  // Whether the connection can still send (not closed, ended or gone).
  virtual bool is_open() const = 0;
};

// The receiver of an accepted upgrade: `open` is called once, on the connection's strand, right
// after the 101 answer is written. A connection whose handshake fails before that is dropped and
// `open` is never called; the acceptor is then simply destroyed.
class WebSocketAcceptor {
 public:
  virtual ~WebSocketAcceptor() = default;
  virtual void open(std::shared_ptr<WebSocketConnection> connection) = 0;
  // How far the connection's writing may fall behind; asked once, before the handshake.
  virtual WebSocketBacklog backlog() const { return {}; }
};

// Why a request is not a WebSocket upgrade the server can accept, as the reason phrase of its
// 400 answer, checked in this order: "No WebSocket Upgrade header found" (`upgrade`, lowercased,
// does not contain "websocket"), "No Connection upgrade" (`connection`, lowercased, does not
// contain "upgrade"), "WebSocket version header is required", "Unsupported WebSocket version"
// (other than exactly 13, 8 or 7), "Handshake error" (no `sec-websocket-key`). Only the first
// value of each header counts; an `upgrade` or `connection` value that is not visible ASCII (tab
// allowed) counts as missing. None: the upgrade can be accepted.
std::optional<std::string_view> check_websocket_upgrade(const Headers& headers);

// The answer to a refused upgrade: 400 with `reason` as the reason phrase and an empty body.
Response websocket_refusal(std::string_view reason);

// The answer that accepts the upgrade and hands the connection to `acceptor`.
Response websocket_accept(std::shared_ptr<WebSocketAcceptor> acceptor);

}  // namespace quorvel::http
