/*
 * Turns a TrackMetric request into a reply in one pass: the events are converted, then handed
 * together with the client's credentials to the metric service, whose count of processed events
 * becomes the reply. Conversion needs no service, so a malformed event is refused before the
 * credentials are looked at. Failures travel as RpcStatus values, and the metric service's own
 * error kinds are mapped to call codes in one place.
 */
#include "grpc/track_metrics.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/json.hpp"
#include "core/text.hpp"
#include "grpc/service.hpp"

namespace quorvel::rpc {
namespace {

// Built from json::kMaxDepth so that the text follows the limit if that changes.
const std::string kMetadataTooDeep =
    fmt::format("metadata is nested deeper than {} levels", json::kMaxDepth);

}  // namespace

// All or nothing: a bad event discards those already converted, so no part of the request reaches
// the metric service. Empty feature_key and variant strings become nullopt, while metric_key and
// user_context pass through even when empty.
RpcResult<std::vector<logic::MetricEventInput>> metric_events_of(
    const cindral::TrackMetricRequest& request) {
  // The largest millisecond value that can be multiplied by 1000 within 64 bits: 9223372036854775
  // gives 9223372036854775000, which fits, while 9223372036854776 would overflow.
  constexpr std::int64_t kLatestMillis = std::numeric_limits<std::int64_t>::max() / 1000;
  std::vector<logic::MetricEventInput> events;
  events.reserve(static_cast<std::size_t>(request.events_size()));
  for (const auto& event : request.events()) {
    logic::MetricEventInput input{
        .metric_key = event.metric_key(),
        .feature_key = event.feature_key().empty() ? std::nullopt
                                                   : std::optional(event.feature_key()),
        .variant = event.variant().empty() ? std::nullopt : std::optional(event.variant()),
        .value = event.value(),
        .user_context = event.user_context(),
    };
    if (!event.environment_id().empty()) {
      auto environment = Uuid::parse(event.environment_id());
      if (!environment) {
        return std::unexpected(RpcStatus{RpcCode::InvalidArgument, "invalid environment_id"});
      }
      input.environment_id = *environment;
    }
    // Metadata that is empty or only whitespace counts as absent and leaves the field at its
    // default; parsing it would refuse the event instead.
    if (!text::trim(event.metadata()).empty()) {
      auto metadata = json::parse_json_nested(event.metadata());
      if (!metadata) {
        return std::unexpected(RpcStatus{RpcCode::InvalidArgument,
                                         metadata.error() == json::NestedJsonRefusal::TooDeep
                                             ? kMetadataTooDeep
                                             : std::string("metadata must be valid JSON")});
      }
      input.metadata = std::move(*metadata);
    }
    // Zero, which is also what an unset proto3 field reads as, and negative values leave the
    // timestamp unset rather than being refused.
    if (const auto millis = event.timestamp_unix_ms(); millis >= 1) {
      // The timestamps end in the year 294247, before PostgreSQL's own end.
      if (millis > kLatestMillis) {
        return std::unexpected(
            RpcStatus{RpcCode::InvalidArgument, "timestamp_unix_ms is invalid"});
      }
      input.timestamp = from_unix_micros(millis * 1000);
    }
    events.push_back(std::move(input));
  }
  return events;
}

RpcStatus metric_error_status(const logic::MetricError& error) {
  switch (error.kind()) {
    case logic::MetricErrorKind::InvalidInput:
      return {RpcCode::InvalidArgument, error.message()};
    case logic::MetricErrorKind::NotFound:
      return {RpcCode::NotFound, error.message()};
    case logic::MetricErrorKind::AlreadyExists:
      return {RpcCode::AlreadyExists, error.message()};
    case logic::MetricErrorKind::Unauthenticated:
      return {RpcCode::Unauthenticated, error.message()};
    case logic::MetricErrorKind::PermissionDenied:
      return {RpcCode::PermissionDenied, error.message()};
    case logic::MetricErrorKind::Database:
      return {RpcCode::Internal, "db error: " + error.database_error().message()};
    case logic::MetricErrorKind::Unavailable:
      return {RpcCode::Unavailable, error.message()};
    case logic::MetricErrorKind::QuotaExceeded:
      return {RpcCode::ResourceExhausted, error.message()};
  }
  // Reached only by a value outside the listed kinds; a new kind needs its own case, or it is
  // answered as Internal.
  return {RpcCode::Internal, "unexpected error"};
}

RpcResult<cindral::TrackMetricReply> track_metrics(const logic::MetricLogic& metrics,
                                                   const cindral::TrackMetricRequest& request) {
  auto events = metric_events_of(request);
  if (!events) return std::unexpected(std::move(events.error()));
  // One call both checks the credentials and processes the whole batch, so its error may concern
  // either.
  auto processed = metrics.authenticate_client(request.client_id(), request.client_secret(), *events);
  if (!processed) return std::unexpected(metric_error_status(processed.error()));
  cindral::TrackMetricReply reply;
  // At most one per event of a message of at most a few MiB: it fits.
  reply.set_processed(static_cast<std::int32_t>(*processed));
  return reply;
}

RpcResult<cindral::TrackMetricReply> track_metrics(const FeatureEvaluationService& service,
                                                   const cindral::TrackMetricRequest& request) {
  return track_metrics(*service.metrics, request);
}

}  // namespace quorvel::rpc
