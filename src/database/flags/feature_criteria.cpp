// Stage targeting criteria: the loading of whole criteria trees (allocations, rule groups and
// conditions, with IN conditions naming a team context expanded into its values) and the
// replacement of a stage's criterion rows.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/text.hpp"
#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/targeting/rule_vocabulary.hpp"

namespace quorvel::db {
namespace {

// Only stages of the team's flags: a caller serving one team never sees another team's rules.
// One row per condition, with the criterion and the group repeated on each; a group without
// conditions and a criterion without groups still give one row. The rows of one criterion, and
// within it those of one group, follow each other.
constexpr std::string_view kCriteriaTreesOfStagesSql = R"(
  SELECT sc.id, sc.stage_id, sc.priority, sc.variant_selection_mode::text,
         sc.selected_variant_control, rg.id AS group_id, rg.logic_operator,
         rc.id AS condition_id, rc.context_key, rc.operator, rc.value, rc.order_index
    FROM feature_stage_criteria sc
    JOIN features_pipeline_stages s ON s.id = sc.stage_id
    JOIN features f ON f.id = s.feature_id
    LEFT JOIN rule_groups rg ON rg.criteria_id = sc.id
    LEFT JOIN rule_conditions rc ON rc.group_id = rg.id
   WHERE sc.stage_id = ANY($1::uuid[]) AND f.team_id = $2
   ORDER BY sc.stage_id, sc.priority ASC, sc.id, rg.created_at, rg.id, rc.order_index)";

// Only the contexts some condition names, with their entries (never empty texts).
constexpr std::string_view kNamedContextValuesSql = R"(
  SELECT c.key, ce.value
    FROM contexts c
    JOIN context_entries ce ON ce.context_id = c.id
   WHERE c.team_id = $1 AND c.key = ANY($2::text[])
   ORDER BY c.key, ce.value)";

// The team and the keys are parameters, so one prepared text serves every call.
constexpr PreparedStatement kNamedContextValues{.name = "named_context_values",
                                                .sql = kNamedContextValuesSql};

// The order matters: load_criteria_of_stages appends allocations as the rows arrive, so each
// criterion's list ends up sorted by variant_control.
constexpr std::string_view kAllocationsOfCriteriaSql = R"(
  SELECT id, criteria_id, variant_control, weight
    FROM variant_allocations
   WHERE criteria_id = ANY($1::uuid[])
   ORDER BY variant_control)";

// A stage is tied to its team only through its flag. No row means that there is no such stage.
constexpr std::string_view kTeamOfStageSql = R"(
  SELECT f.team_id
    FROM features_pipeline_stages fps
    JOIN features f ON f.id = fps.feature_id
   WHERE fps.id = $1)";

constexpr std::string_view kDeleteStageCriteriaSql =
    "DELETE FROM feature_stage_criteria WHERE stage_id = $1";

// The stage's criteria, then their rule groups: the rows that the writers of one criterion's
// allocations and of one rule group lock before the flag's row. Taking them here, before the
// flag's row too, lets such a writer and a replacement of the whole stage wait for each other
// in one order, never in a cycle.
constexpr std::string_view kLockStageCriteriaSql = R"(
  SELECT id FROM feature_stage_criteria WHERE stage_id = $1 ORDER BY id FOR NO KEY UPDATE)";

// OF g keeps this lock to the group rows; without it the joined criteria rows would be locked FOR
// UPDATE as well. FOR UPDATE also holds back the key-share locks that foreign key checks take on a
// group.
constexpr std::string_view kLockStageRuleGroupsSql = R"(
  SELECT g.id
    FROM rule_groups g
    JOIN feature_stage_criteria c ON c.id = g.criteria_id
   WHERE c.stage_id = $1
   ORDER BY g.id
     FOR UPDATE OF g)";

