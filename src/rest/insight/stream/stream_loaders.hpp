// The document producers of the dashboard live stream, one per kind. Each reads the filters it
// needs from the connection's query, checks them, asks the services and writes one document.
// The session runs them on the blocking pool (they query the database) and decides what the
// dashboard receives: a loader only answers the frame text or why it could not.
//
// Loaders check no rights: the session has authorised the reader before it runs one, and a team
// id is only a filter here. `now` is the instant the run reads as the current time (the end of a
// sliding window, `generatedAt`).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "rest/insight/stream/stream_query.hpp"

namespace quorvel::app {
struct AppState;
}

namespace quorvel::rest::stream {

inline constexpr std::string_view kStreamLogTarget = "cindral_backend::rest::stream";

// The text of one frame, or the failure text (for instance "period is required").
using LoadOutcome = std::expected<std::string, std::string>;

// Sent in place of a document whose JSON could not be written; the run still succeeds.
inline constexpr std::string_view kSerializationFallback =
    R"({"error":"internal","message":"serialization error"})";

// Evaluation figures and system totals.
LoadOutcome load_stream_evaluation_summary(const app::AppState& app, const StreamQuery& query,
                                           Timestamp now);
LoadOutcome load_stream_evaluation_rates(const app::AppState& app, const StreamQuery& query,
                                         Timestamp now);
LoadOutcome load_stream_evaluations_by_feature(const app::AppState& app, const StreamQuery& query,
                                               Timestamp now);
LoadOutcome load_stream_evaluation_dashboard(const app::AppState& app, const StreamQuery& query,
                                             Timestamp now);
// `team_id`: the query's `teamId` as the session read it (none when absent or not a UUID).
LoadOutcome load_stream_system_metrics(const app::AppState& app, const std::optional<Uuid>& team_id,
                                       Timestamp now);

// Activity, growth and approval requests.
LoadOutcome load_stream_recent_activities(const app::AppState& app, const StreamQuery& query,
                                          bool reader_is_admin);
LoadOutcome load_stream_feature_growth(const app::AppState& app, const StreamQuery& query);
LoadOutcome load_stream_approval_requests(const app::AppState& app, const StreamQuery& query);

}  // namespace quorvel::rest::stream
