/*
 * Builds the status document as a plain struct and turns it into JSON in a separate step, with a
 * thin database probe beside them. ofrep_status_response joins the base URL into the links and
 * sample commands and gets its capability rows from developer_capability; to_json then walks the
 * struct and converts each row through its own overload. The probe and the document share no
 * state: the document's status is fixed text and does not depend on what the probe returns.
 */
#include "logic/delivery/developer_status.hpp"

#include <utility>

#include "database/health_probe.hpp"

namespace quorvel::logic {
namespace {

// Shared by every row developer_capability builds, so a capability with another status cannot go
// through that helper as it stands.
constexpr std::string_view kDeveloperCapabilitySupported = "supported";

// Copies both views into owned strings, so a row stays valid after the caller's buffers are gone.
CompatibilityCapability developer_capability(std::string_view name, std::string_view notes) {
  return {.name = std::string(name),
          .status = std::string(kDeveloperCapabilitySupported),
          .notes = std::string(notes)};
}

}  // namespace

Result<void> check_database_health(db::Executor& database) {
  return db::run_health_probe(database);
}

// The base URL is joined as given, with no slash added or trimmed: a base ending in /api/v1 yields
// /api/v1/evaluate, while one ending in /api/v1/ would yield a double slash.
OfrepStatusResponse ofrep_status_response(std::string_view base_url, Timestamp generated_at) {
  const std::string base(base_url);
  return OfrepStatusResponse{
      .status = "healthy",
      .generated_at = format_rfc3339(generated_at, Rfc3339Style::PlusZero),
      .rest_evaluate_url = base + "/evaluate",
      .metrics_ingest_url = base + "/metrics/track/system",
      .grpc_evaluation = "available via cindral-backend gRPC evaluation service",
      .authentication =
          {
              "Bearer system-client token with evaluate scope for REST evaluation",
              "Bearer system-client token with metrics:write scope for token metrics ingestion",
              "Client id and client secret remain supported by SDK/gRPC ingestion paths",
          },
      .supported_evaluation_types =
          {
              "boolean flags",
              "string variants",
              "number variants",
              "JSON variants",
              "OpenFeature targetingKey contexts",
          },
      .capabilities =
          {
              developer_capability("OpenFeature provider",
                                   "REST evaluation accepts targetingKey, environmentId, "
                                   "featureKey, and context attributes."),
              developer_capability(
                  "OFREP protocol",
                  "Quorvel implements the required OFREP core single and bulk evaluation "
                  "endpoints. Optional event stream metadata is omitted until OFREP SSE change "
                  "streams are available."),
              developer_capability(
                  "Metrics ingestion",
                  "Client-secret ingestion and scoped system-token ingestion are available."),
              developer_capability("Streaming updates",
                                   "gRPC streams and REST WebSocket dashboard streams are "
                                   "available for live updates."),
          },
      .examples =
          {
              "curl -H 'Authorization: Bearer $QUORVEL_TOKEN' " + base + "/developer/ofrep-status",
              "curl -X POST -H 'Authorization: Bearer $QUORVEL_TOKEN' -H 'Content-Type: "
              "application/json' " +
                  base +
                  "/evaluate -d "
                  "'{\"featureKey\":\"checkout\",\"environmentId\":\"$ENV_ID\",\"targetingKey\":"
                  "\"user-1\",\"context\":{}}'",
          },
  };
}

nlohmann::ordered_json to_json(const CompatibilityCapability& capability) {
  // ordered_json keeps insertion order, so the order of these assignments is the order clients
  // see.
  nlohmann::ordered_json json;
  json["name"] = capability.name;
  json["status"] = capability.status;
  json["notes"] = capability.notes;
  return json;
}

nlohmann::ordered_json to_json(const OfrepStatusResponse& response) {
  // Starting from array() makes an empty capability list come out as [] rather than null.
  auto capabilities = nlohmann::ordered_json::array();
  for (const auto& capability : response.capabilities) capabilities.push_back(to_json(capability));
  nlohmann::ordered_json json;
  json["status"] = response.status;
  json["generatedAt"] = response.generated_at;
  json["restEvaluateUrl"] = response.rest_evaluate_url;
  json["metricsIngestUrl"] = response.metrics_ingest_url;
  json["grpcEvaluation"] = response.grpc_evaluation;
  json["authentication"] = response.authentication;
  json["supportedEvaluationTypes"] = response.supported_evaluation_types;
  // Moved because the local array is not used again; the response itself is const and its fields
  // are copied.
  json["capabilities"] = std::move(capabilities);
  json["examples"] = response.examples;
  return json;
}

}  // namespace quorvel::logic
