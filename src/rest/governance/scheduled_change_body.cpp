/*
 * Decodes the create and reschedule bodies of scheduled changes and writes a stored change as
 * JSON. Both decoders read one field at a time and return at the first that fails, so a body with
 * several faults reports only the earliest in reading order. They settle the shape of the body
 * alone; the rules on time, reason and target are applied afterwards by the handlers through the
 * logic functions.
 */
#include "rest/governance/scheduled_change_body.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/time.hpp"

namespace quorvel::rest {
namespace {

// Both branches build an ordered_json so that the conditional has a single type.
nlohmann::ordered_json scheduled_change_id_or_null(const std::optional<Uuid>& id) {
  return id ? nlohmann::ordered_json(id->to_string()) : nlohmann::ordered_json(nullptr);
}

// For the times a change may lack, such as executedAt; those it always has are formatted directly.
nlohmann::ordered_json scheduled_change_time_or_null(const std::optional<Timestamp>& at) {
  return at ? nlohmann::ordered_json(format_rfc3339(*at, Rfc3339Style::Z))
            : nlohmann::ordered_json(nullptr);
}

// Works in two steps so that two faults get two errors: a missing or non-string action fails in
// json::required, while an unknown word fails in the parser and is reported together with the
// accepted words.
json::Decoded<db::ScheduledChangeAction> required_scheduled_change_action(const json::Json& body) {
  auto word = json::required<std::string>(body, "action");
  if (!word) return std::unexpected(std::move(word.error()));
  auto action = db::parse_scheduled_change_action(*word);
  if (!action) {
    return std::unexpected(json::unknown_variant(*word, db::kScheduledChangeActionWords));
  }
  return *action;
}

}  // namespace

// Reads action, reason, stageId, scheduledAt, requestedStatus and timezone in that order, so a
// body lacking both reason and scheduledAt reports the reason.
json::Decoded<logic::CreateScheduledChangeRequest> decode_create_scheduled_change(
    const json::Json& body) {
  auto action = required_scheduled_change_action(body);
  if (!action) return std::unexpected(std::move(action.error()));
  auto reason = json::required<std::string>(body, "reason");
  if (!reason) return std::unexpected(std::move(reason.error()));
  auto stage_id = json::optional<std::string>(body, "stageId");
  if (!stage_id) return std::unexpected(std::move(stage_id.error()));
  auto scheduled_at = json::required<Timestamp>(body, "scheduledAt");
  if (!scheduled_at) return std::unexpected(std::move(scheduled_at.error()));
  auto requested_status = json::optional<std::string>(body, "requestedStatus");
  if (!requested_status) return std::unexpected(std::move(requested_status.error()));
  auto timezone = json::optional<std::string>(body, "timezone");
  if (!timezone) return std::unexpected(std::move(timezone.error()));
  // Kept as raw JSON, since any value is allowed. A missing key and an explicit null both leave it
  // empty, while false, 0 or an empty array count as sent and are copied.
  std::optional<json::Json> payload;
  if (const json::Json* sent = json::find(body, "payload"); sent != nullptr && !sent->is_null()) {
    payload = *sent;
  }
  // For the optional fields, the star takes off only the decoding result checked above. What is
  // moved in is still a std::optional, empty when the field was not sent.
  return logic::CreateScheduledChangeRequest{.action = *action,
                                             .reason = std::move(*reason),
                                             .scheduled_at = *scheduled_at,
                                             .stage_id = std::move(*stage_id),
                                             .requested_status = std::move(*requested_status),
                                             .payload = std::move(payload),
                                             .timezone = std::move(*timezone)};
}

// Reads the time first, then timezone and reason. The last two may stay empty, and the reschedule
// handler records a justification only when a reason was sent.
json::Decoded<logic::RescheduleScheduledChangeRequest> decode_reschedule_scheduled_change(
    const json::Json& body) {
  auto scheduled_at = json::required<Timestamp>(body, "scheduledAt");
  if (!scheduled_at) return std::unexpected(std::move(scheduled_at.error()));
  auto timezone = json::optional<std::string>(body, "timezone");
  if (!timezone) return std::unexpected(std::move(timezone.error()));
  auto reason = json::optional<std::string>(body, "reason");
  if (!reason) return std::unexpected(std::move(reason.error()));
  return logic::RescheduleScheduledChangeRequest{.scheduled_at = *scheduled_at,
                                                 .timezone = std::move(*timezone),
                                                 .reason = std::move(*reason)};
}

// The assignments run unconditionally and their sequence is the key order clients see, so a new
// column belongs at its place in the table and not at the end by habit. A change without an
// execution time, for example, still carries "executedAt" as null.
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
