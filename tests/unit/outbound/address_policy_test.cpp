// Which addresses outgoing calls may open connections to.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string>
#include <vector>

#include "config/ip_network.hpp"
#include "outbound/address_policy.hpp"

namespace quorvel::outbound::address_policy_test {
namespace {

using config::IpAddress;
using config::IpNetwork;

// Unwraps the parse result with no check of its own, so it suits only literals that are known to
// parse.
IpAddress ip(const char* text) { return IpAddress::parse(text).value(); }
IpNetwork range(const char* text) { return IpNetwork::parse_range(text, "range").value(); }

TEST(AddressPolicyTest, InternalAddressesAreRefusedByKindAndPublicOnesPass) {
  struct Case {
    const char* address;
    std::optional<std::string> kind;
  };
  const std::vector<Case> cases = {
      {"169.254.169.254", "a link-local address"},
      {"10.0.0.1", "a private address"},
      {"172.16.0.1", "a private address"},
      {"172.31.255.255", "a private address"},
      {"192.168.1.1", "a private address"},
      {"127.0.0.1", "a loopback address"},
      {"127.255.0.9", "a loopback address"},
      {"0.0.0.0", "an unspecified address"},
      {"::1", "a loopback address"},
      {"::", "an unspecified address"},
      {"fe80::1", "a link-local address"},
      {"fd12:3456::1", "a unique-local address"},
      {"fc00::1", "a unique-local address"},
      // An IPv4-mapped IPv6 address reaches the IPv4 host it carries.
      {"::ffff:127.0.0.1", "a loopback address"},
      {"::ffff:10.1.2.3", "a private address"},
      // Just outside the ranges.
      {"172.32.0.1", std::nullopt},
      {"172.15.255.255", std::nullopt},
      {"192.169.0.1", std::nullopt},
      {"169.255.0.1", std::nullopt},
      {"1.1.1.1", std::nullopt},
      {"::2", std::nullopt},
      {"fec0::1", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"::ffff:8.8.8.8", std::nullopt},
  };
  const AddressPolicy policy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto refusal = policy.refusal(ip(c.address));
    // A refusal is turned into a string so that both sides have one type and compare by text; a
    // pass must meet an expected nullopt.
    EXPECT_EQ(refusal ? std::optional<std::string>(*refusal) : std::nullopt, c.kind);
  }
}

TEST(AddressPolicyTest, TheAllowListOpensOnlyTheRangesItNames) {
  const AddressPolicy policy({range("127.0.0.1"), range("10.20.0.0/16"), range("fd00::/8")});
  EXPECT_EQ(policy.refusal(ip("127.0.0.1")), std::nullopt);
  EXPECT_EQ(policy.refusal(ip("::ffff:127.0.0.1")), std::nullopt);
  EXPECT_EQ(policy.refusal(ip("10.20.9.9")), std::nullopt);
  EXPECT_EQ(policy.refusal(ip("fd00::5")), std::nullopt);
  EXPECT_EQ(policy.refusal(ip("127.0.0.2")), "a loopback address");
  EXPECT_EQ(policy.refusal(ip("10.21.0.1")), "a private address");
  // An entry for the IPv4 loopback does not open the IPv6 one, although both are refused in the
  // same words.
  EXPECT_EQ(policy.refusal(ip("::1")), "a loopback address");
  // This is the same kind of address as fd00::5 but lies outside fd00::/8: an entry opens its
  // range, not the whole kind.
  EXPECT_EQ(policy.refusal(ip("fc00::5")), "a unique-local address");
}

TEST(AddressPolicyTest, TheRefusalNamesTheAddressAndTheSetting) {
  EXPECT_EQ(AddressPolicy::refusal_text(ip("10.0.0.1"), "a private address"),
            "outgoing connection to 10.0.0.1 refused: a private address (list it in [network] "
            "outbound_allow to allow it)");
}

TEST(AddressPolicyTest, SocketAddressesGiveTheirIp) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "192.168.7.9", &in.sin_addr), 1);
  EXPECT_EQ(socket_ip(reinterpret_cast<const sockaddr*>(&in), sizeof in), ip("192.168.7.9"));
  // One byte less than the IPv4 structure needs gives no address, so a matching family alone is
  // not enough.
  EXPECT_EQ(socket_ip(reinterpret_cast<const sockaddr*>(&in), sizeof in - 1), std::nullopt);

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::42", &in6.sin6_addr), 1);
  EXPECT_EQ(socket_ip(reinterpret_cast<const sockaddr*>(&in6), sizeof in6), ip("fe80::42"));
  // The family says IPv6 while the length covers only the smaller IPv4 structure, so the length
  // has to be judged by the family found.
  EXPECT_EQ(socket_ip(reinterpret_cast<const sockaddr*>(&in6), sizeof(sockaddr_in)),
            std::nullopt);

  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_EQ(socket_ip(reinterpret_cast<const sockaddr*>(&local), sizeof local), std::nullopt);
  // A null pointer with length zero is an accepted input and means that there is no address.
  EXPECT_EQ(socket_ip(nullptr, 0), std::nullopt);
}

}  // namespace
}  // namespace quorvel::outbound::address_policy_test
