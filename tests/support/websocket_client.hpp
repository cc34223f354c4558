// A small WebSocket client for tests (Boost.Beast), blocking and single-threaded: it connects to
// 127.0.0.1, sends the upgrade request and keeps whatever the server answered, also when the
// upgrade is refused. Every call waits at most the time it is given, so that a server that says
// nothing fails the test instead of hanging it.
//
//   WebSocketClient client(server.port(), "/api/v1/ws?stream=featureGrowth",
//                          {{"Authorization", "Bearer " + token}});
//   ASSERT_EQ(client.handshake().status, 101u) << client.error();
//   const auto frame = client.read();
//   EXPECT_EQ(frame.kind, WebSocketFrame::Kind::Text);
//
// A read that times out leaves the connection usable: the frame may still come later.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_client.hpp"

namespace quorvel::testing {

// The answer to the upgrade request; `status` 0: none came (the connection failed or the time
// was up).
struct WebSocketHandshake : HttpReply {
  std::string reason;  // the status line's reason phrase
};

struct WebSocketFrame {
  enum class Kind {
    Text,
    Binary,
    Pong,
    Close,    // a close frame from the server (answered by the client)
    Closed,   // the connection ended without a close frame, or broke
    Timeout,  // nothing arrived in time
  };
  Kind kind = Kind::Timeout;
  std::string payload;                      // Text, Binary, Pong
  std::optional<std::uint16_t> close_code;  // Close: absent when the frame had no payload
  std::string close_reason;                 // Close
};

class WebSocketClient {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPatience{10000};

  // Connects and sends the upgrade request of `target`. `headers` are set over the client's own
  // (Host, Upgrade, Connection, Sec-WebSocket-Key, Sec-WebSocket-Version); an empty value removes
  // the field. Look at handshake() for the outcome.
  WebSocketClient(std::uint16_t port, std::string_view target,
                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                  std::chrono::milliseconds patience = kPatience);
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  const WebSocketHandshake& handshake() const;
  // Why the handshake or the last call failed, for test messages.
  const std::string& error() const;
  // The upgrade was accepted and the connection has not ended.
  bool is_open() const;

  // The next frame from the server (pings are answered by the client and not reported).
  WebSocketFrame read(std::chrono::milliseconds patience = kPatience);

  // Each answers whether the frame was written.
  bool send_text(std::string_view text);
  bool send_binary(std::string_view bytes);
  bool send_ping(std::string_view payload);
  // A close frame (absent code: no payload); the server's answer is then read as a Close frame.
  bool send_close(std::optional<std::uint16_t> code, std::string_view reason = {});

  // Ends the TCP connection at once, without a close frame.
  void drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::testing
