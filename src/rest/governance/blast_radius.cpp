/*
 * Answers what a proposed flag change would touch, without applying it. preview_feature_impact
 * decodes the body, reads the flag's id from the path, checks access to that flag and passes the
 * request to the logic layer with the database pool. The preview that comes back is copied into
 * ordered JSON. The first step that fails ends the call with its own error.
 */
#include "rest/governance/blast_radius.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "database/pool.hpp"
#include "logic/governance/blast_radius.hpp"
#include "rest/access/access.hpp"
#include "rest/json_body.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

// Absent or null: nothing; any JSON number is taken as a double.
json::Decoded<std::optional<double>> optional_blast_radius_number(const json::Json& body,
                                                                  std::string_view key) {
  const json::Json* value = json::find(body, key);
  if (value == nullptr || value->is_null()) return std::optional<double>();
  // The check comes before the conversion: 5 becomes 5.0, while "5" in quotes is refused with an
  // error naming the expected type.
  if (!value->is_number()) return std::unexpected(json::invalid_type(*value, "f64"));
  return std::optional<double>(value->get<double>());
}

// The keys are read one by one and the first bad value ends the decoding, so a body with two
// mistakes reports the earlier one in this order. No key is required; what was not sent stays an
// empty optional for the logic layer to interpret.
json::Decoded<logic::BlastRadiusRequest> decode_blast_radius_request(const json::Json& body) {
  auto proposed_enabled = json::optional<bool>(body, "proposedEnabled");
  if (!proposed_enabled) return std::unexpected(std::move(proposed_enabled.error()));
  auto change_type = json::optional<std::string>(body, "changeType");
  if (!change_type) return std::unexpected(std::move(change_type.error()));
  auto environment_ids = json::optional<std::vector<std::string>>(body, "environmentIds");
  if (!environment_ids) return std::unexpected(std::move(environment_ids.error()));
  auto delta = optional_blast_radius_number(body, "rolloutPercentageDelta");
  if (!delta) return std::unexpected(std::move(delta.error()));
  return logic::BlastRadiusRequest{.proposed_enabled = *proposed_enabled,
                                   .change_type = std::move(*change_type),
                                   .environment_ids = std::move(*environment_ids),
                                   .rollout_percentage_delta = *delta};
}

// ordered_json keeps members in the order they are inserted, so moving a line here changes the
// order in the answer.
nlohmann::ordered_json blast_radius_json(const logic::BlastRadiusPreview& preview) {
  nlohmann::ordered_json environments = nlohmann::ordered_json::array();
  for (const auto& environment : preview.affected_environments) {
    nlohmann::ordered_json item;
    item["id"] = environment.id.to_string();
    item["name"] = environment.name;
    item["environmentType"] = environment.environment_type;
    environments.push_back(std::move(item));
  }
  nlohmann::ordered_json answer;
  answer["riskLevel"] = preview.risk_level;
  answer["summary"] = preview.summary;
  // Moved rather than copied, so `environments` must not be used after this line.
  answer["affectedEnvironments"] = std::move(environments);
  answer["affectedClients"] = preview.affected_clients;
  answer["affectedContexts"] = preview.affected_contexts;
  answer["dependencyCount"] = preview.dependency_count;
  answer["evaluationVolume7d"] = preview.evaluation_volume_7d;
  answer["warnings"] = preview.warnings;
  answer["riskMarkers"] = preview.risk_markers;
  return answer;
}

// Body and path id are checked before access, since the access check needs the flag's id to find
// the team. The preview is computed only once access is granted.
http::HandlerResult preview_feature_impact(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_blast_radius_request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto feature_id = path_uuid(context, "id", "invalid feature_id");
  if (!feature_id) return std::unexpected(std::move(feature_id.error()));
  // The guard admits anyone signed in to this path: the preview tells of the team's
  // environments, clients and traffic, so only those who may act in the flag's team see it.
  if (auto allowed =
          authorize_team_scoped_request(*feature_id, context, logic::ResourceKind::Feature);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // The result has two layers: the outer one holds a failure of the read itself, the inner one is
  // empty when there is no such feature. Both must be checked before the double dereference below,
  // and the second case becomes a not-found answer.
  auto preview = logic::preview_blast_radius(*app.pool, *feature_id, *body);
  if (!preview) return std::unexpected(ApiError::from(std::move(preview).error()));
  if (!*preview) return std::unexpected(ApiError::not_found("feature not found"));
  return http::Response::json(200, blast_radius_json(**preview));
}

}  // namespace

// The "{id}" in the pattern is the name the handler asks path_uuid for, so the two must change
// together.
std::vector<http::Route> blast_radius_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/features/{id}/impact-preview",
       .operation = "preview_feature_impact",
       .handler = preview_feature_impact},
  };
}

}  // namespace quorvel::rest
