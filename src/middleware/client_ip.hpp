// The address a request comes from. Behind a reverse proxy the TCP peer is the proxy and the
// caller is named only in X-Forwarded-For, which anyone can forge; the header is believed only
// when the peer is a proxy the operator listed as trusted.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>
#include <vector>

#include "config/ip_network.hpp"

namespace quorvel::http {
struct Request;
}

namespace quorvel::middleware {

class ClientIpResolver {
 public:
  static constexpr std::string_view kLogTarget = "cindral_backend::logic::client_ip";

  // `trusted` in configuration order; empty believes no forwarded header.
  explicit ClientIpResolver(std::vector<config::IpNetwork> trusted);

  ClientIpResolver(const ClientIpResolver&) = delete;
  ClientIpResolver& operator=(const ClientIpResolver&) = delete;

  // The caller's address, IPv4-mapped IPv6 addresses given as IPv4; nullopt when the request
  // has no known peer. Without a resolver the peer is the answer and the header is not read.
  static std::optional<config::IpAddress> resolve(const ClientIpResolver* resolver,
                                                  const http::Request& request);

  const std::vector<config::IpNetwork>& trusted() const { return trusted_; }

 private:
  std::optional<config::IpAddress> resolve(const config::IpAddress& peer,
                                           const http::Request& request) const;
  bool is_trusted(const config::IpAddress& address) const;
  void warn_once_about_ignored_header(const config::IpAddress& peer) const;

  std::vector<config::IpNetwork> trusted_;
  // Set by the one caller that writes the ignored-header warning; it is written once per process.
  mutable std::atomic<bool> warned_{false};
};

}  // namespace quorvel::middleware
