#include "rest/delivery/evaluation.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "app/app_state.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "evaluation/context_limits.hpp"
#include "evaluation/model.hpp"
#include "logic/access/policy_vocabulary.hpp"
#include "logic/delivery/evaluation_snapshot.hpp"
#include "rest/access/access.hpp"
#include "rest/access/caller.hpp"
#include "rest/delivery/plain_body.hpp"
#include "rest/json_body.hpp"

namespace quorvel::rest {
namespace {

using json::Json;

// The member `key` of the body; nullptr when absent.
Json* evaluate_member(Json::object_t& body, std::string_view key) {
  auto found = body.find(key);
  return found == body.end() ? nullptr : &found->second;
}

json::Decoded<std::string> take_evaluate_text(Json::object_t& body, std::string_view key) {
  Json* member = evaluate_member(body, key);
  if (member == nullptr) return std::unexpected(json::missing_field(key));
  if (!member->is_string()) return std::unexpected(json::invalid_type(*member, "a string"));
  return std::move(member->get_ref<std::string&>());
}

// The team a caller evaluates in: a system client's own (the body's "teamId" is then neither
// read nor checked), else the one the body names, which the caller must be allowed to read.
std::expected<Uuid, ApiError> evaluation_team(const http::RequestContext& context,
                                              const logic::AuthenticatedUser& caller,
                                              const std::optional<std::string>& named) {
  if (caller.system_client_team_id) return *caller.system_client_team_id;
  if (!named) return std::unexpected(ApiError::invalid_input("teamId is required"));
  auto team = Uuid::parse(*named);
  if (!team) return std::unexpected(ApiError::invalid_input("invalid teamId"));
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Feature, *team);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return *team;
}

// The first limit of the evaluation context that the request passes: the targeting key's, the
// number of attributes, then each attribute's in name order.
std::optional<std::string> evaluation_context_refusal(const EvaluateRequest& request) {
  const std::size_t targeting_key = request.targeting_key.size();
  if (auto refusal = evaluation::targeting_key_refusal("targetingKey", targeting_key)) {
    return refusal;
  }
  if (auto refusal = evaluation::context_size_refusal(request.context.size())) return refusal;
  for (const auto& [name, value] : request.context) {
    // Only texts are read at length: numbers and booleans are short, and a condition on an
    // array or an object attribute is false without reading it.
    const std::size_t text = value.is_string() ? value.get_ref<const std::string&>().size() : 0;
    if (auto refusal = evaluation::attribute_refusal(name, text)) return refusal;
  }
  return std::nullopt;
}

// The body as the handler reads it: the plain shape directly, anything else through the JSON
// reader and decode_evaluate_request, whose refusals are the answers.
std::expected<EvaluateRequest, ApiError> read_evaluate_body(const http::Request& request) {
  const auto content_type = request.headers.get("content-type");
  if (content_type && is_json_content_type(*content_type)) {
    if (auto plain = read_plain_evaluate_body(request.body)) {
      // Charged as the JSON reader charges, so that a body goes to the blocking pool exactly
      // when it did; the plain scan itself is cheaper than what the charge covers.
      charge_json_body_reading(request.body.size());
      return std::move(*plain);
    }
  }
  // An SDK that sends an attribute twice means its last value, as a map of attributes reads.
  auto body = parse_json_body(request, {.repeats_kept_in = "context"});
  if (!body) return std::unexpected(std::move(body.error()));
  auto decoded = decode_evaluate_request(std::move(*body));
  if (!decoded) return std::unexpected(json_body_rejected(decoded.error()));
  return std::move(*decoded);
}

http::HandlerResult evaluate_feature(http::RequestContext& context) {
  auto request = read_evaluate_body(context.request());
  if (!request) return std::unexpected(std::move(request.error()));

  const logic::AuthenticatedUser* caller = find_caller(context);
  if (caller == nullptr) {
    return std::unexpected(ApiError::unauthorized(std::string(kUserAuthenticationNotFound)));
  }
  auto team = evaluation_team(context, *caller, request->team_id);
  if (!team) return std::unexpected(std::move(team.error()));

  const std::string_view feature_key = text::trim(request->feature_key);
  if (feature_key.empty())
    return std::unexpected(ApiError::invalid_input("featureKey is required"));
  if (text::trim(request->environment_id).empty()) {
    return std::unexpected(ApiError::invalid_input("environmentId is required"));
  }
  if (text::trim(request->targeting_key).empty()) {
    return std::unexpected(ApiError::invalid_input("targetingKey is required"));
  }
  if (auto refusal = evaluation_context_refusal(*request)) {
    return std::unexpected(ApiError::invalid_input(std::move(*refusal)));
  }

  const app::AppState& app = context.app();
  auto found = app.evaluation_snapshots
                   ? app.evaluation_snapshots->find(*team, feature_key)
                   : logic::load_evaluation_flag(*app.pool, *team, feature_key);
  if (!found) return std::unexpected(internal_failure(found.error().prefix(), found.error().error));
  if (!*found) return std::unexpected(ApiError::not_found("feature not found"));
  const evaluation::EvaluationFlag& model = ***found;

  const evaluation::EvaluationInput input{
      .flag_key = model.key,
      .targeting_key = std::move(request->targeting_key),
      .environment_id = canonical_environment_id(std::move(request->environment_id)),
      .attributes = std::move(request->context),
  };
  const auto result = evaluation::evaluate_feature_with_dependencies(input, model);
  return http::Response::text(200, evaluation::evaluation_answer_text(result), "application/json");
}

}  // namespace

