// WebSocket connections over the real server: the handshake and its refusals, frames both ways,
// the bounded outgoing queue, pings and closes, the message limit, the ways a connection ends,
// and the connection's place among the server's connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/frame_fixture.hpp"
#include "http/websocket.hpp"
#include "support/log_capture.hpp"
#include "support/websocket_client.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::websocket_test {
namespace {

using namespace std::chrono_literals;
using Kind = WebSocketFrame::Kind;
using Event = http::IncomingFrame::Kind;

// Generous: these waits only bound a test that would otherwise hang; nothing is timed.
constexpr auto kPatience = 30s;
constexpr std::size_t kBurst = 40;

// What the server side of the connections saw, for the test thread to wait on.
struct Probe {
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<http::WebSocketConnection> connection;  // the last one opened
  bool closed = false;  // the test is over: connections opened now are not kept
  int opened = 0;
  std::vector<http::IncomingFrame> events;
  std::vector<bool> done;                     // of the burst's frames, in the order called
  std::optional<std::size_t> done_at_marker;  // how many had been called back by then

  template <class Condition>
  bool wait(Condition condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [&] { return condition(); });
  }
  bool saw(Event kind) {
    return wait([&] {
      return std::ranges::any_of(events, [&](const auto& event) { return event.kind == kind; });
    });
  }
  std::optional<http::IncomingFrame> first(Event kind) {
    std::lock_guard lock(mutex);
    for (const auto& event : events) {
      if (event.kind == kind) return event;
    }
    return std::nullopt;
  }
  void update(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

// Echoes text frames, and obeys a few of them:
//   "burst": queues kBurst frames at once, then notes how many were called back by the time
//            work posted right after them runs;
//   "flood": queues large frames as long as they are taken;
//   "latest": queues "a", "b" (both as the latest of their kind), "note", then "c" and "d" as
//            the latest, and notes how many of the latest were called back with true;
//   "big":   queues one frame of 1 MiB;
//   "close": queues "closing", then a close frame 4000 "done";
//   "end":   queues "last", then ends the connection without a close frame;
//   "drop":  queues "bye", then lets go of the connection.
class EchoAcceptor final : public http::WebSocketAcceptor {
 public:
  EchoAcceptor(std::shared_ptr<Probe> probe, std::optional<std::string> greeting,
               http::WebSocketBacklog backlog = {})
      : probe_(std::move(probe)), greeting_(std::move(greeting)), backlog_(backlog) {}

  http::WebSocketBacklog backlog() const override { return backlog_; }

  void open(std::shared_ptr<http::WebSocketConnection> connection) override {
    probe_->update([&] {
      if (!probe_->closed) probe_->connection = connection;
      ++probe_->opened;
    });
    if (greeting_) connection->send_text(*greeting_, nullptr);
    std::weak_ptr<http::WebSocketConnection> weak = connection;
    connection->read([probe = probe_, weak](http::IncomingFrame frame) {
      probe->update([&] { probe->events.push_back(frame); });
      auto connection = weak.lock();
      if (!connection || frame.kind != Event::Text) return;
      if (frame.payload == "burst") return burst(probe, *connection);
      if (frame.payload == "flood") return flood(weak);
      if (frame.payload == "latest") return latest(probe, *connection);
      if (frame.payload == "big") return connection->send_text(std::string(1024 * 1024, 'b'), nullptr);
      if (frame.payload == "close") {
        connection->send_text("closing", nullptr);
        return connection->close(4000, "done");
      }
      if (frame.payload == "end") {
        connection->send_text("last", nullptr);
        return connection->end();
      }
      if (frame.payload == "drop") {
        connection->send_text("bye", nullptr);
        return probe->update([&] { probe->connection.reset(); });
      }
      connection->send_text(frame.payload, nullptr);
    });
  }

 private:
  static void burst(const std::shared_ptr<Probe>& probe, http::WebSocketConnection& connection) {
    probe->update([&] { probe->done.clear(); });
    for (std::size_t i = 0; i < kBurst; ++i) {
      connection.send_text("frame " + std::to_string(i), [probe](bool queued) {
        probe->update([&] { probe->done.push_back(queued); });
      });
    }
    boost::asio::post(connection.executor(), [probe] {
      probe->update([&] { probe->done_at_marker = probe->done.size(); });
    });
  }

  static void latest(const std::shared_ptr<Probe>& probe, http::WebSocketConnection& connection) {
    probe->update([&] { probe->done.clear(); });
    const auto send = [&](std::string text) {
      connection.send_latest(std::make_shared<const std::string>(std::move(text)),
                             [probe](bool queued) {
                               probe->update([&] { probe->done.push_back(queued); });
                             });
    };
    send("a");  // taken by the writer at once
    send("b");
    connection.send_text("note", nullptr);
    send("c");
    send("d");
  }

  // Large frames for as long as the connection takes them.
  static void flood(const std::weak_ptr<http::WebSocketConnection>& weak) {
    auto connection = weak.lock();
    if (!connection) return;
    connection->send_text(std::string(1024 * 1024, 'f'), [weak](bool queued) {
      if (queued) flood(weak);
    });
  }

  std::shared_ptr<Probe> probe_;
  std::optional<std::string> greeting_;
  http::WebSocketBacklog backlog_;
};

// Whether the connection can still send, asked on its strand as every call must be.
bool is_open(const std::shared_ptr<http::WebSocketConnection>& connection) {
  std::promise<bool> open;
  boost::asio::post(connection->executor(), [&] { open.set_value(connection->is_open()); });
  return open.get_future().get();
}

http::Handler upgrading(std::shared_ptr<Probe> probe, std::optional<std::string> greeting = {},
                        http::WebSocketBacklog backlog = {}) {
  return [=](http::RequestContext& ctx) -> http::HandlerResult {
    if (const auto refusal = http::check_websocket_upgrade(ctx.request().headers)) {
      return http::websocket_refusal(*refusal);
    }
    return http::websocket_accept(std::make_shared<EchoAcceptor>(probe, greeting, backlog));
  };
}

// `/api/v1/bounded` echoes with `backlog` as its bound.
http::AppSettings echo_settings(const std::shared_ptr<Probe>& probe,
                                http::WebSocketBacklog backlog) {
  return settings_with({route("GET", "/api/v1/echo", upgrading(probe)),
                        route("GET", "/api/v1/greet", upgrading(probe, "welcome")),
                        route("GET", "/api/v1/bounded", upgrading(probe, {}, backlog))});
}

// The server with its echo routes. The probe lets go of its connection before the server goes:
// a connection belongs to the server's I/O context and must not outlive it. The server stops
// first, and a connection whose opening was already on its way is not kept.
struct Echo {
  explicit Echo(http::ServerSettings limits = {}, http::WebSocketBacklog backlog = {})
      : server(echo_settings(probe, backlog), std::make_shared<const app::AppState>(), limits) {}
  ~Echo() {
    server.server().stop(http::StopMode::Immediate);
    probe->update([&] {
      probe->closed = true;
      probe->connection.reset();
    });
  }
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;

  std::uint16_t port() { return server.port(); }

  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  ApiServer server;
};

TEST(WebSocket, HandshakeAnswers101WithTheAcceptKeyAndNothingNegotiated) {
  Echo server;

  // The key of RFC 6455's example, and its answer. The client, which made a key of its own,
  // takes the answer for a wrong one; the answer itself is what counts here.
  WebSocketClient sample(
      server.port(), "/api/v1/echo",
      {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
       {"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"},
       {"Sec-WebSocket-Protocol", "chat"}});
  const auto& answer = sample.handshake();
  EXPECT_EQ(answer.status, 101u);
  EXPECT_EQ(answer.reason, "Switching Protocols");
  EXPECT_EQ(answer.header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(answer.header("Upgrade"), "websocket");
  EXPECT_EQ(answer.header("Connection"), "upgrade");
  EXPECT_FALSE(answer.header("Sec-WebSocket-Extensions"));
  EXPECT_FALSE(answer.header("Sec-WebSocket-Protocol"));

  // Versions 8 and 7 frame as 13 does.
  for (const std::string version : {"13", "8", "7"}) {
    WebSocketClient client(server.port(), "/api/v1/echo", {{"Sec-WebSocket-Version", version}});
    EXPECT_EQ(client.handshake().status, 101u) << version;
    EXPECT_TRUE(client.is_open()) << version << ": " << client.error();
  }
}

TEST(WebSocket, RefusalsCarryTheirReasonPhraseAndNoBody) {
  Echo server;
  auto& probe = server.probe;
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>>
      cases = {
          {{{"Upgrade", ""}}, "No WebSocket Upgrade header found"},
          {{{"Connection", "keep-alive"}}, "No Connection upgrade"},
          {{{"Sec-WebSocket-Version", ""}}, "WebSocket version header is required"},
          {{{"Sec-WebSocket-Version", "12"}}, "Unsupported WebSocket version"},
          {{{"Sec-WebSocket-Key", ""}}, "Handshake error"},
      };
  for (const auto& [headers, phrase] : cases) {
    WebSocketClient client(server.port(), "/api/v1/echo", headers);
    const auto& answer = client.handshake();
    EXPECT_EQ(answer.status, 400u) << phrase;
    EXPECT_EQ(answer.reason, phrase);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(answer.header("Content-Length"), "0") << phrase;
    EXPECT_FALSE(client.is_open()) << phrase;
  }
  EXPECT_EQ(probe->opened, 0);
}

TEST(WebSocket, ReasonPhrasesThatAreNotVisibleTextGiveWayToTheStandardOne) {
  auto answer_with = [](std::string reason) -> http::Handler {
    return [reason](http::RequestContext&) -> http::HandlerResult {
      auto response = http::Response::empty(409);
      response.reason = reason;
      return response;
    };
  };
  ApiServer server(settings_with({route("GET", "/api/v1/plain", answer_with("Short\tand Stout")),
                                  route("GET", "/api/v1/split", answer_with("a\r\nX-Evil: 1")),
                                  route("GET", "/api/v1/wide", answer_with("Th\xc3\xa9")),
                                  route("GET", "/api/v1/none", answer_with(""))}));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/v1/plain", "Short\tand Stout"},
      {"/api/v1/split", "Conflict"},
      {"/api/v1/wide", "Conflict"},
      {"/api/v1/none", "Conflict"},
  };
  for (const auto& [path, phrase] : cases) {
    WebSocketClient client(server.port(), path);
    EXPECT_EQ(client.handshake().status, 409u) << path;
    EXPECT_EQ(client.handshake().reason, phrase) << path;
    EXPECT_FALSE(client.handshake().header("X-Evil")) << path;
  }
}

TEST(WebSocket, TextFramesFlowBothWays) {
  Echo server;
  auto& probe = server.probe;
  WebSocketClient client(server.port(), "/api/v1/greet");
  ASSERT_TRUE(client.is_open()) << client.error();

  auto greeting = client.read();
  EXPECT_EQ(greeting.kind, Kind::Text);
  EXPECT_EQ(greeting.payload, "welcome");

  const std::string large(60 * 1024, 'x');
  for (const std::string& text : {std::string("hello"), std::string("\xc3\xa9t\xc3\xa9"), large}) {
    ASSERT_TRUE(client.send_text(text)) << client.error();
    const auto echo = client.read();
    EXPECT_EQ(echo.kind, Kind::Text);
    EXPECT_EQ(echo.payload, text);
  }
  ASSERT_TRUE(client.send_binary("\x01\x02"));
  ASSERT_TRUE(probe->saw(Event::Binary));
  EXPECT_EQ(probe->first(Event::Binary)->payload, "\x01\x02");
}

// A client that writes its first frame in the same packet as its upgrade request: the frame was
// read with the request head and must still reach the connection.
TEST(WebSocket, FrameSentWithTheRequestHeadIsNotLost) {
  Echo server;

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(server.port());
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  std::string bytes =
      "GET /api/v1/echo HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  const std::string payload = "early";
  const unsigned char mask[4] = {1, 2, 3, 4};
  bytes += '\x81';  // a whole text frame
  bytes += static_cast<char>(0x80 | payload.size());
  bytes.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    bytes += static_cast<char>(payload[i] ^ mask[i % 4]);
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));