// Five arrays unnested in step, one index per criterion, so all must be equally long. An absent
// selected variant is stored as NULL.
constexpr std::string_view kInsertStageCriteriaSql = R"(
  INSERT INTO feature_stage_criteria (id, stage_id, priority, variant_selection_mode,
                                      selected_variant_control)
  SELECT unnest($1::uuid[]), unnest($2::uuid[]), unnest($3::int[]),
         unnest($4::variant_selection_mode[]), unnest($5::text[]))";

// Both statics are built on the first call and then reused. The text is declared before the
// statement that refers to it and lives as long. The second argument must repeat the list
// parameter exactly as the SQL spells it.
const PreparedStatement& criteria_trees_of_stages() {
  static const std::string sql = list_planned_as_few(kCriteriaTreesOfStagesSql, "$1::uuid[]");
  static const PreparedStatement statement{.name = "criteria_trees_of_stages", .sql = sql};
  return statement;
}

// Built once in the same way as the statement for the trees, and tied to the same spelling of its
// list parameter.
const PreparedStatement& allocations_of_criteria() {
  static const std::string sql = list_planned_as_few(kAllocationsOfCriteriaSql, "$1::uuid[]");
  static const PreparedStatement statement{.name = "allocations_of_criteria", .sql = sql};
  return statement;
}

// Is this stored condition read as naming a context of the team (an IN condition whose value is
// one text)?
bool names_team_context(const CriterionRuleCondition& condition) {
  // The test for a string comes first and also protects expand_team_contexts, which reads the
  // value as a string wherever this returns true. A condition whose value is already a list, such
  // as ["a", "b"], is not a context name.
  return condition.value.is_string() &&
         parse_rule_operator(condition.operator_text) == RuleOperator::In;
}

// Every IN condition whose text value is the key of a context of the team is given that
// context's values; the contexts are read only when some condition could name one, and then
// only those named.
Result<void> expand_team_contexts(Executor& executor, const Uuid& team_id,
                                  CriteriaByStage& criteria) {
  // First pass: only collects the candidate keys. Whether a text really is a context's key is
  // known only after the query.
  std::vector<std::string> keys;
  for (const auto& [stage, list] : criteria) {
    for (const auto& criterion : list) {
      for (const auto& group : criterion.rule_groups) {
        for (const auto& condition : group.conditions) {
          if (names_team_context(condition)) {
            keys.push_back(condition.value.get_ref<const std::string&>());
          }
        }
      }
    }
  }
  if (keys.empty()) return {};
  // unique removes only neighbouring duplicates, so the keys are sorted first: eu, us, eu becomes
  // eu, eu, us and then eu, us.
  std::ranges::sort(keys);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  auto rows = mapped(executor.exec_prepared(kNamedContextValues, team_id, keys));
  if (!rows) return std::unexpected(rows.error());
  // None of the texts names a context with entries, so the conditions keep the values they have.
  if (rows->empty()) return {};
  auto values = decoded([&] {
    std::unordered_map<std::string, nlohmann::json> of_key;
    for (const auto& row : *rows) {
      // Creates the array at a key's first row and finds it again on later ones: the rows (eu, DE)
      // and (eu, FR) become eu with ["DE", "FR"].
      auto [place, _] = of_key.try_emplace(read_text(row[0]), nlohmann::json::array());
      place->second.push_back(read_text(row[1]));
    }
    return of_key;
  });
  if (!values) return std::unexpected(values.error());

  // Second pass: puts the values in place. A condition replaced here holds a list and no longer
  // counts as naming a context, so the inserted values are not expanded in turn.
  for (auto& [stage, list] : criteria) {
    for (auto& criterion : list) {
      for (auto& group : criterion.rule_groups) {
        for (auto& condition : group.conditions) {
          if (!names_team_context(condition)) continue;
          auto found = values->find(condition.value.get_ref<const std::string&>());
          // A text that matches no loaded context stays as it is. The list is copied and not
          // moved, because several conditions may name the same context.
          if (found != values->end()) condition.value = found->second;
        }
      }
    }
  }
  return {};
}

