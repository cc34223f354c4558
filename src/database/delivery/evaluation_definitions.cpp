#include "database/delivery/evaluation_definitions.hpp"

#include <string>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"

namespace quorvel::db {
namespace {

// The recursion continues only from flags of the team, and UNION drops an id met before, so a
// cycle ends where it closes. A depends-on id without a flag of the team comes back with a NULL
// key: the caller reports it instead of evaluating a flag it cannot see. Each flag's stages and
// (contextual flags only) variants come along as JSON arrays, which saves the hot path two round
// trips.
//
// The planner cannot tell how few rows the closure holds, and joined plainly it hashes the whole
// team's flags and dependency edges on every step: each flag of the closure is looked up by
// its id instead, in a LATERAL subquery that OFFSET 0 keeps from being flattened back into such
// a join. The rows are those of the plain joins: at most one flag per id, and its edges only
// when it is a flag of the team.
constexpr std::string_view kEvaluationClosureSql = R"(
  WITH RECURSIVE closure(id) AS (
    SELECT f.id FROM features f WHERE f.team_id = $1 AND f.key = $2
    UNION
    SELECT d.depends_on_id
      FROM closure c
     CROSS JOIN LATERAL (SELECT d.depends_on_id
                           FROM features f
                           JOIN feature_dependencies d ON d.feature_id = f.id
                          WHERE f.id = c.id AND f.team_id = $1
                         OFFSET 0) d
  )
  SELECT c.id, f.key, f.feature_type, f.active, f.kill_switch_enabled,
         ARRAY(SELECT d.depends_on_id FROM feature_dependencies d
                WHERE d.feature_id = c.id ORDER BY d.depends_on_id)::text[] AS depends_on,
         (SELECT json_agg(json_build_array(s.id, s.environment_id, s.enabled) ORDER BY s.id)
            FROM features_pipeline_stages s WHERE s.feature_id = c.id) AS stages,
         (SELECT json_agg(json_build_array(v.control, v.value) ORDER BY v.control)
            FROM feature_variants v
           WHERE v.feature_id = c.id AND f.feature_type = 'Contextual') AS variants,
         COALESCE(f.key = $2, FALSE) AS requested
    FROM closure c
    LEFT JOIN LATERAL (SELECT f.key, f.feature_type, f.active, f.kill_switch_enabled
                         FROM features f
                        WHERE f.id = c.id AND f.team_id = $1
                       OFFSET 0) f ON TRUE)";

constexpr PreparedStatement kEvaluationClosure{.name = "evaluation_closure",
                                               .sql = kEvaluationClosureSql};

// Every flag of the team in the shape of the closure's rows (same columns, same orders), for
// readers that keep all of a team's flags at hand.
constexpr std::string_view kTeamEvaluationFlagsSql = R"(
  SELECT f.id, f.key, f.feature_type, f.active, f.kill_switch_enabled,
         ARRAY(SELECT d.depends_on_id FROM feature_dependencies d
                WHERE d.feature_id = f.id ORDER BY d.depends_on_id)::text[] AS depends_on,
         (SELECT json_agg(json_build_array(s.id, s.environment_id, s.enabled) ORDER BY s.id)
            FROM features_pipeline_stages s WHERE s.feature_id = f.id) AS stages,
         (SELECT json_agg(json_build_array(v.control, v.value) ORDER BY v.control)
            FROM feature_variants v
           WHERE v.feature_id = f.id AND f.feature_type = 'Contextual') AS variants
    FROM features f
   WHERE f.team_id = $1)";

// The same rows for some of the team's flags only: what a snapshot re-reads when a change names
// them. An id of no flag of the team (deleted, or moved to another team) yields no row.
const PreparedStatement& named_evaluation_flags() {
  static const std::string sql = list_planned_as_few(
      std::string(kTeamEvaluationFlagsSql) + " AND f.id = ANY($2::uuid[])", "$2::uuid[]");
  static const PreparedStatement statement{.name = "named_evaluation_flags", .sql = sql};
  return statement;
}

Uuid evaluation_uuid(const nlohmann::json& text) {
  auto id = Uuid::parse(text.get_ref<const std::string&>());
  if (!id) throw pqxx::conversion_error("invalid UUID: " + id.error());
  return *id;
}

