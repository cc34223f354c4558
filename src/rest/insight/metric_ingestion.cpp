/*
 * Takes batches of metric events and hands them to the metric service. There are two ways in: one
 * carries a client id and secret in the body, the other relies on the team of a system token. Both
 * decode the JSON into request records, convert these to service inputs and answer with the number
 * processed. A batch is converted as a whole before the service is called, so one bad event stops
 * all of it.
 */
#include "rest/insight/metric_ingestion.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "rest/access/caller.hpp"
#include "rest/json_body.hpp"
#include "rest/metric_error.hpp"

namespace quorvel::rest {
namespace {

// The path without the /api/v1 prefix, served by the same handler as the prefixed one.
constexpr std::string_view kTrackPath = "/metrics/track";
constexpr std::string_view kTeamScopeRequired = "system client team scope is required";

// Accepts integers as well as fractions, so 3 reads as 3.0, while the string "3" is refused as the
// wrong type.
json::Decoded<double> read_metric_value(const json::Json& value) {
  if (!value.is_number()) return std::unexpected(json::invalid_type(value, "f64"));
  return value.get<double>();
}

// Checks types and presence only; whether the environment id and the timestamp make sense is left
// to validate_metric_event. Members are read in a fixed order, and the first failure ends the
// event. The metric key, user context and value are required, the rest may be absent.
json::Decoded<TrackMetricEventRequest> decode_event(const json::Json& event) {
  if (!event.is_object()) {
    return std::unexpected(json::invalid_type(event, "struct TrackMetricEventRequest"));
  }
  auto metric_key = json::required_aliased<std::string>(event, "metricKey", "metric_key");
  if (!metric_key) return std::unexpected(std::move(metric_key.error()));
  auto feature_key = json::optional_aliased<std::string>(event, "featureKey", "feature_key");
  if (!feature_key) return std::unexpected(std::move(feature_key.error()));
  auto environment_id =
      json::optional_aliased<std::string>(event, "environmentId", "environment_id");
  if (!environment_id) return std::unexpected(std::move(environment_id.error()));
  auto user_context = json::required_aliased<std::string>(event, "userContext", "user_context");
  if (!user_context) return std::unexpected(std::move(user_context.error()));
  auto variant = json::optional<std::string>(event, "variant");
  if (!variant) return std::unexpected(std::move(variant.error()));
  const json::Json* value = json::find(event, "value");
  // Tested before the dereference below, and reported as a missing field rather than a wrong type.
  if (value == nullptr) return std::unexpected(json::missing_field("value"));
  auto number = read_metric_value(*value);
  if (!number) return std::unexpected(std::move(number.error()));
  auto metadata = json::optional<json::Json>(event, "metadata");
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto timestamp =
      json::optional_aliased<std::int64_t>(event, "timestampUnixMs", "timestamp_unix_ms");
  if (!timestamp) return std::unexpected(std::move(timestamp.error()));
  return TrackMetricEventRequest{.metric_key = std::move(*metric_key),
                                 .feature_key = std::move(*feature_key),
                                 .environment_id = std::move(*environment_id),
                                 .user_context = std::move(*user_context),
                                 .variant = std::move(*variant),
                                 .value = *number,
                                 .metadata = std::move(*metadata),
                                 .timestamp_unix_ms = *timestamp};
}

// The `events` member; a failing event is named by its place.
json::Decoded<std::vector<TrackMetricEventRequest>> decode_events(const json::Json& body) {
  // An empty array is accepted and gives an empty list; a missing member is an error.
  const json::Json* events = json::find(body, "events");
  if (events == nullptr) return std::unexpected(json::missing_field("events"));
  auto array = json::read_array(*events);
  if (!array) return std::unexpected(std::move(array.error()));
  std::vector<TrackMetricEventRequest> out;
  out.reserve((*array)->size());
  for (std::size_t i = 0; i < (*array)->size(); ++i) {
    auto event = decode_event((**array)[i]);
    // Places count from 0, so a fault in the second event is reported as "events[1]: " followed by
    // its cause.
    if (!event) return std::unexpected(fmt::format("events[{}]: {}", i, event.error()));
    out.push_back(std::move(*event));
  }
  return out;
}

// The whole list converted, or the first event's refusal: nothing reaches the service then.
std::expected<std::vector<logic::MetricEventInput>, ApiError> converted_events(
    const std::vector<TrackMetricEventRequest>& events) {
  std::vector<logic::MetricEventInput> inputs;
  inputs.reserve(events.size());
  for (const auto& event : events) {
    auto input = validate_metric_event(event);
    if (!input) return std::unexpected(std::move(input.error()));
    inputs.push_back(std::move(*input));
  }
  return inputs;
}

// Shared by both handlers, so their success answers have the same form.
http::Response processed_answer(std::uint64_t processed) {
  nlohmann::ordered_json answer;
  answer["processed"] = processed;
  return http::Response::json(200, answer);
}

// Both SDK paths. The events are checked before the credentials, so a bad event is reported
// whatever the secret.
http::HandlerResult track_metrics(http::RequestContext& context) {
  const auto& metrics = *context.app().metrics;
  auto body = read_json_body(context.request(), decode_track_metrics);
  if (!body) return std::unexpected(std::move(body.error()));
  auto events = converted_events(body->events);
  if (!events) return std::unexpected(std::move(events.error()));
  // Credentials and events go in one call, and what comes back is the number processed, not a
  // session or a caller. There is no separate login step to keep in order.
  auto processed = metrics.authenticate_client(body->client_id, body->client_secret, *events);
  if (!processed) return std::unexpected(metric_api_error(processed.error()));
  return processed_answer(*processed);
}

// The receiving team is the token's, whatever the body holds.
http::HandlerResult track_metrics_with_system_token(http::RequestContext& context) {
  const auto& metrics = *context.app().metrics;
  // This decoder reads nothing but the events, so a client id or secret in the body has no effect
  // here.
  auto body = read_json_body(context.request(), decode_track_metrics_with_token);
  if (!body) return std::unexpected(std::move(body.error()));
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // A caller may be known and still have no system client team, and is then refused as forbidden.
  // The test must precede the dereference in the tracking call. It also precedes the conversion of
  // the events, so on this path a missing team is reported ahead of an unreadable environment id.
  if (!caller->system_client_team_id) {
    return std::unexpected(ApiError::forbidden(std::string(kTeamScopeRequired)));
  }
  auto events = converted_events(*body);
  if (!events) return std::unexpected(std::move(events.error()));
  auto processed = metrics.track_events(*caller->system_client_team_id, *events);
  if (!processed) return std::unexpected(metric_api_error(processed.error()));
  return processed_answer(*processed);
}

}  // namespace

// Both credentials are required and read before the events, so a body lacking them is refused
// without decoding the list.
json::Decoded<TrackMetricsRequest> decode_track_metrics(const json::Json& body) {
  auto client_id = json::required_aliased<std::string>(body, "clientId", "client_id");
  if (!client_id) return std::unexpected(std::move(client_id.error()));
  auto client_secret = json::required_aliased<std::string>(body, "clientSecret", "client_secret");
  if (!client_secret) return std::unexpected(std::move(client_secret.error()));
  auto events = decode_events(body);
  if (!events) return std::unexpected(std::move(events.error()));
  return TrackMetricsRequest{.client_id = std::move(*client_id),
                             .client_secret = std::move(*client_secret),
                             .events = std::move(*events)};
}

// The body is still an object with an events member, not a bare array, so clients can use the same
// event format on both routes.
json::Decoded<std::vector<TrackMetricEventRequest>> decode_track_metrics_with_token(
    const json::Json& body) {
  return decode_events(body);
}

// Turns the text id and the millisecond count into typed values and copies the other fields
// unchanged. The first unreadable value refuses the event.
std::expected<logic::MetricEventInput, ApiError> validate_metric_event(
    const TrackMetricEventRequest& event) {
  std::optional<Uuid> environment_id;
  // An empty string counts as no environment, the same as leaving the member out.
  if (event.environment_id && !event.environment_id->empty()) {
    auto parsed = Uuid::parse(*event.environment_id);
    if (!parsed) return std::unexpected(ApiError::invalid_input("invalid environment_id"));
    environment_id = *parsed;
  }
  std::optional<Timestamp> timestamp;
  // Zero and negative values are treated as no timestamp and leave the field empty; they are not
  // refused.
  if (event.timestamp_unix_ms && *event.timestamp_unix_ms > 0) {
    // The upper bound is tested before the multiplication by 1000, which turns milliseconds into
    // microseconds: 1500 ms become 1500000. Multiplying first could overflow the 64-bit value for
    // a very large input.
    if (*event.timestamp_unix_ms > kLatestMetricEventMillis) {
      return std::unexpected(ApiError::invalid_input("invalid timestamp_unix_ms"));
    }
    timestamp = from_unix_micros(*event.timestamp_unix_ms * 1000);
  }
  return logic::MetricEventInput{.metric_key = event.metric_key,
                                 .feature_key = event.feature_key,
                                 .variant = event.variant,
                                 .value = event.value,
                                 .user_context = event.user_context,
                                 .environment_id = environment_id,
                                 .timestamp = timestamp,
                                 .metadata = event.metadata};
}

std::vector<http::Route> metric_ingestion_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/metrics/track",
       .operation = "track_metrics",
       .handler = track_metrics},
      {.method = "POST",
       .pattern = "/api/v1/metrics/track/system",
       .operation = "track_metrics_with_system_token",
       .handler = track_metrics_with_system_token},
  };
}

// Returned as a single route apart from the list above, and without an operation name. Its handler
// is track_metrics, so credentials are expected in the body here too.
http::Route root_metric_track_route() {
  return {.method = "POST", .pattern = std::string(kTrackPath), .handler = track_metrics};
}

}  // namespace quorvel::rest
