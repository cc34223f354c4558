// The OpenFeature remote-evaluation protocol's core operations, as its providers call them.
#include "openapi/operations/tables.hpp"

namespace quorvel::openapi {

std::vector<Operation> remote_evaluation_operations() {
  return {
      {.method = "POST",
       .path = "/ofrep/v1/evaluate/flags/{key}",
       .operation_id = "evaluateFlag",
       .tag = "OFREP Core",
       .summary = "Evaluate A Single Feature Flag",
       .parameters = {in_path("key", "The unique identifier (key) of the feature flag")},
       .body = json_body("evaluationRequest"),
       .responses = {answer(200, "Successful flag evaluation", ref("serverEvaluationSuccess")),
                     answer(400, "Bad evaluation request", ref("evaluationFailure")),
                     bare(401, "Unauthorized: the API key is missing or names no enabled client"),
                     answer(403, "Forbidden: a Web client's key from an origin it does not list",
                            ref("generalErrorResponse")),
                     answer(404, "Flag not found, or without a stage in the client's environment",
                            ref("flagNotFound")),
                     answer(500, "Internal server error", ref("generalErrorResponse"))},
       .access = Access::kSdkKey},
      {.method = "POST",
       .path = "/ofrep/v1/evaluate/flags",
       .operation_id = "evaluateFlagsBulk",
       .tag = "OFREP Core",
       .summary = "Bulk Evaluate All Feature Flags",
       .parameters = {in_header("If-None-Match", str(),
                                "The ETag of an earlier bulk answer: answered 304 while it is "
                                "current")},
       .body = json_body("bulkEvaluationRequest"),
       .responses = {answer(200,
                            "Every enabled flag with a stage in the client's environment; the "
                            "ETag header names the answer",
                            ref("bulkEvaluationSuccess")),
                     bare(304, "Not modified: the If-None-Match tag is current"),
                     answer(400, "Bad evaluation request", ref("bulkEvaluationFailure")),
                     bare(401, "Unauthorized: the API key is missing or names no enabled client"),
                     answer(403, "Forbidden: a Web client's key from an origin it does not list",
                            ref("generalErrorResponse")),
                     answer(500, "Internal server error", ref("generalErrorResponse"))},
       .access = Access::kSdkKey},
  };
}

}  // namespace quorvel::openapi
