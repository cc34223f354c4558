/*
 * Answers the GET endpoints for evaluation figures and lends its error mapping and system totals
 * to other callers. Each handler is a chain of checks in which a failed step returns its error at
 * once, so the records are read only after the caller has been authorized. Most handlers take a
 * time window from the query, get their filters from authorized_scope, make one read and turn the
 * result into a body. system_metrics checks only the team and leaves six consecutive reads to
 * load_system_totals. The order of the checks decides which refusal a request with several
 * mistakes receives, so moving a step changes answers.
 */
#include "rest/insight/dashboards/dashboard_evaluations.hpp"

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "logic/delivery/client.hpp"
#include "logic/flags/feature.hpp"
#include "logic/insight/evaluation_period.hpp"
#include "rest/access/access.hpp"
#include "rest/flags/feature_shared.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

constexpr std::string_view kErrorLogTarget = "cindral_backend::rest::error";

constexpr std::string_view kWindowBackwards = "toTime must be >= fromTime";
constexpr std::string_view kIntervalOutOfRange = "intervalMinutes must be between 1 and 60";

template <class T>
using Checked = std::expected<T, ApiError>;

// The document as the body of a 200 answer; a document that cannot be written is the plain
// 500 of a body that cannot be encoded, its reason kept in the log.
http::HandlerResult document_answer(SerializedDocument document) {
  // The reason is logged here because the answer carries only a fixed sentence; past this point it
  // would be lost.
  if (!document) {
    log::get(kErrorLogTarget)
        ->error("Failed to write a dashboard document: {}", document.error().reason);
    return http::Response::text(500, "Failed to serialize the response body");
  }
  return http::Response::text(200, std::move(*document), "application/json");
}

// An RFC 3339 date-time with an offset, converted to UTC; else "invalid <key>".
Checked<Timestamp> query_instant(std::string_view text, std::string_view key) {
  // The parser's own error is dropped and replaced by a message naming the query key, so a
  // malformed toTime answers "invalid toTime" and nothing more precise.
  auto at = parse_rfc3339(text);
  if (!at) return std::unexpected(ApiError::invalid_input("invalid " + std::string(key)));
  return *at;
}

// The window of an endpoint, read from its query before anything else is checked.
struct Window {
  Timestamp from;
  Timestamp to;
};

// Both ends given, read in order, the end not before the start.
Checked<Window> instant_window(std::string_view from_text, std::string_view to_text) {
  // Because fromTime is parsed first, a request with two malformed instants is told about fromTime
  // only.
  auto from = query_instant(from_text, "fromTime");
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = query_instant(to_text, "toTime");
  if (!to) return std::unexpected(std::move(to.error()));
  // Equal ends pass, giving a window of a single instant. Only an end strictly before its start is
  // refused.
  if (*to < *from) return std::unexpected(ApiError::invalid_input(std::string(kWindowBackwards)));
  return Window{*from, *to};
}

// The period up to now, the clock read once for both ends.
Checked<Window> period_window(std::string_view period_text) {
  auto period = logic::parse_evaluation_period(period_text);
  if (!period) return std::unexpected(ApiError::from(std::move(period.error())));
  // Reading the clock a second time for the start would make the window slightly shorter than the
  // period. With one reading, its length is exactly period_length.
  const Timestamp to = now();
  return Window{to - logic::period_length(*period), to};
}

