// How the canary endpoints answer each failure of the canary service: its own refusals by kind,
// the flag store's errors as every handler answers them, the metric service's by its kind, and
// store failures as the generic 500 that shows nothing of the database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logic/governance/canary.hpp"
#include "rest/governance/canary_gates.hpp"

namespace quorvel::rest::canary_error_test {
namespace {

using logic::CanaryError;
using logic::MetricError;

TEST(CanaryErrorAnswers, EachKindHasItsStatusAndMessage) {
  const Uuid missing = *Uuid::parse("4b2f8a3c-7d1e-4f6a-9b0c-2d3e4f5a6b7c");
  const auto database = ServiceError::database({.message = "connection refused"});
  struct Case {
    const char* name;
    CanaryError error;
    unsigned status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"invalid input", CanaryError::invalid_input("minSampleSize must be greater than 0"), 400,
       "minSampleSize must be greater than 0"},
      {"not found", CanaryError::not_found("canary gate x not found"), 404,
       "canary gate x not found"},
      {"gate store", CanaryError::database(database), 500, "Internal server error"},
      {"flag store, missing", CanaryError::service(ServiceError::not_found(missing)), 404,
       ApiError::from(ServiceError::not_found(missing)).message()},
      {"flag store, failing", CanaryError::service(database), 500, "Internal server error"},
      {"metrics, invalid", CanaryError::metric(MetricError::invalid_input("bad")), 400, "bad"},
      {"metrics, missing", CanaryError::metric(MetricError::not_found("gone")), 404, "gone"},
      {"metrics, taken", CanaryError::metric(MetricError::already_exists("k")), 409, "k"},
      {"metrics, who", CanaryError::metric(MetricError::unauthenticated("who")), 401, "who"},
      {"metrics, refused", CanaryError::metric(MetricError::permission_denied("no")), 403, "no"},
      {"metrics, store", CanaryError::metric(MetricError::database(database)), 500,
       "Internal server error"},
      {"metrics, down", CanaryError::metric(MetricError::unavailable("down")), 500,
       "Internal server error"},
  };
  for (const auto& c : cases) {
    const ApiError answer = canary_error_response(c.error);
    EXPECT_EQ(answer.status_code(), c.status) << c.name;
    EXPECT_EQ(answer.message(), c.message) << c.name;
    EXPECT_EQ(answer.code(), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::rest::canary_error_test
