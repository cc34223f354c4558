// TrackMetrics: an SDK client reports metric events for its team. The events are checked and
// converted here, before the credentials, which the metric service checks as it stores them.
#pragma once

#include <vector>

#include "grpc/client_credentials.hpp"
#include "logic/insight/metrics.hpp"
#include "proto/cindral.pb.h"

namespace quorvel::rpc {

// The events as the metric service takes them, in request order; the first that cannot be
// converted is InvalidArgument ("invalid environment_id", "metadata must be valid JSON",
// "timestamp_unix_ms is invalid").
RpcResult<std::vector<logic::MetricEventInput>> metric_events_of(
    const cindral::TrackMetricRequest& request);

// The metric service's refusal as the call answers it; a database failure shows only its
// generic text, a client over its quota of events is RESOURCE_EXHAUSTED.
RpcStatus metric_error_status(const logic::MetricError& error);

RpcResult<cindral::TrackMetricReply> track_metrics(const logic::MetricLogic& metrics,
                                                   const cindral::TrackMetricRequest& request);

struct FeatureEvaluationService;

RpcResult<cindral::TrackMetricReply> track_metrics(const FeatureEvaluationService& service,
                                                   const cindral::TrackMetricRequest& request);

}  // namespace quorvel::rpc
