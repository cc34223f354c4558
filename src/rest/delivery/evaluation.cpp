#include "rest/delivery/evaluation.hpp"

#include <algorithm>
#include <utility>

#include "app/app_state.hpp"
#include "core/short_bytes.hpp"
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
                                              std::optional<std::string_view> named) {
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
std::optional<std::string> evaluation_context_refusal(std::string_view targeting_key,
                                                      const Json::object_t& attributes) {
  if (auto refusal = evaluation::targeting_key_refusal("targetingKey", targeting_key.size())) {
    return refusal;
  }
  if (auto refusal = evaluation::context_size_refusal(attributes.size())) return refusal;
  for (const auto& [name, value] : attributes) {
    // Only texts are read at length: numbers and booleans are short, and a condition on an
    // array or an object attribute is false without reading it.
    const auto* text = value.get_ptr<const std::string*>();
    if (auto refusal = evaluation::attribute_refusal(name, text != nullptr ? text->size() : 0)) {
      return refusal;
    }
  }
  return std::nullopt;
}

// The texts of a body as the handler reads them: views of the body itself where it is in the
// plain shape, else of the request decoded from it; either outlives the handler's reading.
struct EvaluateTexts {
  std::string_view feature_key;
  std::string_view targeting_key;
  std::string_view environment_id;
  std::optional<std::string_view> team_id;
};

// A body in the plain shape (see read_plain_evaluate_body): its texts into `texts`, its context
// into `context`, which is empty. False for any other body, and then `context` holds whatever
// was taken before the reading gave up.
bool read_plain_evaluate_texts(std::string_view body, EvaluateTexts& texts,
                               Json::object_t& context) {
  constexpr unsigned kFeatureKey = 1;
  constexpr unsigned kTargetingKey = 2;
  constexpr unsigned kEnvironmentId = 4;
  constexpr unsigned kTeamId = 8;
  constexpr unsigned kContext = 16;
  constexpr unsigned kRequired = kFeatureKey | kTargetingKey | kEnvironmentId;
  // The members' names differ in length, so the length says which one a name can be.
  const auto member_named = [](std::string_view name) -> unsigned {
    // `name` is as long as the member: only its bytes are compared.
    const auto is = [&](std::string_view member) {
      return bytes::same_short(name.data(), member.data(), member.size());
    };
    switch (name.size()) {
      case 10:
        return is("featureKey") ? kFeatureKey : 0;
      case 12:
        return is("targetingKey") ? kTargetingKey : 0;
      case 13:
        return is("environmentId") ? kEnvironmentId : 0;
      case 6:
        return is("teamId") ? kTeamId : 0;
      case 7:
        return is("context") ? kContext : 0;
      default:
        return 0;
    }
  };

  PlainJsonCursor in(body);
  if (!in.take('{')) return false;
  unsigned seen = 0;
  if (!in.take('}')) {
    do {
      const auto name = in.text();
      if (!name || !in.take(':')) return false;
      const unsigned member = member_named(*name);
      // The JSON reader refuses a member given twice.
      if (member == 0 || (seen & member) != 0) return false;
      seen |= member;

      if (member == kContext) {
        if (!read_plain_attributes(in, context)) return false;
      } else if (member == kTeamId) {
        if (!in.take_word("null")) {
          texts.team_id = in.text();
          if (!texts.team_id) return false;
        }
      } else {
        const auto value = in.text();
        if (!value) return false;
        (member == kFeatureKey     ? texts.feature_key
         : member == kTargetingKey ? texts.targeting_key
                                   : texts.environment_id) = *value;
      }
    } while (in.take(','));
    if (!in.take('}')) return false;
  }
  return in.at_end() && (seen & kRequired) == kRequired;
}

// The body as the handler reads it: the plain shape in place, anything else through the JSON
// reader and decode_evaluate_request into `decoded`, whose refusals are the answers. The context
// is in `decoded` either way.
std::optional<ApiError> read_evaluate_body(const http::Request& request, EvaluateTexts& texts,
                                           EvaluateRequest& decoded) {
  const auto content_type = request.headers.get("content-type");
  if (content_type && is_json_content_type(*content_type)) {
    if (read_plain_evaluate_texts(request.body, texts, decoded.context)) {
      // Charged as the JSON reader charges, so that a body goes to the blocking pool exactly
      // when it did; the plain scan itself is cheaper than what the charge covers.
      charge_json_body_reading(request.body.size());
      return std::nullopt;
    }
  }
  // An SDK that sends an attribute twice means its last value, as a map of attributes reads.
  auto body = parse_json_body(request, {.repeats_kept_in = "context"});
  if (!body) return std::move(body.error());
  auto read = decode_evaluate_request(std::move(*body));
  if (!read) return json_body_rejected(read.error());
  // Every member is replaced: whatever the plain reader took before it gave up is gone.
  decoded = std::move(*read);
  texts = {.feature_key = decoded.feature_key,
           .targeting_key = decoded.targeting_key,
           .environment_id = decoded.environment_id,
           .team_id =
               decoded.team_id ? std::optional<std::string_view>(*decoded.team_id) : std::nullopt};
  return std::nullopt;
}

// canonical_environment_id of a text that is not yet the canonical one.
std::string recanonicalised_environment_id(std::string_view environment_id) {
  // Stages hold their environment as canonical text and are compared byte for byte; without
  // this an upper-case or braced form of the right id would find no stage at all.
  const auto id = Uuid::parse(environment_id);
  return id ? id->to_string() : std::string(environment_id);
}

http::HandlerResult evaluate_feature(http::RequestContext& context) {
  // A plain body's texts stay in the body until each is copied where the evaluation holds it.
  EvaluateTexts texts;
  EvaluateRequest decoded;
  if (auto refused = read_evaluate_body(context.request(), texts, decoded)) {
    return std::unexpected(std::move(*refused));
  }

  const logic::AuthenticatedUser* caller = find_caller(context);
  if (caller == nullptr) {
    return std::unexpected(ApiError::unauthorized(std::string(kUserAuthenticationNotFound)));
  }
  auto team = evaluation_team(context, *caller, texts.team_id);
  if (!team) return std::unexpected(std::move(team.error()));

  const std::string_view feature_key = text::trim(texts.feature_key);
  if (feature_key.empty())
    return std::unexpected(ApiError::invalid_input("featureKey is required"));
  if (text::trim(texts.environment_id).empty()) {
    return std::unexpected(ApiError::invalid_input("environmentId is required"));
  }
  if (text::trim(texts.targeting_key).empty()) {
    return std::unexpected(ApiError::invalid_input("targetingKey is required"));
  }
  if (auto refusal = evaluation_context_refusal(texts.targeting_key, decoded.context)) {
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
      .targeting_key = std::string(texts.targeting_key),
      .environment_id = Uuid::is_canonical_text(texts.environment_id)
                            ? std::string(texts.environment_id)
                            : recanonicalised_environment_id(texts.environment_id),
      .attributes = std::move(decoded.context),
  };
  const auto result = evaluation::evaluate_feature_with_dependencies(input, model);
  return http::Response::text(200, evaluation::evaluation_answer_text(result),
                              "application/json");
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
  std::optional<EvaluateRequest> request(std::in_place);
  EvaluateTexts texts;
  if (!read_plain_evaluate_texts(body, texts, request->context)) {
    request.reset();
    return request;
  }
  request->feature_key = texts.feature_key;
  request->targeting_key = texts.targeting_key;
  request->environment_id = texts.environment_id;
  if (texts.team_id) request->team_id.emplace(*texts.team_id);
  return request;
}

std::string canonical_environment_id(std::string environment_id) {
  // Hyphenated in lower case, as SDKs send it: the text already is the canonical form.
  if (Uuid::is_canonical_text(environment_id)) return environment_id;
  return recanonicalised_environment_id(environment_id);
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
