/*
 * Turns a POST on one stage into a change request to the feature service and answers the flag as
 * it stands afterwards. The handler decodes the body and the stage id, then
 * process_stage_change_request runs its checks one after the other; the first failure ends the
 * request, so the service is called only when all of them have passed. stage_request_target sits
 * between the text checks and the freeze check, because a freeze is judged by team, environment
 * and flag while the route names only a stage.
 */
#include "rest/flags/feature_stage_request.hpp"


#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "database/flags/feature_vocabulary.hpp"
#include "database/pool.hpp"
#include "logic/access/request_actor.hpp"
#include "logic/flags/feature.hpp"
#include "logic/flags/stage_change.hpp"
#include "logic/flags/stage_change_vocabulary.hpp"
#include "logic/governance/freeze.hpp"
#include "logic/identity/role.hpp"
#include "rest/access/caller.hpp"
#include "rest/flags/feature_body.hpp"
#include "rest/flags/feature_shared.hpp"
#include "rest/json_body.hpp"

namespace quorvel::rest {
namespace {

// The decoder reads the fields by position, so this order matters: slot 0 is the required request,
// slots 1 to 3 are the optional texts.
constexpr std::string_view kStageChangeRequestFields[] = {"request", "reason", "externalRef",
                                                          "freezeOverrideReason"};

// Null stands for an absent text.
json::Decoded<StageChangeRequestBody> decode_stage_change_request(const json::Json& value) {
  auto fields = json::record_fields(value, "StageChangeRequestBody", kStageChangeRequestFields,
                                    /*optional_tail=*/3);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if ((*fields)[0] == nullptr) return std::unexpected(json::missing_field("request"));
  // The word is first taken out of the JSON value, then matched to a status. A failure of either
  // step is a decoding error, so an unknown word never reaches the role check.
  auto word = enumeration_word(*(*fields)[0]);
  if (!word) return std::unexpected(std::move(word.error()));
  auto request = db::read_requested_stage_status(*word);
  if (!request) return std::unexpected(std::move(request.error()));

  StageChangeRequestBody body{.request = *request};
  std::optional<std::string>* const texts[] = {&body.reason, &body.external_ref,
                                               &body.freeze_override_reason};
  // Text i belongs to slot i + 1, because slot 0 is the request: i = 2 reads slot 3,
  // freezeOverrideReason, into body.freeze_override_reason. A new text must take the same place in
  // both lists.
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const json::Json* field = (*fields)[i + 1];
    if (field == nullptr) continue;
    auto text = json::read<std::optional<std::string>>(*field);
    if (!text) return std::unexpected(std::move(text.error()));
    *texts[i] = std::move(*text);
  }
  return body;
}

// The flag and environment of the stage; 404 "stage not found" when no stage has the id (also
// when it goes away while it is read).
std::expected<logic::FreezeTarget, ApiError> stage_request_target(const logic::FeatureLogic& features,
                                                                  const Uuid& stage_id) {
  // Built once for the three exits that mean the same to the caller: no flag for the stage, a flag
  // gone since, and a stage no longer in the flag's list.
  const ApiError unknown = ApiError::not_found("stage not found");
  auto feature_id = features.get_stage_feature_id(stage_id.to_string());
  if (!feature_id) return std::unexpected(ApiError::from(std::move(feature_id.error())));
  if (!*feature_id) return std::unexpected(unknown);
  auto flag = features.get_feature((*feature_id)->to_string());
  if (!flag) {
    // NotFound speaks of the flag here, which the caller did not name, so it becomes the stage's
    // 404. Other errors keep their own answer.
    if (flag.error().kind() == ErrorKind::NotFound) return std::unexpected(unknown);
    return std::unexpected(ApiError::from(std::move(flag.error())));
  }
  // The team id comes from the flag's record and not from the request, so unreadable text is an
  // internal error rather than bad input.
  auto team_id = Uuid::parse(flag->team_id);
  if (!team_id) return std::unexpected(ApiError::internal());
  auto stages = features.list_feature_stages(**feature_id);
  if (!stages) return std::unexpected(ApiError::from(std::move(stages.error())));
  for (const auto& stage : *stages) {
    if (stage.id != stage_id) continue;
    return logic::FreezeTarget{.team_id = *team_id,
                               .environment_id = stage.environment_id,
                               .feature_id = **feature_id,
                               .feature_key = flag->key};
  }
  return std::unexpected(unknown);
}

http::HandlerResult request_stage_change(http::RequestContext& context) {
  // The body is read before the id, so a request with both wrong is answered for its body.
  auto body = read_stage_change_request_body(context.request());
  if (!body) return std::unexpected(std::move(body.error()));
  auto stage_id = parse_id(context.param("id").value_or(""), "stage id");
  if (!stage_id) return std::unexpected(std::move(stage_id.error()));
  auto answer = process_stage_change_request(context, *stage_id, std::move(*body));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return http::Response::json(200, logic::to_json(*answer));
}

}  // namespace

std::expected<StageChangeRequestBody, ApiError> read_stage_change_request_body(
    const http::Request& request) {
  return read_json_body(request, decode_stage_change_request, /*accept_sequence=*/true);
}

std::expected<logic::FeatureResponse, ApiError> process_stage_change_request(
    http::RequestContext& context, const Uuid& stage_id, StageChangeRequestBody body) {
  const auto& app = context.app();
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));

  // The predefined roles are recognised by id.
  auto roles = app.roles->held_roles(caller->user_id);
  if (!roles) return std::unexpected(ApiError::from(std::move(roles.error())));
  // Runs before the stage is looked up: a caller without the role gets the 403 whether or not the
  // stage exists. The deny record therefore carries the id as it was sent.
  if (auto allowed = logic::check_stage_change_role(*roles, db::db_text(body.request));
      !allowed) {
    logic::record_request_deny("stage_change_role", "role_not_permitted", app.pool, *caller,
                               logic::ResourceKind::Stage, stage_id, std::nullopt);
    return std::unexpected(ApiError::forbidden("Invalid input: " + allowed.error().text()));
  }

  // Must stay ahead of the freeze check, which can record an override: a text refused after it
  // would leave that record without a change.
  auto texts = logic::validate_request_text(body.external_ref, body.reason);
  if (!texts) return std::unexpected(ApiError::from(std::move(texts.error())));

  auto target = stage_request_target(*app.features, stage_id);
  if (!target) return std::unexpected(std::move(target.error()));
  // An error refuses the change, an empty optional means that no window was overridden, and a
  // value is the override just used.
  auto freeze = logic::apply_freeze_override(*app.pool, *app.activities, *target, *caller,
                                             body.freeze_override_reason, now());
  if (!freeze) return std::unexpected(freeze_refusal(std::move(freeze.error())));

  // The service publishes the changed flag itself once its change is committed. The override
  // reason stays here: it is not part of the change.
  auto changed = app.features->request_stage_change(
      stage_id.to_string(), body.request, caller->user_id,
      logic::StageChangeOptions{.external_ref = std::move(texts->external_ref),
                                .reason = std::move(texts->reason)});
  if (!changed) return std::unexpected(ApiError::from(std::move(changed.error())));
  // Reached only once the service has accepted the change, so an override whose change failed
  // hands over no reason.
  if (*freeze) record_change_justification(app.judgments.get(), **freeze);
  return load_feature_for_handler(std::move(*changed), *app.features);
}

// The handler asks for the parameter by the name "id", so the placeholder in the pattern must keep
// that name.
std::vector<http::Route> feature_stage_request_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/stages/{id}/request-change",
       .operation = "request_stage_change",
       .handler = request_stage_change},
  };
}

}  // namespace quorvel::rest
