// Trusted-proxy entries, address ranges and listen addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/ip_network.hpp"
#include "unit/config_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::config::config_ip_network_test {
namespace {

using testing::case_name;

// One entry as an operator would write it, with the text form of the range it becomes.
struct ProxyCase {
  std::string entry;
  std::optional<std::string> range;  // the stored range; nullopt when the entry is refused
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.entry; }

class TrustedProxyTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(TrustedProxyTest, ParsesToTheExpectedRange) {
  const auto& c = GetParam();
  auto network = IpNetwork::parse_trusted_proxy(c.entry);
  if (c.range) {
    ASSERT_TRUE(network.has_value()) << network.error();
    EXPECT_EQ(network->to_string(), *c.range);
  } else {
    ASSERT_FALSE(network.has_value()) << network->to_string();
    // The message shows the entry exactly as written.
    EXPECT_EQ(network.error(), "invalid trusted proxy " + c.entry +
                                   ": expected an IP address or a CIDR range such as 10.0.0.0/8");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, TrustedProxyTest,
    ::testing::Values(
        ProxyCase{"10.1.2.3", "10.1.2.3/32"}, ProxyCase{"10.1.2.3/8", "10.0.0.0/8"},
        ProxyCase{"192.168.1.77/30", "192.168.1.76/30"}, ProxyCase{"10.0.0.1/0", "0.0.0.0/0"},
        ProxyCase{"10.1.2.3/32", "10.1.2.3/32"}, ProxyCase{"2001:db8::1", "2001:db8::1/128"},
        ProxyCase{"2001:db8::1/128", "2001:db8::1/128"},
        ProxyCase{"2001:db8:abcd:12ff::1/60", "2001:db8:abcd:12f0::/60"}, ProxyCase{"::/0", "::/0"},
        // IPv4-mapped entries are stored in the IPv4 family when the prefix covers the mapping.
        ProxyCase{"::ffff:10.1.2.3", "10.1.2.3/32"}, ProxyCase{"::ffff:10.1.2.3/104", "10.0.0.0/8"},
        ProxyCase{"::ffff:10.1.2.3/96", "0.0.0.0/0"},
        ProxyCase{"::ffff:a01:203/120", "10.1.2.0/24"},
        ProxyCase{"::ffff:10.1.2.3/95", "::fffe:0:0/95"},
        // White space around either part, Unicode included, and leading zeros in the prefix.
        ProxyCase{" 10.0.0.1 / 24 ", "10.0.0.0/24"}, ProxyCase{"\t10.0.0.1\n", "10.0.0.1/32"},
        ProxyCase{"\u00a010.0.0.1/\u200324", "10.0.0.0/24"},
        ProxyCase{"10.0.0.1/008", "10.0.0.0/8"}),
    [](const auto& info) { return case_name(info.index, info.param.entry); });

// 33 and 129 are one past the longest prefix of their family. A prefix of white space alone is
// empty after trimming and is refused like a missing one. The last entry passes its length, 8 + 1
// + 4 = 13, so that the null byte stays in the string; a parser that stopped at the null would see
// a valid 10.0.0.1.
INSTANTIATE_TEST_SUITE_P(
    Refused, TrustedProxyTest,
    ::testing::Values(ProxyCase{"10.0.0.0/33", std::nullopt}, ProxyCase{"::/129", std::nullopt},
                      ProxyCase{"10.0.0.1/", std::nullopt}, ProxyCase{"10.0.0.1/ ", std::nullopt},
                      ProxyCase{"10.0.0.1/+8", std::nullopt},
                      ProxyCase{"10.0.0.1/-1", std::nullopt},
                      ProxyCase{"10.0.0.1/8/9", std::nullopt},
                      // Would wrap around to 8 in 32-bit arithmetic.
                      ProxyCase{"10.0.0.1/4294967304", std::nullopt},
                      ProxyCase{"10.0.0.1/0x8", std::nullopt},
                      ProxyCase{"proxy.internal", std::nullopt}, ProxyCase{"", std::nullopt},
                      ProxyCase{"/8", std::nullopt}, ProxyCase{"10.0.0", std::nullopt},
                      ProxyCase{"10.0.0.256", std::nullopt}, ProxyCase{"10.0.0.1:80", std::nullopt},
                      ProxyCase{"[::1]", std::nullopt}, ProxyCase{"fe80::1%eth0", std::nullopt},
                      ProxyCase{std::string("10.0.0.1\0junk", 13), std::nullopt}),
    [](const auto& info) { return case_name(info.index, info.param.entry); });

// The range is written as a trusted-proxy entry, so a bare address stands for a range of one host.
struct ContainsCase {
  std::string range;
  std::string address;
  bool contained;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ContainsCase& c, std::ostream* os) { *os << c.address; }

class ContainsTest : public ::testing::TestWithParam<ContainsCase> {};

TEST_P(ContainsTest, MatchesAddressesInsideTheRangeOnly) {
  const auto& c = GetParam();
  auto network = IpNetwork::parse_trusted_proxy(c.range);
  auto address = IpAddress::parse(c.address);
  ASSERT_TRUE(network.has_value());
  ASSERT_TRUE(address.has_value());
  // The address is tested in the family it was parsed in. An IPv4-mapped address is not inside an
  // IPv4 range, although a mapped entry is stored as IPv4, so a caller who wants that match has to
  // apply to_ipv4_mapped first.
  EXPECT_EQ(network->contains(*address), c.contained);
}

INSTANTIATE_TEST_SUITE_P(Ranges, ContainsTest,
                         ::testing::Values(ContainsCase{"10.0.0.0/8", "10.255.1.2", true},
                                           ContainsCase{"10.0.0.0/8", "11.0.0.0", false},
                                           ContainsCase{"10.1.2.3", "10.1.2.3", true},
                                           ContainsCase{"10.1.2.3", "10.1.2.4", false},
                                           ContainsCase{"192.168.1.77/30", "192.168.1.79", true},
                                           ContainsCase{"192.168.1.77/30", "192.168.1.80", false},
                                           ContainsCase{"0.0.0.0/0", "203.0.113.9", true},
                                           ContainsCase{"2001:db8::/32", "2001:db8:ffff::1", true},
                                           ContainsCase{"2001:db8::/32", "2001:db9::1", false},
                                           // Families never mix.
                                           ContainsCase{"0.0.0.0/0", "::1", false},
                                           ContainsCase{"::/0", "127.0.0.1", false},
                                           ContainsCase{"10.0.0.0/8", "::ffff:10.0.0.1", false}),
                         [](const auto& info) {
                           // Dots, colons and slashes are not allowed in a googletest name, and
                           // names must be unique within the suite, so the raw text cannot serve
                           // as the name.
                           return case_name(info.index,
                                            info.param.range + " " + info.param.address);
                         });

TEST(IpAddressTest, UnmapsIpv4MappedAddressesOnly) {
  EXPECT_EQ(IpAddress::parse("::ffff:10.0.0.1")->to_ipv4_mapped(), IpAddress::parse("10.0.0.1"));
  EXPECT_EQ(IpAddress::parse("::10.0.0.1")->to_ipv4_mapped(), std::nullopt);
  EXPECT_EQ(IpAddress::parse("10.0.0.1")->to_ipv4_mapped(), std::nullopt);
}

// One listen address and its normalised text, in which the port has lost its leading zeros.
struct SocketCase {
  std::string text;
  std::optional<std::string> parsed;  // to_string() of the result; nullopt when refused
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SocketCase& c, std::ostream* os) { *os << c.text; }

class SocketAddressTest : public ::testing::TestWithParam<SocketCase> {};

TEST_P(SocketAddressTest, ParsesIpAndPortOnly) {
  const auto& c = GetParam();
  auto address = parse_socket_address(c.text);
  if (c.parsed) {
    ASSERT_TRUE(address.has_value()) << address.error();
    EXPECT_EQ(address->to_string(), *c.parsed);
  } else {
    ASSERT_FALSE(address.has_value()) << address->to_string();
    // Only the start of the message is fixed here; whatever follows it may differ between inputs.
    EXPECT_THAT(address.error(), ::testing::StartsWith("invalid socket address syntax"));
  }
}

// Ports from 0 to 65535 are accepted, so 65536 is refused, and so is a sign. IPv6 needs brackets,
// because in "::1:50051" the port could not be told from the last group, and brackets around IPv4
// are refused. Host names are not resolved. Unlike proxy entries, surrounding white space is not
// trimmed, and a mapped address keeps its IPv6 form.
INSTANTIATE_TEST_SUITE_P(
    Addresses, SocketAddressTest,
    ::testing::Values(
        SocketCase{"0.0.0.0:50051", "0.0.0.0:50051"}, SocketCase{"127.0.0.1:0", "127.0.0.1:0"},
        SocketCase{"[::]:50051", "[::]:50051"}, SocketCase{"[::1]:65535", "[::1]:65535"},
        SocketCase{"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80"},
        SocketCase{"10.0.0.1:080", "10.0.0.1:80"}, SocketCase{"localhost:50051", std::nullopt},
        SocketCase{"grpc.internal:50051", std::nullopt}, SocketCase{"0.0.0.0", std::nullopt},
        SocketCase{"0.0.0.0:", std::nullopt}, SocketCase{"0.0.0.0:65536", std::nullopt},
        SocketCase{"0.0.0.0:-1", std::nullopt}, SocketCase{"0.0.0.0:+80", std::nullopt},
        SocketCase{"::1:50051", std::nullopt}, SocketCase{"[::1]", std::nullopt},
        SocketCase{"[::1]50051", std::nullopt}, SocketCase{"[1.2.3.4]:80", std::nullopt},
        SocketCase{" 1.2.3.4:80", std::nullopt}, SocketCase{"1.2.3.4:80 ", std::nullopt},
        SocketCase{"", std::nullopt}, SocketCase{":80", std::nullopt}),
    [](const auto& info) { return case_name(info.index, info.param.text); });

TEST(TrustedProxyChoiceTest, NetworkListWinsWhenItHasEntries) {
  // The result is dereferenced unchecked, so this helper may only be given valid ranges.
  const auto net = [](std::string_view text) { return *IpNetwork::parse_trusted_proxy(text); };
  Config config;
  EXPECT_TRUE(trusted_proxies(config).empty());

  // With the network list still empty, the list of the device login section is the fallback.
  config.device_login.trusted_proxies = {net("192.168.0.0/16")};
  EXPECT_EQ(trusted_proxies(config), config.device_login.trusted_proxies);

  config.network.trusted_proxies = {net("10.0.0.0/8")};
  EXPECT_EQ(trusted_proxies(config), config.network.trusted_proxies);
}

}  // namespace
}  // namespace quorvel::config::config_ip_network_test
