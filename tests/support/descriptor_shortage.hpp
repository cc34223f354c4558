// The process out of file descriptors, for tests of a server whose accepts must fail for want of
// one: client sockets are made first, then the soft open-file limit is lowered to the lowest
// descriptor not in use, and the sockets connect to the server, so that only its accepts fail.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <vector>

namespace quorvel::testing {

class DescriptorShortage {
 public:
  // Connects `clients` sockets to 127.0.0.1:`port` once no descriptor is left. Throws when a
  // step fails (the limit is put back first).
  DescriptorShortage(std::uint16_t port, int clients);
  // Puts the limit back and closes the sockets.
  ~DescriptorShortage();
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

  // Puts the limit back; the sockets stay open and connected.
  void end();

  const std::vector<int>& sockets() const { return sockets_; }

 private:
  rlimit saved_{};
  bool short_ = false;
  std::vector<int> sockets_;
};

// The lowest descriptor number not in use: the next one the process gets.
int lowest_free_descriptor();

}  // namespace quorvel::testing
