/*
 * Lowers the process's soft descriptor limit while a set of client sockets connects, and restores
 * it afterwards. The constructor opens the sockets, lowers the limit and connects, in that order,
 * because socket() needs a free descriptor and connect() does not. end() undoes only the limit;
 * the destructor closes the sockets as well.
 */
#include "support/descriptor_shortage.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

namespace quorvel::testing {

int lowest_free_descriptor() {
  std::set<int> used;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    used.insert(std::stoi(entry.path().filename().string()));
  }
  int free = 0;
  while (used.contains(free)) ++free;
  return free;
}

DescriptorShortage::DescriptorShortage(std::uint16_t port, int clients) {
  const auto fail = [this](const std::string& what) {
    // errno is read first, since the calls below may overwrite it. No destructor runs after a
    // throwing constructor, so the sockets are closed here.
    const std::string reason = what + ": " + std::strerror(errno);
    end();
    for (const int fd : sockets_) ::close(fd);
    sockets_.clear();
    throw std::runtime_error(reason);
  };
  for (int i = 0; i < clients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    sockets_.push_back(fd);
  }
  if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) fail("getrlimit");
  rlimit exhausted = saved_;
  // The limit caps descriptor numbers, not their count: at 40, a new descriptor cannot be 40 or
  // above, while open ones keep working.
  exhausted.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
  if (::setrlimit(RLIMIT_NOFILE, &exhausted) != 0) fail("setrlimit");
  short_ = true;

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const int fd : sockets_) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      fail("connect");
    }
  }
}

DescriptorShortage::~DescriptorShortage() {
  end();
  for (const int fd : sockets_) ::close(fd);
}

void DescriptorShortage::end() {
  if (!short_) return;
  ::setrlimit(RLIMIT_NOFILE, &saved_);
  short_ = false;
}

}  // namespace quorvel::testing
