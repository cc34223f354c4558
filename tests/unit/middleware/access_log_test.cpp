// The access log layer: one record per answered request, none for an error value.
#include "middleware/access_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <memory>
#include <regex>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "middleware/client_ip.hpp"
#include "support/log_capture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::middleware::access_log_test {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::LogCapture;
using quorvel::testing::LogRecord;

TEST(AccessLogFormatTest, RecordLine) {
  EXPECT_EQ(access_record("GET", "/api/v1/health", 200, 3, "10.0.0.5"),
            "GET /api/v1/health -> 200 (3 ms) [10.0.0.5]");
  EXPECT_EQ(access_record("PURGE", "/", 404, 0, "-"), "PURGE / -> 404 (0 ms) [-]");
  EXPECT_EQ(access_record("POST", "/api/v1/auth/login", 429, 12345, "2001:db8::1"),
            "POST /api/v1/auth/login -> 429 (12345 ms) [2001:db8::1]");
}

TEST(AccessLogFormatTest, ElapsedIsWholeMillisecondsWithTheRemainderDropped) {
  EXPECT_EQ(whole_millis(3900us), 3u);
  EXPECT_EQ(whole_millis(999900us), 999u);
  EXPECT_EQ(whole_millis(999999999ns), 999u);
  EXPECT_EQ(whole_millis(1s + 5ms), 1005u);
  EXPECT_EQ(whole_millis(999us), 0u);
  EXPECT_EQ(whole_millis(0ns), 0u);
  EXPECT_EQ(whole_millis(-5ms), 0u);
  EXPECT_EQ(whole_millis(std::chrono::hours(30)), 108000000u);
}

class AccessLogTest : public ::testing::Test {
 protected:
  AccessLogTest() {
    request_.method = "GET";
    request_.target = "/api/v1/audit?limit=5&offset=10";
    request_.path = "/api/v1/audit";
    request_.query = "limit=5&offset=10";
    request_.peer_address = "10.0.0.5";
    request_.peer_port = 51000;
  }

  http::HandlerResult run(const http::Next& next) {
    http::RequestContext ctx(request_, state_);
    return make_access_log()(ctx, next);
  }

  static http::Next answer(unsigned status) {
    return [status](http::RequestContext&) -> http::HandlerResult {
      auto response = http::Response::text(status, "body");
      response.headers.set("x-inner", "yes");
      return response;
    };
  }

  std::vector<LogRecord> access_records() const {
    std::vector<LogRecord> result;
    for (auto& record : capture_.records()) {
      if (record.target == kAccessLogTarget) result.push_back(record);
    }
    return result;
  }

  // The one access record, with its variable elapsed time replaced by "N".
  std::string only_line() const {
    const auto records = access_records();
    EXPECT_EQ(records.size(), 1u);
    if (records.size() != 1) return {};
    EXPECT_EQ(records[0].level, spdlog::level::info);
    return std::regex_replace(records[0].message, std::regex(R"(\(\d+ ms\))"), "(N ms)");
  }

  LogCapture capture_;
  app::AppState state_;
  http::Request request_;
};

TEST_F(AccessLogTest, AnswerIsLoggedWithThePathWithoutQueryAndPassedOnUnchanged) {
  auto result = run(answer(200));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 200u);
  EXPECT_EQ(result->body, "body");
  EXPECT_EQ(result->headers.get("x-inner"), "yes");
  EXPECT_EQ(only_line(), "GET /api/v1/audit -> 200 (N ms) [10.0.0.5]");
}

TEST_F(AccessLogTest, RefusalsOfInnerLayersAreLoggedWithTheirStatus) {
  request_.method = "DELETE";
  ASSERT_TRUE(run(answer(401)).has_value());
  EXPECT_EQ(only_line(), "DELETE /api/v1/audit -> 401 (N ms) [10.0.0.5]");
}