  // The 101, then the echo: an unmasked text frame of five bytes.
  const std::string expected_frame = std::string("\x81\x05", 2) + payload;
  std::string received;
  char buffer[4096];
  while (received.find("\r\n\r\n") == std::string::npos ||
         received.size() < received.find("\r\n\r\n") + 4 + expected_frame.size()) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  ASSERT_TRUE(received.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << received;
  EXPECT_EQ(received.substr(received.find("\r\n\r\n") + 4), expected_frame);
}

// A message in several frames, larger than what the connection reads at a time and with a ping
// between its frames, is reported once and whole, after the ping; the next one starts afresh.
TEST(WebSocket, MessageInSeveralFramesIsReportedWhole) {
  Echo server;
  auto& probe = server.probe;

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(server.port());
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  // A masked client frame: `first` is the frame's first byte (final bit and opcode).
  auto frame = [](unsigned char first, const std::string& payload) {
    std::string bytes(1, static_cast<char>(first));
    if (payload.size() < 126) {
      bytes += static_cast<char>(0x80 | payload.size());
    } else {
      bytes += static_cast<char>(0x80 | 126);
      bytes += static_cast<char>(payload.size() >> 8);
      bytes += static_cast<char>(payload.size() & 0xFF);
    }
    const unsigned char mask[4] = {7, 1, 9, 3};
    bytes.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
      bytes += static_cast<char>(payload[i] ^ mask[i % 4]);
    return bytes;
  };
  const std::string head(700, 'h');
  const std::string tail = std::string(900, 't') + "end";
  std::string bytes =
      "GET /api/v1/echo HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  bytes += frame(0x01, head);   // text, not final
  bytes += frame(0x89, "p");    // ping
  bytes += frame(0x00, "");     // an empty continuation
  bytes += frame(0x80, tail);   // continuation, final
  bytes += frame(0x81, "next");
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));

  ASSERT_TRUE(probe->wait([&] { return probe->events.size() == 3; }));
  {
    std::lock_guard lock(probe->mutex);
    EXPECT_EQ(probe->events[0].kind, Event::Ping);
    EXPECT_EQ(probe->events[1].kind, Event::Text);
    EXPECT_EQ(probe->events[1].payload, head + tail);
    EXPECT_EQ(probe->events[2].payload, "next");
  }
  ::close(fd);
}