// Stored words are read leniently: only the one word each default does not cover counts.
LogicOperator criteria_logic_operator(std::string_view stored) {
  // The word or in any letter case gives Or; every other stored text reads as And.
  return text::to_upper_ascii(stored) == "OR" ? LogicOperator::Or : LogicOperator::And;
}

VariantSelectionMode criteria_selection_mode(std::string_view stored) {
  return text::to_upper_ascii(stored) == db_text(VariantSelectionMode::SpecificVariant)
             ? VariantSelectionMode::SpecificVariant
             : VariantSelectionMode::WeightedSplit;
}

}  // namespace

// Loads the trees in one query and their allocations in a second, then joins the two in memory by
// criterion id. A stage without criteria, or one whose flag belongs to another team, has no entry
// in the result, so callers must look stages up and not assume that they are there.
Result<CriteriaByStage> load_criteria_of_stages(Executor& executor, const Uuid& team_id,
                                                std::span<const Uuid> stage_ids,
                                                ContextExpansion expansion) {
  CriteriaByStage by_stage;
  if (stage_ids.empty()) return by_stage;

  auto tree_rows = mapped(
      exec_for_ids(executor, kCriteriaTreesOfStagesSql, criteria_trees_of_stages, stage_ids.size(),
                   std::vector<Uuid>(stage_ids.begin(), stage_ids.end()), team_id));
  if (!tree_rows) return std::unexpected(tree_rows.error());
  if (tree_rows->empty()) return by_stage;
  auto criteria = decoded([&] {
    std::vector<StageCriterionRecord> records;
    for (const auto& row : *tree_rows) {
      const Uuid criterion_id = read_uuid(row[0]);
      // A new record starts when the criterion id changes, which works only because the query
      // keeps a criterion's rows together. Example: group G with conditions 1 and 2 and an empty
      // group H give the rows (C, G, 1), (C, G, 2) and (C, H, NULL), which fold into one record
      // with two groups.
      if (records.empty() || records.back().id != criterion_id) {
        records.push_back(StageCriterionRecord{
            .id = criterion_id,
            .stage_id = read_uuid(row[1]),
            .priority = row[2].as<std::int32_t>(),
            .variant_selection_mode = criteria_selection_mode(read_text(row[3])),
            .selected_variant_control = read_optional_text(row[4]),
        });
      }
      const auto group_id = read_optional_uuid(row["group_id"]);
      // The outer join found no group, so the criterion stays in the result with an empty list of
      // groups.
      if (!group_id) continue;
      // Fetched anew for each row, since adding a record can move the earlier ones in memory and
      // leave an older reference dangling.
      std::vector<CriterionRuleGroup>& groups = records.back().rule_groups;
      if (groups.empty() || groups.back().id != *group_id) {
        groups.push_back(CriterionRuleGroup{
            .id = *group_id,
            .logic_operator = criteria_logic_operator(read_text(row["logic_operator"])),
            .conditions = {},
        });
      }
      const auto condition_id = read_optional_uuid(row["condition_id"]);
      const auto context_key = read_optional_text(row["context_key"]);
      const auto op = read_optional_text(row["operator"]);
      // A group without conditions arrives with NULLs here and is kept empty. A condition lacking
      // its key, operator or position is left out as well.
      if (!condition_id || !context_key || !op || row["order_index"].is_null()) continue;
      groups.back().conditions.push_back(CriterionRuleCondition{
          .id = *condition_id,
          .context_key = *context_key,
          .operator_text = *op,
          .value = read_optional_json(row["value"]).value_or(nlohmann::json()),
          .order_index = row["order_index"].as<std::int32_t>(),
      });
    }
    return records;
  });
  if (!criteria) return std::unexpected(criteria.error());

  std::vector<Uuid> criterion_ids;
  criterion_ids.reserve(criteria->size());
  for (const auto& criterion : *criteria) criterion_ids.push_back(criterion.id);

  auto allocation_rows =
      mapped(exec_for_ids(executor, kAllocationsOfCriteriaSql, allocations_of_criteria,
                          criterion_ids.size(), criterion_ids));
  if (!allocation_rows) return std::unexpected(allocation_rows.error());
  // Grouped by criterion id, so that each record below finds its allocations with one lookup.
  auto allocations = decoded([&] {
    std::unordered_map<Uuid, std::vector<CriterionAllocation>> of_criterion;
    for (const auto& row : *allocation_rows) {
      of_criterion[read_uuid(row[1])].push_back(CriterionAllocation{
          .id = read_uuid(row[0]),
          .variant_control = read_text(row[2]),
          .weight = row[3].as<std::int32_t>(),
      });
    }
    return of_criterion;
  });
  if (!allocations) return std::unexpected(allocations.error());

  for (auto& criterion : *criteria) {
    // A criterion without allocations keeps its empty list. Moving is fine because each criterion
    // id occurs once among the records.
    if (auto found = allocations->find(criterion.id); found != allocations->end()) {
      criterion.variant_allocations = std::move(found->second);
    }
    // Comes after the allocations are attached, because the record is moved away here. The records
    // are still in query order, so each stage's list runs by ascending priority.
    by_stage[criterion.stage_id].push_back(std::move(criterion));
  }
  // Done last, as it rewrites condition values inside the finished map. Without expansion such a
  // condition keeps the context's key as its text.
  if (expansion == ContextExpansion::Expand) {
    if (auto expanded = expand_team_contexts(executor, team_id, by_stage); !expanded) {
      return std::unexpected(expanded.error());
    }
  }
  return by_stage;
}

