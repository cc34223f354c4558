// The evaluation and system-totals documents of the live stream. They are the REST endpoints'
// documents, written by the same writers from the same records; only the reading of the filters
// differs (exact-case period words, failures as plain texts for the session) and the dashboard
// document, which only the stream sends.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/app_state.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/log_repeats.hpp"
#include "logic/delivery/feature_evaluation.hpp"
#include "logic/insight/evaluation_period.hpp"
#include "rest/insight/dashboards/dashboard_evaluations.hpp"
#include "rest/insight/dashboards/evaluation_documents.hpp"
#include "rest/insight/stream/stream_filters.hpp"
#include "rest/insight/stream/stream_loaders.hpp"
#include "rest/query.hpp"

namespace quorvel::rest::stream {
namespace {

// Prefixes for the texts of failed reads. The dashboard loader uses the first two as well, so the
// same failed read is worded alike in both places.
constexpr std::string_view kSummaryFailure = "Failed to load evaluation summary: ";
constexpr std::string_view kRatesFailure = "Failed to load evaluation rates: ";
constexpr std::string_view kByFeatureFailure = "Failed to load evaluations by feature: ";

template <class T>
using Checked = std::expected<T, std::string>;

using Failure = std::unexpected<std::string>;

// A document that could not be written is replaced by the fixed fallback; the run succeeds.
LoadOutcome frame_text(SerializedDocument document) {
  // The reason goes to the log only; what the stream sends is the fixed text, returned as a
  // success so that the caller does not take it for a failed load.
  if (!document) {
    log::log_limited(*log::get(kStreamLogTarget), spdlog::level::err, "document",
                     "Failed to write a stream document: {}", document.error().reason);
    return std::string(kSerializationFallback);
  }
  return std::move(*document);
}

// The text may reach the dashboard (a first document's error frame): a database failure is named,
// its text only logged.
std::string load_failure(std::string_view prefix, const logic::FeatureEvaluationError& error) {
  // Only the database kind is hidden behind a general phrase. Other kinds pass their message on to
  // the dashboard, so a new kind whose message holds internal detail would need its own case here.
  if (error.kind() == logic::FeatureEvaluationError::Kind::Database) {
    log::log_limited(*log::get(kStreamLogTarget), spdlog::level::warn, "load", "{}{}", prefix,
                     error.message());
    return std::string(prefix) + "Database error occurred";
  }
  return std::string(prefix) + error.message();
}

Checked<logic::EvaluationPeriod> required_period(const std::optional<std::string>& text) {
  if (!text) return Failure("period is required");
  auto period = logic::parse_stream_period(*text);
  if (!period) return Failure("invalid period");
  return *period;
}

// Both ends are allowed: 1 and 60 pass, 0 and 61 are refused and not clamped. The rate series
// therefore gets only bucket widths of one minute to one hour.
Checked<std::int32_t> required_interval(const std::optional<std::int32_t>& minutes) {
  if (!minutes) return Failure("intervalMinutes is required");
  if (*minutes < 1 || *minutes > 60) return Failure("intervalMinutes must be between 1 and 60");
  return *minutes;
}

// `clientId`, then `teamId`, with the query's flag key and environment as given.
Checked<db::EvaluationScope> query_scope(const StreamQuery& query) {
  auto client_id = optional_uuid(query.clientId, "clientId");
  if (!client_id) return Failure(std::move(client_id.error()));
  auto team_id = optional_uuid(query.teamId, "teamId");
  if (!team_id) return Failure(std::move(team_id.error()));
  return db::EvaluationScope{.feature_key = query.featureKey,
                             .environment_id = query.environmentId,
                             .client_id = *client_id,
                             .team_id = *team_id};
}

// The span a read covers. It does not enforce the order of its ends; the loader that accepts ends
// from the query compares them itself.
struct Window {
  Timestamp from;
  Timestamp to;
};

// Counts back from the instant it is given and does not read the clock, so the caller decides what
// "now" is for the whole load.
Window period_window(logic::EvaluationPeriod period, Timestamp now) {
  return Window{now - logic::period_length(period), now};
}

// Both instants when both are given, else the period, else nothing to go by.
Checked<Window> by_feature_window(const StreamQuery& query, Timestamp now) {
  // The explicit pair wins over a period that is also given, and a bad instant in the pair is
  // refused without falling back to the period.
  if (query.fromTime && query.toTime) {
    auto from = parse_rfc3339(*query.fromTime);
    if (!from) return Failure("invalid fromTime");
    auto to = parse_rfc3339(*query.toTime);
    if (!to) return Failure("invalid toTime");
    return Window{*from, *to};
  }
  // Also reached when only one of the two instants is given. That lone instant is neither used nor
  // parsed: fromTime with a valid period gives the period's window.
  if (query.period) {
    auto period = logic::parse_stream_period(*query.period);
    if (!period) return Failure("invalid period");
    return period_window(*period, now);
  }
  return Failure("fromTime/toTime or period is required");
}

}  // namespace

// The period is checked before the ids, and the read starts only when both have passed. The
// numbers go through the shared response builder, which the dashboard document uses too.
LoadOutcome load_stream_evaluation_summary(const app::AppState& app, const StreamQuery& query,
                                           Timestamp now) {
  auto period = required_period(query.period);
  if (!period) return Failure(std::move(period.error()));
  const Window window = period_window(*period, now);
  auto scope = query_scope(query);
  if (!scope) return Failure(std::move(scope.error()));
  auto stats = app.feature_evaluations->evaluation_stats(*scope, window.from, window.to);
  if (!stats) return Failure(load_failure(kSummaryFailure, stats.error()));
  return frame_text(serialize_evaluation_summary(evaluation_summary_response(*stats)));
}

// The interval is checked first, then the period, then the ids, so a query with several faults
// always gets the text of the earliest one.
LoadOutcome load_stream_evaluation_rates(const app::AppState& app, const StreamQuery& query,
                                         Timestamp now) {
  auto interval = required_interval(query.intervalMinutes);
  if (!interval) return Failure(std::move(interval.error()));
  auto period = required_period(query.period);
  if (!period) return Failure(std::move(period.error()));
  const Window window = period_window(*period, now);
  auto scope = query_scope(query);
  if (!scope) return Failure(std::move(scope.error()));
  auto rows =
      app.feature_evaluations->evaluation_rate_series(*scope, window.from, window.to, *interval);
  if (!rows) return Failure(load_failure(kRatesFailure, rows.error()));
  return frame_text(serialize_evaluation_rate_bucket(percent_rate(*rows)));
}

LoadOutcome load_stream_evaluations_by_feature(const app::AppState& app, const StreamQuery& query,
                                               Timestamp now) {
  auto window = by_feature_window(query, now);
  if (!window) return Failure(std::move(window.error()));
  // Explicit instants are parsed one by one and may arrive reversed, so the order is checked here.
  // Equal instants pass.
  if (window->to < window->from) return Failure("toTime must be >= fromTime");
  auto scope = query_scope(query);
  if (!scope) return Failure(std::move(scope.error()));
  // The same offset and limit serve the read and the response below, so the paging reported is the
  // paging applied.
  const PageBounds bounds = page_bounds_of(query.offset, query.limit, kEvaluationPageDefaultLimit,
                                           kEvaluationPageMaxLimit);
  auto page = app.feature_evaluations->per_feature_stats(
      window->from, window->to, scope->environment_id, scope->client_id, scope->team_id,
      bounds.limit, bounds.offset);
  if (!page) return Failure(load_failure(kByFeatureFailure, page.error()));
  return frame_text(serialize_evaluations_by_feature(
      evaluations_by_feature_response(std::move(*page), bounds.offset, bounds.limit)));
}

// Joins the rate series and the summary in one document. Both reads use one scope and one window,
// so the two parts describe the same evaluations' span, and a failure of either read fails the
// whole load, never half a document.
LoadOutcome load_stream_evaluation_dashboard(const app::AppState& app, const StreamQuery& query,
                                             Timestamp now) {
  auto interval = required_interval(query.intervalMinutes);
  if (!interval) return Failure(std::move(interval.error()));
  if (!query.durationHours) return Failure("durationHours is required");
  // Whole hours from 1 to 24, both included. The dashboard takes its span from this number and
  // does not look at the query's period.
  if (*query.durationHours < 1 || *query.durationHours > 24) {
    return Failure("durationHours must be between 1 and 24");
  }
  // With durationHours 6 and now at 15:00, the window runs from 09:00 to 15:00.
  const Window window{now - std::chrono::hours(*query.durationHours), now};
  auto scope = query_scope(query);
  if (!scope) return Failure(std::move(scope.error()));
  // One after the other on one pooled connection at a time; the series first, whose failure is
  // the one reported when both would fail.
  auto rows =
      app.feature_evaluations->evaluation_rate_series(*scope, window.from, window.to, *interval);
  if (!rows) return Failure(load_failure(kRatesFailure, rows.error()));
  auto stats = app.feature_evaluations->evaluation_stats(*scope, window.from, window.to);
  if (!stats) return Failure(load_failure(kSummaryFailure, stats.error()));

  // The object is put together by hand so that the two shared writers can append straight into it.
  // Each literal carries the comma before its key, and the order of the appends is the order of
  // the keys.
  std::string out;
  out.reserve(128);
  out += R"({"generatedAt":)";
  json::append_quoted(out, format_rfc3339(now, Rfc3339Style::PlusZero));
  out += R"(,"rates":)";
  // A writer that fails may leave part of its output behind, so the buffer is abandoned and the
  // fallback text is sent in its place. The load still counts as a success, unlike a failed read.
  if (!append_evaluation_rate_series(out, percent_rate(*rows))) {
    return frame_text(std::unexpected(SerializationFailure{"a rate bucket could not be written"}));
  }
  out += R"(,"summary":)";
  if (!append_evaluation_summary(out, evaluation_summary_response(*stats))) {
    return frame_text(std::unexpected(SerializationFailure{"the summary could not be written"}));
  }
  // Closes the object opened with generatedAt. Both parts have been written by now, so the text
  // can be returned directly without the fallback step.
  out += '}';
  return out;
}

// Takes the team as an id that is already parsed, so there is no filter to refuse here and a
// failed read is the only failure.
LoadOutcome load_stream_system_metrics(const app::AppState& app, const std::optional<Uuid>& team_id,
                                       Timestamp now) {
  auto totals = load_system_totals(app, team_id, now);
  if (!totals) {
    // The dashboard learns only that the totals failed; the cause stays in the log.
    std::visit(
        [](const auto& error) {
          // The error is a variant, and this one generic lambda handles each alternative; a type
          // added to it must offer message() too, or this does not compile.
          log::log_limited(*log::get(kStreamLogTarget), spdlog::level::warn, "system metrics",
                           "System metrics read failed: {}", error.message());
        },
        totals.error());
    return Failure("Failed to fetch system metrics");
  }
  return frame_text(serialize_system_metrics(*totals));
}

}  // namespace quorvel::rest::stream
