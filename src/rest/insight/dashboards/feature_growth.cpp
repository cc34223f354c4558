/*
 * Answers a GET with a series of flag creation counts as a JSON document. The handler turns the
 * query text into a time window, an interval word and a team, stopping at the first value that
 * fails. It then checks the caller, and only after that asks the feature store for rows, which are
 * converted to responses and serialized. Nothing is kept between requests.
 */
#include "rest/insight/dashboards/feature_growth.hpp"

#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/time.hpp"
#include "database/flags/feature_analytics_records.hpp"
#include "logic/flags/feature.hpp"
#include "rest/access/access.hpp"
#include "rest/flags/feature_shared.hpp"
#include "rest/insight/dashboards/activity_documents.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

// The key goes into the message, so a toTime that is not RFC 3339 is answered with "invalid
// toTime" and the client can tell which end of the window to correct.
std::expected<Timestamp, ApiError> required_time(std::string_view text, std::string_view key) {
  auto at = parse_rfc3339(text);
  if (!at) return std::unexpected(ApiError::invalid_input("invalid " + std::string(key)));
  return *at;
}

http::HandlerResult feature_growth(http::RequestContext& context) {
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto from_text = query->required_text("fromTime");
  if (!from_text) return std::unexpected(std::move(from_text.error()));
  auto to_text = query->required_text("toTime");
  if (!to_text) return std::unexpected(std::move(to_text.error()));
  auto interval_text = query->required_text("interval");
  if (!interval_text) return std::unexpected(std::move(interval_text.error()));
  // Every parameter is checked before the caller is: a malformed one is 400 whoever asks.
  auto from = required_time(*from_text, "fromTime");
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = required_time(*to_text, "toTime");
  if (!to) return std::unexpected(std::move(to.error()));
  // Equal ends pass, so a window of a single instant is accepted and only a reversed one is
  // refused.
  if (*to < *from) return std::unexpected(ApiError::invalid_input("toTime must be >= fromTime"));
  const auto interval = growth_interval_word(*interval_text);
  if (!interval) {
    return std::unexpected(ApiError::invalid_input("interval must be 'day', 'week', or 'month'"));
  }
  auto team_id = query_team_id(*query);
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Feature, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }

  auto rows = context.app().features->feature_growth_series(*from, *to, *interval, *team_id);
  if (!rows) return std::unexpected(ApiError::from(std::move(rows.error())));
  return document_response(serialize_feature_growth_point(feature_growth_responses(*rows)));
}

}  // namespace

// Hands back the matching constant rather than `text`, so the store receives its own spelling and
// the result does not point into the query string. "Day" or " day" matches none and gives nullopt,
// which the handler turns into a refusal.
std::optional<std::string_view> growth_interval_word(std::string_view text) {
  for (const std::string_view word :
       {db::kGrowthIntervalDay, db::kGrowthIntervalWeek, db::kGrowthIntervalMonth}) {
    if (text == word) return word;
  }
  return std::nullopt;
}

std::vector<http::Route> feature_growth_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/metrics/feature-growth",
       .operation = "feature_growth",
       .handler = feature_growth},
  };
}

}  // namespace quorvel::rest