// The last checks of every endpoint but the system totals: `clientId`, then `teamId`, each only
// when given, then the caller for that team. The filters of the query as the records service
// takes them.
Checked<db::EvaluationScope> authorized_scope(const http::RequestContext& context,
                                              const QueryParams& query) {
  // The two text filters are taken as given, without a check of their form. The ids below are
  // parsed and can refuse the request.
  db::EvaluationScope scope{.feature_key = query.owned_text("featureKey"),
                            .environment_id = query.owned_text("environmentId")};
  if (auto text = query.text("clientId")) {
    auto id = parse_id(*text, "client_id");
    if (!id) return std::unexpected(std::move(id.error()));
    scope.client_id = *id;
  }
  auto team = query_team_id(query);
  if (!team) return std::unexpected(std::move(team.error()));
  scope.team_id = *team;
  // The team checked here is the same scope.team_id that the handlers pass on to their reads, so
  // the figures returned belong to the team the caller was allowed to see. Without teamId the
  // check runs with no team, which stands for all teams. Anything that changes the team after this
  // point would bypass the check.
  if (auto allowed =
          require_authenticated_user(context, logic::ResourceKind::Metric, scope.team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return scope;
}

// The two instants both required.
struct InstantTexts {
  std::string_view from;
  std::string_view to;
};

// Presence of both keys is settled before either value is parsed. A request with a malformed
// fromTime and no toTime is therefore refused for the missing toTime, not for the malformed value.
Checked<InstantTexts> required_instants(const QueryParams& query) {
  auto from = query.required_text("fromTime");
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = query.required_text("toTime");
  if (!to) return std::unexpected(std::move(to.error()));
  return InstantTexts{*from, *to};
}

// Counts the evaluations in the window that match the optional filters.
http::HandlerResult evaluation_count(http::RequestContext& context) {
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto texts = required_instants(*query);
  if (!texts) return std::unexpected(std::move(texts.error()));
  auto window = instant_window(texts->from, texts->to);
  if (!window) return std::unexpected(std::move(window.error()));
  auto scope = authorized_scope(context, *query);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The filters are positional here, in the order environment, client, flag, team, and all may be
  // absent. Keep that order when editing, since it differs from the way the scope is filled.
  auto count = context.app().feature_evaluations->count_evaluations_in_range(
      window->from, window->to, scope->environment_id, scope->client_id, scope->feature_key,
      scope->team_id);
  if (!count) return std::unexpected(map_evaluation_error(count.error()));
  // The body is a bare JSON number such as 42. Decimal digits are already valid JSON, so no
  // document writer is involved and this step has no failure to handle.
  return http::Response::text(200, std::to_string(*count), "application/json");
}

// Gives one page of statistics per flag. Paging is checked between the presence of the instants
// and their parsing, so a bad limit is reported before a malformed fromTime but after a missing
// one.
http::HandlerResult evaluations_by_feature(http::RequestContext& context) {
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto texts = required_instants(*query);
  if (!texts) return std::unexpected(std::move(texts.error()));
  auto bounds = page_bounds(*query, kEvaluationPageDefaultLimit, kEvaluationPageMaxLimit);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  auto window = instant_window(texts->from, texts->to);
  if (!window) return std::unexpected(std::move(window.error()));
  auto scope = authorized_scope(context, *query);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The read takes limit before offset, while evaluations_by_feature_response below takes offset
  // before limit. Swapping them in either call would return the wrong page or describe it wrongly
  // in "meta".
  auto page = context.app().feature_evaluations->per_feature_stats(
      window->from, window->to, scope->environment_id, scope->client_id, scope->team_id,
      bounds->limit, bounds->offset);
  if (!page) return std::unexpected(map_evaluation_error(page.error()));
  return document_answer(serialize_evaluations_by_feature(
      evaluations_by_feature_response(std::move(*page), bounds->offset, bounds->limit)));
}

// Gives the evaluation rates as a series of buckets over a period ending now. The value of period
// is looked at only after intervalMinutes has passed, so an unknown period sent with
// intervalMinutes=90 is answered with the range message.
http::HandlerResult evaluation_rates(http::RequestContext& context) {
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto period_text = query->required_text("period");
  if (!period_text) return std::unexpected(std::move(period_text.error()));
  // Absence is refused here, ahead of the integer parse, which reports a missing key as an empty
  // optional. The double dereferences below depend on this check.
  if (auto given = query->required_text("intervalMinutes"); !given) {
    return std::unexpected(std::move(given.error()));
  }
  auto interval = query->int64("intervalMinutes");
  if (!interval) return std::unexpected(std::move(interval.error()));
  // Any integer outside 1..60 (also one past 32 bits) is this refusal.
  if (**interval < 1 || **interval > 60) {
    return std::unexpected(ApiError::invalid_input(std::string(kIntervalOutOfRange)));
  }
  auto window = period_window(*period_text);
  if (!window) return std::unexpected(std::move(window.error()));
  auto scope = authorized_scope(context, *query);
  if (!scope) return std::unexpected(std::move(scope.error()));
  // The cast to 32 bits cannot change the value, because the range check has already limited it to
  // 1 to 60.
  auto rows = context.app().feature_evaluations->evaluation_rate_series(
      *scope, window->from, window->to, static_cast<std::int32_t>(**interval));
  if (!rows) return std::unexpected(map_evaluation_error(rows.error()));
  return document_answer(serialize_evaluation_rate_bucket(percent_rate(*rows)));
}

// Gives one set of totals over a period ending now, from a single read.
http::HandlerResult evaluation_summary(http::RequestContext& context) {
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto period_text = query->required_text("period");
  if (!period_text) return std::unexpected(std::move(period_text.error()));
  auto window = period_window(*period_text);
  if (!window) return std::unexpected(std::move(window.error()));
  auto scope = authorized_scope(context, *query);
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto stats =
      context.app().feature_evaluations->evaluation_stats(*scope, window->from, window->to);
  if (!stats) return std::unexpected(map_evaluation_error(stats.error()));
  return document_answer(serialize_evaluation_summary(evaluation_summary_response(*stats)));
}

// Gives the system totals of one team, or of all teams when teamId is absent. There is no window
// to read from the query, as all periods follow from the current time.
http::HandlerResult system_metrics(http::RequestContext& context) {
  // A name/value map: `teamId` given twice means its last value.
  static constexpr std::array<std::string_view, 1> kRepeatable = {"teamId"};
  auto query = QueryParams::parse(context.request().query, kRepeatable);
  if (!query) return std::unexpected(std::move(query.error()));
  std::optional<Uuid> team_id;
  std::optional<std::string_view> team_text;
  // Each pass overwrites the previous value, which is what makes the last teamId win; with none
  // given the optional stays empty.
  for (const auto& [key, value] : query->repeated()) team_text = value;
  if (team_text) {
    auto id = parse_id(*team_text, "team_id");
    if (!id) return std::unexpected(std::move(id.error()));
    team_id = *id;
  }
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Metric, team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // The clock is read once and passed in, so the day limits, the 7-day window and generatedAt in
  // the document all refer to the same instant.
  auto totals = load_system_totals(context.app(), team_id, now());
  if (!totals) {
    // The failure holds one of two error types, and each has its own mapping. Once the evaluation
    // error is ruled out, the ServiceError is the only alternative left, so the std::get below
    // cannot throw.
    if (const auto* evaluation_error =
            std::get_if<logic::FeatureEvaluationError>(&totals.error())) {
      return std::unexpected(map_evaluation_error(*evaluation_error));
    }
    return std::unexpected(ApiError::from(std::get<ServiceError>(std::move(totals.error()))));
  }
  return document_answer(serialize_system_metrics(*totals));
}

}  // namespace

// Translates a records failure into the error a caller sees. Input and not-found errors return
// from the switch, while a database error leaves it and reaches internal_failure. A new kind
// without its own case would also end up there and be treated as a database failure.
ApiError map_evaluation_error(const logic::FeatureEvaluationError& error) {
  using Kind = logic::FeatureEvaluationError::Kind;
  switch (error.kind()) {
    case Kind::InvalidInput:
      return ApiError::invalid_input(error.detail());
    case Kind::NotFound:
      return ApiError::not_found("Record not found");
    case Kind::Database:
      break;
  }
  return internal_failure("Evaluation records query failed: ",
                          ServiceError::database(error.database_failure()));
}

std::expected<SystemMetricsResponse, SystemTotalsFailure> load_system_totals(
    const app::AppState& app, const std::optional<Uuid>& team_id, Timestamp now) {
  // For a now of Wednesday 15:30 UTC, today is Wednesday 00:00, yesterday is Tuesday 00:00,
  // yesterday_end is Tuesday 23:59:59.999999 and week_start is the Wednesday before at 15:30. The
  // week is thus a rolling one and does not begin at midnight.
  const Timestamp today = std::chrono::floor<std::chrono::days>(now);
  const Timestamp yesterday = today - std::chrono::days(1);
  // Both ends of a count window are included: yesterday stops just before today's midnight, so
  // an evaluation at exactly 00:00:00 counts in today only.
  const Timestamp yesterday_end = today - std::chrono::microseconds(1);
  // 604800 seconds are 7 × 86400, seven full days.
  const Timestamp week_start = now - std::chrono::seconds(604800);
  std::optional<std::string> team_text;
  if (team_id) team_text = team_id->to_string();
  // The view points into team_text, which must stay alive and unchanged until the last count call
  // that uses it.
  const std::optional<std::string_view> team_view =
      team_text ? std::optional<std::string_view>(*team_text) : std::nullopt;

  using Failure = std::unexpected<SystemTotalsFailure>;
  const logic::FeatureEvaluationLogic& evaluations = *app.feature_evaluations;
  // In the order in which a failure is answered when several reads fail.
  auto week = evaluations.evaluation_stats({.team_id = team_id}, week_start, now);
  if (!week) return Failure(std::move(week.error()));
  auto features = app.features->count_features(team_view);
  if (!features) return Failure(std::move(features.error()));
  auto active_clients = app.clients->count_clients(team_view, true);
  if (!active_clients) return Failure(std::move(active_clients.error()));
  // The second argument is the filter on active clients: true above, and no value here, which
  // counts active and inactive ones together.
  auto all_clients = app.clients->count_clients(team_view, std::nullopt);
  if (!all_clients) return Failure(std::move(all_clients.error()));
  auto today_count = evaluations.count_evaluations_in_range(today, now, std::nullopt, std::nullopt,
                                                            std::nullopt, team_id);
  if (!today_count) return Failure(std::move(today_count.error()));
  auto yesterday_count = evaluations.count_evaluations_in_range(
      yesterday, yesterday_end, std::nullopt, std::nullopt, std::nullopt, team_id);
  if (!yesterday_count) return Failure(std::move(yesterday_count.error()));

  return SystemMetricsResponse{
      .total_features = *features,
      .active_clients = *active_clients,
      .total_clients = *all_clients,
      .evaluations_today = *today_count,
      .evaluations_yesterday = *yesterday_count,
      .success_rate = round_rate(week->success_rate),
      .total_evaluations_7d = week->total_evaluations,
      .successful_evaluations_7d = week->successful_evaluations,
      .generated_at = format_rfc3339(now, Rfc3339Style::PlusZero),
  };
}

// The handlers have internal linkage, so this table is the way the rest of the program reaches
// them. A new endpoint needs an entry here as well as its handler.
std::vector<http::Route> dashboard_evaluation_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/metrics/evaluations/system",
       .operation = "system_metrics",
       .handler = system_metrics},
      {.method = "GET",
       .pattern = "/api/v1/metrics/evaluations/count",
       .operation = "evaluation_count",
       .handler = evaluation_count},
      {.method = "GET",
       .pattern = "/api/v1/metrics/evaluations/by-feature",
       .operation = "evaluations_by_feature",
       .handler = evaluations_by_feature},
      {.method = "GET",
       .pattern = "/api/v1/metrics/evaluations/rates",
       .operation = "evaluation_rates",
       .handler = evaluation_rates},
      {.method = "GET",
       .pattern = "/api/v1/metrics/evaluations/summary",
       .operation = "evaluation_summary",
       .handler = evaluation_summary},
  };
}

}  // namespace quorvel::rest
