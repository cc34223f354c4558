// How every REST endpoint of the metric service answers its failures: each refusal by its kind
// with the service's message, an unknown SDK client as a missing record, and store failures as
// the generic 500 whose database text reaches only the log.
#include "rest/metric_error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace quorvel::rest::metric_error_test {
namespace {

using logic::MetricError;

// Refusals keep the service's message, but the unavailable kind is answered as a 500 with the
// generic text, so "client lookup unavailable" must not reach the caller. The unknown client
// carries only an id, from which the message is built.
TEST(MetricErrorAnswers, EachKindHasItsStatusAndMessage) {
  const Uuid client = *Uuid::parse("4b2f8a3c-7d1e-4f6a-9b0c-2d3e4f5a6b7c");
  // The error word is the general name of the answer's kind and is checked apart from the optional
  // code, which stays empty for these cases. Two cases share "not_found" and differ only in
  // message.
  struct Case {
    const char* name;
    MetricError error;
    unsigned status;
    std::string error_word;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"invalid", MetricError::invalid_input("invalid client_id"), 400, "invalid_input",
       "invalid client_id"},
      {"unknown client", MetricError::client_not_found(client), 404, "not_found",
       "Record not found for id " + client.to_string()},
      {"missing", MetricError::not_found("metric clicks not found"), 404, "not_found",
       "metric clicks not found"},
      {"taken", MetricError::already_exists("signup"), 409, "conflict", "signup"},
      {"who", MetricError::unauthenticated("client_secret mismatch"), 401, "unauthorized",
       "client_secret mismatch"},
      {"refused", MetricError::permission_denied("client is disabled"), 403, "forbidden",
       "client is disabled"},
      {"down", MetricError::unavailable("client lookup unavailable"), 500, "internal",
       "Internal server error"},
  };
  for (const auto& c : cases) {
    const ApiError answer = metric_api_error(c.error);
    EXPECT_EQ(answer.status_code(), c.status) << c.name;
    EXPECT_EQ(answer.error_name(), c.error_word) << c.name;
    EXPECT_EQ(answer.message(), c.message) << c.name;
    EXPECT_EQ(answer.code(), std::nullopt) << c.name;
  }
}

TEST(MetricErrorAnswers, AStoreFailureIsLoggedAndAnsweredWithoutItsText) {
  // The capture must exist before the call below, or the record would be written before anything
  // listens.
  testing::LogCapture logs;
  const ApiError answer = metric_api_error(
      MetricError::database(ServiceError::database({.message = "relation metric_events gone"})));
  EXPECT_EQ(answer.status_code(), 500u);
  // Full equality, so database text appended to the generic message would fail here too.
  EXPECT_EQ(answer.message(), "Internal server error");
  const auto records = logs.records();
  // Other records may be present; one must have the error level, the prefix and the database text
  // together.
  EXPECT_TRUE(std::ranges::any_of(records, [](const testing::LogRecord& record) {
    return record.level == spdlog::level::err &&
           record.message.starts_with("Metric store failed: ") &&
           record.message.find("relation metric_events gone") != std::string::npos;
  }));
}

}  // namespace
}  // namespace quorvel::rest::metric_error_test
