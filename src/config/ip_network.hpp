// IP addresses, address ranges and socket addresses as the configuration names them: the
// trusted reverse proxies and the listen addresses.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::config {

class IpAddress {
 public:
  enum class Family { V4, V6 };

  static IpAddress v4(const std::array<std::uint8_t, 4>& bytes);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);

  // Dotted-decimal IPv4 or textual IPv6 (RFC 4291 forms, no zone index). Nothing around the
  // address is tolerated, not even white space.
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  // 4 bytes for IPv4, 16 for IPv6, in network order.
  std::span<const std::uint8_t> bytes() const;
  // 32 or 128.
  unsigned max_prefix() const { return is_v4() ? 32 : 128; }

  // The IPv4 address inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d); nullopt otherwise.
  std::optional<IpAddress> to_ipv4_mapped() const;

  std::string to_string() const;

  // 0.0.0.0 or ::, the addresses a listener binds to mean every interface.
  bool is_unspecified() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 uses the first four
};

// A range of addresses: an address family, a network address whose bits below the prefix are
// clear, and a prefix length.
class IpNetwork {
 public:
  // Clears the address bits below `prefix`; a prefix above the family's maximum is taken as
  // the maximum, so the result is always a well-formed range.
  IpNetwork(const IpAddress& address, unsigned prefix);

  // One entry of a trusted-proxy list: an address alone (the range of that one address) or
  // "address/prefix", white space allowed around either part. An IPv4-mapped IPv6 entry with
  // a prefix of 96 or more becomes the IPv4 range it denotes. The error names the entry as
  // written: "invalid trusted proxy {}: expected an IP address or a CIDR range such as
  // 10.0.0.0/8".
  static std::expected<IpNetwork, std::string> parse_trusted_proxy(std::string_view entry);
  // The same reading for another list; the error starts "invalid {what} {entry}:".
  static std::expected<IpNetwork, std::string> parse_range(std::string_view entry,
                                                           std::string_view what);

  const IpAddress& network() const { return network_; }
  unsigned prefix() const { return prefix_; }

  // True when `address` lies in the range. Families never mix: an IPv4-mapped IPv6 peer
  // address does not match an IPv4 range unless the caller unmaps it first.
  bool contains(const IpAddress& address) const;

  // "10.0.0.0/8", "2001:db8::/32".
  std::string to_string() const;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;

 private:
  IpAddress network_;
  unsigned prefix_ = 0;
};

// An IP address and a port, as a listener binds them.
struct SocketAddress {
  IpAddress address;
  std::uint16_t port = 0;

  // "0.0.0.0:50051", "[::1]:50051".
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "a.b.c.d:port" or "[ipv6]:port"; host names are not resolved and are refused.
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

}  // namespace quorvel::config
