// The developer status document: its fixed texts in their order, the base URL in every place
// that carries it, and the time in the RFC 3339 form the answer promises.
#include "logic/delivery/developer_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::logic::developer_status_test {
namespace {

using namespace std::chrono_literals;

// 2026-03-04T05:06:07Z.
const Timestamp kWholeSecond =
    std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s;

// The complete dumped text is compared, so a change to a fixed text, to the order of the members
// or to the spacing shows up here. The base URL appears in four places: the two URL members and
// the two example commands.
TEST(OfrepStatusDocument, CarriesTheFixedTextsInOrderAroundTheBaseUrl) {
  // The time is passed in rather than read from a clock, which makes the whole answer repeatable.
  // The expected text uses raw strings, so the backslashes in its last example are the escapes
  // that the JSON writer puts before inner quotes.
  const auto body =
      to_json(ofrep_status_response("https://flags.example.com/api/v1", kWholeSecond)).dump();
  // Compact, members in the documented order, the shell variables left for the reader's shell.
  EXPECT_EQ(
      body,
      R"({"status":"healthy","generatedAt":"2026-03-04T05:06:07+00:00",)"
      R"("restEvaluateUrl":"https://flags.example.com/api/v1/evaluate",)"
      R"("metricsIngestUrl":"https://flags.example.com/api/v1/metrics/track/system",)"
      R"("grpcEvaluation":"available via cindral-backend gRPC evaluation service",)"
      R"("authentication":["Bearer system-client token with evaluate scope for REST evaluation",)"
      R"("Bearer system-client token with metrics:write scope for token metrics ingestion",)"
      R"("Client id and client secret remain supported by SDK/gRPC ingestion paths"],)"
      R"("supportedEvaluationTypes":["boolean flags","string variants","number variants",)"
      R"("JSON variants","OpenFeature targetingKey contexts"],)"
      R"("capabilities":[{"name":"OpenFeature provider","status":"supported","notes":)"
      R"("REST evaluation accepts targetingKey, environmentId, featureKey, and context attributes."},)"
      R"({"name":"OFREP protocol","status":"supported","notes":"Quorvel implements the required )"
      R"(OFREP core single and bulk evaluation endpoints. Optional event stream metadata is )"
      R"(omitted until OFREP SSE change streams are available."},)"
      R"({"name":"Metrics ingestion","status":"supported","notes":"Client-secret ingestion and )"
      R"(scoped system-token ingestion are available."},)"
      R"({"name":"Streaming updates","status":"supported","notes":"gRPC streams and REST )"
      R"(WebSocket dashboard streams are available for live updates."}],)"
      R"("examples":["curl -H 'Authorization: Bearer $QUORVEL_TOKEN' )"
      R"(https://flags.example.com/api/v1/developer/ofrep-status",)"
      R"("curl -X POST -H 'Authorization: Bearer $QUORVEL_TOKEN' -H 'Content-Type: )"
      R"(application/json' https://flags.example.com/api/v1/evaluate -d )"
      R"('{\"featureKey\":\"checkout\",\"environmentId\":\"$ENV_ID\",)"
      R"(\"targetingKey\":\"user-1\",\"context\":{}}'"]})");
}

TEST(OfrepStatusDocument, TheBaseUrlIsUsedAsGivenWherePortAndSchemeVary) {
  for (const std::string base :
       {"http://127.0.0.1:8080/api/v1", "https://[::1]:9443/api/v1", "http://localhost/api/v1"}) {
    SCOPED_TRACE(base);
    const auto document = ofrep_status_response(base, kWholeSecond);
    EXPECT_EQ(document.rest_evaluate_url, base + "/evaluate");
    EXPECT_EQ(document.metrics_ingest_url, base + "/metrics/track/system");
    // Stops the test before the examples are indexed, since reading past a shorter list would be
    // undefined.
    ASSERT_EQ(document.examples.size(), 2u);
    // The leading space makes the URL a separate word of the command, and matching at the end
    // ensures that nothing follows it.
    EXPECT_TRUE(document.examples[0].ends_with(" " + base + "/developer/ofrep-status"));
    // Here the body argument follows the URL, so the text is searched for in the middle, up to the
    // quote that opens the body.
    EXPECT_NE(document.examples[1].find(" " + base + "/evaluate -d '"), std::string::npos);
  }
}

// The fraction has no digits, three or six, whichever is the shortest that loses nothing.
TEST(OfrepStatusDocument, GeneratedAtWritesOnlyTheFractionDigitsTheTimeNeeds) {
  // A quarter of a second is written .250 and not .25, because digits come in groups of three. One
  // microsecond does not fit in three digits, so it takes six, with leading zeros: .000001. The
  // offset is +00:00 in each case, not Z.
  const std::vector<std::pair<Timestamp, std::string>> cases = {
      {kWholeSecond, "2026-03-04T05:06:07+00:00"},
      {kWholeSecond + 250ms, "2026-03-04T05:06:07.250+00:00"},
      {kWholeSecond + 1us, "2026-03-04T05:06:07.000001+00:00"},
      {kWholeSecond + 123456us, "2026-03-04T05:06:07.123456+00:00"},
  };
  for (const auto& [at, expected] : cases) {
    SCOPED_TRACE(expected);
    // The base URL plays no part in the time, so a short one is enough here.
    EXPECT_EQ(ofrep_status_response("http://h/api/v1", at).generated_at, expected);
  }
}

}  // namespace
}  // namespace quorvel::logic::developer_status_test
