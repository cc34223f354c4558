#include "database/governance/scheduled_change.hpp"

#include <array>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"

namespace quorvel::db {
namespace {

constexpr std::array<std::string_view, 6> kScheduledChangeStatusWords = {
    "PENDING", "EXECUTING", "EXECUTED", "CANCELLED", "FAILED", "BLOCKED"};

constexpr std::string_view kFeatureScheduledChangesSql = R"(
  SELECT id, team_id, feature_id, stage_id, environment_id, action, requested_status,
         payload, reason, scheduled_at, timezone, status, requested_by,
         created_at, updated_at, executed_at, cancelled_at, result_message, failure_message
  FROM scheduled_feature_changes
  WHERE feature_id = $1
  ORDER BY scheduled_at DESC)";

ScheduledFeatureChange decode_scheduled_change_row(const pqxx::row& row) {
  auto payload = read_optional_json(row["payload"]);
  if (!payload) throw pqxx::conversion_error("unexpected NULL in column payload");
  return ScheduledFeatureChange{
      .id = read_uuid(row["id"]),
      .team_id = read_uuid(row["team_id"]),
      .feature_id = read_uuid(row["feature_id"]),
      .stage_id = read_optional_uuid(row["stage_id"]),
      .environment_id = read_optional_uuid(row["environment_id"]),
      .action = read_text(row["action"]),
      .requested_status = read_optional_text(row["requested_status"]),
      .payload = std::move(*payload),
      .reason = read_text(row["reason"]),
      .scheduled_at = read_timestamp(row["scheduled_at"]),
      .timezone = read_text(row["timezone"]),
      .status = read_text(row["status"]),
      .requested_by = read_optional_uuid(row["requested_by"]),
      .created_at = read_timestamp(row["created_at"]),
      .updated_at = read_timestamp(row["updated_at"]),
      .executed_at = read_optional_timestamp(row["executed_at"]),
      .cancelled_at = read_optional_timestamp(row["cancelled_at"]),
      .result_message = read_optional_text(row["result_message"]),
      .failure_message = read_optional_text(row["failure_message"]),
  };
}

Result<std::vector<ScheduledFeatureChange>> decode_scheduled_change_rows(
    Result<pqxx::result> outcome) {
  auto rows = mapped(std::move(outcome));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] {
    std::vector<ScheduledFeatureChange> changes;
    changes.reserve(rows->size());
    for (const auto& row : *rows) changes.push_back(decode_scheduled_change_row(row));
    return changes;
  });
}

}  // namespace

std::string_view db_text(ScheduledChangeAction action) {
  return kScheduledChangeActionWords[static_cast<std::size_t>(action)];
}

std::string_view db_text(ScheduledChangeStatus status) {
  return kScheduledChangeStatusWords[static_cast<std::size_t>(status)];
}

std::optional<ScheduledChangeAction> parse_scheduled_change_action(std::string_view word) {
  for (std::size_t i = 0; i < std::size(kScheduledChangeActionWords); ++i) {
    if (kScheduledChangeActionWords[i] == word) return static_cast<ScheduledChangeAction>(i);
  }
  return std::nullopt;
}

Result<std::vector<ScheduledFeatureChange>> list_feature_scheduled_changes(Executor& executor,
                                                                           const Uuid& feature_id) {
  return decode_scheduled_change_rows(executor.exec(kFeatureScheduledChangesSql, feature_id));
}

}  // namespace quorvel::db
