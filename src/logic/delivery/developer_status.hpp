// The status document for developers wiring an SDK or an OpenFeature provider to the server:
// where to evaluate and send metrics, which credentials and value kinds are accepted, and what
// the server supports. Everything in it is fixed text except the base URL and the time.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"

namespace quorvel::db {
class Executor;
}

namespace quorvel::logic {

struct CompatibilityCapability {
  std::string name;
  std::string status;
  std::string notes;

  bool operator==(const CompatibilityCapability&) const = default;
};

struct OfrepStatusResponse {
  std::string status;
  std::string generated_at;  // RFC 3339, UTC written as +00:00
  std::string rest_evaluate_url;
  std::string metrics_ingest_url;
  std::string grpc_evaluation;
  std::vector<std::string> authentication;
  std::vector<std::string> supported_evaluation_types;
  std::vector<CompatibilityCapability> capabilities;
  std::vector<std::string> examples;

  bool operator==(const OfrepStatusResponse&) const = default;
};

// Whether the database answers; the failure as the database client reported it.
Result<void> check_database_health(db::Executor& database);

// The document for `base_url` (scheme, "://", host and "/api/v1", as the caller reached us),
// generated at `generated_at`. The examples keep $QUORVEL_TOKEN and $ENV_ID literally, for the
// reader's shell.
OfrepStatusResponse ofrep_status_response(std::string_view base_url, Timestamp generated_at);

// Members in the documented order: status, generatedAt, restEvaluateUrl, metricsIngestUrl,
// grpcEvaluation, authentication, supportedEvaluationTypes, capabilities (name, status, notes),
// examples.
nlohmann::ordered_json to_json(const CompatibilityCapability& capability);
nlohmann::ordered_json to_json(const OfrepStatusResponse& response);

}  // namespace quorvel::logic
