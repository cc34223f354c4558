// Which address a request is taken to come from, and the one warning about an ignored
// forwarded header.
#include "middleware/client_ip.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/message.hpp"
#include "support/log_capture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::middleware::client_ip_test {
namespace {

using quorvel::testing::LogCapture;

constexpr std::string_view kTarget = "cindral_backend::logic::client_ip";

std::vector<config::IpNetwork> networks(const std::vector<std::string>& entries) {
  std::vector<config::IpNetwork> result;
  for (const auto& entry : entries)
    result.push_back(config::IpNetwork::parse_trusted_proxy(entry).value());
  return result;
}

http::Request request_from(std::optional<std::string> peer,
                           const std::vector<std::string>& forwarded_lines = {}) {
  http::Request request;
  request.peer_address = std::move(peer);
  request.peer_port = 40000;
  for (const auto& line : forwarded_lines) request.headers.add("X-Forwarded-For", line);
  return request;
}

std::optional<std::string> resolve_text(const ClientIpResolver* resolver,
                                        const http::Request& request) {
  auto address = ClientIpResolver::resolve(resolver, request);
  if (!address) return std::nullopt;
  return address->to_string();
}

std::string warning_for(std::string_view peer) {
  const std::string p(peer);
  return "A request from " + p + " carries X-Forwarded-For, but " + p +
         " is not a trusted proxy, so the header is ignored. Only if " + p +
         " is a reverse proxy you operate, list it in [network] trusted_proxies; otherwise all "
         "clients behind that proxy share one login rate-limit bucket. This warning is logged "
         "once.";
}

std::size_t warnings(const LogCapture& capture) {
  std::size_t n = 0;
  for (const auto& record : capture.records()) n += record.target == kTarget;
  return n;
}

struct ResolveCase {
  std::string name;
  std::vector<std::string> trusted;
  std::optional<std::string> peer;
  std::vector<std::string> forwarded_lines;
  std::optional<std::string> expected;
};

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, FindsTheCaller) {
  const auto& c = GetParam();
  LogCapture capture;  // keeps the occasional warning out of the test output
  ClientIpResolver resolver(networks(c.trusted));
  EXPECT_EQ(resolve_text(&resolver, request_from(c.peer, c.forwarded_lines)), c.expected);
}

const std::vector<std::string> kTen = {"10.0.0.0/8"};

