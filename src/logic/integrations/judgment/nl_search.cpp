/*
 * Turns a sentence into flag search filters by way of a remote question service, then optionally
 * ranks what the search finds. The path is build_search_questions, a first call,
 * filters_from_answers, the flag search and, when names_a_topic holds and flags were found,
 * build_rerank_request, a second call and ranked_results. Two agreements hold it together: the
 * option words in filter_questions must match the words filters_from_answers maps, and the
 * question names "c0", "c1" and so on must match the candidates' positions. The questions that
 * were asked are kept beside the answers, because chosen_option accepts only options found in
 * them. The helpers hold no changing state; search_features_by_sentence alone makes the calls and
 * logs the outcome.
 */
#include "logic/integrations/judgment/nl_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "database/flags/feature_vocabulary.hpp"
#include "logic/flags/flag_kind_filter.hpp"

namespace quorvel::logic::judgment {
namespace {

constexpr std::string_view kNlSearchLogTarget = "cindral_backend::judgment::nl_search";
// Both words mean that no filter applies: fixed questions offer `unspecified`, tag and owner
// questions offer `none`. chosen_option turns either into an empty result.
constexpr std::string_view kUnspecifiedChoice = "unspecified";
constexpr std::string_view kNoneChoice = "none";

// The members are views that own no text, so they must point at text that outlives the static
// table, as string literals do.
struct FilterOption {
  std::string_view name;
  std::string_view description;
};

// The name is used twice: as the key of the question in the request and as the key by which
// filters_from_answers looks the answer up.
struct FilterQuestion {
  std::string_view name;
  std::string_view instructions;
  std::vector<FilterOption> options;
};

constexpr std::string_view kApprovalStatusDescription =
    "Flags that have an approval request in this status.";

// The table is built once, on the first call, and shared afterwards. A new option here also needs
// its word in filters_from_answers (or, for flag_kind, in what parse_flag_kind_filter accepts);
// without that the service can choose it but no filter is set. The `unspecified` option is not
// listed because fixed_choice_question adds it to each question.
const std::vector<FilterQuestion>& filter_questions() {
  static const std::vector<FilterQuestion> questions = {
      {"lifecycle_stage",
       "Does `query` name a lifecycle stage for the flags, and which one? Choose `unspecified` "
       "unless the query says draft, active, deprecated, archived, or a close synonym such as "
       "retired.",
       {{"draft", "Flags that are still being prepared and are not live yet."},
        {"active", "Flags in normal use."},
        {"deprecated", "Flags marked for removal."},
        {"archived", "Flags that were retired and archived."}}},
      {"stale",
       "Does `query` say the flags must be stale or must not be stale? Choose `unspecified` "
       "unless the query uses a word such as stale, unused, abandoned, forgotten, cleanup, or "
       "still in use. Do not choose `stale` only because the query says expired.",
       {{"stale", "Flags that are unused or forgotten and are candidates for cleanup."},
        {"not_stale", "Flags that are still in use."}}},
      {"expired",
       "Does `query` say the flags must be expired or must not be expired? Choose `unspecified` "
       "unless the query mentions expiry or expiration. Being stale or unused is not the same "
       "as being expired.",
       {{"expired", "Flags whose expiry date has passed."},
        {"not_expired", "Flags with no expiry date or an expiry date in the future."}}},
      {"feature_type",
       "Does `query` name a feature type, and which one? Choose `unspecified` unless the query "
       "says simple, contextual, or describes targeting by context.",
       {{"simple", "Plain on/off flags without targeting context."},
        {"contextual", "Flags evaluated against user or request context, with targeting rules."}}},
      {"dependency_status",
       "Does `query` ask about dependencies between flags? Choose `unspecified` unless the query "
       "mentions dependencies or flags that depend on or block other flags.",
       {{"has_dependencies", "Flags that depend on other flags."},
        {"blocked_by_dependencies",
         "Flags that other flags depend on, so changing them affects those flags."},
        {"independent", "Flags with no dependencies in either direction."}}},
      {"approval_status",
       "Does `query` ask for flags that have an approval request in a given status? Choose "
       "`unspecified` unless the query mentions approvals or approval requests.",
       {{"pending", kApprovalStatusDescription},
        {"approved", kApprovalStatusDescription},
        {"rejected", kApprovalStatusDescription},
        {"cancelled", kApprovalStatusDescription},
        {"auto_approved", kApprovalStatusDescription}}},
      {"flag_kind",
       "Does `query` name a kind of flag, and which one? Choose `unspecified` unless the query "
       "says release, experiment, ops, permission, config, or unclassified (or a clear synonym "
       "such as kill switch, A/B test, or entitlement).",
       {{"release", "Temporary flags that roll out new or changed functionality."},
        {"experiment", "Temporary flags for A/B tests and experiments."},
        {"ops", "Long-lived operational controls such as kill switches and circuit breakers."},
        {"permission", "Long-lived entitlements for plans, customers, roles, or beta programs."},
        {"config", "Long-lived configuration values such as limits, timeouts, or text."},
        {"unclassified", "Flags that have no kind assigned yet."}}},
  };
  return questions;
}

constexpr std::string_view kNlTagInstructions =
    "Which of these tags does `query` ask for, for example by naming the tag or its product "
    "area? Choose `none` when the query names no tag.";
constexpr std::string_view kNlOwnerInstructions =
    "Which of these owners does `query` ask for? Choose `none` when the query names no owner.";
// Words already covered by a filter are excluded here, so that a query like "stale flags" is not
// taken for a topic and does not cost a ranking call.
constexpr std::string_view kNlTopicInstructions =
    "Does `query` describe what the flags are about, such as a product area, feature, or "
    "behavior, beyond status filters like stale, expired, archived, owner, tag, flag kind, "
    "feature type, dependencies, or approvals?";

// The option lists are fixed or bounded here, so the service's limits cannot be crossed.
Question nl_question_within_limits(std::expected<Question, QuestionLimitError> question,
                       std::string_view invariant) {
  // A limit error here means the option lists of this code were built too large, not that a user
  // sent bad input, so it is logged as critical and ends the process. Anyone adding options must
  // keep each question within the limits of choice_question.
  if (!question) {
    log::get(kNlSearchLogTarget)->critical("{}: {}", invariant, question.error().debug());
    std::abort();
  }
  return std::move(*question);
}

Question fixed_choice_question(const FilterQuestion& fixed) {
  std::map<std::string, Json> options;
  for (const auto& option : fixed.options) {
    options.emplace(std::string(option.name), Json(std::string(option.description)));
  }
  // Without this option the service would have to pick a filter value even for a query that says
  // nothing on the subject.
  options.emplace(std::string(kUnspecifiedChoice), Json("The query does not mention this."));
  return nl_question_within_limits(choice_question(Json(std::string(fixed.instructions)), std::move(options)),
                       "fixed filter options are within the choice limits");
}

// None when no value is left to offer.
std::optional<Question> value_choice_question(std::string_view instructions,
                                              std::span<const std::string> values,
                                              std::string_view none_description) {
  // Cleaning comes before the emptiness test, so a list holding only blanks or "None" leads to no
  // question at all rather than one offering `none` alone.
  const auto offered = distinct_choice_values(values);
  if (offered.empty()) return std::nullopt;
  std::map<std::string, Json> options;
  // Team values carry no description; the name is all the service gets to judge by.
  for (const auto& value : offered) options.emplace(value, Json(nullptr));
  // emplace never replaces an existing key. The entry is sure to get this description because
  // distinct_choice_values has already dropped a value spelled "none".
  options.emplace(std::string(kNoneChoice), Json(std::string(none_description)));
  return nl_question_within_limits(choice_question(Json(std::string(instructions)), std::move(options)),
                       "at most 254 values plus none are within the choice limits");
}

// Maps a chosen word to its typed value. A word missing from the list gives an empty result, so
// the filter stays unset instead of falling back to a default.
template <class T>
std::optional<T> filter_word_of(const std::optional<std::string>& chosen,
                         std::initializer_list<std::pair<std::string_view, T>> words) {
  if (!chosen) return std::nullopt;
  for (const auto& [word, value] : words) {
    if (*chosen == word) return value;
  }
  return std::nullopt;
}

// Like filter_word_of, for filters kept as text: the word itself is passed on, but only if it is
// in the list.
std::optional<std::string> filter_one_of(const std::optional<std::string>& chosen,
                                  std::initializer_list<std::string_view> words) {
  if (!chosen) return std::nullopt;
  for (const auto word : words) {
    if (*chosen == word) return chosen;
  }
  return std::nullopt;
}

// Trimmed and cut for the ranking request; null when nothing is left.
Json rerank_candidate_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  const auto trimmed = text::trim(*text);
  if (trimmed.empty()) return nullptr;
  // Trimming comes before cutting, so leading white space does not use up the character allowance.
  return std::string(text::first_chars(trimmed, kCandidateTextChars));
}

}  // namespace

