// How the dashboard endpoints answer a failure of the evaluation records: a refusal with its own
// message, a missing record as not found, and a database failure as the generic 500 whose
// detail goes to the log only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logic/delivery/feature_evaluation.hpp"
#include "rest/insight/dashboards/dashboard_evaluations.hpp"

namespace quorvel::rest::evaluation_error_answer_test {
namespace {

using logic::FeatureEvaluationError;

TEST(EvaluationErrorAnswer, EachKindHasItsStatusAndMessage) {
  struct Case {
    FeatureEvaluationError error;
    unsigned status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {FeatureEvaluationError::invalid_input("Time range cannot exceed 30 days"), 400,
       "Time range cannot exceed 30 days"},
      {FeatureEvaluationError::not_found(), 404, "Record not found"},
      {FeatureEvaluationError::database(DatabaseFailure{
           .message = "relation \"feature_evaluations\" does not exist", .sqlstate = "42P01"}),
       500, "Internal server error"},
  };
  for (const Case& c : cases) {
    const ApiError answer = map_evaluation_error(c.error);
    EXPECT_EQ(answer.status_code(), c.status) << c.message;
    EXPECT_EQ(answer.message(), c.message);
    EXPECT_FALSE(answer.code().has_value()) << c.message;
    EXPECT_FALSE(answer.details().has_value()) << c.message;
  }
}

}  // namespace
}  // namespace quorvel::rest::evaluation_error_answer_test