// Finds the stage's team first, because the loader filters by team. This also separates two cases:
// an unknown stage fails with not found, while a stage without criteria gives an empty list.
Result<std::vector<StageCriterionRecord>> load_stage_criteria(Executor& executor,
                                                              const Uuid& stage_id) {
  auto team_rows = executor.exec(kTeamOfStageSql, stage_id);
  if (!team_rows) return std::unexpected(team_rows.error());
  if (team_rows->empty()) return fail(ServiceError::not_found(stage_id));
  auto team_id = decoded([&] { return read_uuid((*team_rows)[0][0]); });
  if (!team_id) return std::unexpected(team_id.error());

  const Uuid stage_ids[] = {stage_id};
  auto by_stage = load_criteria_of_stages(executor, *team_id, stage_ids);
  if (!by_stage) return std::unexpected(by_stage.error());
  auto found = by_stage->find(stage_id);
  // The stage exists, as the team lookup has shown, so a missing entry means that it has no
  // criteria.
  if (found == by_stage->end()) return std::vector<StageCriterionRecord>();
  return std::move(found->second);
}

Result<std::vector<StageCriterionRecord>> get_stage_criteria_in_transaction(Tx& tx,
                                                                            const Uuid& stage_id) {
  return load_stage_criteria(tx, stage_id);
}

// Takes the locks in a fixed order, stage, criteria, rule groups, and they last until the
// transaction ends. Code that adds another lock on these rows has to keep this order, or two
// transactions can block each other.
Result<bool> lock_stage_targeting(Tx& tx, const Uuid& stage_id) {
  if (auto stage = require_feature_stage(tx, stage_id, true); !stage) {
    // A missing stage is an ordinary answer here and not a failure: the caller gets false and no
    // further lock is tried.
    if (stage.error().kind() == ErrorKind::NotFound) return false;
    return std::unexpected(stage.error());
  }
  if (auto criteria = mapped(tx.exec(kLockStageCriteriaSql, stage_id)); !criteria) {
    return std::unexpected(criteria.error());
  }
  if (auto groups = mapped(tx.exec(kLockStageRuleGroupsSql, stage_id)); !groups) {
    return std::unexpected(groups.error());
  }
  return true;
}

