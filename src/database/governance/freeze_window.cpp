#include "database/governance/freeze_window.hpp"

#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"

namespace quorvel::db {
namespace {

// The environment enters through the join, so an unknown environment id finds no window.
constexpr std::string_view kActiveFreezeWindowsSql = R"(
  SELECT fw.id, fw.team_id, fw.name, fw.environment_id, fw.environment_type, fw.starts_at,
         fw.ends_at, fw.timezone, fw.recurrence, fw.reason, fw.active, fw.created_by,
         fw.created_at, fw.updated_at
  FROM change_freeze_windows fw
  JOIN environments e ON e.id = $2
  WHERE fw.team_id = $1
    AND fw.active = TRUE
    AND (fw.environment_id = $2
         OR (fw.environment_id IS NULL AND fw.environment_type IS NOT NULL
             AND LOWER(fw.environment_type) = LOWER(e.environment_type)))
  ORDER BY fw.starts_at ASC)";

FreezeWindowRow decode_freeze_window_row(const pqxx::row& row) {
  return FreezeWindowRow{
      .id = read_uuid(row["id"]),
      .team_id = read_uuid(row["team_id"]),
      .name = read_text(row["name"]),
      .environment_id = read_optional_uuid(row["environment_id"]),
      .environment_type = read_optional_text(row["environment_type"]),
      .starts_at = read_timestamp(row["starts_at"]),
      .ends_at = read_timestamp(row["ends_at"]),
      .timezone = read_text(row["timezone"]),
      .recurrence = read_text(row["recurrence"]),
      .reason = read_optional_text(row["reason"]),
      .active = row["active"].as<bool>(),
      .created_by = read_optional_uuid(row["created_by"]),
      .created_at = read_timestamp(row["created_at"]),
      .updated_at = read_timestamp(row["updated_at"]),
  };
}

}  // namespace

Result<std::vector<FreezeWindowRow>> list_active_freeze_windows(Executor& executor,
                                                                const Uuid& team_id,
                                                                const Uuid& environment_id) {
  auto rows = mapped(executor.exec(kActiveFreezeWindowsSql, team_id, environment_id));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] {
    std::vector<FreezeWindowRow> windows;
    windows.reserve(rows->size());
    for (const auto& row : *rows) windows.push_back(decode_freeze_window_row(row));
    return windows;
  });
}

}  // namespace quorvel::db
