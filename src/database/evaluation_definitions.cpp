/*
 * Reads the stored definitions that evaluating a flag needs. The closure loader starts from a
 * team's flag key and follows dependencies; the stage and variant loaders take flag ids, and the
 * criteria loader takes stage ids, so the closure and then the stages have to be known first.
 * Criteria are loaded as stored, and the contexts their IN conditions name are then replaced by
 * the contexts' values. Each loader runs on the executor it is given and keeps no state between
 * calls. Statement failures pass through `mapped` and unreadable values through `decoded`, so
 * callers see a mapped error and never a client exception.
 */
#include "database/evaluation_definitions.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/rule_vocabulary.hpp"

namespace quorvel::db {
namespace {

// The recursion continues only from flags of the team, and UNION drops an id met before, so a
// cycle ends where it closes. A depends-on id without a flag of the team comes back with a NULL
// key: the caller reports it instead of evaluating a flag it cannot see.
constexpr std::string_view kEvaluationClosureSql = R"(
  WITH RECURSIVE closure(id) AS (
    SELECT f.id FROM features f WHERE f.team_id = $1 AND f.key = $2
    UNION
    SELECT d.depends_on_id
      FROM closure c
      JOIN features f ON f.id = c.id AND f.team_id = $1
      JOIN feature_dependencies d ON d.feature_id = c.id
  )
  SELECT c.id, f.key, f.feature_type, f.active, f.kill_switch_enabled,
         ARRAY(SELECT d.depends_on_id FROM feature_dependencies d
                WHERE d.feature_id = c.id ORDER BY d.depends_on_id)::text[] AS depends_on,
         COALESCE(f.key = $2, FALSE) AS requested
    FROM closure c
    LEFT JOIN features f ON f.id = c.id AND f.team_id = $1)";

// Read by position in load_evaluation_stages, so the column order here and the indexes there must
// change together. The rows come in no set order.
constexpr std::string_view kEvaluationStagesSql = R"(
  SELECT id, feature_id, environment_id, enabled
    FROM features_pipeline_stages WHERE feature_id = ANY($1::uuid[]))";

// The inner join gives no row for a context without entries, so a condition naming such a context
// keeps its text. Ordering by value gives a context's array the same order on every read.
constexpr std::string_view kEvaluationContextValuesSql = R"(
  SELECT c.key, ce.value
    FROM contexts c
    JOIN context_entries ce ON ce.context_id = c.id
   WHERE c.team_id = $1 AND c.key = ANY($2::text[])
   ORDER BY c.key, ce.value)";

// Also read by position. The order keeps the variants of one flag together and sorted by control,
// whatever order the ids were given in.
constexpr std::string_view kEvaluationVariantsSql = R"(
  SELECT feature_id, control, value
    FROM feature_variants WHERE feature_id = ANY($1::uuid[])
   ORDER BY feature_id, control)";

// Throws on a value it cannot read, so it must run inside `decoded`, which turns the exception
// into a mapped DatabaseError. The row must belong to a flag of the team: for a missing dependency
// the flag columns are NULL, and the caller has to skip the row before coming here.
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
  };
  const auto depends_on = read_text_array(row["depends_on"]);
  flag.depends_on.reserve(depends_on.size());
  // The query casts the ids to text[], so each is parsed back here. One bad id fails the whole
  // flag instead of dropping a dependency silently.
  for (const auto& text : depends_on) {
    auto id = Uuid::parse(text);
    if (!id) throw pqxx::conversion_error("invalid dependency id: " + id.error());
    flag.depends_on.push_back(*id);
  }
  return flag;
}

// Does the feature store read this stored condition as a context reference?
bool names_evaluation_context(const CriterionRuleCondition& condition) {
  // The string test also guards the get_ref calls below, which throw on any other JSON type. A
  // condition already expanded holds an array and so no longer counts as a reference.
  return condition.value.is_string() &&
         parse_rule_operator(condition.operator_text) == RuleOperator::In;
}

