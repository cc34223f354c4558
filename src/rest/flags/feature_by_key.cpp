/*
 * Turns names from the path into ids and then hands over to the code that works on ids. Both
 * handlers resolve the team and the flag through the same two helpers. The change handler goes on
 * to find the one stage in the named environment and passes its id to
 * process_stage_change_request. Each step returns either a value or an error that ends the
 * request, so the first name that fails decides the answer.
 */
#include "rest/flags/feature_by_key.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "logic/flags/feature.hpp"
#include "logic/targeting/environment.hpp"
#include "rest/access/access.hpp"
#include "rest/flags/feature_shared.hpp"
#include "rest/flags/feature_stage_request.hpp"

namespace quorvel::rest {
namespace {

// A 404 whose code also opens its message, so that a script reading either learns which name
// matched nothing.
ApiError by_key_not_found(std::string_view code, std::string_view text) {
  // With the code feature_not_found and the key beta, the message reads "feature_not_found: no
  // feature with key 'beta' in this team", and the same code is also passed on its own.
  return ApiError::not_found(std::string(code) + ": " + std::string(text), std::string(code));
}

std::expected<Uuid, ApiError> by_key_team_id(const http::RequestContext& context) {
  return parse_id(context.param("team_id").value_or(""), "team_id");
}

// The team's flag whose key is exactly `key`.
std::expected<logic::FeatureResponse, ApiError> flag_by_key(const logic::FeatureLogic& features,
                                                            const Uuid& team_id,
                                                            const std::string& key) {
  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // a flag was found. A failed lookup keeps its own error, and only an empty result becomes the
  // 404. Both layers must be tested before the double dereference at the end.
  auto flag = features.get_feature_by_key(team_id, key);
  if (!flag) return std::unexpected(ApiError::from(std::move(flag.error())));
  if (!*flag) {
    return std::unexpected(
        by_key_not_found("feature_not_found", "no feature with key '" + key + "' in this team"));
  }
  return std::move(**flag);
}

http::HandlerResult get_feature_by_key(http::RequestContext& context) {
  const auto& app = context.app();
  auto team_id = by_key_team_id(context);
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  // The access check needs only the team id and runs before the lookup, so a refused caller gets
  // the same answer whether or not the key exists.
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Feature, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  const std::string key(context.param("key").value_or(""));
  auto flag = flag_by_key(*app.features, *team_id, key);
  if (!flag) return std::unexpected(std::move(flag.error()));
  // The record is moved away here, so flag must not be read afterwards.
  auto answer = load_feature_for_handler(std::move(*flag), *app.features);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return http::Response::json(200, logic::to_json(*answer));
}

// The one stage of the flag in an active environment of the team with that name (any letter
// case). Two such environments that each hold a stage of the flag make the name ambiguous.
std::expected<Uuid, ApiError> stage_by_environment_name(const logic::FeatureLogic& features,
                                                        const Uuid& team_id,
                                                        const logic::FeatureResponse& flag,
                                                        const std::string& environment_name) {
  auto environments =
      features.environment_service().find_active_by_name(team_id.to_string(), environment_name);
  if (!environments) return std::unexpected(ApiError::from(std::move(environments.error())));
  if (environments->empty()) {
    return std::unexpected(by_key_not_found(
        "environment_not_found",
        "no active environment named '" + environment_name + "' in this team"));
  }
  std::vector<Uuid> environment_ids;
  // Environment ids arrive as text while stages hold a Uuid, so they are parsed to compare by
  // value and not by spelling. An id that does not parse is passed over and can match no stage.
  for (const auto& environment : *environments) {
    if (auto id = Uuid::parse(environment.id)) environment_ids.push_back(*id);
  }

  auto flag_id = parse_id(flag.id, "feature id");
  if (!flag_id) return std::unexpected(std::move(flag_id.error()));
  auto stages = features.list_feature_stages(*flag_id);
  if (!stages) return std::unexpected(ApiError::from(std::move(stages.error())));
  // Say environments A and B share the name. A flag with stages in A and C yields one match, the
  // stage in A; a flag with stages in A and B yields two and ends in the conflict below.
  std::vector<Uuid> matching;
  for (const auto& stage : *stages) {
    if (std::ranges::find(environment_ids, stage.environment_id) != environment_ids.end()) {
      matching.push_back(stage.id);
    }
  }
  if (matching.empty()) {
    return std::unexpected(by_key_not_found("stage_not_found",
                                            "feature '" + flag.key + "' has no stage in environment '" +
                                                environment_name + "'"));
  }
  // Stages are counted here, not environments. The message fits because the pipeline rules for
  // flag bodies allow an environment only once per flag.
  if (matching.size() > 1) {
    return std::unexpected(ApiError::conflict("feature '" + flag.key +
                                              "' has stages in more than one environment named '" +
                                              environment_name + "'"));
  }
  // The two checks above leave exactly one element, which is what makes front() valid.
  return matching.front();
}

// The body is read first, so a malformed one is refused before the path is parsed or any name is
// looked up.
http::HandlerResult request_stage_change_by_key(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_stage_change_request_body(context.request());
  if (!body) return std::unexpected(std::move(body.error()));
  auto team_id = by_key_team_id(context);
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  const std::string key(context.param("key").value_or(""));
  const std::string environment_name(context.param("env_name").value_or(""));

  auto flag = flag_by_key(*app.features, *team_id, key);
  if (!flag) return std::unexpected(std::move(flag.error()));
  // The flag is passed by reference and not moved, because its id selects the stages and its key
  // goes into the messages. The stage is picked from this flag's own list, so it cannot belong to
  // another flag.
  auto stage_id = stage_by_environment_name(*app.features, *team_id, *flag, environment_name);
  if (!stage_id) return std::unexpected(std::move(stage_id.error()));

  // From here on only the stage id counts; the names from the path are not passed along.
  auto answer = process_stage_change_request(context, *stage_id, std::move(*body));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return http::Response::json(200, logic::to_json(*answer));
}

}  // namespace

// The names in braces are the ones the handlers ask the context for, so a rename must reach both.
// The two adjacent literals of the second pattern join into one path.
std::vector<http::Route> feature_by_key_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/teams/{team_id}/features/by-key/{key}",
       .operation = "get_feature_by_key",
       .handler = get_feature_by_key},
      {.method = "POST",
       .pattern = "/api/v1/teams/{team_id}/features/by-key/{key}/environments/{env_name}/"
                  "request-change",
       .operation = "request_stage_change_by_key",
       .handler = request_stage_change_by_key},
  };
}

}  // namespace quorvel::rest
