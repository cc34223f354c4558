// GET /metrics/evaluations/{system,count,by-feature,rates,summary}: the figures about flag
// evaluations that feed the dashboards, of one team or (for administrators) of all teams. Also
// what the live stream shares with them: the answer to a failure of the evaluation
// records, the paging of the per-flag page and the reads of the system totals.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "http/route.hpp"
#include "logic/delivery/feature_evaluation.hpp"
#include "rest/error.hpp"
#include "rest/insight/dashboards/evaluation_documents.hpp"

namespace quorvel::app {
struct AppState;
}

namespace quorvel::rest {

// The per-flag page: 50 flags unless asked otherwise, never more than 200.
inline constexpr std::int64_t kEvaluationPageDefaultLimit = 50;
inline constexpr std::int64_t kEvaluationPageMaxLimit = 200;

// A refusal keeps its message (400); not found is 404 "Record not found"; a database failure is
// logged and answered with the generic 500.
ApiError map_evaluation_error(const logic::FeatureEvaluationError& error);

// The read of the system totals that failed: the evaluation records' or the flag and client
// counts' error.
using SystemTotalsFailure = std::variant<logic::FeatureEvaluationError, ServiceError>;

// The system totals of `team_id` (all teams when none) at `now`: the flag and SDK client counts,
// the evaluations of today (from 00:00 UTC up to `now`), of yesterday (its 00:00 UTC up to, not
// including, today's) and the statistics of the last 7 days. The reads run one after the other
// on one pooled connection at a time, the 7-day statistics first; the first failure ends them.
std::expected<SystemMetricsResponse, SystemTotalsFailure> load_system_totals(
    const app::AppState& app, const std::optional<Uuid>& team_id, Timestamp now);

std::vector<http::Route> dashboard_evaluation_routes();

}  // namespace quorvel::rest
