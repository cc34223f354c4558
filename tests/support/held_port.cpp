/*
 * Finds loopback ports in two ways: HeldPort binds one and listens on it until destroyed, while
 * unused_fixed_port tries random numbers until one binds and then lets it go. The first leaves the
 * choice to the kernel, the second draws the number itself. Nothing here accepts, so clients of a
 * HeldPort wait in its backlog.
 */
#include "support/held_port.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

namespace quorvel::testing {

HeldPort::HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a port, which getsockname reads back below.
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd_, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string HeldPort::address() const { return "127.0.0.1:" + std::to_string(port_); }

namespace {

// The first port the kernel hands out for port 0.
int first_ephemeral_port() {
  int low = 0;
  int high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  // An unreadable file leaves low at 0, and the usual Linux default is used instead.
  return low > 0 ? low : 32768;
}

bool can_bind(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // The socket is closed again at once, so the answer holds only for this moment.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

std::uint16_t unused_fixed_port() {
  // Drawn at random, so tests running side by side rarely pick the same one.
  constexpr int kLowest = 10000;
  // With ephemeral ports from 32768 the draw covers 10000 to 32767; a range starting below 11000
  // still leaves the 1000 numbers from 10000 to 10999.
  const int highest = std::max(kLowest + 1000, first_ephemeral_port()) - 1;
  static std::mt19937 draw{std::random_device{}()};
  std::uniform_int_distribution<int> pick(kLowest, highest);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(pick(draw));
    if (can_bind(port)) return port;
  }
  throw std::runtime_error("no unused loopback port found below the ephemeral range");
}

}  // namespace quorvel::testing
