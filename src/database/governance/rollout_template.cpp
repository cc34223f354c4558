/*
 * Stores and reads the rollout templates of a team, one statement per call on the caller's
 * executor. The insert and the single lookup share a helper that expects one row, while the
 * listing maps its own result. All three decode rows by column name through the same row decoder,
 * so their column lists have to stay alike. The lookup and the listing take a team id and leave
 * out system rows.
 */
#include "database/governance/rollout_template.hpp"

#include <pqxx/except>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"

namespace quorvel::db {
namespace {

// The literal FALSE leaves callers no way to create a system row. The cast parses $5, so text that
// is not valid JSON fails the statement.
constexpr std::string_view kInsertRolloutTemplateSql = R"(
  INSERT INTO rollout_templates (
    team_id, name, description, template_type, config, created_by, is_system)
  VALUES ($1, $2, $3, $4, $5::jsonb, $6, FALSE)
  RETURNING id, team_id, name, description, template_type, config, created_by, is_system,
    created_at, updated_at)";

constexpr std::string_view kTeamRolloutTemplatesSql = R"(
  SELECT id, team_id, name, description, template_type, config, created_by, is_system,
    created_at, updated_at
  FROM rollout_templates
  WHERE team_id = $1 AND is_system = FALSE
  ORDER BY lower(name), created_at DESC)";

// Id and team are matched together, so another team's template looks the same as one that does not
// exist.
constexpr std::string_view kTeamRolloutTemplateSql = R"(
  SELECT id, team_id, name, description, template_type, config, created_by, is_system,
    created_at, updated_at
  FROM rollout_templates
  WHERE id = $1 AND team_id = $2 AND is_system = FALSE)";

// `record_id` is the id a missing row is reported with. The insert passes none, since its id is
// only assigned by the database.
Result<RolloutTemplateRow> decode_one_rollout_template(Result<pqxx::result> outcome,
                                                       std::optional<Uuid> record_id) {
  auto row = one_row(std::move(outcome), record_id);
  if (!row) return std::unexpected(std::move(row).error());
  return decoded([&] { return decode_rollout_template_row(*row); });
}

}  // namespace

RolloutTemplateRow decode_rollout_template_row(const pqxx::row& row) {
  // A stored JSON null is a value of its own; SQL NULL is no configuration at all.
  auto config = read_optional_json(row["config"]);
  // Without this throw the dereference of `config` below would act on an empty optional.
  if (!config) throw pqxx::conversion_error("unexpected NULL in column config");
  return RolloutTemplateRow{
      .id = read_uuid(row["id"]),
      .team_id = read_optional_uuid(row["team_id"]),
      .name = read_text(row["name"]),
      .description = read_optional_text(row["description"]),
      .template_type = read_text(row["template_type"]),
      .config = std::move(*config),
      .created_by = read_optional_uuid(row["created_by"]),
      .is_system = row["is_system"].as<bool>(),
      .created_at = read_timestamp(row["created_at"]),
      .updated_at = read_timestamp(row["updated_at"]),
  };
}

Result<RolloutTemplateRow> insert_rollout_template(Executor& executor,
                                                   const NewRolloutTemplate& rollout_template) {
  return decode_one_rollout_template(
      executor.exec(kInsertRolloutTemplateSql, rollout_template.team_id, rollout_template.name,
                    rollout_template.description, rollout_template.template_type,
                    rollout_template.config, rollout_template.created_by),
      std::nullopt);
}

Result<std::vector<RolloutTemplateRow>> list_team_rollout_templates(Executor& executor,
                                                                    const Uuid& team_id) {
  auto rows = mapped(executor.exec(kTeamRolloutTemplatesSql, team_id));
  if (!rows) return std::unexpected(std::move(rows).error());
  // A row that fails to decode throws out of the lambda, so the list is returned whole or not at
  // all.
  return decoded([&] {
    std::vector<RolloutTemplateRow> templates;
    templates.reserve(rows->size());
    for (const auto& row : *rows) templates.push_back(decode_rollout_template_row(row));
    return templates;
  });
}

Result<RolloutTemplateRow> get_team_rollout_template(Executor& executor, const Uuid& id,
                                                     const Uuid& team_id) {
  return decode_one_rollout_template(executor.exec(kTeamRolloutTemplateSql, id, team_id), id);
}

}  // namespace quorvel::db