// For example, " web ", "web", "Web", "NONE" and "" give "web" and "Web": duplicates are compared
// after trimming and with case, while "none" is matched in any ASCII case.
std::vector<std::string> distinct_choice_values(std::span<const std::string> values) {
  std::vector<std::string> offered;
  std::set<std::string, std::less<>> taken;
  for (const auto& value : values) {
    // The cap counts values kept, not values read, so skipped blanks and duplicates take no place.
    // It leaves room for the `none` option added later.
    if (offered.size() == kMaxChoiceValues) break;
    const auto trimmed = text::trim(value);
    if (trimmed.empty() || text::iequals_ascii(trimmed, kNoneChoice)) continue;
    if (!taken.emplace(trimmed).second) continue;
    offered.emplace_back(trimmed);
  }
  return offered;
}

// Seven fixed questions and `has_topic` are present in each request. A team with tags but no
// owners therefore gets nine questions, and chosen_option later finds no "owner" question and
// leaves that filter unset.
StateAndQuestions build_search_questions(std::string_view query,
                                         std::span<const std::string> tag_values,
                                         std::span<const std::string> owner_values) {
  StateAndQuestions request{.state = Json{{"query", std::string(query)}}, .questions = {}};
  for (const auto& fixed : filter_questions()) {
    request.questions.emplace(std::string(fixed.name), fixed_choice_question(fixed));
  }
  if (auto tag = value_choice_question(kNlTagInstructions, tag_values,
                                       "The query names none of these tags.")) {
    request.questions.emplace("tag", std::move(*tag));
  }
  if (auto owner = value_choice_question(kNlOwnerInstructions, owner_values,
                                         "The query names none of these owners.")) {
    request.questions.emplace("owner", std::move(*owner));
  }
  request.questions.emplace(
      "has_topic", NoulQuestion{.instructions = Json(std::string(kNlTopicInstructions))});
  return request;
}