TEST(WebSocket, FramesBeyondTheQueueWaitUntilTheConnectionTakesOne) {
  Echo server;
  auto& probe = server.probe;
  WebSocketClient client(server.port(), "/api/v1/echo");
  ASSERT_TRUE(client.send_text("burst")) << client.error();

  // The burst is queued in one go, and work posted right after it runs before any write can have
  // finished: by then only the frames that found room were called back. The first is taken by
  // the writer at once, so 32 more fit in the queue.
  ASSERT_TRUE(probe->wait([&] { return probe->done_at_marker.has_value(); }));
  EXPECT_EQ(*probe->done_at_marker, http::kWebSocketQueueLimit + 1);

  // As the client reads, the writer takes frames and the waiting ones get their place.
  for (std::size_t i = 0; i < kBurst; ++i) {
    const auto frame = client.read();
    ASSERT_EQ(frame.kind, Kind::Text) << i;
    EXPECT_EQ(frame.payload, "frame " + std::to_string(i));
  }
  ASSERT_TRUE(probe->wait([&] { return probe->done.size() == kBurst; }));
  EXPECT_EQ(probe->done, std::vector<bool>(kBurst, true));
}

TEST(WebSocket, LatestFrameReplacesTheOneOfItsKindStillWaiting) {
  Echo server;
  auto& probe = server.probe;
  WebSocketClient client(server.port(), "/api/v1/echo");
  ASSERT_TRUE(client.send_text("latest")) << client.error();
  // "a" was being written when "b" came, so it stays; "b" and "c" were still waiting when a
  // newer one came. A frame of another kind keeps its place.
  for (const std::string expected : {"a", "note", "d"}) {
    const auto frame = client.read();
    ASSERT_EQ(frame.kind, Kind::Text) << expected;
    EXPECT_EQ(frame.payload, expected);
  }
  EXPECT_EQ(client.read(300ms).kind, Kind::Timeout);
  ASSERT_TRUE(probe->wait([&] { return probe->done.size() == 4; }));
  EXPECT_EQ(probe->done, std::vector<bool>(4, true));
}

