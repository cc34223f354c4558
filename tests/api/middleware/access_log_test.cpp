// The access log line of requests sent over HTTP to the application, and the client address it
// names: the TCP peer, or the caller a trusted proxy names in X-Forwarded-For.
#include "middleware/access_log.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/frame_fixture.hpp"
#include "app/app_state.hpp"
#include "config/ip_network.hpp"
#include "middleware/client_ip.hpp"
#include "rest/error.hpp"
#include "rest/routes.hpp"
#include "support/log_capture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::access_log_test {
namespace {

// One access record taken apart; the elapsed milliseconds are checked only for their form.
struct AccessLine {
  std::string method;
  std::string path;
  unsigned status = 0;
  std::string client;
};

std::optional<AccessLine> parse_access_line(const std::string& message) {
  static const std::regex kLine(R"(^(\S+) (\S+) -> (\d{3}) \((\d+) ms\) \[([^\]]+)\]$)");
  std::smatch match;
  if (!std::regex_match(message, match, kLine)) return std::nullopt;
  // stoul cannot throw here, as the pattern let through exactly three digits.
  return AccessLine{match[1], match[2], static_cast<unsigned>(std::stoul(match[3])), match[5]};
}

// Filters by target, so other output of the application, such as the untrusted-proxy warning, does
// not disturb the counts. The records are copies in the order of capture and outlive a later
// `logs.clear()`.
std::vector<LogRecord> access_records(const LogCapture& logs) {
  std::vector<LogRecord> result;
  for (const auto& record : logs.records()) {
    if (record.target == middleware::kAccessLogTarget) result.push_back(record);
  }
  return result;
}

// Throws on an entry that does not parse, so a mistyped network ends the test instead of quietly
// trusting less. An empty list gives a resolver that trusts nobody, which the last test tells
// apart from having no resolver.
std::shared_ptr<const middleware::ClientIpResolver> resolver_trusting(
    const std::vector<std::string>& entries) {
  std::vector<config::IpNetwork> networks;
  for (const auto& entry : entries) {
    auto network = config::IpNetwork::parse_trusted_proxy(entry);
    if (!network) throw std::runtime_error(network.error());
    networks.push_back(*network);
  }
  return std::make_shared<const middleware::ClientIpResolver>(std::move(networks));
}

// The application as start-up builds it, with a few more API routes: a resource with two
// methods (405 for the others), a handler that fails, and an inner layer standing in for a
// guard that answers a refusal itself or fails with an error value.
std::unique_ptr<ApiServer> application(
    std::shared_ptr<const middleware::ClientIpResolver> resolver) {
  auto state = std::make_shared<app::AppState>();
  // Set before app_settings is called, so that the settings are built from a state that already
  // holds the resolver; it may be null.
  state->client_ip = std::move(resolver);
  auto settings = rest::app_settings(*state).value();
  auto ok = [](http::RequestContext&) -> http::HandlerResult { return http::Response::empty(200); };
  // The pattern is listed as a resource besides its two routes. The table below expects 405 for
  // DELETE and PURGE on it, against 404 for a path that is not known.
  settings.routes.resources.push_back({.pattern = "/api/v1/audit"});
  settings.routes.routes.push_back(route("GET", "/api/v1/audit", ok));
  settings.routes.routes.push_back(route("POST", "/api/v1/audit", ok));
  settings.routes.routes.push_back(
      route("GET", "/api/v1/forbidden", [](http::RequestContext&) -> http::HandlerResult {
        // An error value from a handler, unlike the one from the layer below, is expected in the
        // log with its status 403.
        return std::unexpected(rest::ApiError::forbidden("Not yours"));
      }));
  // Covers the two ways a guard can refuse: a finished 401 response, which passes back through the
  // log layer and is recorded, and an error value, which leaves no record. Other paths go on to
  // the routes.
  settings.layers.push_back([](http::RequestContext& ctx, const http::Next& next) {
    const std::string& path = ctx.request().path;
    if (path == "/api/v1/guarded") return http::HandlerResult(http::Response::text(401, "no"));
    if (path == "/api/v1/failing") {
      return http::HandlerResult(std::unexpected(rest::ApiError::unauthorized("Token expired")));
    }
    return next(ctx);
  });
  return std::make_unique<ApiServer>(std::move(settings), state);
}

TEST(AccessLogOverHttp, OneLinePerAnsweredRequestWithPathStatusAndClient) {
  LogCapture logs;
  auto server = application(nullptr);
  auto client = server->client();
  // Taken from the running configuration, so that the preflight row really comes from the allowed
  // origin and gets its 200.
  const std::string origin = server->app().state().config->allowed_origin;

  struct Row {
    std::string method;
    std::string target;
    Headers headers;
    unsigned status;                         // of the answer
    std::optional<std::string> logged_path;  // nothing: no record
  };
  // The query must not reach the log: `/api/v1/audit?limit=5&offset=10` is logged as
  // `/api/v1/audit`, and a bare trailing `?` disappears too. Methods the routes do not know, such
  // as PURGE, are still logged as sent.
  const std::vector<Row> rows = {
      {"GET", "/api/v1/health", {}, 200, "/api/v1/health"},
      {"GET", "/api/v1/audit?limit=5&offset=10", {}, 200, "/api/v1/audit"},
      {"GET", "/api/v1/health?", {}, 200, "/api/v1/health"},
      {"GET", "/api/v1/nothing?x=1", {}, 404, "/api/v1/nothing"},
      {"GET", "/", {}, 404, "/"},
      {"DELETE", "/api/v1/audit", {}, 405, "/api/v1/audit"},
      {"GET", "/api/v1/forbidden", {}, 403, "/api/v1/forbidden"},
      {"GET", "/api/v1/guarded", {}, 401, "/api/v1/guarded"},
      {"PURGE", "/api/v1/audit", {}, 405, "/api/v1/audit"},
      // A preflight is answered by CORS, outside the logged chain.
      {"OPTIONS",
       "/api/v1/audit",
       {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}},
       200,
       std::nullopt},
      {"OPTIONS", "/api/v1/audit", {{"Origin", origin}}, 405, "/api/v1/audit"},
      // An error value of an inner layer becomes the answer after the log layer: no record.
      {"GET", "/api/v1/failing", {}, 401, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target);
    // Each row starts with no records, so the count of one below can come from this request alone.
    logs.clear();
    auto reply = client.request(row.method, row.target, row.headers);
    EXPECT_EQ(reply.status, row.status);

    const auto records = access_records(logs);
    if (!row.logged_path) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::info);
    const auto line = parse_access_line(records[0].message);
    ASSERT_TRUE(line.has_value()) << records[0].message;
    EXPECT_EQ(line->method, row.method);
    EXPECT_EQ(line->path, *row.logged_path);
    EXPECT_EQ(line->status, row.status);
    EXPECT_EQ(line->client, "127.0.0.1");
  }
}

