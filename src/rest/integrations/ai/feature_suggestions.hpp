// POST /api/v1/teams/{team_id}/ai/feature-suggestions: for a flag being filled in, the AI service
// suggests its kind and up to five of the tags the team already uses. One call to the service
// inside the request, nothing stored. Whenever suggestions cannot be made (no AI client, the
// team's flag-kind switch off, a failed read or call) the answer is 200 {"available": false};
// only a malformed request is refused.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "http/route.hpp"
#include "logic/integrations/judgment/flag_kind.hpp"
#include "logic/judgment/client.hpp"
#include "logic/judgment/service.hpp"

namespace quorvel::rest {

std::vector<http::Route> feature_suggestion_routes();

// `FeatureSuggestionsRequest`: `key` required; `description`, `purpose` and `tags` optional
// (null as absent); other members ignored; also as an array of the four in that order.
struct FeatureSuggestionsRequest {
  std::string key;
  std::optional<std::string> description;
  std::optional<std::string> purpose;
  std::optional<std::vector<std::string>> tags;
};
json::Decoded<FeatureSuggestionsRequest> decode_feature_suggestions(const json::Json& body);

// The proposed flag as the service sees it: the key trimmed, description and purpose as given,
// the tags trimmed, lower-cased, sorted by bytes and each kept once (blank ones dropped).
struct SuggestionSubject {
  std::string key;
  std::optional<std::string> description;
  std::optional<std::string> purpose;
  std::vector<std::string> tags;
};
SuggestionSubject suggestion_subject(const FeatureSuggestionsRequest& request);

// At most this many candidates are asked about, of the request's own tags are accepted, and of
// the kept tags are answered.
inline constexpr std::size_t kMaxSuggestionCandidates = 50;
inline constexpr std::size_t kMaxRequestTags = 50;
inline constexpr std::size_t kMaxSuggestedTags = 5;
// A candidate is kept when its answer reaches this.
inline constexpr double kMinTagProbability = 0.6;

// State {feature: {description, key, purpose, tags}} (description and purpose clipped); the
// questions "kind" and, per candidate in order, "t<index>".
logic::judgment::StateAndQuestions build_suggestion_questions(
    const SuggestionSubject& subject, const std::vector<std::string>& candidates);

struct TagSuggestion {
  std::string tag;
  double probability = 0;
  bool operator==(const TagSuggestion&) const = default;
};

// From `index` on, the first candidate whose answer "t<i>" is a noul answer of at least 0.6;
// `index` is left past it. None when no candidate is left.
std::optional<TagSuggestion> next_suggested_tag(const std::vector<std::string>& candidates,
                                                const logic::judgment::Answers& answers,
                                                std::size_t& index);
// The kept candidates, highest probability first (candidate order among equals), the first 5.
std::vector<TagSuggestion> suggested_tags(const std::vector<std::string>& candidates,
                                          const logic::judgment::Answers& answers);

// `FeatureSuggestionsResponse`; none: {"available": false}.
struct FeatureSuggestions {
  std::optional<logic::judgment::FlagKindFinding> kind;
  std::vector<TagSuggestion> tags;
};
nlohmann::ordered_json write_feature_suggestions(const std::optional<FeatureSuggestions>& response);

}  // namespace quorvel::rest