// A client that takes frames more slowly than they come, for longer than the bound allows, is
// told why the connection ends once it has read the frame being written.
TEST(WebSocket, BacklogThatStaysPastItsBoundClosesTheConnection) {
  Echo server({}, {.limit = 256 * 1024, .grace = 300ms});
  auto& probe = server.probe;
  WebSocketClient client(server.port(), "/api/v1/bounded");
  // The flood refills the queue as fast as the client takes frames: the backlog stays.
  ASSERT_TRUE(client.send_text("flood")) << client.error();
  WebSocketFrame frame;
  for (int frames = 0; frames < 1000; ++frames) {
    frame = client.read();
    if (frame.kind != Kind::Text) break;
    EXPECT_EQ(frame.payload.size(), 1024u * 1024u);
  }
  EXPECT_EQ(frame.kind, Kind::Close) << client.error();
  EXPECT_EQ(frame.close_code, http::kBacklogCloseCode);
  EXPECT_EQ(frame.close_reason, http::kBacklogCloseReason);
  ASSERT_TRUE(probe->saw(Event::Ended));
  ASSERT_TRUE(probe->wait([&] { return probe->connection != nullptr; }));
  EXPECT_FALSE(is_open(probe->connection));
}

// Above the bound for a moment only: a client that reads keeps its connection, however large
// the frame.
TEST(WebSocket, BacklogThatFallsBackUnderItsBoundInTimeKeepsTheConnection) {
  Echo server({}, {.limit = 64 * 1024, .grace = 1s});
  WebSocketClient client(server.port(), "/api/v1/bounded");
  ASSERT_TRUE(client.send_text("big")) << client.error();
  const auto big = client.read();
  ASSERT_EQ(big.kind, Kind::Text);
  EXPECT_EQ(big.payload.size(), 1024u * 1024u);
  // Past the grace: nothing ends the connection.
  EXPECT_EQ(client.read(1500ms).kind, Kind::Timeout);
  ASSERT_TRUE(client.send_text("still here"));
  EXPECT_EQ(client.read().payload, "still here");
}

