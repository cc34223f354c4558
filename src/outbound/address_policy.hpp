// Which addresses the server's own outgoing calls may connect to. A URL an administrator stores
// (a Jira site, a mail server, an identity provider) must not become a way into the server's own
// network: loopback, private, link-local, unique-local and unspecified addresses are refused
// unless an operator names them in `[network] outbound_allow`. The check is made on the address
// a connection is about to be opened to, after the name was resolved, so a name that resolves
// to another address the second time is checked again.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ip_network.hpp"

namespace quorvel::outbound {

class AddressPolicy {
 public:
  explicit AddressPolicy(std::vector<config::IpNetwork> allowed = {});

  // Nothing when a connection to `address` may be opened; otherwise what kind of address it is
  // ("a loopback address", "a private address", ...). An IPv4-mapped IPv6 address is judged as
  // the IPv4 address it carries.
  std::optional<std::string_view> refusal(const config::IpAddress& address) const;

  // The sentence a refused connection is reported with, naming the address and the setting
  // that would allow it.
  static std::string refusal_text(const config::IpAddress& address, std::string_view kind);

 private:
  std::vector<config::IpNetwork> allowed_;
};

// The IP address of an IPv4 or IPv6 socket address of `length` bytes; nothing for other
// families or a length too short for the family.
std::optional<config::IpAddress> socket_ip(const sockaddr* address, socklen_t length);

// The policy every outgoing call of the process follows. Start-up sets it from `[network]
// outbound_allow` before anything is sent; until then no internal address is allowed.
void set_process_address_policy(AddressPolicy policy);
std::shared_ptr<const AddressPolicy> process_address_policy();

}  // namespace quorvel::outbound
