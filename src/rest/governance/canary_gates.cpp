/*
 * Serves three requests on canary gates: replacing the gates of a stage, listing them, and
 * analysing one gate. Each handler decodes its body if it takes one, parses the id from the path,
 * authorizes the caller on that resource, calls the canary service held by the app state and
 * writes the result as a 200. A failing step returns at once, so the service is reached only after
 * the access check has passed. Replacement puts one more check between access and storage, for
 * gates that roll back by themselves. Failures of the service go through one mapping, so the three
 * handlers answer the same failure alike.
 */
#include "rest/governance/canary_gates.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "logic/access/request_actor.hpp"
#include "logic/delivery/credential_cache.hpp"
#include "logic/flags/feature.hpp"
#include "rest/access/access.hpp"
#include "rest/access/caller.hpp"
#include "rest/governance/canary_gate_body.hpp"
#include "rest/json_body.hpp"
#include "rest/metric_error.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

// Arming a gate to switch a flag off by itself is an emergency disable decided in advance,
// which only people with the emergency right may make: a system client may still keep gates
// that only report. Refused after the access check, with the caller's deny record.
std::expected<void, ApiError> refuse_system_client_arming(
    const http::RequestContext& context, const Uuid& stage_id,
    const std::vector<logic::CanaryGateConfig>& gates) {
  // One arming gate puts the whole list under the rule. A list with none, the empty list included,
  // returns before the caller is even looked up.
  const bool arms = std::ranges::any_of(
      gates, [](const logic::CanaryGateConfig& gate) { return gate.auto_rollback_on_fail; });
  if (!arms) return {};
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  const auto& pool = context.app().pool;
  // Finding out what kind of actor the caller is can fail, and a failed lookup refuses the request
  // instead of letting the gates through.
  auto actor = logic::build_policy_actor(*pool, *caller, context.app().credentials.get());
  if (!actor)
    return std::unexpected(internal_failure("System client lookup failed: ", actor.error()));
  if (actor->kind != logic::ActorKind::SystemClient) return {};
  const auto reason = logic::label(logic::PolicyReason::SystemClientUpdatesNotPermitted);
  // The record and the answer carry the same reason text, so a refusal seen by a client can be
  // matched with its record.
  logic::record_request_deny("emergency_override", reason, pool, *caller,
                             logic::ResourceKind::Stage, stage_id, caller->system_client_team_id);
  return std::unexpected(ApiError::forbidden(std::string(reason), "policy_denied"));
}

nlohmann::ordered_json canary_gates_json(const std::vector<logic::CanaryGate>& gates) {
  // Starting from array() makes an empty list answer as [] and not as null.
  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  for (const auto& gate : gates) answer.push_back(canary_gate_json(gate));
  return answer;
}

http::HandlerResult replace_canary_gates(http::RequestContext& context) {
  // The body is decoded first, so a request with both a bad body and a bad stage id is answered
  // with the body's error.
  auto gates = read_json_body(context.request(), decode_set_canary_gates);
  if (!gates) return std::unexpected(std::move(gates.error()));
  auto stage_id = path_uuid(context, "stage_id", "invalid stage_id");
  if (!stage_id) return std::unexpected(std::move(stage_id.error()));
  if (auto allowed = authorize_team_scoped_request(*stage_id, context, logic::ResourceKind::Stage);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // This has to stay ahead of the store call: a refused list must leave the stage's present gates
  // as they are.
  if (auto arming = refuse_system_client_arming(context, *stage_id, *gates); !arming) {
    return std::unexpected(std::move(arming.error()));
  }
  auto stored = context.app().canary->replace_stage_gates(*stage_id, acting_user(context), *gates);
  if (!stored) return std::unexpected(canary_error_response(stored.error()));
  return http::Response::json(200, canary_gates_json(*stored));
}

http::HandlerResult list_canary_gates(http::RequestContext& context) {
  auto stage_id = path_uuid(context, "stage_id", "invalid stage_id");
  if (!stage_id) return std::unexpected(std::move(stage_id.error()));
  if (auto allowed = authorize_team_scoped_request(*stage_id, context, logic::ResourceKind::Stage);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  auto gates = context.app().canary->list_stage_gates(*stage_id);
  if (!gates) return std::unexpected(canary_error_response(gates.error()));
  return http::Response::json(200, canary_gates_json(*gates));
}

http::HandlerResult analyze_canary_gate(http::RequestContext& context) {
  auto force = read_json_body(context.request(), decode_analyze_canary_gate);
  if (!force) return std::unexpected(std::move(force.error()));
  auto gate_id = path_uuid(context, "gate_id", "invalid gate_id");
  if (!gate_id) return std::unexpected(std::move(gate_id.error()));
  // The path names no stage, so access is checked on the gate itself.
  if (auto allowed =
          authorize_team_scoped_request(*gate_id, context, logic::ResourceKind::CanaryGate);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // A kill switch this analysis sets names the caller who asked for it.
  std::optional<logic::FeatureActor> actor;
  // Without a caller in the context the actor stays empty and the analysis still runs.
  if (const auto* caller = find_caller(context)) {
    actor = logic::FeatureActor{.name = caller->username, .id = caller->user_id};
  }
  // What `*force` yields is still an optional, so true, false and not given reach the service as
  // three different cases.
  auto analysis = context.app().canary->analyze_gate(*gate_id, *force, actor);
  if (!analysis) return std::unexpected(canary_error_response(analysis.error()));
  return http::Response::json(200, canary_analysis_json(*analysis));
}

}  // namespace

ApiError canary_error_response(const logic::CanaryError& error) {
  switch (error.kind()) {
    case logic::CanaryErrorKind::InvalidInput:
      return ApiError::invalid_input(error.message());
    case logic::CanaryErrorKind::NotFound:
      return ApiError::not_found(error.message());
    case logic::CanaryErrorKind::Database:
      // The store has logged the failure.
      return ApiError::internal();
    case logic::CanaryErrorKind::Service:
      return ApiError::from(error.service_error());
    case logic::CanaryErrorKind::Metric:
      return metric_api_error(error.metric_error());
  }
  // The switch has no default, so a compiler can warn about an enumerator without a case. A value
  // that matches none ends here as the generic internal error.
  return ApiError::internal();
}

std::vector<http::Route> canary_gate_routes() {
  // The names in braces must be the ones the handlers pass to path_uuid; rename them together.
  return {
      {.method = "PUT",
       .pattern = "/api/v1/stages/{stage_id}/canary-gates",
       .operation = "replace_canary_gates",
       .handler = replace_canary_gates},
      {.method = "GET",
       .pattern = "/api/v1/stages/{stage_id}/canary-gates",
       .operation = "list_canary_gates",
       .handler = list_canary_gates},
      {.method = "POST",
       .pattern = "/api/v1/canary-gates/{gate_id}/analyze",
       .operation = "analyze_canary_gate",
       .handler = analyze_canary_gate},
  };
}

}  // namespace quorvel::rest
