/*
 * Loads the pipeline stages of many flags with a single joined statement and pairs each stage with
 * the environment it names. The flag ids are sent as one uuid array, and a failed statement is
 * returned as an error before any row is touched. Rows are then decoded inside decoded, so a value
 * that cannot be read also ends as an error result and not as an exception.
 */
#include "database/flags/feature_list.hpp"

#include <string_view>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"

namespace quorvel::db {
namespace {

// The stage columns come first, in the order decode_feature_stage_row reads them.
constexpr std::string_view kStagesWithEnvironmentsSql = R"(
  SELECT s.id, s.feature_id, s.environment_id, s.order_index, s.parent_stage_id, s.position,
         s.status, s.enabled,
         e.id AS environment_row_id, e.name AS environment_name,
         e.active AS environment_active, e.team_id AS environment_team_id,
         e.environment_type AS environment_type
    FROM features_pipeline_stages s
    LEFT JOIN environments e ON e.id = s.environment_id
   WHERE s.feature_id = ANY($1::uuid[]))";

StageWithEnvironment decode_stage_with_environment(const pqxx::row& row) {
  StageWithEnvironment item{.stage = decode_feature_stage_row(row)};
  // The LEFT JOIN leaves all environment columns NULL when no environment matches, and reading
  // them as required values would throw. The joined id is tested first, so such a stage keeps an
  // empty environment.
  if (!row["environment_row_id"].is_null()) {
    item.environment = EnvironmentRow{
        .id = read_uuid(row["environment_row_id"]),
        .name = read_text(row["environment_name"]),
        .active = row["environment_active"].as<bool>(),
        .team_id = read_uuid(row["environment_team_id"]),
        .environment_type = read_text(row["environment_type"]),
    };
  }
  return item;
}

}  // namespace

Result<std::vector<StageWithEnvironment>> list_stages_with_environments(
    Executor& executor, std::span<const Uuid> feature_ids) {
  if (feature_ids.empty()) return std::vector<StageWithEnvironment>();
  auto rows = mapped(executor.exec(kStagesWithEnvironmentsSql,
                                   std::vector<Uuid>(feature_ids.begin(), feature_ids.end())));
  if (!rows) return fail(std::move(rows.error()));
  return decoded([&] {
    std::vector<StageWithEnvironment> stages;
    stages.reserve(rows->size());
    for (const auto& row : *rows) stages.push_back(decode_stage_with_environment(row));
    return stages;
  });
}

}  // namespace quorvel::db
