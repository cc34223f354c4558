/*
 * Turns a sentence into a list of matching flags with their relevance. The handler first refuses
 * bad input and callers without access, then looks at the client and the team's switch, and after
 * that runs the search, whose outcome is one of three: an error, no answer, or an answer with its
 * filters and results.
 */
#include "rest/integrations/ai/nl_search.hpp"

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "logic/access/policy_vocabulary.hpp"
#include "logic/flags/feature.hpp"
#include "logic/integrations/judgment/nl_search.hpp"
#include "logic/integrations/team_ai_settings.hpp"
#include "rest/access/access.hpp"
#include "rest/json_body.hpp"

namespace quorvel::rest {
namespace {

constexpr std::string_view kNlSearchRestLogTarget = "cindral_backend::rest::ai";

http::Response nl_search_unavailable() {
  nlohmann::ordered_json answer;
  answer["available"] = false;
  return http::Response::json(200, answer);
}

http::Response nl_search_answer(const logic::judgment::NlSearchAnswer& found) {
  // Starting from an array keeps `results` as [] when nothing matched. With `available` true
  // beside it, a client can tell finding nothing from a search that did not run.
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto& result : found.results) {
    nlohmann::ordered_json item;
    item["feature"] = logic::to_json(result.feature);
    item["relevance"] = json::finite_or_null(result.relevance);
    results.push_back(std::move(item));
  }
  nlohmann::ordered_json answer;
  answer["available"] = true;
  answer["filtersApplied"] = logic::judgment::filters_applied_json(found.filters);
  answer["results"] = std::move(results);
  return http::Response::json(200, answer);
}

http::HandlerResult nl_search_features(http::RequestContext& context) {
  const auto& app = context.app();
  auto request = read_json_body(context.request(), decode_nl_search_request);
  if (!request) return std::unexpected(std::move(request.error()));
  auto team_id = Uuid::parse(context.param("team_id").value_or(""));
  if (!team_id) return std::unexpected(ApiError::invalid_input("Invalid team_id"));
  // The search reads the team's flags, so it admits whom the team's flag reads admit.
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Feature, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }

  // `query` is a view into the request body, which therefore has to live until the search returns.
  // The length is counted after trimming, so "  ab  " counts 2.
  const auto query = text::trim(request->query);
  const auto length = text::char_count(query);
  if (length < logic::judgment::kNlQueryMinChars || length > logic::judgment::kNlQueryMaxChars) {
    return std::unexpected(ApiError::invalid_input("query must be 3 to 300 characters"));
  }
  // An absent limit and a null one both take the default. The lower bound also guards the later
  // cast to std::size_t, where a negative limit would become a huge count.
  const auto limit = request->limit.value_or(logic::judgment::kNlSearchDefaultLimit);
  if (limit < 1 || limit > logic::judgment::kNlSearchMaxLimit) {
    return std::unexpected(ApiError::invalid_input("limit must be 1 to 20"));
  }

  if (!app.ai || !app.ai->client || !app.ai_settings) return nl_search_unavailable();
  auto settings = app.ai_settings->get(*team_id);
  if (!settings) {
    log::get(kNlSearchRestLogTarget)
        ->warn("Could not read AI settings for team {}: {}", team_id->to_string(),
               settings.error().message());
    return nl_search_unavailable();
  }
  if (!settings->switches.nl_search) return nl_search_unavailable();

  auto found = logic::judgment::search_features_by_sentence(
      *app.ai->client, *app.features, *team_id, query, static_cast<std::size_t>(limit));
  if (!found) return std::unexpected(ApiError::from(std::move(found).error()));
  // `found` has two layers: an error has been returned above, and an empty optional means there is
  // no answer to give. Both must be ruled out before the double dereference below.
  if (!*found) return nl_search_unavailable();
  return nl_search_answer(**found);
}

}  // namespace

json::Decoded<NlSearchRequest> decode_nl_search_request(const json::Json& body) {
  auto query = json::required<std::string>(body, "query");
  if (!query) return std::unexpected(std::move(query.error()));
  // The range is not checked while decoding: a limit of 0 decodes and is then refused by the
  // handler.
  auto limit = json::optional<std::int64_t>(body, "limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  return NlSearchRequest{.query = std::move(*query), .limit = *limit};
}

std::vector<http::Route> nl_search_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/teams/{team_id}/features/nl-search",
       .operation = "nl_search_features",
       .handler = nl_search_features},
  };
}

}  // namespace quorvel::rest
