// The OpenFeature remote-evaluation protocol's core operations, as its providers call them.
#include "openapi/operations/tables.hpp"

namespace quorvel::openapi {

namespace {

// Both operations use this text for 413, each with its own failure schema. The limit counts twice:
// a compressed body that arrives under it but grows past it when decoded is refused as well.
constexpr const char* kTooLarge =
    "Payload too large: the body passes the limit, before or after content decoding (GENERAL)";
// Shared by the 503 of both operations. The waiting time is mentioned only in this text; the
// entries declare no Retry-After header of their own.
constexpr const char* kUnreachable =
    "Service unavailable: the database is unreachable; Retry-After gives the seconds to wait";

}  // namespace

// Paths, schema names and camelCase operation ids belong to the OpenFeature protocol, which is why
// they sit outside /api/v1 and differ in style from the other tables. Renaming a path would cut
// off the providers that call it.
std::vector<Operation> remote_evaluation_operations() {
  // Refusals use answer with a named schema instead of fault, because the protocol has its own
  // error bodies; only 401 and 304 are bare. The bulk call has no 404, and its ETag works as a
  // round trip: a client sends the tag of a 200 back in If-None-Match and gets 304 while it is
  // current. The header is optional, so a first call goes without it.
  return {
      {.method = "POST",
       .path = "/ofrep/v1/evaluate/flags/{key}",
       .operation_id = "evaluateFlag",
       .tag = "OFREP Core",
       .summary = "Evaluate A Single Feature Flag",
       .parameters = {in_path("key", "The unique identifier (key) of the feature flag")},
       .body = json_body("evaluationRequest"),
       .responses = {answer(200, "Successful flag evaluation", ref("serverEvaluationSuccess")),
                     answer(400,
                            "Bad evaluation request; PARSE_ERROR also for a path that cannot be "
                            "decoded and a body whose Content-Encoding is unknown or broken",
                            ref("evaluationFailure")),
                     bare(401, "Unauthorized: the API key is missing or names no enabled client"),
                     answer(403, "Forbidden: a Web client's key from an origin it does not list",
                            ref("generalErrorResponse")),
                     answer(404, "Flag not found, or without a stage in the client's environment",
                            ref("flagNotFound")),
                     answer(413, kTooLarge, ref("evaluationFailure")),
                     answer(500, "Internal server error", ref("generalErrorResponse")),
                     answer(503, kUnreachable, ref("generalErrorResponse"))},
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
                     answer(400,
                            "Bad evaluation request; PARSE_ERROR also for a body whose "
                            "Content-Encoding is unknown or broken",
                            ref("bulkEvaluationFailure")),
                     bare(401, "Unauthorized: the API key is missing or names no enabled client"),
                     answer(403, "Forbidden: a Web client's key from an origin it does not list",
                            ref("generalErrorResponse")),
                     answer(413, kTooLarge, ref("bulkEvaluationFailure")),
                     answer(500, "Internal server error", ref("generalErrorResponse")),
                     answer(503, kUnreachable, ref("generalErrorResponse"))},
       .access = Access::kSdkKey},
  };
}

}  // namespace quorvel::openapi