// Every IN condition whose text value is the key of a context of the team is given that
// context's values, as the feature store gives them; the contexts are read only when some
// condition could name one, and then only those it names.
Result<void> expand_evaluation_contexts(Executor& executor, const Uuid& team_id,
                                        CriteriaByStage& criteria) {
  std::vector<std::string> keys;
  for (const auto& [stage, list] : criteria) {
    for (const auto& criterion : list) {
      for (const auto& group : criterion.rule_groups) {
        for (const auto& condition : group.conditions) {
          if (names_evaluation_context(condition)) {
            keys.push_back(condition.value.get_ref<const std::string&>());
          }
        }
      }
    }
  }
  if (keys.empty()) return {};
  // std::unique drops only neighbouring duplicates, hence the sort: "eu", "beta", "eu" becomes
  // "beta", "eu", "eu" and then "beta", "eu".
  std::ranges::sort(keys);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  auto rows = mapped(executor.exec(kEvaluationContextValuesSql, team_id, keys));
  if (!rows) return std::unexpected(rows.error());
  // None of the texts is a context with entries, so every condition stays as it was stored.
  if (rows->empty()) return {};
  auto values = decoded([&] {
    std::unordered_map<std::string, nlohmann::json> of_key;
    for (const auto& row : *rows) {
      // Only the first row of a key creates its array; later rows find it and append. Rows (beta,
      // a) and (beta, b) give beta the array ["a", "b"].
      auto [place, _] = of_key.try_emplace(read_text(row[0]), nlohmann::json::array());
      place->second.push_back(read_text(row[1]));
    }
    return of_key;
  });
  if (!values) return std::unexpected(values.error());

  for (auto& [stage, list] : criteria) {
    for (auto& criterion : list) {
      for (auto& group : criterion.rule_groups) {
        for (auto& condition : group.conditions) {
          if (!names_evaluation_context(condition)) continue;
          auto found = values->find(condition.value.get_ref<const std::string&>());
          // Copied, not moved, because several conditions may name the same context. A text
          // without a match is left alone and remains a plain string value.
          if (found != values->end()) condition.value = found->second;
        }
      }
    }
  }
  return {};
}

}  // namespace

// An empty optional means that the team has no flag with this key. Otherwise the requested flag is
// first in `flags` and its direct and indirect dependencies follow in no set order. A dependency
// the team does not have is no failure here: its id is put in `missing_dependency` for the caller
// to check.
Result<std::optional<EvaluationClosure>> load_evaluation_closure(Executor& executor,
                                                                 const Uuid& team_id,
                                                                 std::string_view key) {
  auto rows = mapped(executor.exec(kEvaluationClosureSql, team_id, key));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<EvaluationClosure>();
  return decoded([&] {
    EvaluationClosure closure;
    closure.flags.reserve(rows->size());
    for (const auto& row : *rows) {
      // The outer join left the key NULL, so the id belongs to no flag of the team. Only the first
      // such id is kept.
      if (row["key"].is_null()) {
        if (!closure.missing_dependency) closure.missing_dependency = read_uuid(row["id"]);
        continue;
      }
      closure.flags.push_back(decode_evaluation_flag(row));
      // Moves the requested flag to the front wherever its row appears. With rows A, R, C, where R
      // is requested, the list goes from A, R to R, A and ends as R, A, C. A size of one means it
      // is already in front.
      if (row["requested"].as<bool>() && closure.flags.size() > 1) {
        std::swap(closure.flags.front(), closure.flags.back());
      }
    }
    return std::optional<EvaluationClosure>(std::move(closure));
  });
}

Result<std::vector<EvaluationStageRow>> load_evaluation_stages(Executor& executor,
                                                               std::span<const Uuid> feature_ids) {
  // No ids can match no rows, so the round trip is spared.
  if (feature_ids.empty()) return std::vector<EvaluationStageRow>();
  auto rows = mapped(executor.exec(kEvaluationStagesSql,
                                   std::vector<Uuid>(feature_ids.begin(), feature_ids.end())));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    std::vector<EvaluationStageRow> stages;
    stages.reserve(rows->size());
    for (const auto& row : *rows) {
      stages.push_back(EvaluationStageRow{.id = read_uuid(row[0]),
                                          .feature_id = read_uuid(row[1]),
                                          .environment_id = read_uuid(row[2]),
                                          .enabled = row[3].as<bool>()});
    }
    return stages;
  });
}

// The expansion changes the loaded criteria in place. If it fails, the error is returned and the
// half-finished criteria are dropped, so a caller never gets a context name where values were
// expected because of a failed read.
Result<CriteriaByStage> load_evaluation_criteria(Executor& executor, const Uuid& team_id,
                                                 std::span<const Uuid> stage_ids) {
  // As stored first: the team's contexts (all of them, with all their entries) are not worth a
  // read on every evaluation when most rules name none.
  auto criteria = load_criteria_of_stages(executor, team_id, stage_ids, ContextExpansion::Stored);
  if (!criteria) return criteria;
  if (auto expanded = expand_evaluation_contexts(executor, team_id, *criteria); !expanded) {
    return std::unexpected(expanded.error());
  }
  return criteria;
}

Result<std::vector<EvaluationVariantRow>> load_evaluation_variants(
    Executor& executor, std::span<const Uuid> feature_ids) {
  if (feature_ids.empty()) return std::vector<EvaluationVariantRow>();
  auto rows = mapped(executor.exec(kEvaluationVariantsSql,
                                   std::vector<Uuid>(feature_ids.begin(), feature_ids.end())));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    std::vector<EvaluationVariantRow> variants;
    variants.reserve(rows->size());
    for (const auto& row : *rows) {
      // A NULL value in the table becomes JSON null instead of a decoding failure.
      variants.push_back(EvaluationVariantRow{
          .feature_id = read_uuid(row[0]),
          .control = read_text(row[1]),
          .value = read_optional_json(row[2]).value_or(nlohmann::json()),
      });
    }
    return variants;
  });
}

}  // namespace quorvel::db