INSTANTIATE_TEST_SUITE_P(
    Table, ResolveTest,
    ::testing::Values(
        ResolveCase{"NoPeer", kTen, std::nullopt, {"203.0.113.9"}, std::nullopt},
        ResolveCase{"UnparsablePeerCountsAsNone", kTen, "not-an-ip", {}, std::nullopt},
        ResolveCase{"NoHeader", kTen, "10.0.0.5", {}, "10.0.0.5"},
        ResolveCase{"NothingTrusted", {}, "10.0.0.5", {"203.0.113.9"}, "10.0.0.5"},
        ResolveCase{"UntrustedPublicPeer", kTen, "203.0.113.50", {"198.51.100.1"}, "203.0.113.50"},
        ResolveCase{
            "TrustedHopSkipped", kTen, "10.0.0.5", {"203.0.113.9, 10.0.0.7"}, "203.0.113.9"},
        ResolveCase{"RightmostUntrustedWins",
                    kTen,
                    "10.0.0.5",
                    {"198.51.100.1, 203.0.113.9"},
                    "203.0.113.9"},
        ResolveCase{
            "AllTrustedGivesLeftmost", kTen, "10.0.0.5", {"10.0.0.8, 10.0.0.7"}, "10.0.0.8"},
        ResolveCase{"GarbageStopsTheWalk", kTen, "10.0.0.5", {"garbage, 10.0.0.7"}, "10.0.0.7"},
        ResolveCase{
            "RightmostGarbageGivesPeer", kTen, "10.0.0.5", {"203.0.113.9, garbage"}, "10.0.0.5"},
        ResolveCase{"HostNameStopsTheWalk", kTen, "10.0.0.5", {"proxy.example"}, "10.0.0.5"},
        ResolveCase{
            "EmptyEntryStopsTheWalk", kTen, "10.0.0.5", {"203.0.113.9,,10.0.0.7"}, "10.0.0.7"},
        ResolveCase{"EmptyHeaderValue", kTen, "10.0.0.5", {""}, "10.0.0.5"},
        ResolveCase{
            "InvalidUtf8StopsTheWalk", kTen, "10.0.0.5", {"203.0.113.9, 10.0.0.7\xff"}, "10.0.0.5"},
        ResolveCase{"SeveralHeaderLinesFormOneChain",
                    kTen,
                    "10.0.0.5",
                    {"203.0.113.9", "10.0.0.7"},
                    "203.0.113.9"},
        ResolveCase{"SeveralHeaderLinesLastLineNearest",
                    kTen,
                    "10.0.0.5",
                    {"198.51.100.1", "203.0.113.9, 10.0.0.7"},
                    "203.0.113.9"},
        ResolveCase{"BracketedIpv6WithPortAndSpaces",
                    kTen,
                    "10.0.0.5",
                    {"  [2001:db8::1]:443  "},
                    "2001:db8::1"},
        ResolveCase{"Ipv4WithPort", kTen, "10.0.0.5", {"203.0.113.9:8080"}, "203.0.113.9"},
        ResolveCase{
            "PortOutOfRangeStopsTheWalk", kTen, "10.0.0.5", {"203.0.113.9:70000"}, "10.0.0.5"},
        ResolveCase{
            "BracketedIpv4StopsTheWalk", kTen, "10.0.0.5", {"[203.0.113.9]:80"}, "10.0.0.5"},
        ResolveCase{
            "MappedEntryGivenAsIpv4", kTen, "10.0.0.5", {"::ffff:203.0.113.9"}, "203.0.113.9"},
        ResolveCase{"MappedEntryTrustedAsIpv4",
                    kTen,
                    "10.0.0.5",
                    {"203.0.113.9, ::ffff:10.0.0.7"},
                    "203.0.113.9"},
        ResolveCase{"MappedPeerTrustedAsIpv4",
                    kTen,
                    "::ffff:10.0.0.5",
                    {"203.0.113.9, 10.0.0.7"},
                    "203.0.113.9"},
        ResolveCase{"MappedPeerAnsweredAsIpv4",
                    kTen,
                    "::ffff:203.0.113.50",
                    {"198.51.100.1"},
                    "203.0.113.50"},
        ResolveCase{
            "Ipv6ProxyRange", {"2001:db8::/32"}, "2001:db8::5", {"198.51.100.7"}, "198.51.100.7"},
        ResolveCase{
            "Ipv4RangeDoesNotTrustIpv6Peer", kTen, "2001:db8::5", {"198.51.100.7"}, "2001:db8::5"},
        ResolveCase{"PrefixZeroTrustsTheWholeFamily",
                    {"0.0.0.0/0"},
                    "203.0.113.50",
                    {"198.51.100.1, 203.0.113.9"},
                    "198.51.100.1"}),
    [](const auto& info) { return info.param.name; });

TEST(ClientIpResolverTest, WithoutResolverThePeerAnswersAndTheHeaderIsIgnored) {
  LogCapture capture;
  EXPECT_EQ(resolve_text(nullptr, request_from("10.0.0.5", {"203.0.113.9"})), "10.0.0.5");
  EXPECT_EQ(resolve_text(nullptr, request_from("::ffff:10.0.0.5")), "10.0.0.5");
  EXPECT_EQ(resolve_text(nullptr, request_from("2001:db8::1")), "2001:db8::1");
  EXPECT_EQ(resolve_text(nullptr, request_from(std::nullopt, {"203.0.113.9"})), std::nullopt);
  EXPECT_EQ(warnings(capture), 0u);
}

TEST(ClientIpResolverTest, HeaderNameIsMatchedWithoutRegardToCase) {
  ClientIpResolver resolver(networks(kTen));
  auto request = request_from("10.0.0.5");
  request.headers.add("x-forwarded-for", "203.0.113.9");
  request.headers.add("X-FORWARDED-FOR", "10.0.0.7");
  EXPECT_EQ(resolve_text(&resolver, request), "203.0.113.9");
}

