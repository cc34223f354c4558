// Finding a team's flags by a sentence. The judgment service is asked which of the flag list's
// filters the sentence means (one choice question per filter, the team's own tags and owners
// offered by name), the flags are searched with those filters, and when the sentence also names
// a topic the service judges each found flag against it, which ranks them. Nothing is stored.
//
// Answers are outside input: only an option the question offered counts, so no text of an
// answer ever reaches a filter, a log line or a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "logic/flags/feature.hpp"
#include "logic/judgment/client.hpp"
#include "logic/judgment/service.hpp"

namespace quorvel::logic::judgment {

// The query, after its white space is trimmed, in characters.
inline constexpr std::size_t kNlQueryMinChars = 3;
inline constexpr std::size_t kNlQueryMaxChars = 300;
inline constexpr std::int64_t kNlSearchDefaultLimit = 10;
inline constexpr std::int64_t kNlSearchMaxLimit = 20;
// Tag values and owner values offered per search: one option is left for `none`.
inline constexpr std::size_t kMaxChoiceValues = kMaxChoiceOptions - 1;
// An answer at this confidence or more applies its filter.
inline constexpr double kFilterConfidence = 0.6;
// A topic answer above this (not at it) ranks the found flags.
inline constexpr double kTopicThreshold = 0.5;
inline constexpr std::uint64_t kSearchCandidates = 50;
// A found flag judged at this or more stays among the ranked results.
inline constexpr double kRelevanceThreshold = 0.3;
// What is sent of each found flag for ranking.
inline constexpr std::size_t kCandidateTextChars = 300;
inline constexpr std::size_t kCandidateTags = 20;

// The values of a list as options: each trimmed of white space, empty ones and "none" in any
// ASCII case left out, each once (the first counts), at most kMaxChoiceValues, in list order.
std::vector<std::string> distinct_choice_values(std::span<const std::string> values);

// The first request: the state {"query": query} and up to ten questions, the tag and owner
// questions only when their list leaves a value to offer.
StateAndQuestions build_search_questions(std::string_view query,
                                         std::span<const std::string> tag_values,
                                         std::span<const std::string> owner_values);

// The option chosen in answer to the choice question `name` of `asked`: a choice answer at
// confidence kFilterConfidence or more naming one of the question's options other than "none"
// and "unspecified". None otherwise (also when no such question was asked).
std::optional<std::string> chosen_option(const Answers& answers, const Questions& asked,
                                         std::string_view name);

// The flag list filters the first answers choose; each chosen option outside a filter's words
// applies none.
logic::FeatureSearchFilters filters_from_answers(const Answers& answers, const Questions& asked);

// The applied filters in their JSON form, in the answer's member order; absent ones left out.
nlohmann::ordered_json filters_applied_json(const logic::FeatureSearchFilters& filters);

// Whether the query names a topic: a noul answer to `has_topic` above kTopicThreshold.
bool names_a_topic(const Answers& answers);

// The second request: the state {"candidates": [...], "query": query} and one noul question
// "c<i>" per candidate.
StateAndQuestions build_rerank_request(std::string_view query,
                                       std::span<const logic::FeatureResponse> candidates);

struct RankedCandidate {
  std::size_t index = 0;  // in search order
  double relevance = 0;
  bool operator==(const RankedCandidate&) const = default;
};

// The candidates (0 .. count-1) whose answer "c<i>" is a noul of kRelevanceThreshold or more,
// the most relevant first, equal ones in search order; at most `limit`.
std::vector<RankedCandidate> ranked_results(std::size_t count, const Answers& answers,
                                            std::size_t limit);

struct NlSearchResult {
  logic::FeatureResponse feature;
  std::optional<double> relevance;  // none when the flags were not ranked
};

struct NlSearchAnswer {
  logic::FeatureSearchFilters filters;
  std::vector<NlSearchResult> results;
};

// The search itself, for a team whose switch is on: the team's tag and owner values, the first
// call, the flag search, and the ranking call when the query names a topic and flags were found.
// None when the search cannot run (a read of the values or a call failed: each is logged as a
// warning); a failed flag search is its service error. `query` is trimmed and `limit` checked.
Result<std::optional<NlSearchAnswer>> search_features_by_sentence(
    const TessaronClient& client, const logic::FeatureLogic& features, const Uuid& team_id,
    std::string_view query, std::size_t limit);

}  // namespace quorvel::logic::judgment