// Four threads send five requests each, and every thread has a path of its own. Twenty whole lines
// must therefore fall into four groups of five; lines run together would fail to parse, and lost
// or mixed-up ones would shift a count.
TEST(AccessLogOverHttp, ConcurrentClientsEachGetTheirOwnLine) {
  LogCapture logs;
  auto server = application(nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // `i` is copied because the loop goes on changing it. The server can be captured by reference
    // since the threads are joined before it leaves scope.
    threads.emplace_back([&server, i] {
      auto client = server->client();
      for (int j = 0; j < 5; ++j) client.get("/api/v1/nothing/" + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();

  std::map<std::string, int> per_path;
  for (const auto& record : access_records(logs)) {
    const auto line = parse_access_line(record.message);
    ASSERT_TRUE(line.has_value()) << record.message;
    ++per_path[line->path];
  }
  ASSERT_EQ(per_path.size(), 4u);
  for (const auto& [path, count] : per_path) EXPECT_EQ(count, 5) << path;
}

// The server listens on 127.0.0.1, so every request's peer is the loopback address.
TEST(ClientAddressOverHttp, TrustedLoopbackProxyNamesTheRightmostUntrustedHop) {
  LogCapture logs;
  // The entries are loosely written on purpose of the rows below: host bits set in the first,
  // spaces around the slash in the second. Both must parse, or resolver_trusting throws.
  auto server = application(resolver_trusting({"127.0.0.1/8", "10.0.0.0 / 8"}));
  auto client = server->client();

  struct Row {
    std::string name;
    std::vector<std::string> forwarded;  // one X-Forwarded-For line each
    std::string client;
  };
  const std::vector<Row> rows = {
      {"no header", {}, "127.0.0.1"},
      {"one hop", {"203.0.113.9"}, "203.0.113.9"},
      {"trusted hops are skipped", {"203.0.113.9, 10.0.0.7, 127.0.0.3"}, "203.0.113.9"},
      {"left of the caller proves nothing", {"198.51.100.1, 203.0.113.9"}, "203.0.113.9"},
      {"every hop trusted", {"10.0.0.8, 10.0.0.7"}, "10.0.0.8"},
      {"walk stops at garbage", {"garbage, 10.0.0.7"}, "10.0.0.7"},
      {"garbage alone", {"not-an-address"}, "127.0.0.1"},
      {"two header lines are one chain", {"203.0.113.9", "10.0.0.7"}, "203.0.113.9"},
      {"address with port", {"203.0.113.9:51000"}, "203.0.113.9"},
      {"bracketed IPv6 with port", {"198.51.100.1,  [2001:db8::1]:443 "}, "2001:db8::1"},
      {"IPv6", {"2001:db8::2"}, "2001:db8::2"},
      {"IPv4-mapped", {"::ffff:203.0.113.9"}, "203.0.113.9"},
      {"mapped trusted hop", {"203.0.113.9, ::ffff:10.0.0.7"}, "203.0.113.9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    logs.clear();
    Headers headers;
    // Adds one header field per entry instead of a joined value, which is what lets a row send the
    // header twice.
    for (const auto& line : row.forwarded) headers.emplace_back("X-Forwarded-For", line);
    EXPECT_EQ(client.get("/api/v1/health", headers).status, 200u);
    const auto records = access_records(logs);
    ASSERT_EQ(records.size(), 1u);
    const auto line = parse_access_line(records[0].message);
    ASSERT_TRUE(line.has_value()) << records[0].message;
    EXPECT_EQ(line->client, row.client);
  }
}

TEST(ClientAddressOverHttp, WithoutTrustThePeerIsTheClient) {
  const std::string warning =
      "A request from 127.0.0.1 carries X-Forwarded-For, but 127.0.0.1 is not a trusted proxy, so "
      "the header is ignored. Only if 127.0.0.1 is a reverse proxy you operate, list it in "
      "[network] trusted_proxies; otherwise all clients behind that proxy share one login "
      "rate-limit bucket. This warning is logged once.";
  struct Row {
    std::string name;
    // Null means no resolver at all and brings no warning; a resolver that does not trust the peer
    // brings one.
    std::shared_ptr<const middleware::ClientIpResolver> resolver;
    std::size_t warnings;
  };
  const std::vector<Row> rows = {
      {"no resolver", nullptr, 0},
      {"nothing trusted", resolver_trusting({}), 1},
      {"only another network trusted", resolver_trusting({"10.0.0.0/8", "::1"}), 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Capture, application and client are new for each row. Two rows expect one warning each, so
    // "logged once" does not mean once per process.
    LogCapture logs;
    auto server = application(row.resolver);
    auto client = server->client();
    for (const std::string forwarded : {"203.0.113.9", "198.51.100.1, 10.0.0.7", "garbage"}) {
      EXPECT_EQ(client.get("/api/v1/health", {{"X-Forwarded-For", forwarded}}).status, 200u);
    }
    const auto records = access_records(logs);
    ASSERT_EQ(records.size(), 3u);
    for (const auto& record : records) {
      const auto line = parse_access_line(record.message);
      ASSERT_TRUE(line.has_value()) << record.message;
      EXPECT_EQ(line->client, "127.0.0.1");
    }
    EXPECT_EQ(logs.count(warning), row.warnings);  // at most once, however many requests
  }
}

}  // namespace
}  // namespace quorvel::testing::access_log_test