// Writes only the criterion rows; rule groups and allocations are not inserted here. The new ids
// come back in the order of the input, so the caller can attach such parts to each criterion by
// its position.
Result<std::vector<Uuid>> replace_stage_criterion_rows(Tx& tx, const Uuid& stage_id,
                                                       std::vector<NewStageCriterion> criteria) {
  // Locked, so that overlapping replacements of one stage's criteria apply one after the
  // other; otherwise the later DELETE could miss rows the other committed meanwhile and both
  // lists would survive.
  if (auto stage = require_feature_stage(tx, stage_id, true); !stage) {
    return std::unexpected(stage.error());
  }
  if (auto deleted = mapped(tx.exec(kDeleteStageCriteriaSql, stage_id)); !deleted) {
    return std::unexpected(deleted.error());
  }
  std::vector<Uuid> ids;
  // An empty list has already done its work with the DELETE: the stage is left without criteria.
  if (criteria.empty()) return ids;
  ids.reserve(criteria.size());
  std::vector<Uuid> stage_ids(criteria.size(), stage_id);
  std::vector<std::int32_t> priorities;
  std::vector<std::string> modes;
  std::vector<std::optional<std::string>> controls;
  priorities.reserve(criteria.size());
  modes.reserve(criteria.size());
  controls.reserve(criteria.size());
  for (auto& criterion : criteria) {
    // Ids are drawn here, so the returned order is certain without relying on the order in which
    // an INSERT would return its rows.
    ids.push_back(Uuid::v4());
    priorities.push_back(criterion.priority);
    modes.emplace_back(db_text(criterion.variant_selection_mode));
    controls.push_back(std::move(criterion.selected_variant_control));
  }
  auto inserted =
      mapped(tx.exec(kInsertStageCriteriaSql, ids, stage_ids, priorities, modes, controls));
  if (!inserted) return std::unexpected(inserted.error());
  return ids;
}

// Reads the criteria back through the same transaction, so the answer shows the stored rows,
// sorted by priority and not in the order of the input. The commit is left to the caller.
Result<std::vector<StageCriterionRecord>> replace_stage_criteria_in_transaction(
    Tx& tx, const Uuid& stage_id, std::vector<NewStageCriterion> criteria) {
  if (auto replaced = replace_stage_criterion_rows(tx, stage_id, std::move(criteria)); !replaced) {
    return std::unexpected(replaced.error());
  }
  return load_stage_criteria(tx, stage_id);
}

// One connection is taken for the whole load, since the team lookup and the tree queries all run
// on the executor handed in.
Result<std::vector<StageCriterionRecord>> FeatureRepository::get_criteria_of_stage(
    const Uuid& stage_id) const {
  auto connection = pool_->acquire();
  if (!connection) return std::unexpected(connection.error());
  return load_stage_criteria(*connection, stage_id);
}

// The pool's form of the replacement: it opens the transaction itself and commits only after the
// new criteria have been written and read back.
Result<std::vector<StageCriterionRecord>> FeatureRepository::set_stage_criteria(
    const Uuid& stage_id, std::vector<NewStageCriterion> criteria) const {
  // Fails early for an unknown stage without opening a transaction. The replacement requires the
  // stage again under a lock, as it may have gone in the meantime.
  if (auto stage = require_feature_stage(*pool_, stage_id, false); !stage) {
    return std::unexpected(stage.error());
  }
  auto tx = pool_->begin();
  if (!tx) return std::unexpected(tx.error());
  auto replaced = replace_stage_criteria_in_transaction(*tx, stage_id, std::move(criteria));
  if (!replaced) return replaced;
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return replaced;
}

Result<CriteriaByStage> FeatureRepository::get_stage_criteria(
    const Uuid& team_id, std::span<const Uuid> stage_ids) const {
  // Returns before a connection is taken from the pool, as there is nothing to ask.
  if (stage_ids.empty()) return CriteriaByStage();
  auto connection = pool_->acquire();
  if (!connection) return std::unexpected(connection.error());
  return load_criteria_of_stages(*connection, team_id, stage_ids);
}

}  // namespace quorvel::db