TEST(ClientIpResolverTest, IgnoredHeaderFromInternalPeerIsWarnedAboutOnce) {
  LogCapture capture;
  ClientIpResolver resolver({});
  const auto request = request_from("10.0.0.5", {"203.0.113.9"});

  EXPECT_EQ(resolve_text(&resolver, request), "10.0.0.5");
  ASSERT_EQ(warnings(capture), 1u);
  const auto record = capture.records().front();
  EXPECT_EQ(record.level, spdlog::level::warn);
  EXPECT_EQ(record.message, warning_for("10.0.0.5"));

  EXPECT_EQ(resolve_text(&resolver, request), "10.0.0.5");
  EXPECT_EQ(resolve_text(&resolver, request_from("192.168.1.1", {"203.0.113.9"})), "192.168.1.1");
  EXPECT_EQ(warnings(capture), 1u);
}

TEST(ClientIpResolverTest, PublicPeerOrMissingHeaderLeavesTheWarningForLater) {
  LogCapture capture;
  ClientIpResolver resolver({});
  EXPECT_EQ(resolve_text(&resolver, request_from("203.0.113.50", {"198.51.100.1"})),
            "203.0.113.50");
  EXPECT_EQ(resolve_text(&resolver, request_from("10.0.0.5")), "10.0.0.5");
  EXPECT_EQ(warnings(capture), 0u);

  // Neither of those used up the one warning.
  resolve_text(&resolver, request_from("10.0.0.5", {"203.0.113.9"}));
  EXPECT_EQ(warnings(capture), 1u);
}

TEST(ClientIpResolverTest, TrustedInternalPeerCausesNoWarning) {
  LogCapture capture;
  ClientIpResolver resolver(networks(kTen));
  resolve_text(&resolver, request_from("10.0.0.5", {"garbage"}));
  EXPECT_EQ(warnings(capture), 0u);
}

TEST(ClientIpResolverTest, MappedPeerIsNamedInItsIpv4FormInTheWarning) {
  LogCapture capture;
  ClientIpResolver resolver({});
  EXPECT_EQ(resolve_text(&resolver, request_from("::ffff:10.0.0.5", {"203.0.113.9"})), "10.0.0.5");
  EXPECT_EQ(capture.count(warning_for("10.0.0.5")), 1u);
}

struct RangeCase {
  std::string peer;
  bool warns;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.peer; }

class WarningRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(WarningRangeTest, WarnsOnlyForInternalPeers) {
  const auto& c = GetParam();
  LogCapture capture;
  ClientIpResolver resolver({});
  resolve_text(&resolver, request_from(c.peer, {"203.0.113.9"}));
  EXPECT_EQ(capture.count(warning_for(c.peer)), c.warns ? 1u : 0u);
  EXPECT_EQ(warnings(capture), c.warns ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, WarningRangeTest,
    ::testing::Values(RangeCase{"10.255.255.255", true}, RangeCase{"11.0.0.1", false},
                      RangeCase{"100.64.0.1", true}, RangeCase{"100.127.255.255", true},
                      RangeCase{"100.128.0.1", false}, RangeCase{"127.0.0.1", true},
                      RangeCase{"169.254.10.1", true}, RangeCase{"169.255.0.1", false},
                      RangeCase{"172.16.0.1", true}, RangeCase{"172.31.255.255", true},
                      RangeCase{"172.32.0.1", false}, RangeCase{"192.168.0.1", true},
                      RangeCase{"192.169.0.1", false}, RangeCase{"::1", true},
                      RangeCase{"::2", false}, RangeCase{"fc00::1", true},
                      RangeCase{"fd12::1", true}, RangeCase{"fe80::1", true},
                      RangeCase{"febf::1", true}, RangeCase{"fec0::1", false},
                      RangeCase{"2001:db8::1", false}),
    [](const auto& info) {
      std::string name = std::to_string(info.index);
      for (char c : info.param.peer) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(ClientIpResolverTest, ConcurrentCallersWriteTheWarningOnce) {
  LogCapture capture;
  ClientIpResolver resolver({});
  const auto request = request_from("10.0.0.5", {"203.0.113.9"});
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) EXPECT_EQ(resolve_text(&resolver, request), "10.0.0.5");
    });
  }
  threads.clear();
  EXPECT_EQ(warnings(capture), 1u);
}

}  // namespace
}  // namespace quorvel::middleware::client_ip_test
