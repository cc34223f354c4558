// The libcurl transport refuses, before it connects, any request line or header that could
// change the framing of what it sends, whatever header carries it; what may stand in a header
// line goes out as given.
#include "outbound/outgoing_http.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/integrations/fake_jira.hpp"
#include "support/log_capture.hpp"
#include "support/outbound_allow.hpp"

namespace quorvel::outbound::outgoing_http_test {
namespace {

TEST(OutgoingHttpHeaders, AnythingThatCouldSplitALineIsRefusedBeforeAConnection) {
  testing::FakeJira site;
  const std::string url = site.base_url() + "/rest/api/2/myself";
  const struct {
    const char* name;
    std::string method;
    OutgoingHeaders headers;
    bool sent;
    std::optional<std::string> authorization;  // as the site read it, when sent
  } cases[] = {
      {"plain", "GET", {{"Authorization", "Bearer a"}}, true, "Bearer a"},
      {"tab inside a value", "GET", {{"Authorization", "Bearer a\tb"}}, true, "Bearer a\tb"},
      {"empty value", "GET", {{"Authorization", ""}}, true, ""},
      {"line feed in another header", "GET", {{"X-Note", "a\nb"}}, false, std::nullopt},
      {"carriage return", "GET", {{"X-Note", "a\rX-Injected: 1"}}, false, std::nullopt},
      {"NUL", "GET", {{"X-Note", std::string("a\0b", 3)}}, false, std::nullopt},
      {"DEL", "GET", {{"X-Note", "a\x7f"}}, false, std::nullopt},
      {"space in a name", "GET", {{"X Note", "a"}}, false, std::nullopt},
      {"colon in a name", "GET", {{"X-Note:", "a"}}, false, std::nullopt},
      {"empty name", "GET", {{"", "a"}}, false, std::nullopt},
      {"line break in the method", "GET / HTTP/1.1\r\nX-Injected: 1\r\n", {}, false, std::nullopt},
      {"empty method", "", {}, false, std::nullopt},
  };
  std::size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = curl_outgoing_http()->send(
        {.method = c.method, .url = url, .headers = c.headers, .body = std::nullopt}, {});
    if (!c.sent) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), OutgoingFailure::Connect);
      EXPECT_EQ(site.calls().size(), calls) << "the request reached the site";
      continue;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    ASSERT_EQ(site.calls().size(), ++calls);
    EXPECT_EQ(site.calls().back().authorization, c.authorization);
  }
}

// The address is judged where the connection is opened, after the name was resolved, so every
// spelling of an internal host is refused alike and nothing reaches it.
TEST(OutgoingHttpAddresses, InternalAddressesAreRefusedUnlessAllowed) {
  testing::FakeJira site;
  const std::string port = std::to_string(site.port());
  const auto call = [](const std::string& url) {
    return curl_outgoing_http()->send(
        {.method = "GET", .url = url + "/rest/api/2/myself", .headers = {}, .body = std::nullopt},
        {});
  };
  {
    const testing::ScopedAddressPolicy refuse_all(AddressPolicy{});
    const testing::LogCapture log;
    const std::vector<std::string> hosts = {"127.0.0.1", "0x7f000001", "2130706433", "localhost",
                                            "127.1"};
    for (const auto& host : hosts) {
      SCOPED_TRACE(host);
      const auto answer = call("http://" + host + ":" + port);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), OutgoingFailure::Connect);
    }
    EXPECT_TRUE(site.calls().empty()) << "a refused address was reached";
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "outgoing connection to 127.0.0.1 refused: a loopback address (list "
                             "it in [network] outbound_allow to allow it)"));
  }
  {
    const testing::ScopedAddressPolicy only_one(
        AddressPolicy({config::IpNetwork::parse_range("127.0.0.1", "range").value()}));
    const auto answer = call("http://127.0.0.1:" + port);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(site.calls().size(), 1u);
  }
}

}  // namespace
}  // namespace quorvel::outbound::outgoing_http_test
