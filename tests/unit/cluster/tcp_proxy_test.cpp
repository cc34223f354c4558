// The proxy the cluster tests cut links with: bytes pass both ways and an end of stream passes
// on while the other direction still runs; a cut ends the connections through it and keeps new
// ones from the target until it heals.
#include "support/cluster/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::tcp_proxy_test {
namespace {

constexpr int kWaitMs = 10000;

// A socket closed with the object.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

bool readable_within(int fd, int ms) {
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&entry, 1, ms) == 1;
}

// The target: a listener on an ephemeral loopback port.
struct Target {
  Target() : socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = loopback(0);
    EXPECT_EQ(::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(socket.fd(), 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  // The next connection the proxy opened, if one comes within `ms`.
  std::optional<Socket> accept(int ms = kWaitMs) {
    if (!readable_within(socket.fd(), ms)) return std::nullopt;
    return Socket(::accept4(socket.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  Socket socket;
  std::uint16_t port = 0;
};

Socket connect_to(std::uint16_t port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(port);
  EXPECT_EQ(::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return socket;
}

void send_text(const Socket& socket, const std::string& text) {
  ASSERT_EQ(::send(socket.fd(), text.data(), text.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(text.size()));
}

// What the socket reads until `expected` bytes arrived or the stream ended.
std::string receive(const Socket& socket, std::size_t expected) {
  std::string got;
  char buffer[256];
  while (got.size() < expected && readable_within(socket.fd(), kWaitMs)) {
    const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// True when the peer ended the stream (or reset it) within the wait.
bool ended(const Socket& socket) {
  char buffer[256];
  while (readable_within(socket.fd(), kWaitMs)) {
    const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
  return false;
}

TEST(TcpProxy, PassesBytesBothWaysAndAnEndOfStreamWhileTheOtherWayRuns) {
  Target target;
  TcpProxy proxy(target.port);
  EXPECT_EQ(proxy.address(), "127.0.0.1:" + std::to_string(proxy.port()));
  Socket client = connect_to(proxy.port());
  auto joined = target.accept();
  ASSERT_TRUE(joined.has_value());

  send_text(client, "hello");
  EXPECT_EQ(receive(*joined, 5), "hello");
  send_text(*joined, "welcome");
  EXPECT_EQ(receive(client, 7), "welcome");

  // The client stops writing; the target sees the end and may still answer.
  ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
  EXPECT_TRUE(ended(*joined));
  send_text(*joined, "bye");
  EXPECT_EQ(receive(client, 3), "bye");
  joined.reset();
  EXPECT_TRUE(ended(client));
  EXPECT_EQ(proxy.joined(), 1u);
}

TEST(TcpProxy, ACutEndsItsConnectionsAndKeepsNewOnesFromTheTargetUntilItHeals) {
  Target target;
  TcpProxy proxy(target.port);
  Socket before = connect_to(proxy.port());
  auto joined = target.accept();
  ASSERT_TRUE(joined.has_value());
  send_text(before, "x");
  ASSERT_EQ(receive(*joined, 1), "x");

  proxy.cut();
  EXPECT_TRUE(ended(before));
  EXPECT_TRUE(ended(*joined));

  Socket during = connect_to(proxy.port());
  send_text(during, "lost");
  EXPECT_TRUE(ended(during));
  EXPECT_FALSE(target.accept(200).has_value()) << "a connection reached the target while cut";

  proxy.heal();
  Socket after = connect_to(proxy.port());
  auto rejoined = target.accept();
  ASSERT_TRUE(rejoined.has_value());
  send_text(after, "again");
  EXPECT_EQ(receive(*rejoined, 5), "again");
  EXPECT_EQ(proxy.joined(), 2u);
}

TEST(TcpProxy, AConnectionTheTargetRefusesIsClosed) {
  std::uint16_t closed_port = 0;
  {
    Target gone;
    closed_port = gone.port;
  }
  TcpProxy proxy(closed_port);
  Socket client = connect_to(proxy.port());
  EXPECT_TRUE(ended(client));
  EXPECT_EQ(proxy.joined(), 0u);
}

}  // namespace
}  // namespace quorvel::testing::tcp_proxy_test