TEST(WebSocket, PingsAreAnsweredWithTheirPayloadAndReported) {
  Echo server;
  auto& probe = server.probe;
  WebSocketClient client(server.port(), "/api/v1/echo");
  ASSERT_TRUE(client.send_ping("abc")) << client.error();
  const auto pong = client.read();
  EXPECT_EQ(pong.kind, Kind::Pong);
  EXPECT_EQ(pong.payload, "abc");
  ASSERT_TRUE(probe->saw(Event::Ping));
  EXPECT_EQ(probe->first(Event::Ping)->payload, "abc");

  // A ping between two messages is reported between them.
  ASSERT_TRUE(client.send_text("one"));
  ASSERT_TRUE(client.send_ping("p"));
  ASSERT_TRUE(client.send_text("two"));
  EXPECT_EQ(client.read().payload, "one");
  const auto between = client.read();
  EXPECT_EQ(between.kind, Kind::Pong);
  EXPECT_EQ(between.payload, "p");
  EXPECT_EQ(client.read().payload, "two");
  ASSERT_TRUE(probe->wait([&] { return probe->events.size() == 4; }));
  std::lock_guard lock(probe->mutex);
  EXPECT_EQ(probe->events[1].payload, "one");
  EXPECT_EQ(probe->events[2].kind, Event::Ping);
  EXPECT_EQ(probe->events[3].payload, "two");
}