json::Decoded<EvaluateRequest> decode_evaluate_request(Json&& body) {
  if (!body.is_object()) return std::unexpected(json::invalid_type(body, "struct EvaluateRequest"));
  auto& members = body.get_ref<Json::object_t&>();
  EvaluateRequest request;

  auto feature_key = take_evaluate_text(members, "featureKey");
  if (!feature_key) return std::unexpected(std::move(feature_key.error()));
  request.feature_key = std::move(*feature_key);

  if (Json* team = evaluate_member(members, "teamId"); team != nullptr && !team->is_null()) {
    if (!team->is_string()) return std::unexpected(json::invalid_type(*team, "a string"));
    request.team_id = std::move(team->get_ref<std::string&>());
  }

  if (Json* attributes = evaluate_member(members, "context"); attributes != nullptr) {
    if (!attributes->is_object()) return std::unexpected(json::invalid_type(*attributes, "a map"));
    request.context = std::move(attributes->get_ref<Json::object_t&>());
  }

  auto targeting_key = take_evaluate_text(members, "targetingKey");
  if (!targeting_key) return std::unexpected(std::move(targeting_key.error()));
  request.targeting_key = std::move(*targeting_key);

  auto environment_id = take_evaluate_text(members, "environmentId");
  if (!environment_id) return std::unexpected(std::move(environment_id.error()));
  request.environment_id = std::move(*environment_id);
  return request;
}

std::optional<EvaluateRequest> read_plain_evaluate_body(std::string_view body) {
  enum Member : unsigned {
    kFeatureKey = 1,
    kTargetingKey = 2,
    kEnvironmentId = 4,
    kTeamId = 8,
    kContext = 16,
  };
  constexpr unsigned kRequired = kFeatureKey | kTargetingKey | kEnvironmentId;

  PlainJsonCursor in(body);
  if (!in.take('{')) return std::nullopt;
  EvaluateRequest request;
  unsigned seen = 0;
  if (!in.take('}')) {
    do {
      const auto name = in.text();
      if (!name || !in.take(':')) return std::nullopt;
      unsigned member = 0;
      std::string* target = nullptr;
      if (*name == "featureKey") {
        member = kFeatureKey;
        target = &request.feature_key;
      } else if (*name == "targetingKey") {
        member = kTargetingKey;
        target = &request.targeting_key;
      } else if (*name == "environmentId") {
        member = kEnvironmentId;
        target = &request.environment_id;
      } else if (*name == "teamId") {
        member = kTeamId;
      } else if (*name == "context") {
        member = kContext;
      } else {
        return std::nullopt;
      }
      // The JSON reader refuses a member given twice.
      if ((seen & member) != 0) return std::nullopt;
      seen |= member;

      if (target != nullptr) {
        const auto value = in.text();
        if (!value) return std::nullopt;
        target->assign(*value);
      } else if (member == kTeamId) {
        if (!in.take_word("null")) {
          const auto value = in.text();
          if (!value) return std::nullopt;
          request.team_id.emplace(*value);
        }
      } else if (!read_plain_attributes(in, request.context)) {
        return std::nullopt;
      }
    } while (in.take(','));
    if (!in.take('}')) return std::nullopt;
  }
  if (!in.at_end() || (seen & kRequired) != kRequired) return std::nullopt;
  return request;
}

std::string canonical_environment_id(std::string environment_id) {
  // Stages hold their environment as canonical text and are compared byte for byte; without
  // this an upper-case or braced form of the right id would find no stage at all.
  const auto id = Uuid::parse(environment_id);
  if (!id) return environment_id;
  // Hyphenated in lower case, as SDKs send it: the text already is the canonical form.
  const bool canonical =
      environment_id.size() == 36 &&
      std::ranges::none_of(environment_id, [](char c) { return c >= 'A' && c <= 'F'; });
  return canonical ? std::move(environment_id) : id->to_string();
}

std::vector<http::Route> evaluation_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/evaluate",
       .operation = "evaluate_feature",
       .handler = evaluate_feature,
       // SDKs call it on every page view; with the caller's credentials and the team's flags in
       // memory it is answered where it was read.
       .tries_inline = true},
  };
}

}  // namespace quorvel::rest