// Checks the question first, then the answer. A confidence of exactly 0.6 is accepted and 0.59 is
// not.
std::optional<std::string> chosen_option(const Answers& answers, const Questions& asked,
                                         std::string_view name) {
  const auto question = asked.find(std::string(name));
  if (question == asked.end()) return std::nullopt;
  const auto* choice_question = std::get_if<ChoiceQuestion>(&question->second);
  if (choice_question == nullptr) return std::nullopt;
  const auto answer = answers.find(std::string(name));
  if (answer == answers.end()) return std::nullopt;
  const auto* choice = std::get_if<ChoiceAnswer>(&answer->second);
  // Written so that a confidence that is not a number counts as too low.
  if (choice == nullptr || !(choice->confidence >= kFilterConfidence)) return std::nullopt;
  // These two words are among the offered options, so the membership test below would let them
  // through; they have to be ruled out here.
  if (choice->choice == kNoneChoice || choice->choice == kUnspecifiedChoice) return std::nullopt;
  // Tag and owner choices go into the filters without a word list of their own, so this test is
  // what keeps a name the service made up out of the search.
  if (!choice_question->options.contains(choice->choice)) return std::nullopt;
  return choice->choice;
}

// Each filter is decided on its own: one unclear or missing answer leaves that filter unset and
// does not affect the others.
logic::FeatureSearchFilters filters_from_answers(const Answers& answers, const Questions& asked) {
  const auto chosen = [&](std::string_view name) { return chosen_option(answers, asked, name); };
  logic::FeatureSearchFilters filters;
  filters.lifecycle_stage = filter_word_of<db::LifecycleStage>(
      chosen("lifecycle_stage"), {{"draft", db::LifecycleStage::Draft},
                                  {"active", db::LifecycleStage::Active},
                                  {"deprecated", db::LifecycleStage::Deprecated},
                                  {"archived", db::LifecycleStage::Archived}});
  filters.stale = filter_word_of<bool>(chosen("stale"), {{"stale", true}, {"not_stale", false}});
  filters.expired = filter_word_of<bool>(chosen("expired"), {{"expired", true}, {"not_expired", false}});
  filters.feature_type = filter_word_of<db::FeatureType>(
      chosen("feature_type"),
      {{"simple", db::FeatureType::Simple}, {"contextual", db::FeatureType::Contextual}});
  filters.dependency_status = filter_one_of(chosen("dependency_status"),
                                     {"has_dependencies", "blocked_by_dependencies", "independent"});
  filters.approval_status = filter_one_of(
      chosen("approval_status"), {"pending", "approved", "rejected", "cancelled", "auto_approved"});
  if (const auto kind = chosen("flag_kind")) {
    // Parsing can fail, and then the filter stays unset. "unclassified" is an option too, and a
    // filter without a kind is how filters_applied_json recognises it.
    if (auto filter = logic::parse_flag_kind_filter(*kind)) filters.flag_kind = *filter;
  }
  // The tag and owner options are the team's values themselves.
  filters.tag = chosen("tag");
  filters.owner = chosen("owner");
  return filters;
}

