/*
 * Judges a written reason by the cheapest means that applies. After the body, team, access and
 * length checks, the team's switch decides whether the check runs at all; then a fixed rule may
 * accept the reason at once, and what it does not accept goes to the AI service. Both paths fill
 * the same JustificationCheckAnswer, so the JSON is written in one place.
 */
#include "rest/integrations/ai/justification_check.hpp"

#include <utility>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "logic/integrations/team_ai_settings.hpp"
#include "logic/judgment/service.hpp"
#include "rest/access/access.hpp"
#include "rest/json_body.hpp"

namespace quorvel::rest {
namespace {

constexpr std::string_view kJustificationCheckLogTarget = "cindral_backend::rest::ai";

// A default answer has `available` false, so the JSON holds that one member.
http::Response justification_unavailable() {
  return http::Response::json(200, justification_check_json(JustificationCheckAnswer{}));
}

http::HandlerResult check_justification(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_justification_check);
  if (!body) return std::unexpected(std::move(body.error()));
  auto team_id = Uuid::parse(context.param("team_id").value_or(""));
  if (!team_id) return std::unexpected(ApiError::invalid_input("Invalid team_id"));
  // Each check spends the team's share of the service: only those who may act in the team ask.
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Feature, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // `reason` is a view into the body, which must stay alive and unchanged until the questions are
  // built. The length is taken after trimming, so a reason of blanks only counts 0 and is refused.
  const std::string_view reason = text::trim(body->reason);
  const std::size_t chars = text::char_count(reason);
  if (chars == 0 || chars > logic::judgment::kMaxReasonChars) {
    return std::unexpected(ApiError::invalid_input("reason must be 1 to 1000 characters"));
  }

  const logic::judgment::AiRuntime* ai = app.ai.get();
  // A missing client and a switched-off team are dealt with before the rule, so even a reason the
  // rule would accept is then answered as unavailable.
  if (ai == nullptr || !ai->client || !app.ai_settings) return justification_unavailable();
  auto settings = app.ai_settings->get(*team_id);
  if (!settings) {
    log::get(kJustificationCheckLogTarget)
        ->warn("Could not read AI settings for team {}: {}", *team_id, settings.error());
    return justification_unavailable();
  }
  if (!settings->switches.justification_check) return justification_unavailable();

  // A match costs no call to the service. `hints` is set to an empty list rather than left without
  // a value, so it is still written, as [].
  if (logic::judgment::justification_rule_check(reason)) {
    return http::Response::json(
        200, justification_check_json(JustificationCheckAnswer{.available = true,
                                                               .verdict = "ok",
                                                               .probability = 1.0,
                                                               .hints = std::vector<std::string>{},
                                                               .source = "rule"}));
  }

  auto asked = logic::judgment::build_justification_questions(
      logic::judgment::reason_kind_action(body->reason_kind), body->feature_key, reason);
  auto answered = ai->client->call_tessaron(std::move(asked.state), std::move(asked.questions));
  if (!answered) {
    log::get(kJustificationCheckLogTarget)
        ->warn("Justification check failed: {}", answered.error().code());
    return justification_unavailable();
  }
  return http::Response::json(
      200, justification_check_json(answer_of_verdict(
               logic::judgment::derive_justification_verdict(answered->answers))));
}

}  // namespace

json::Decoded<JustificationCheckRequest> decode_justification_check(const json::Json& body) {
  auto kind_text = json::required<std::string>(body, "reasonKind");
  if (!kind_text) return std::unexpected(std::move(kind_text.error()));
  // The text is turned into the enum while decoding, so a kind that does not parse is refused as a
  // bad body, before `reason` is even looked at.
  auto kind = logic::judgment::parse_reason_kind(*kind_text);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto reason = json::required<std::string>(body, "reason");
  if (!reason) return std::unexpected(std::move(reason.error()));
  auto feature_key = json::optional<std::string>(body, "featureKey");
  if (!feature_key) return std::unexpected(std::move(feature_key.error()));
  return JustificationCheckRequest{
      .reason_kind = *kind, .reason = std::move(*reason), .feature_key = std::move(*feature_key)};
}

nlohmann::ordered_json justification_check_json(const JustificationCheckAnswer& answer) {
  nlohmann::ordered_json out{{"available", answer.available}};
  if (!answer.available) return out;
  // Members without a value are left out, not written as null. The order of these lines is the
  // order of the members in the JSON.
  if (answer.verdict) out["verdict"] = *answer.verdict;
  if (answer.probability) out["probability"] = *answer.probability;
  if (answer.hints) out["hints"] = *answer.hints;
  if (answer.source) out["source"] = *answer.source;
  return out;
}

JustificationCheckAnswer answer_of_verdict(const logic::judgment::Json& verdict) {
  JustificationCheckAnswer answer{.available = true};
  // `available` is already true here, since the service did answer. A verdict that is not an
  // object therefore gives {"available": true} with nothing else, and a member of the wrong type
  // is skipped in the same way.
  if (!verdict.is_object()) return answer;
  if (auto found = verdict.find("verdict"); found != verdict.end() && found->is_string())
    answer.verdict = found->get<std::string>();
  if (auto found = verdict.find("probability"); found != verdict.end() && found->is_number())
    answer.probability = found->get<double>();
  if (auto found = verdict.find("hints"); found != verdict.end() && found->is_array()) {
    std::vector<std::string> hints;
    for (const auto& hint : *found) {
      // Entries that are not texts are dropped one by one: ["a", 3, "b"] gives ["a", "b"]. An
      // empty array stays a present, empty list.
      if (hint.is_string()) hints.push_back(hint.get<std::string>());
    }
    answer.hints = std::move(hints);
  }
  if (auto found = verdict.find("source"); found != verdict.end() && found->is_string())
    answer.source = found->get<std::string>();
  return answer;
}

std::vector<http::Route> justification_check_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/teams/{team_id}/ai/justification-check",
       .operation = "check_justification",
       .handler = check_justification},
  };
}

}  // namespace quorvel::rest
