/*
 * Parses, masks, compares and prints IP addresses, CIDR ranges and socket addresses. Text becomes
 * an IpAddress through inet_pton, and an IpNetwork clears the host bits as it is built, so that
 * contains can mask a candidate the same way and test for equality. The two families never match
 * each other; IPv4-mapped ranges are turned into IPv4 ones while parsing. Bad input yields an
 * empty optional or an error text.
 */
#include "config/ip_network.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"

namespace quorvel::config {
namespace {

// Digits only, no sign; nullopt when empty or above `max`.
std::optional<unsigned> parse_decimal(std::string_view digits, unsigned max) {
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // `value` is at most `max` before each step, and the largest limit passed here is 65535, so
    // the product cannot overflow. With a limit of 32, "33" gives 3 and then 33, which is refused.
    // Leading zeros are accepted: "08" is 8.
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked per digit so that a long run of digits cannot wrap around.
    if (value > max) return std::nullopt;
  }
  return value;
}

}  // namespace

IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& bytes) {
  IpAddress address;
  address.family_ = Family::V4;
  std::ranges::copy(bytes, address.bytes_.begin());
  return address;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress address;
  address.family_ = Family::V6;
  address.bytes_ = bytes;
  return address;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton wants a terminated string; an embedded NUL would silently cut the text short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  std::array<std::uint8_t, 4> v4_bytes{};
  if (::inet_pton(AF_INET, terminated.c_str(), v4_bytes.data()) == 1) return v4(v4_bytes);
  std::array<std::uint8_t, 16> v6_bytes{};
  if (::inet_pton(AF_INET6, terminated.c_str(), v6_bytes.data()) == 1) return v6(v6_bytes);
  return std::nullopt;
}

// A view into this object, valid only while the address lives: 4 bytes for IPv4, 16 for IPv6.
std::span<const std::uint8_t> IpAddress::bytes() const {
  return std::span<const std::uint8_t>(bytes_.data(), is_v4() ? 4 : 16);
}

bool IpAddress::is_unspecified() const {
  const auto all = bytes();
  return std::all_of(all.begin(), all.end(), [](auto b) { return b == 0; });
}

std::optional<IpAddress> IpAddress::to_ipv4_mapped() const {
  if (is_v4()) return std::nullopt;
  const bool mapped =
      std::all_of(bytes_.begin(), bytes_.begin() + 10, [](auto b) { return b == 0; }) &&
      bytes_[10] == 0xFF && bytes_[11] == 0xFF;
  if (!mapped) return std::nullopt;
  return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

std::string IpAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), buffer, sizeof buffer);
  return buffer;
}

IpNetwork::IpNetwork(const IpAddress& address, unsigned prefix)
    : network_(address), prefix_(std::min(prefix, address.max_prefix())) {
  std::array<std::uint8_t, 16> bytes{};
  std::ranges::copy(address.bytes(), bytes.begin());
  const unsigned length = address.is_v4() ? 4 : 16;
  for (unsigned i = 0; i < length; ++i) {
    const unsigned first_bit = i * 8;
    if (first_bit >= prefix_) {
      bytes[i] = 0;
    } else if (prefix_ - first_bit < 8) {
      bytes[i] &= static_cast<std::uint8_t>(0xFF << (8 - (prefix_ - first_bit)));
    }
  }
  network_ = address.is_v4() ? IpAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]})
                             : IpAddress::v6(bytes);
}

std::expected<IpNetwork, std::string> IpNetwork::parse_trusted_proxy(std::string_view entry) {
  return parse_range(entry, "trusted proxy");
}

std::expected<IpNetwork, std::string> IpNetwork::parse_range(std::string_view entry,
                                                             std::string_view what) {
  auto invalid = [&] {
    return std::unexpected(fmt::format(
        "invalid {} {}: expected an IP address or a CIDR range such as 10.0.0.0/8", what, entry));
  };

  const auto slash = entry.find('/');
  // Without a slash, find returns npos and substr takes the whole entry; the prefix then stays at
  // full length and the range is that single host.
  const auto address_part = text::trim(entry.substr(0, slash));
  auto address = IpAddress::parse(address_part);
  if (!address) return invalid();

  unsigned prefix = address->max_prefix();
  if (slash != std::string_view::npos) {
    auto parsed = parse_decimal(text::trim(entry.substr(slash + 1)), address->max_prefix());
    if (!parsed) return invalid();
    prefix = *parsed;
  }

  // A proxy written as ::ffff:a.b.c.d means the IPv4 host that the socket layer reports as
  // a.b.c.d; keep it in the family the peer address will be compared in.
  if (!address->is_v4() && prefix >= 96) {
    if (auto v4 = address->to_ipv4_mapped()) return IpNetwork(*v4, prefix - 96);
  }
  return IpNetwork(*address, prefix);
}

bool IpNetwork::contains(const IpAddress& address) const {
  if (address.family() != network_.family()) return false;
  return IpNetwork(address, prefix_) == *this;
}

std::string IpNetwork::to_string() const {
  return fmt::format("{}/{}", network_.to_string(), prefix_);
}

std::string SocketAddress::to_string() const {
  if (address.is_v4()) return fmt::format("{}:{}", address.to_string(), port);
  return fmt::format("[{}]:{}", address.to_string(), port);
}

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  auto invalid = [] {
    return std::unexpected(
        std::string("invalid socket address syntax: expected an IP address and a port, such as "
                    "0.0.0.0:50051 or [::]:50051"));
  };

  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // When "]" is the last character the substr is empty, so "[::1]" is refused for its missing
    // port.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return invalid();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon separates the port. An unbracketed "::1:80" splits into "::1" and "80" and is
    // then refused by the bracket rule below.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }

  auto address = IpAddress::parse(host);
  // Brackets are for IPv6 only, and IPv6 needs them.
  if (!address || address->is_v4() == text.starts_with('[')) return invalid();
  // An empty port and 65536 are refused, while 0 is accepted. Nothing is trimmed in this function,
  // so blanks are errors too.
  auto port_number = parse_decimal(port, 65535);
  if (!port_number) return invalid();
  return SocketAddress{*address, static_cast<std::uint16_t>(*port_number)};
}

}  // namespace quorvel::config