// The ordered JSON type keeps insertion order, so the order of these statements is the order of
// members in the output.
nlohmann::ordered_json filters_applied_json(const logic::FeatureSearchFilters& filters) {
  nlohmann::ordered_json applied = nlohmann::ordered_json::object();
  if (filters.lifecycle_stage) {
    applied["lifecycleStage"] = std::string(db::json_text(*filters.lifecycle_stage));
  }
  // This tests whether the filter is present, not its value: a choice of "not_stale" is written as
  // "stale": false, while an unset filter writes nothing.
  if (filters.stale) applied["stale"] = *filters.stale;
  if (filters.expired) applied["expired"] = *filters.expired;
  if (filters.feature_type) {
    applied["featureType"] = std::string(db::json_text(*filters.feature_type));
  }
  if (filters.dependency_status) applied["dependencyStatus"] = *filters.dependency_status;
  if (filters.approval_status) applied["approvalStatus"] = *filters.approval_status;
  // Two levels of absence differ here: no filter at all is left out, while a filter whose kind is
  // empty asks for flags without a kind and is written as "unclassified".
  if (filters.flag_kind) {
    applied["flagKind"] = filters.flag_kind->kind
                              ? std::string(db::json_text(*filters.flag_kind->kind))
                              : std::string("unclassified");
  }
  if (filters.tag) applied["tag"] = *filters.tag;
  if (filters.owner) applied["owner"] = *filters.owner;
  return applied;
}

bool names_a_topic(const Answers& answers) {
  const auto answer = answers.find("has_topic");
  if (answer == answers.end()) return false;
  const auto* noul = std::get_if<NoulAnswer>(&answer->second);
  // The comparison is strict, so exactly 0.5 names no topic, and a value that is not a number
  // fails it as well.
  return noul != nullptr && noul->noul > kTopicThreshold;
}

StateAndQuestions build_rerank_request(std::string_view query,
                                       std::span<const logic::FeatureResponse> candidates) {
  Json listed = Json::array();
  Questions questions;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& flag = candidates[i];
    // A flag with 25 tags sends its first 20. Taking the smaller count also keeps the end iterator
    // inside the list for flags with fewer.
    const auto tag_count = std::min(flag.tags.size(), kCandidateTags);
    listed.push_back(Json{
        {"key", flag.key},
        {"description", rerank_candidate_text(flag.description)},
        {"purpose", rerank_candidate_text(flag.purpose)},
        {"tags", std::vector<std::string>(flag.tags.begin(),
                                          flag.tags.begin() + static_cast<std::ptrdiff_t>(tag_count))},
    });
    // The index ties three things together: the position in the state's array, the `candidates[i]`
    // in the wording and the key "c<i>" that ranked_results reads back. Skipping a candidate in
    // this loop would shift the array against the other two.
    questions.emplace(fmt::format("c{}", i),
                      NoulQuestion{.instructions = Json(fmt::format(
                                       "Is `candidates[{}]` a flag that `query` is looking for?", i))});
  }
  return StateAndQuestions{
      .state = Json{{"candidates", std::move(listed)}, {"query", std::string(query)}},
      .questions = std::move(questions)};
}

