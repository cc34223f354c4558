/*
 * Handles one POST in a straight line: decode the body, authorize the caller, bound the key and
 * tags, check the switch, fetch candidate tags, ask the AI service once and write the answer. Bad
 * requests end early as errors, while whatever stops the AI part after those checks ends in the
 * same answer without suggestions. The candidate list ties the steps together: questions are named
 * by a tag's position in it and the answers are read back by that position, so the same list in
 * the same order must serve both.
 */
#include "rest/integrations/ai/feature_suggestions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "logic/flags/feature.hpp"
#include "logic/flags/feature_input_text.hpp"
#include "logic/integrations/team_ai_settings.hpp"
#include "rest/access/access.hpp"
#include "rest/json_body.hpp"

namespace quorvel::rest {
namespace {

constexpr std::string_view kSuggestionLogTarget = "cindral_backend::rest::ai";

// The order matters: decode_feature_suggestions reads the fields by position, so index 0 is the
// key and 1 to 3 are the optional ones. Moving a name here means moving its index there.
constexpr std::array<std::string_view, 4> kSuggestionFields = {"key", "description", "purpose",
                                                               "tags"};

constexpr std::string_view kTagQuestion = "Does the tag `candidate_tag` describe `feature`?";

constexpr std::size_t kMaxSuggestionKeyChars = 255;

// Formatted rather than "t" + std::to_string(index): GCC 12 at -O3 takes the concatenation for a
// copy of more than the largest object there can be (-Wstringop-overflow, a false alarm).
std::string suggestion_tag_question(std::size_t index) { return fmt::format("t{}", index); }

http::HandlerResult suggestions_unavailable() {
  return http::Response::json(200, write_feature_suggestions(std::nullopt));
}

http::HandlerResult suggest_feature_details(http::RequestContext& context) {
  auto body = read_json_body(context.request(), decode_feature_suggestions,
                             /*accept_sequence=*/true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto team_id = Uuid::parse(context.param("team_id").value_or(""));
  if (!team_id) return std::unexpected(ApiError::invalid_input("Invalid team_id"));
  // The answer shows the team's tags and spends its AI quota: the caller must be allowed to
  // work with that team's flags.
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Feature, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed).error());
  }

  auto subject = suggestion_subject(*body);
  const auto key_chars = text::char_count(subject.key);
  // Counted in characters after trimming, so a key of blanks only counts 0 and is refused, while a
  // 255-character key with blanks around it passes.
  if (key_chars < 1 || key_chars > kMaxSuggestionKeyChars) {
    return std::unexpected(ApiError::invalid_input("key must be 1 to 255 characters"));
  }
  // Counted after normalize_tags, so duplicates and blank tags do not use up the limit: 60 sent
  // tags that reduce to 45 pass, 51 distinct ones do not.
  if (subject.tags.size() > kMaxRequestTags) {
    return std::unexpected(ApiError::invalid_input("at most 50 tags are accepted"));
  }

  const auto& app = context.app();
  // The request has passed its checks by now, so what follows no longer refuses: each failure from
  // here is answered 200 without suggestions. The pointers tested here are dereferenced below,
  // which is why they are checked together.
  if (!app.ai || !app.ai->client || !app.ai_settings || !app.features) {
    return suggestions_unavailable();
  }
  auto settings = app.ai_settings->get(*team_id);
  if (!settings) {
    log::get(kSuggestionLogTarget)
        ->warn("Could not read AI settings for team {}: {}", *team_id, settings.error().message());
    return suggestions_unavailable();
  }
  // The switch is looked at before the tag query and the AI call, so a team that has it off costs
  // neither.
  if (!settings->switches.flag_kind) return suggestions_unavailable();
  auto candidates = app.features->list_popular_tags(
      *team_id, subject.tags, static_cast<std::int64_t>(kMaxSuggestionCandidates));
  if (!candidates) {
    log::get(kSuggestionLogTarget)
        ->warn("Could not read tag candidates for team {}: {}", *team_id,
               candidates.error().message());
    return suggestions_unavailable();
  }

  auto [state, questions] = build_suggestion_questions(subject, *candidates);
  // Both parts are moved into the call and must not be used after it. `candidates` is kept, as
  // suggested_tags needs it to turn "t<index>" back into a tag.
  auto answer = app.ai->client->call_tessaron(std::move(state), std::move(questions));
  if (!answer) {
    log::get(kSuggestionLogTarget)->warn("Feature suggestions failed: {}", answer.error().code());
    return suggestions_unavailable();
  }
  FeatureSuggestions suggestions{.kind = logic::judgment::kind_from_answers(answer->answers),
                                 .tags = suggested_tags(*candidates, answer->answers)};
  return http::Response::json(200, write_feature_suggestions(suggestions));
}

}  // namespace

json::Decoded<FeatureSuggestionsRequest> decode_feature_suggestions(const json::Json& body) {
  // The last three fields may be missing. A missing field comes back as a null pointer, which is
  // not the same as a pointer to a JSON null, so each pointer is tested before it is dereferenced.
  auto fields = json::record_fields(body, "FeatureSuggestionsRequest", kSuggestionFields,
                                    /*optional_tail=*/3);
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto& given = *fields;
  if (given[0] == nullptr) return std::unexpected(json::missing_field(kSuggestionFields[0]));
  auto key = json::read<std::string>(*given[0]);
  if (!key) return std::unexpected(std::move(key.error()));
  FeatureSuggestionsRequest request{.key = std::move(*key)};
  // Slot i takes field i + 1: description is read from given[1] and purpose from given[2]. A
  // missing field is skipped and a JSON null reads as no value, so both leave the member empty.
  std::optional<std::string>* const texts[] = {&request.description, &request.purpose};
  for (std::size_t i = 0; i < 2; ++i) {
    if (given[i + 1] == nullptr) continue;
    auto text = json::read<std::optional<std::string>>(*given[i + 1]);
    if (!text) return std::unexpected(std::move(text.error()));
    *texts[i] = std::move(*text);
  }
  if (given[3] != nullptr) {
    auto tags = json::read<std::optional<std::vector<std::string>>>(*given[3]);
    if (!tags) return std::unexpected(std::move(tags.error()));
    request.tags = std::move(*tags);
  }
  return request;
}

