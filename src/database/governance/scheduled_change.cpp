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

constexpr std::string_view kScheduledChangeFeatureSql = R"(
  SELECT id, key, team_id FROM features WHERE id = $1)";

constexpr std::string_view kFeatureStageEnvironmentSql = R"(
  SELECT environment_id FROM features_pipeline_stages WHERE id = $1 AND feature_id = $2)";

constexpr std::string_view kInsertScheduledChangeSql = R"(
  INSERT INTO scheduled_feature_changes (
    team_id, feature_id, stage_id, environment_id, action, requested_status, payload, reason,
    scheduled_at, timezone, requested_by)
  VALUES ($1, $2, $3, $4, $5, $6, $7::jsonb, $8, $9, $10, $11)
  RETURNING id, team_id, feature_id, stage_id, environment_id, action, requested_status,
            payload, reason, scheduled_at, timezone, status, requested_by,
            created_at, updated_at, executed_at, cancelled_at, result_message, failure_message)";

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

Result<ScheduledFeatureChange> decode_one_scheduled_change(Result<pqxx::result> outcome) {
  auto row = one_row(std::move(outcome));
  if (!row) return std::unexpected(std::move(row).error());
  return decoded([&] { return decode_scheduled_change_row(*row); });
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

Result<std::optional<ScheduledChangeFeature>> find_scheduled_change_feature(Executor& executor,
                                                                            const Uuid& feature_id) {
  auto rows = mapped(executor.exec(kScheduledChangeFeatureSql, feature_id));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&]() -> std::optional<ScheduledChangeFeature> {
    if (rows->empty()) return std::nullopt;
    const auto& row = (*rows)[0];
    return ScheduledChangeFeature{.id = read_uuid(row["id"]),
                                  .key = read_text(row["key"]),
                                  .team_id = read_uuid(row["team_id"])};
  });
}

Result<std::optional<Uuid>> find_feature_stage_environment(Executor& executor,
                                                           const Uuid& stage_id,
                                                           const Uuid& feature_id) {
  auto rows = mapped(executor.exec(kFeatureStageEnvironmentSql, stage_id, feature_id));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&]() -> std::optional<Uuid> {
    if (rows->empty()) return std::nullopt;
    return read_uuid((*rows)[0]["environment_id"]);
  });
}

Result<ScheduledFeatureChange> insert_scheduled_change(Executor& executor,
                                                       const NewScheduledChange& change) {
  return decode_one_scheduled_change(executor.exec(
      kInsertScheduledChangeSql, change.team_id, change.feature_id, change.stage_id,
      change.environment_id, db_text(change.action), change.requested_status,
      change.payload.dump(), change.reason, change.scheduled_at, change.timezone,
      change.requested_by));
}

Result<std::vector<ScheduledFeatureChange>> list_feature_scheduled_changes(Executor& executor,
                                                                           const Uuid& feature_id) {
  return decode_scheduled_change_rows(executor.exec(kFeatureScheduledChangesSql, feature_id));
}

}  // namespace quorvel::db