TEST_F(AccessLogTest, ErrorValueIsReturnedWithoutARecord) {
  auto result = run([](http::RequestContext&) -> http::HandlerResult {
    return std::unexpected(http::ApiError::forbidden("no"));
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), http::ApiErrorKind::Forbidden);
  EXPECT_EQ(result.error().message(), "no");
  EXPECT_TRUE(access_records().empty());
}

TEST_F(AccessLogTest, UnknownClientIsWrittenAsDash) {
  request_.peer_address.reset();
  run(answer(204));
  EXPECT_EQ(only_line(), "GET /api/v1/audit -> 204 (N ms) [-]");
}

TEST_F(AccessLogTest, EmptyPathIsWrittenAsRoot) {
  request_.path.clear();
  request_.method = "OPTIONS";
  run(answer(404));
  EXPECT_EQ(only_line(), "OPTIONS / -> 404 (N ms) [10.0.0.5]");
}

TEST_F(AccessLogTest, ClientComesFromTheResolverOfTheApplicationData) {
  request_.headers.add("X-Forwarded-For", "203.0.113.9, 10.0.0.7");
  run(answer(200));
  // No resolver registered: the peer, and the header is not read.
  EXPECT_EQ(only_line(), "GET /api/v1/audit -> 200 (N ms) [10.0.0.5]");

  capture_.clear();
  state_.client_ip = std::make_shared<const middleware::ClientIpResolver>(
      std::vector{config::IpNetwork::parse_trusted_proxy("10.0.0.0/8").value()});
  run(answer(200));
  EXPECT_EQ(only_line(), "GET /api/v1/audit -> 200 (N ms) [203.0.113.9]");

  capture_.clear();
  request_.headers = {};
  request_.peer_address = "::ffff:198.51.100.4";
  run(answer(200));
  EXPECT_EQ(only_line(), "GET /api/v1/audit -> 200 (N ms) [198.51.100.4]");
}

// Every peer is named as the resolver names it, whether its text is taken as it is (a
// canonical IPv4 peer without a forwarded header) or parsed and formatted again.
TEST_F(AccessLogTest, PeersAreNamedInTheirCanonicalForm) {
  const struct {
    std::string_view peer;
    std::string_view named;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::ffff:10.0.0.5", "10.0.0.5"},
      {"2001:DB8::1", "2001:db8::1"},
      {"010.0.0.5", ""},
      {"10.0.0.256", ""},
      {"10.0.0", ""},
      {"10.0.0.5.", ""},
      {"10..0.5", ""},
      {"not an address", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    capture_.clear();
    request_.peer_address = std::string(c.peer);
    const auto resolved = ClientIpResolver::resolve(nullptr, request_);
    const std::string expected = resolved ? resolved->to_string() : std::string("-");
    if (!c.named.empty()) {
      EXPECT_EQ(expected, c.named);
    }
    run(answer(200));
    EXPECT_EQ(only_line(), "GET /api/v1/audit -> 200 (N ms) [" + expected + "]");
  }
}

TEST_F(AccessLogTest, RequestIsCapturedBeforeInnerLayersChangeIt) {
  run([](http::RequestContext& ctx) -> http::HandlerResult {
    ctx.request().method = "POST";
    ctx.request().path = "/elsewhere";
    ctx.request().peer_address = "192.0.2.1";
    return http::Response::empty(201);
  });
  EXPECT_EQ(only_line(), "GET /api/v1/audit -> 201 (N ms) [10.0.0.5]");
}

TEST_F(AccessLogTest, NothingIsWrittenWhileInfoIsDisabledForTheTarget) {
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10);
  log::LogSetup setup;
  setup.root_level = spdlog::level::trace;
  setup.root_sinks.push_back(ring);
  setup.rules.push_back({std::string(kAccessLogTarget), spdlog::level::warn, {}, true});
  log::configure(setup);
  run(answer(200));
  log::flush_all();
  EXPECT_TRUE(ring->last_raw().empty());

  setup.rules.clear();
  log::configure(setup);
  run(answer(200));
  log::flush_all();
  EXPECT_EQ(ring->last_raw().size(), 1u);
}

}  // namespace
}  // namespace quorvel::middleware::access_log_test