SuggestionSubject suggestion_subject(const FeatureSuggestionsRequest& request) {
  SuggestionSubject subject{.key = std::string(text::trim(request.key)),
                            .description = request.description,
                            .purpose = request.purpose};
  if (request.tags) subject.tags = logic::normalize_tags(*request.tags);
  return subject;
}

logic::judgment::StateAndQuestions build_suggestion_questions(
    const SuggestionSubject& subject, const std::vector<std::string>& candidates) {
  logic::judgment::Json feature = logic::judgment::Json::object();
  feature["description"] = logic::judgment::clipped_text(subject.description);
  feature["key"] = subject.key;
  feature["purpose"] = logic::judgment::clipped_text(subject.purpose);
  feature["tags"] = subject.tags;
  logic::judgment::Json state = logic::judgment::Json::object();
  state["feature"] = std::move(feature);

  logic::judgment::Questions questions;
  questions.emplace("kind", logic::judgment::flag_kind_question());
  // Naming by position keeps the question names distinct even if the list held the same tag twice.
  // With no candidates the kind question is asked alone.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    logic::judgment::Json instructions = logic::judgment::Json::object();
    instructions["candidate_tag"] = candidates[i];
    instructions["question"] = std::string(kTagQuestion);
    questions.emplace(suggestion_tag_question(i),
                      logic::judgment::NoulQuestion{.instructions = std::move(instructions)});
  }
  return {std::move(state), std::move(questions)};
}

std::optional<TagSuggestion> next_suggested_tag(const std::vector<std::string>& candidates,
                                                const logic::judgment::Answers& answers,
                                                std::size_t& index) {
  while (index < candidates.size()) {
    // The index moves on before the answer is looked at, so each `continue` still makes progress
    // and a returned tag is not found again by the next call.
    const std::size_t at = index++;
    auto found = answers.find(suggestion_tag_question(at));
    if (found == answers.end()) continue;
    const auto* noul = std::get_if<logic::judgment::NoulAnswer>(&found->second);
    // Written so that an answer that is not a number never reaches the bar.
    if (noul == nullptr || !(noul->noul >= kMinTagProbability)) continue;
    return TagSuggestion{.tag = candidates[at], .probability = noul->noul};
  }
  return std::nullopt;
}

std::vector<TagSuggestion> suggested_tags(const std::vector<std::string>& candidates,
                                          const logic::judgment::Answers& answers) {
  std::vector<TagSuggestion> kept;
  std::size_t index = 0;
  while (auto next = next_suggested_tag(candidates, answers, index)) kept.push_back(*next);
  // For probabilities 0.7, 0.9, 0.7 and 0.5 in candidate order, the last never gets here and the
  // result is the second, first and third. The comparison needs real numbers for a valid ordering,
  // which next_suggested_tag ensures by dropping NaN.
  std::ranges::stable_sort(kept, [](const TagSuggestion& a, const TagSuggestion& b) {
    return a.probability > b.probability;
  });
  // Cutting must follow the sort, or a likelier tag late in the list could be lost. With 7 kept,
  // the two least likely go.
  if (kept.size() > kMaxSuggestedTags) kept.resize(kMaxSuggestedTags);
  return kept;
}

nlohmann::ordered_json write_feature_suggestions(
    const std::optional<FeatureSuggestions>& response) {
  nlohmann::ordered_json answer;
  answer["available"] = response.has_value();
  if (!response) return answer;
  if (response->kind) {
    nlohmann::ordered_json probabilities = nlohmann::ordered_json::object();
    for (const auto& [option, probability] : response->kind->probabilities) {
      // JSON has no NaN or infinity, so a value that is not finite is written as null.
      probabilities[option] = json::finite_or_null(std::optional<double>(probability));
    }
    nlohmann::ordered_json kind;
    kind["value"] = db::json_text(response->kind->kind);
    kind["probabilities"] = std::move(probabilities);
    kind["confidence"] = json::finite_or_null(std::optional<double>(response->kind->confidence));
    answer["kind"] = std::move(kind);
  } else {
    // An explicit null tells suggestions made without a kind from no suggestions at all, where the
    // member is left out.
    answer["kind"] = nullptr;
  }
  nlohmann::ordered_json tags = nlohmann::ordered_json::array();
  for (const auto& tag : response->tags) {
    nlohmann::ordered_json item;
    item["tag"] = tag.tag;
    item["probability"] = json::finite_or_null(std::optional<double>(tag.probability));
    tags.push_back(std::move(item));
  }
  answer["tags"] = std::move(tags);
  return answer;
}

std::vector<http::Route> feature_suggestion_routes() {
  return {{.method = "POST",
           .pattern = "/api/v1/teams/{team_id}/ai/feature-suggestions",
           .operation = "suggest_feature_details",
           .handler = suggest_feature_details}};
}

}  // namespace quorvel::rest
