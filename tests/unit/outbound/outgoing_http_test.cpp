// The libcurl transport refuses, before it connects, any request line or header that could
// change the framing of what it sends, whatever header carries it; what may stand in a header
// line goes out as given. Its failures say which kind they are, in words that never name the
// site.
#include "outbound/outgoing_http.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/integrations/fake_jira.hpp"
#include "support/integrations/loopback_http_server.hpp"
#include "support/log_capture.hpp"
#include "support/outbound_allow.hpp"

namespace quorvel::outbound::outgoing_http_test {
namespace {

using testing::LoopbackHttpServer;
using testing::LoopbackReply;
using testing::LoopbackRequest;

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
      EXPECT_EQ(answer.error().kind, OutgoingFailure::Request);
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
      EXPECT_EQ(answer.error().kind, OutgoingFailure::Connect);
      EXPECT_EQ(answer.error().description, OutgoingError(OutgoingFailure::Connect).description);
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

// Without an answer, the failure says whether the time ran out, no connection came about, or
// the request itself could not be made; libcurl's sentence for it never names the site.
TEST(OutgoingHttpFailures, EachFailureWithoutAnAnswerHasItsKind) {
  LoopbackHttpServer site([](LoopbackRequest request) {
    if (request.target == "/stall") return LoopbackReply{.stall = true};
    if (request.target == "/hang-up") return LoopbackReply{.raw = std::string()};
    return LoopbackReply{.status = 204};
  });
  LoopbackHttpServer closed([](LoopbackRequest) { return LoopbackReply{}; });
  closed.close_listener();
  const struct {
    const char* name;
    std::string url;
    OutgoingFailure kind;
  } cases[] = {
      {"the time ran out before the headers", site.base_url() + "/stall", OutgoingFailure::Timeout},
      {"nobody listens", closed.base_url() + "/", OutgoingFailure::Connect},
      {"a scheme the transport does not speak",
       "ftp://127.0.0.1:" + std::to_string(site.port()) + "/", OutgoingFailure::Request},
      {"a URL that does not parse", "http://[127.0.0.1:" + std::to_string(site.port()) + "/",
       OutgoingFailure::Request},
      {"the site hangs up without an answer", site.base_url() + "/hang-up",
       OutgoingFailure::Request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = curl_outgoing_http()->send(
        {.method = "GET", .url = c.url, .headers = {}, .body = std::nullopt},
        {.total = std::chrono::milliseconds(300), .max_body_bytes = 1024});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.kind);
    EXPECT_FALSE(answer.error().description.empty());
    EXPECT_EQ(answer.error().description.find("127.0.0.1"), std::string::npos)
        << answer.error().description;
    EXPECT_EQ(answer.error().description.find(std::to_string(site.port())), std::string::npos);
  }
}

// Once the headers are in, the call answers; a body whose reading broke off says why, so that a
// caller can tell a time limit from a lost connection. A body stopped at the cap is no failure.
TEST(OutgoingHttpFailures, ABodyCutShortSaysWhy) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  LoopbackHttpServer site([&](LoopbackRequest request) {
    if (request.target == "/stall") return LoopbackReply{.raw = head + "0123456789", .stall = true};
    if (request.target == "/hang-up") return LoopbackReply{.raw = head + "0123456789"};
    return LoopbackReply{.body = std::string(100, 'b')};
  });
  const struct {
    const char* name;
    std::string path;
    std::size_t max_body_bytes;
    std::string body;
    std::optional<OutgoingFailure> failure;
  } cases[] = {
      {"whole", "/whole", 1024, std::string(100, 'b'), std::nullopt},
      {"stopped at the cap", "/whole", 40, std::string(40, 'b'), std::nullopt},
      {"the time ran out", "/stall", 1024, "0123456789", OutgoingFailure::Timeout},
      {"the site hung up", "/hang-up", 1024, "0123456789", OutgoingFailure::Request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = curl_outgoing_http()->send(
        {.method = "GET", .url = site.base_url() + c.path, .headers = {}, .body = std::nullopt},
        {.total = std::chrono::milliseconds(300), .max_body_bytes = c.max_body_bytes});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, c.body);
    ASSERT_EQ(answer->body_failure.has_value(), c.failure.has_value());
    if (c.failure) {
      EXPECT_EQ(answer->body_failure->kind, *c.failure);
      EXPECT_FALSE(answer->body_failure->description.empty());
    }
  }
}

}  // namespace
}  // namespace quorvel::outbound::outgoing_http_test