TEST(WebSocket, ClientCloseIsEchoedAndReported) {
  struct Case {
    std::optional<std::uint16_t> code;
    std::string reason;
  };
  const Case cases[] = {
      {1000, "bye"},
      {std::nullopt, ""},  // a frame without payload is answered by one
      {1001, ""},
      {4001, std::string(123, 'r')},  // the longest reason a close frame holds
      {4002, "\xc3\xa9t\xc3\xa9 \xc5\x88"},
  };
  for (const auto& c : cases) {
    Echo server;
    auto& probe = server.probe;
    WebSocketClient client(server.port(), "/api/v1/echo");
    ASSERT_TRUE(client.send_close(c.code, c.reason)) << client.error();
    const auto answer = client.read();
    // The client's own frame comes back: its code (none when it had none) and its reason.
    EXPECT_EQ(answer.kind, Kind::Close) << client.error();
    EXPECT_EQ(answer.close_code, c.code) << c.reason;
    EXPECT_EQ(answer.close_reason, c.reason);

    ASSERT_TRUE(probe->saw(Event::Close));
    const auto close = probe->first(Event::Close);
    EXPECT_EQ(close->close_code, c.code);
    EXPECT_EQ(close->close_reason, c.reason);
    ASSERT_TRUE(probe->wait([&] { return probe->connection != nullptr; }));
    EXPECT_FALSE(is_open(probe->connection));
  }
}

// The echo waits for the frame being written; the frames written meanwhile stay whole.
TEST(WebSocket, CloseThatComesWhileLargeFramesAreWrittenIsEchoedAfterThem) {
  Echo server;
  WebSocketClient client(server.port(), "/api/v1/echo");
  ASSERT_TRUE(client.send_text("flood")) << client.error();
  const auto first = client.read();
  ASSERT_EQ(first.kind, Kind::Text);
  EXPECT_EQ(first.payload.size(), 1024u * 1024u);
  ASSERT_TRUE(client.send_close(4003, "stop"));
  // Frames already on their way when the close came arrive first, each of them whole.
  auto answer = client.read();
  for (int i = 0; i < 64 && answer.kind == Kind::Text; ++i) {
    EXPECT_EQ(answer.payload.size(), 1024u * 1024u);
    answer = client.read();
  }
  EXPECT_EQ(answer.kind, Kind::Close) << client.error();
  EXPECT_EQ(answer.close_code, 4003);
  EXPECT_EQ(answer.close_reason, "stop");
}

TEST(WebSocket, MessageAboveTheLimitEndsTheConnection) {
  Echo server;
  auto& probe = server.probe;
  WebSocketClient client(server.port(), "/api/v1/echo");

  const std::string at_limit(http::kWebSocketMessageLimit, 'a');
  ASSERT_TRUE(client.send_text(at_limit));
  EXPECT_EQ(client.read().payload, at_limit);

  ASSERT_TRUE(client.send_text(at_limit + "b"));
  const auto answer = client.read();
  EXPECT_EQ(answer.kind, Kind::Close);
  EXPECT_EQ(answer.close_code, 1009);  // message too big
  ASSERT_TRUE(probe->saw(Event::Ended));
  EXPECT_FALSE(probe->first(Event::Close));
}

TEST(WebSocket, OwnerEndsTheConnectionAfterWhatItQueued) {
  struct Case {
    const char* command;
    const char* last_text;
    WebSocketFrame last;
  };
  const std::vector<Case> cases = {
      {"close", "closing", {.kind = Kind::Close, .close_code = 4000, .close_reason = "done"}},
      {"end", "last", {.kind = Kind::Closed}},
      {"drop", "bye", {.kind = Kind::Closed}},
  };
  for (const auto& c : cases) {
    Echo server;
    WebSocketClient client(server.port(), "/api/v1/echo");
    ASSERT_TRUE(client.send_text(c.command)) << c.command;
    const auto text = client.read();
    EXPECT_EQ(text.kind, Kind::Text) << c.command;
    EXPECT_EQ(text.payload, c.last_text) << c.command;
    const auto last = client.read();
    EXPECT_EQ(last.kind, c.last.kind) << c.command;
    EXPECT_EQ(last.close_code, c.last.close_code) << c.command;
    EXPECT_EQ(last.close_reason, c.last.close_reason) << c.command;
  }
}

