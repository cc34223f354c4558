#include "rest/governance/scheduled_change_body.hpp"

#include <optional>

#include "core/json.hpp"
#include "core/time.hpp"

namespace quorvel::rest {
namespace {

nlohmann::ordered_json scheduled_change_id_or_null(const std::optional<Uuid>& id) {
  return id ? nlohmann::ordered_json(id->to_string()) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json scheduled_change_time_or_null(const std::optional<Timestamp>& at) {
  return at ? nlohmann::ordered_json(format_rfc3339(*at, Rfc3339Style::Z))
            : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json scheduled_change_json(const db::ScheduledFeatureChange& change) {
  nlohmann::ordered_json answer;
  answer["id"] = change.id.to_string();
  answer["teamId"] = change.team_id.to_string();
  answer["featureId"] = change.feature_id.to_string();
  answer["stageId"] = scheduled_change_id_or_null(change.stage_id);
  answer["environmentId"] = scheduled_change_id_or_null(change.environment_id);
  answer["action"] = change.action;
  answer["requestedStatus"] = json::or_null(change.requested_status);
  answer["payload"] = change.payload;
  answer["reason"] = change.reason;
  answer["scheduledAt"] = format_rfc3339(change.scheduled_at, Rfc3339Style::Z);
  answer["timezone"] = change.timezone;
  answer["status"] = change.status;
  answer["requestedBy"] = scheduled_change_id_or_null(change.requested_by);
  answer["createdAt"] = format_rfc3339(change.created_at, Rfc3339Style::Z);
  answer["updatedAt"] = format_rfc3339(change.updated_at, Rfc3339Style::Z);
  answer["executedAt"] = scheduled_change_time_or_null(change.executed_at);
  answer["cancelledAt"] = scheduled_change_time_or_null(change.cancelled_at);
  answer["resultMessage"] = json::or_null(change.result_message);
  answer["failureMessage"] = json::or_null(change.failure_message);
  return answer;
}

}  // namespace quorvel::rest
