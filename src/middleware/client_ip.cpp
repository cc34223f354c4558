#include "middleware/client_ip.hpp"

#include <algorithm>
#include <array>
#include <ranges>
#include <string>

#include "core/log.hpp"
#include "core/text.hpp"
#include "http/message.hpp"

namespace quorvel::middleware {
namespace {

using config::IpAddress;
using config::IpNetwork;

IpAddress canonical(const IpAddress& address) { return address.to_ipv4_mapped().value_or(address); }

IpNetwork network(std::string_view text) { return IpNetwork::parse_trusted_proxy(text).value(); }

// Peers in these ranges are likely to be a reverse proxy of the operator's own network, so a
// forwarded header from them suggests a missing trusted-proxy entry rather than a forgery.
bool is_internal(const IpAddress& address) {
  static const std::array<IpNetwork, 9> kRanges = {
      network("10.0.0.0/8"),    network("100.64.0.0/10"),
      network("127.0.0.0/8"),   network("169.254.0.0/16"),
      network("172.16.0.0/12"), network("192.168.0.0/16"),
      network("::1"),           network("fc00::/7"),
      network("fe80::/10"),
  };
  return std::ranges::any_of(kRanges,
                             [&](const IpNetwork& range) { return range.contains(address); });
}

// Every value of every X-Forwarded-For line, split at each comma, leftmost first.
std::vector<std::string_view> forwarded_entries(const http::Request& request) {
  std::vector<std::string_view> entries;
  for (std::string_view value : request.headers.get_all("x-forwarded-for")) {
    for (auto piece : std::views::split(value, ',')) {
      std::string_view entry(piece.begin(), piece.end());
      // Text that is not UTF-8 names no address; it stays an (empty) entry so the walk stops there.
      entries.push_back(text::is_valid_utf8(entry) ? entry : std::string_view());
    }
  }
  return entries;
}

// "203.0.113.9", "2001:db8::1", "203.0.113.9:443" or "[2001:db8::1]:443".
std::optional<IpAddress> parse_forwarded_address(std::string_view entry) {
  if (auto address = IpAddress::parse(entry)) return address;
  if (auto with_port = config::parse_socket_address(entry)) return with_port->address;
  return std::nullopt;
}

}  // namespace

ClientIpResolver::ClientIpResolver(std::vector<config::IpNetwork> trusted)
    : trusted_(std::move(trusted)) {}

std::optional<IpAddress> ClientIpResolver::resolve(const ClientIpResolver* resolver,
                                                   const http::Request& request) {
  if (!request.peer_address) return std::nullopt;
  auto peer = IpAddress::parse(*request.peer_address);
  if (!peer) return std::nullopt;
  if (resolver == nullptr) return canonical(*peer);
  return resolver->resolve(canonical(*peer), request);
}

std::optional<IpAddress> ClientIpResolver::resolve(const IpAddress& peer,
                                                   const http::Request& request) const {
  const auto entries = forwarded_entries(request);
  if (entries.empty()) return peer;

  if (!is_trusted(peer)) {
    if (is_internal(peer)) warn_once_about_ignored_header(peer);
    return peer;
  }

  // The nearest untrusted hop is the caller; entries further left were written by whoever
  // that caller is and prove nothing.
  IpAddress last_trusted = peer;
  for (std::string_view entry : std::views::reverse(entries)) {
    auto address = parse_forwarded_address(text::trim(entry));
    if (!address) return last_trusted;
    const IpAddress hop = canonical(*address);
    if (!is_trusted(hop)) return hop;
    last_trusted = hop;
  }
  return last_trusted;
}

bool ClientIpResolver::is_trusted(const IpAddress& address) const {
  return std::ranges::any_of(trusted_,
                             [&](const IpNetwork& range) { return range.contains(address); });
}

void ClientIpResolver::warn_once_about_ignored_header(const IpAddress& peer) const {
  if (warned_.exchange(true)) return;
  const std::string text = peer.to_string();
  // The access log resolves on the I/O thread for inline routes, which must not wait for a sink.
  log::get_async(kLogTarget)
      ->warn(
          "A request from {0} carries X-Forwarded-For, but {0} is not a trusted proxy, so the "
          "header is ignored. Only if {0} is a reverse proxy you operate, list it in [network] "
          "trusted_proxies; otherwise all clients behind that proxy share one login rate-limit "
          "bucket. This warning is logged once.",
          text);
}

}  // namespace quorvel::middleware