// A client that stops reading cannot hold its connection, queue and owner for good: a write that
// makes no progress for the I/O limit ends the connection.
TEST(WebSocket, ClientThatReadsNothingIsLetGo) {
  http::ServerSettings limits;
  limits.io_idle_limit = 300ms;
  Echo server(limits);
  auto& probe = server.probe;
  WebSocketClient client(server.port(), "/api/v1/echo");
  ASSERT_TRUE(client.send_text("flood"));
  ASSERT_TRUE(probe->saw(Event::Ended));
  ASSERT_TRUE(probe->wait([&] { return probe->connection != nullptr; }));
  EXPECT_FALSE(is_open(probe->connection));
}

TEST(WebSocket, SendingOnAnEndedConnectionIsRefused) {
  Echo server;
  auto& probe = server.probe;
  WebSocketClient client(server.port(), "/api/v1/echo");
  ASSERT_TRUE(probe->wait([&] { return probe->connection != nullptr; }));
  client.drop();
  ASSERT_TRUE(probe->saw(Event::Ended));

  std::optional<bool> queued;
  auto connection = probe->connection;
  boost::asio::post(connection->executor(), [&] {
    connection->send_text("late", [&](bool result) { probe->update([&] { queued = result; }); });
  });
  ASSERT_TRUE(probe->wait([&] { return queued.has_value(); }));
  EXPECT_FALSE(*queued);
  EXPECT_FALSE(is_open(connection));
}

TEST(WebSocket, ServerStopEndsOpenConnections) {
  for (const auto mode : {http::StopMode::Graceful, http::StopMode::Immediate}) {
    Echo server;
    auto& probe = server.probe;
    WebSocketClient client(server.port(), "/api/v1/greet");
    ASSERT_EQ(client.read().payload, "welcome");

    const auto started = std::chrono::steady_clock::now();
    server.server.server().stop(mode);
    // Not a timing check: the graceful limit is 30 s, and a stop that waited for it would mean
    // the connection was not ended.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(client.read().kind, Kind::Closed);
    EXPECT_TRUE(probe->saw(Event::Ended));
  }
}

TEST(WebSocket, ConnectionKeepsItsPlaceAmongTheServersConnections) {
  http::ServerSettings limits;
  limits.max_connections_per_address = 1;
  limits.overflow_per_address = 0;
  Echo server(limits);

  {
    WebSocketClient client(server.port(), "/api/v1/greet");
    ASSERT_EQ(client.read().payload, "welcome");
    // The address's one connection is taken.
    WebSocketClient second(server.port(), "/api/v1/greet", {}, 5s);
    EXPECT_FALSE(second.is_open());
    EXPECT_EQ(second.handshake().status, 0u);
    ASSERT_TRUE(client.send_text("end"));
    EXPECT_EQ(client.read().payload, "last");
    EXPECT_EQ(client.read().kind, Kind::Closed);
  }
  // Given back once the connection is over. (The server forgets it a moment after the close.)
  bool served = false;
  for (int attempt = 0; attempt < 300 && !served; ++attempt) {
    WebSocketClient again(server.port(), "/api/v1/greet", {}, 5s);
    served = again.is_open();
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST(WebSocket, UpgradeTheRequestDoesNotAllowIsAServerError) {
  auto probe = std::make_shared<Probe>();
  const auto careless = [probe](http::RequestContext&) -> http::HandlerResult {
    return http::websocket_accept(std::make_shared<EchoAcceptor>(probe, std::nullopt));
  };
  ApiServer server(settings_with({route("GET", "/api/v1/careless", careless)}));
  LogCapture logs;
  const auto reply = server.client().get("/api/v1/careless");
  EXPECT_EQ(reply.status, 500u);
  EXPECT_TRUE(logs.contains(spdlog::level::err,
                            "A handler answered GET /api/v1/careless with a WebSocket upgrade "
                            "that the request does not allow"));
  EXPECT_EQ(probe->opened, 0);
}

}  // namespace
}  // namespace quorvel::testing::websocket_test