// With a limit of 2 and relevances 0.4, 0.9, 0.2 and 0.9 for c0 to c3, c2 falls below 0.3, sorting
// gives 1, 3, 0 and the cut leaves 1 and 3.
std::vector<RankedCandidate> ranked_results(std::size_t count, const Answers& answers,
                                            std::size_t limit) {
  std::vector<RankedCandidate> kept;
  for (std::size_t i = 0; i < count; ++i) {
    const auto answer = answers.find(fmt::format("c{}", i));
    if (answer == answers.end()) continue;
    const auto* noul = std::get_if<NoulAnswer>(&answer->second);
    // Written so that a value that is not a number is dropped.
    if (noul == nullptr || !(noul->noul >= kRelevanceThreshold)) continue;
    kept.push_back(RankedCandidate{.index = i, .relevance = noul->noul});
  }
  // The stable sort is what keeps equally relevant candidates in search order. Values that are not
  // numbers were dropped above; they would break the ordering the sort relies on.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return a.relevance > b.relevance;
  });
  // Cutting comes after sorting, so the limit removes the least relevant candidates and not the
  // last ones found.
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

// A query such as "stale flags about checkout" could set the stale filter and name a topic, giving
// two calls; "stale flags" alone would need one. An empty optional means the search could not run,
// which differs from an answer with no results.
Result<std::optional<NlSearchAnswer>> search_features_by_sentence(
    const TessaronClient& client, const logic::FeatureLogic& features, const Uuid& team_id,
    std::string_view query, std::size_t limit) {
  const auto logger = log::get(kNlSearchLogTarget);
  const std::vector<std::string> no_excluded_tags;
  const auto max_values = static_cast<std::int64_t>(kMaxChoiceValues);
  auto tags = features.list_popular_tags(team_id, no_excluded_tags, max_values);
  auto owners = features.list_popular_owners(team_id, max_values);
  // Either failed read ends the search before any call is made, so the service is never asked with
  // half of the team's values.
  if (!tags || !owners) {
    logger->warn("Could not read tag and owner values for team {}", team_id.to_string());
    return std::nullopt;
  }

  auto first = build_search_questions(query, *tags, *owners);
  // This copy must be taken before the next statement moves the questions into the call;
  // filters_from_answers needs them to check the answers.
  const Questions asked = first.questions;
  auto filtering = client.call_tessaron(std::move(first.state), std::move(first.questions));
  if (!filtering) {
    logger->warn("Natural-language search failed: {}", filtering.error().code());
    return std::nullopt;
  }
  unsigned calls = 1;
  std::uint64_t input_tokens = filtering->usage.input_tokens;

  NlSearchAnswer answer{.filters = filters_from_answers(filtering->answers, asked), .results = {}};
  auto found = features.search_team_features_page(team_id.to_string(), answer.filters,
                                                  kSearchCandidates);
  // Unlike the failures above, a failed flag search is passed on as an error and not turned into
  // an empty optional.
  if (!found) return std::unexpected(std::move(found).error());
  auto& candidates = found->features;

  // With nothing found there is nothing to rank, so the second call is skipped even when a topic
  // is named.
  if (names_a_topic(filtering->answers) && !candidates.empty()) {
    auto second = build_rerank_request(query, candidates);
    ++calls;
    auto ranking = client.call_tessaron(std::move(second.state), std::move(second.questions));
    if (!ranking) {
      logger->warn("Natural-language search failed: {}", ranking.error().code());
      // A failed ranking discards the flags already found; there is no fallback to the unranked
      // list.
      return std::nullopt;
    }
    input_tokens += ranking->usage.input_tokens;
    // If all candidates are judged below the threshold, the results stay empty although the search
    // found flags.
    for (const auto& ranked : ranked_results(candidates.size(), ranking->answers, limit)) {
      // Each index occurs at most once in the ranking, so no candidate is moved from twice.
      answer.results.push_back(NlSearchResult{.feature = std::move(candidates[ranked.index]),
                                              .relevance = ranked.relevance});
    }
  } else {
    // Without ranking, the first flags in search order are returned and carry no relevance.
    const auto kept = std::min(limit, candidates.size());
    for (std::size_t i = 0; i < kept; ++i) {
      answer.results.push_back(
          NlSearchResult{.feature = std::move(candidates[i]), .relevance = std::nullopt});
    }
  }

  // Reached only when the search completes; the early returns above do not report their token use.
  logger->info("Natural-language search used {} Tessaron call(s) and {} input tokens", calls,
               input_tokens);
  return answer;
}

}  // namespace quorvel::logic::judgment