// The elements of a JSON array column; NULL (an aggregate over no rows) is none.
nlohmann::json::array_t evaluation_json_array(const pqxx::field& field) {
  auto value = read_optional_json(field);
  if (!value) return {};
  return std::move(value->get_ref<nlohmann::json::array_t&>());
}

EvaluationFlagRow decode_evaluation_flag(const pqxx::row& row) {
  const std::string type_text = read_text(row["feature_type"]);
  const auto type = parse_feature_type(type_text);
  if (!type) throw pqxx::conversion_error("Unknown feature type, this should never happen");
  EvaluationFlagRow flag{
      .id = read_uuid(row["id"]),
      .key = read_text(row["key"]),
      .feature_type = *type,
      .active = row["active"].as<bool>(),
      .kill_switch_enabled = row["kill_switch_enabled"].as<bool>(),
      .depends_on = {},
      .stages = {},
      .variants = {},
  };
  const auto depends_on = read_text_array(row["depends_on"]);
  flag.depends_on.reserve(depends_on.size());
  for (const auto& text : depends_on) {
    auto id = Uuid::parse(text);
    if (!id) throw pqxx::conversion_error("invalid dependency id: " + id.error());
    flag.depends_on.push_back(*id);
  }
  // [id, environment id, enabled] per stage; [control, value] per variant. A value of another
  // shape throws, which fails the read like any other decoding failure.
  auto stages = evaluation_json_array(row["stages"]);
  flag.stages.reserve(stages.size());
  for (auto& stage : stages) {
    flag.stages.push_back(EvaluationStageRow{.id = evaluation_uuid(stage.at(0)),
                                             .environment_id = evaluation_uuid(stage.at(1)),
                                             .enabled = stage.at(2).get<bool>()});
  }
  auto variants = evaluation_json_array(row["variants"]);
  flag.variants.reserve(variants.size());
  for (auto& variant : variants) {
    flag.variants.push_back(
        EvaluationVariantRow{.control = std::move(variant.at(0).get_ref<std::string&>()),
                             .value = std::move(variant.at(1))});
  }
  return flag;
}

}  // namespace

Result<std::optional<EvaluationClosure>> load_evaluation_closure(Executor& executor,
                                                                 const Uuid& team_id,
                                                                 std::string_view key) {
  auto rows = mapped(executor.exec_prepared(kEvaluationClosure, team_id, key));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<EvaluationClosure>();
  return decoded([&] {
    EvaluationClosure closure;
    closure.flags.reserve(rows->size());
    for (const auto& row : *rows) {
      if (row["key"].is_null()) {
        if (!closure.missing_dependency) closure.missing_dependency = read_uuid(row["id"]);
        continue;
      }
      closure.flags.push_back(decode_evaluation_flag(row));
      if (row["requested"].as<bool>() && closure.flags.size() > 1) {
        std::swap(closure.flags.front(), closure.flags.back());
      }
    }
    return std::optional<EvaluationClosure>(std::move(closure));
  });
}

Result<std::vector<EvaluationFlagRow>> load_team_evaluation_flags(Executor& executor,
                                                                  const Uuid& team_id) {
  auto rows = mapped(executor.exec(kTeamEvaluationFlagsSql, team_id));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    std::vector<EvaluationFlagRow> flags;
    flags.reserve(rows->size());
    for (const auto& row : *rows) flags.push_back(decode_evaluation_flag(row));
    return flags;
  });
}

Result<std::vector<EvaluationFlagRow>> load_named_evaluation_flags(Executor& executor,
                                                                   const Uuid& team_id,
                                                                   std::span<const Uuid> flag_ids) {
  if (flag_ids.empty()) return std::vector<EvaluationFlagRow>();
  auto rows = mapped(executor.exec_prepared(named_evaluation_flags(), team_id,
                                            std::vector<Uuid>(flag_ids.begin(), flag_ids.end())));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    std::vector<EvaluationFlagRow> flags;
    flags.reserve(rows->size());
    for (const auto& row : *rows) flags.push_back(decode_evaluation_flag(row));
    return flags;
  });
}

Result<CriteriaByStage> load_evaluation_criteria(Executor& executor, const Uuid& team_id,
                                                 std::span<const Uuid> stage_ids) {
  return load_criteria_of_stages(executor, team_id, stage_ids, ContextExpansion::Expand);
}

}  // namespace quorvel::db
