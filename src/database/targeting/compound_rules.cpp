/*
 * Stores rule groups and their conditions as rows of rule_groups and rule_conditions, and reads
 * back what a group holds and where it sits. The free functions run on the caller's Tx; the
 * repository's writes of a single group open a transaction with in_rules_transaction and call the
 * same functions inside it. Ids are drawn here and sent with the insert, so conditions can be tied
 * to their group without reading an id back. Conditions are gathered in a RuleConditionBatch and
 * sent as parallel arrays after their group rows exist. The first failed statement ends a
 * function, and undoing what ran before it is left to the end of the transaction.
 */
#include "database/targeting/compound_rules.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "database/columns.hpp"
#include "database/error_mapping.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kCompoundRulesLogTarget = "cindral_backend::database::compound_rules";

// The two timestamps are not named here, so the table fills them in; RETURNING hands them back
// with the row and saves a second read.
constexpr std::string_view kInsertRuleGroupSql = R"(
  INSERT INTO rule_groups (id, criteria_id, logic_operator) VALUES ($1, $2, $3::varchar)
  RETURNING id, criteria_id, logic_operator, created_at, updated_at)";

// The clock, not the transaction's start: groups written one after the other in one
// transaction keep that order under ORDER BY created_at.
constexpr std::string_view kInsertTimedRuleGroupSql = R"(
  INSERT INTO rule_groups (id, criteria_id, logic_operator, created_at, updated_at)
  SELECT $1, $2, $3::varchar, t.now, t.now FROM clock_timestamp() AS t(now)
  RETURNING id, criteria_id, logic_operator, created_at, updated_at)";

constexpr std::string_view kDeleteCriterionRuleGroupsSql =
    "DELETE FROM rule_groups WHERE criteria_id = $1";

// The conditions of any number of groups in one statement; the arrays are zipped position by
// position.
constexpr std::string_view kInsertRuleConditionsSql = R"(
  INSERT INTO rule_conditions (id, group_id, context_key, operator, value, order_index)
  SELECT c.id, c.group_id, c.context_key, c.operator, c.value::jsonb, c.order_index
    FROM unnest($1::uuid[], $2::uuid[], $3::text[], $4::text[], $5::text[], $6::int[])
         AS c(id, group_id, context_key, operator, value, order_index))";

// An existence probe. UPDATE and DELETE succeed when they match no row, so callers that must
// answer NotFound ask here first. It takes no lock.
constexpr std::string_view kRuleGroupExistsSql = "SELECT id FROM rule_groups WHERE id = $1";

// CURRENT_TIMESTAMP is the start of the transaction, so two operator changes in one transaction
// leave the same updated_at. No other statement here sets that column on a stored group.
constexpr std::string_view kSetLogicOperatorSql = R"(
  UPDATE rule_groups SET logic_operator = $1::varchar, updated_at = CURRENT_TIMESTAMP
   WHERE id = $2)";

constexpr std::string_view kDeleteRuleConditionsSql =
    "DELETE FROM rule_conditions WHERE group_id = $1";

constexpr std::string_view kDeleteRuleGroupSql = "DELETE FROM rule_groups WHERE id = $1";

constexpr std::string_view kRuleGroupByIdSql = R"(
  SELECT id, criteria_id, logic_operator, created_at, updated_at
    FROM rule_groups WHERE id = $1)";

// There is no second sort key, so groups with equal created_at come back in no fixed order.
constexpr std::string_view kRuleGroupsOfCriterionSql = R"(
  SELECT id, criteria_id, logic_operator, created_at, updated_at
    FROM rule_groups WHERE criteria_id = $1
   ORDER BY created_at)";

constexpr std::string_view kRuleConditionsOfGroupSql = R"(
  SELECT id, group_id, context_key, operator, value, order_index, created_at, updated_at
    FROM rule_conditions WHERE group_id = $1
   ORDER BY order_index, created_at)";

// OF g limits the lock to the group's row: the joined criterion row stays free, and other groups
// of the same criterion can be locked by other transactions meanwhile.
constexpr std::string_view kRuleGroupStageSql = R"(
  SELECT g.criteria_id, c.stage_id
    FROM rule_groups g
    JOIN feature_stage_criteria c ON c.id = g.criteria_id
   WHERE g.id = $1
     FOR UPDATE OF g)";

constexpr std::string_view kCriterionStageSql =
    "SELECT stage_id FROM feature_stage_criteria WHERE id = $1";

// Two scalar subqueries without an outer FROM, so the answer is one row even when nothing matches,
// with 0 for each count. Take a stage with two criteria, the first with 3 groups of 2 conditions,
// the second with 1 group of 4: asked for the first criterion, it answers 3 groups and 3 * 2 + 4 =
// 10 conditions.
constexpr std::string_view kStageTargetingSizeSql = R"(
  SELECT (SELECT COUNT(*) FROM rule_groups WHERE criteria_id = $2),
         (SELECT COUNT(*) FROM rule_conditions rc
            JOIN rule_groups g ON g.id = rc.group_id
            JOIN feature_stage_criteria c ON c.id = g.criteria_id
           WHERE c.stage_id = $1))";

constexpr std::string_view kStageActivityContextSql = R"(
  SELECT s.id, s.feature_id, f.key, f.team_id, s.environment_id, e.name
    FROM features_pipeline_stages s
    JOIN features f ON f.id = s.feature_id
    JOIN environments e ON e.id = s.environment_id
   WHERE s.id = $1)";

constexpr std::string_view kRuleGroupOperatorSql =
    "SELECT logic_operator FROM rule_groups WHERE id = $1";

// Rows come in no set order; load_rule_group_state sorts them. The jsonb text form has its own key
// order and spacing, so {"b":1,"a":2} and {"a":2, "b":1} both read as {"a": 2, "b": 1}. The alias
// keeps the column readable as "value" after the cast.
constexpr std::string_view kRuleGroupConditionStatesSql = R"(
  SELECT order_index, context_key, operator, value::text AS value
    FROM rule_conditions WHERE group_id = $1)";

void log_compound_rules_operation(std::string_view operation, std::string_view subject,
                                  const Uuid& id) {
  log::get(kCompoundRulesLogTarget)->debug("DB: {} {}={}", operation, subject, id.to_string());
}

// The info-level counterpart of log_compound_rules_operation, for repository writes. Where such a
// write goes on to call an _in_tx function, that function adds its own debug line.
void log_compound_rules_write(std::string_view operation, std::string_view subject,
                              const Uuid& id) {
  log::get(kCompoundRulesLogTarget)->info("DB: {} {}={}", operation, subject, id.to_string());
}

// One write of the repository in a transaction of its own: committed when it succeeds,
// otherwise rolled back with the transaction.
template <class Write>
auto in_rules_transaction(Pool& pool, Write&& write) -> decltype(write(std::declval<Tx&>())) {
  // The return type is taken from the write, so the write must answer a Result whose error type
  // also fits a failed begin or commit.
  auto tx = pool.begin();
  if (!tx) return std::unexpected(tx.error());
  auto written = std::forward<Write>(write)(*tx);
  // Leaving without a commit is what undoes the statements the write has already run.
  if (!written) return written;
  // The result was computed before the commit and describes stored rows only once that succeeds,
  // so a failed commit replaces it with its error.
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return written;
}

// The stored timestamp, or the time of reading for a NULL column.
Timestamp compound_rules_time(const pqxx::field& field) {
  // Each NULL column takes its own now(), so created_at and updated_at of one row can differ
  // slightly, and reading the row twice gives unequal rows.
  return read_optional_timestamp(field).value_or(now());
}

RuleGroupRow decode_rule_group_row(const pqxx::row& row) {
  auto logic_operator = decode_logic_operator(read_text(row["logic_operator"]));
  // Thrown rather than returned, so that an operator text outside the vocabulary leaves the same
  // way as a field libpqxx cannot convert. Call this function inside decoded(), as both callers
  // here do.
  if (!logic_operator) throw pqxx::conversion_error(logic_operator.error());
  return RuleGroupRow{.id = read_uuid(row["id"]),
                      .criteria_id = read_uuid(row["criteria_id"]),
                      .logic_operator = *logic_operator,
                      .created_at = compound_rules_time(row["created_at"]),
                      .updated_at = compound_rules_time(row["updated_at"])};
}

// Shared ending of the statements that answer one group row. A failed or empty outcome stops at
// one_row, which gets group_id for its error, so decoding starts only with a row in hand.
Result<RuleGroupRow> one_rule_group_row(Result<pqxx::result> outcome, const Uuid& group_id) {
  auto row = one_row(std::move(outcome), group_id);
  if (!row) return std::unexpected(row.error());
  return decoded([&] { return decode_rule_group_row(*row); });
}

// Condition rows gathered from one or more groups, written by one statement.
class RuleConditionBatch {
 public:
  // Grows six vectors in step: index i of each belongs to the same condition. Two conditions for
  // one group and then one for another leave all six at length 3, with the first group's id twice
  // in group_ids_. unnest pads a shorter array with NULL instead of refusing it, so a new column
  // needs its push_back in this loop too.
  void add(const Uuid& group_id, const std::vector<NewRuleCondition>& conditions) {
    for (const auto& condition : conditions) {
      ids_.push_back(Uuid::v4());
      group_ids_.push_back(group_id);
      keys_.push_back(condition.context_key);
      operators_.push_back(condition.operator_text);
      // Request values come from a parsed body and are valid UTF-8; replacing never throws.
      values_.push_back(
          condition.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      order_indexes_.push_back(condition.order_index);
    }
  }

  Result<void> insert(Tx& tx) const {
    // Nothing gathered means no statement at all, so an empty condition list succeeds without a
    // round trip.
    if (ids_.empty()) return {};
    // The arguments follow $1 to $6. Keys, operators and values are all text arrays, so the casts
    // would not notice keys and operators changing places.
    auto inserted = mapped(tx.exec(kInsertRuleConditionsSql, ids_, group_ids_, keys_, operators_,
                                   values_, order_indexes_));
    if (!inserted) return std::unexpected(inserted.error());
    return {};
  }

 private:
  std::vector<Uuid> ids_;
  std::vector<Uuid> group_ids_;
  std::vector<std::string> keys_;
  std::vector<std::string> operators_;
  // JSON as text, cast to jsonb by the statement. A JSON null is dumped as the word null and so is
  // stored as a jsonb null, not as an SQL NULL; a string keeps its quotes.
  std::vector<std::string> values_;
  std::vector<std::int32_t> order_indexes_;
};

Result<void> insert_rule_conditions(Tx& tx, const Uuid& group_id,
                                    const std::vector<NewRuleCondition>& conditions) {
  RuleConditionBatch batch;
  batch.add(group_id, conditions);
  return batch.insert(tx);
}

}  // namespace

Result<RuleGroupRow> create_rule_group_in_tx(Tx& tx, const Uuid& criteria_id,
                                             LogicOperator logic_operator,
                                             const std::vector<NewRuleCondition>& conditions) {
  log_compound_rules_operation("create_rule_group_in_tx", "criteria_id", criteria_id);
  // Drawn before the insert because the conditions and a possible error need the same id.
  const Uuid group_id = Uuid::v4();
  auto group = one_rule_group_row(
      tx.exec(kInsertRuleGroupSql, group_id, criteria_id, logic_operator_text(logic_operator)),
      group_id);
  if (!group) return group;
  // The group row must come first, since the conditions refer to it. A failure here leaves that
  // row written in the caller's transaction, so the caller has to drop the transaction, not commit
  // it.
  if (auto inserted = insert_rule_conditions(tx, group_id, conditions); !inserted) {
    return std::unexpected(inserted.error());
  }
  // The row from RETURNING is still current, as adding conditions does not touch it.
  return group;
}

Result<RuleGroupRow> update_rule_group_in_tx(
    Tx& tx, const Uuid& group_id, std::optional<LogicOperator> logic_operator,
    const std::optional<std::vector<NewRuleCondition>>& conditions) {
  log_compound_rules_operation("update_rule_group_in_tx", "group_id", group_id);
  // Without this probe an unknown id would pass the UPDATE and the DELETE unnoticed, and a
  // non-empty condition list would then fail on its reference to the group. A caller that needs
  // changes of one group to wait for each other locks it first with find_rule_group_stage.
  if (auto found = one_row(tx.exec(kRuleGroupExistsSql, group_id), group_id); !found) {
    return std::unexpected(found.error());
  }
  if (logic_operator) {
    auto updated =
        mapped(tx.exec(kSetLogicOperatorSql, logic_operator_text(*logic_operator), group_id));
    if (!updated) return std::unexpected(updated.error());
  }
  // No list and an empty list differ: the first leaves the stored conditions alone, the second
  // clears them. With 3 stored and a list of 2, all 3 rows go and 2 new ones are written. The
  // delete goes by group_id, so running it after the insert would remove the new rows as well.
  if (conditions) {
    if (auto deleted = mapped(tx.exec(kDeleteRuleConditionsSql, group_id)); !deleted) {
      return std::unexpected(deleted.error());
    }
    if (auto inserted = insert_rule_conditions(tx, group_id, *conditions); !inserted) {
      return std::unexpected(inserted.error());
    }
  }
  // Read again because the UPDATE returns no row and may not have run at all.
  return one_rule_group_row(tx.exec(kRuleGroupByIdSql, group_id), group_id);
}

Result<void> delete_rule_group_in_tx(Tx& tx, const Uuid& group_id) {
  log_compound_rules_operation("delete_rule_group_in_tx", "group_id", group_id);
  // The conditions are deleted by a statement of their own, so this path does not depend on the
  // cascade.
  if (auto deleted = mapped(tx.exec(kDeleteRuleConditionsSql, group_id)); !deleted) {
    return std::unexpected(deleted.error());
  }
  // The number of deleted rows is not looked at. A caller that has to tell a missing group apart
  // checks first, as delete_rule_group does.
  if (auto deleted = mapped(tx.exec(kDeleteRuleGroupSql, group_id)); !deleted) {
    return std::unexpected(deleted.error());
  }
  return {};
}

Result<std::vector<RuleGroupRow>> replace_rule_groups_in_tx(
    Tx& tx, const Uuid& criteria_id, const std::vector<NewRuleGroup>& groups) {
  // The conditions go with their groups (ON DELETE CASCADE).
  if (auto deleted = mapped(tx.exec(kDeleteCriterionRuleGroupsSql, criteria_id)); !deleted) {
    return std::unexpected(deleted.error());
  }
  // Filled in input order, so stored[i] is the row of groups[i].
  std::vector<RuleGroupRow> stored;
  stored.reserve(groups.size());
  // Shared by all groups of the call, so that their conditions go out together. Three groups with
  // four conditions each take one delete, three group inserts and one condition insert: 5
  // statements, where an insert per group would make it 7.
  RuleConditionBatch conditions;
  for (const auto& group : groups) {
    const Uuid group_id = Uuid::v4();
    auto row = one_rule_group_row(tx.exec(kInsertTimedRuleGroupSql, group_id, criteria_id,
                                          logic_operator_text(group.logic_operator)),
                                  group_id);
    // The old groups are already deleted at this point, so the caller must drop the transaction to
    // keep them.
    if (!row) return std::unexpected(row.error());
    stored.push_back(std::move(*row));
    conditions.add(group_id, group.conditions);
  }
  // Placed after the loop so that each group id in the batch already has its row.
  if (auto inserted = conditions.insert(tx); !inserted) return std::unexpected(inserted.error());
  return stored;
}

CompoundRulesRepository::CompoundRulesRepository(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)) {}

Result<std::vector<RuleGroupRow>> CompoundRulesRepository::get_rule_groups_by_criteria(
    const Uuid& criteria_id) const {
  log_compound_rules_operation("get_rule_groups_by_criteria", "criteria_id", criteria_id);
  auto rows = mapped(pool_->exec(kRuleGroupsOfCriterionSql, criteria_id));
  if (!rows) return std::unexpected(rows.error());
  // The list is decoded as a whole: one unreadable row fails the call instead of being left out.
  return decoded([&] {
    std::vector<RuleGroupRow> groups;
    groups.reserve(rows->size());
    for (const auto& row : *rows) groups.push_back(decode_rule_group_row(row));
    return groups;
  });
}

Result<RuleGroupRow> CompoundRulesRepository::get_rule_group_by_id(const Uuid& group_id) const {
  log_compound_rules_operation("get_rule_group_by_id", "group_id", group_id);
  return one_rule_group_row(pool_->exec(kRuleGroupByIdSql, group_id), group_id);
}

Result<RuleGroupRow> CompoundRulesRepository::create_rule_group(
    const Uuid& criteria_id, LogicOperator logic_operator,
    const std::vector<NewRuleCondition>& conditions) const {
  // Written out here because the line also carries the operator. "And" and "Or" are log spellings;
  // the stored text comes from logic_operator_text.
  log::get(kCompoundRulesLogTarget)
      ->info("DB: create_rule_group criteria_id={} logic_operator={}", criteria_id.to_string(),
             logic_operator == LogicOperator::And ? "And" : "Or");
  // Capturing by reference is fine because in_rules_transaction runs the lambda before it returns.
  return in_rules_transaction(*pool_, [&](Tx& tx) {
    return create_rule_group_in_tx(tx, criteria_id, logic_operator, conditions);
  });
}

Result<RuleGroupRow> CompoundRulesRepository::update_rule_group(
    const Uuid& group_id, std::optional<LogicOperator> logic_operator,
    const std::optional<std::vector<NewRuleCondition>>& conditions) const {
  log_compound_rules_write("update_rule_group", "group_id", group_id);
  return in_rules_transaction(*pool_, [&](Tx& tx) {
    return update_rule_group_in_tx(tx, group_id, logic_operator, conditions);
  });
}

Result<void> CompoundRulesRepository::delete_rule_group(const Uuid& group_id) const {
  log_compound_rules_write("delete_rule_group", "group_id", group_id);
  // The return type is spelled out because the two returns have different types, std::unexpected
  // and Result<void>, which deduction would reject.
  return in_rules_transaction(*pool_, [&](Tx& tx) -> Result<void> {
    // delete_rule_group_in_tx succeeds for an id of no group, so NotFound has to be decided here,
    // in the same transaction.
    if (auto found = one_row(tx.exec(kRuleGroupExistsSql, group_id), group_id); !found) {
      return std::unexpected(found.error());
    }
    return delete_rule_group_in_tx(tx, group_id);
  });
}

Result<void> CompoundRulesRepository::delete_rule_groups_by_criteria(
    const Uuid& criteria_id) const {
  // One statement is atomic by itself, so this write goes straight to the pool without
  // in_rules_transaction.
  log_compound_rules_write("delete_rule_groups_by_criteria", "criteria_id", criteria_id);
  // The conditions go with their groups (ON DELETE CASCADE).
  auto deleted = mapped(pool_->exec(kDeleteCriterionRuleGroupsSql, criteria_id));
  if (!deleted) return std::unexpected(deleted.error());
  return {};
}

Result<std::vector<RuleConditionRow>> CompoundRulesRepository::get_rule_conditions(
    const Uuid& group_id) const {
  log_compound_rules_operation("get_rule_conditions", "group_id", group_id);
  auto rows = mapped(pool_->exec(kRuleConditionsOfGroupSql, group_id));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    std::vector<RuleConditionRow> conditions;
    conditions.reserve(rows->size());
    for (const auto& row : *rows) {
      // A value that read_optional_json leaves out becomes a JSON null, so a caller cannot tell it
      // from a stored JSON null.
      conditions.push_back(RuleConditionRow{
          .id = read_uuid(row["id"]),
          .group_id = read_uuid(row["group_id"]),
          .context_key = read_text(row["context_key"]),
          .operator_text = read_text(row["operator"]),
          .value = read_optional_json(row["value"]).value_or(nlohmann::json()),
          .order_index = row["order_index"].as<std::int32_t>(),
          .created_at = compound_rules_time(row["created_at"]),
          .updated_at = compound_rules_time(row["updated_at"]),
      });
    }
    return conditions;
  });
}

Result<std::optional<RuleGroupStage>> find_rule_group_stage(Tx& tx, const Uuid& group_id) {
  log_compound_rules_operation("find_rule_group_stage", "group_id", group_id);
  auto rows = mapped(tx.exec(kRuleGroupStageSql, group_id));
  if (!rows) return std::unexpected(rows.error());
  // A missing group is a successful answer without a value, not an error; the caller decides what
  // it means.
  if (rows->empty()) return std::nullopt;
  return decoded([&] {
    // Read by position, so the order must follow the select list. Both columns are UUIDs, and a
    // swap would go unnoticed.
    return std::optional<RuleGroupStage>(RuleGroupStage{.criteria_id = read_uuid((*rows)[0][0]),
                                                        .stage_id = read_uuid((*rows)[0][1])});
  });
}

Result<std::optional<Uuid>> find_criterion_stage(Tx& tx, const Uuid& criteria_id) {
  log_compound_rules_operation("find_criterion_stage", "criteria_id", criteria_id);
  auto rows = mapped(tx.exec(kCriterionStageSql, criteria_id));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return decoded([&] { return std::optional<Uuid>(read_uuid((*rows)[0][0])); });
}

Result<StageTargetingSize> count_stage_targeting(Tx& tx, const Uuid& stage_id,
                                                 const Uuid& criteria_id) {
  log_compound_rules_operation("count_stage_targeting", "stage_id", stage_id);
  auto rows = mapped(tx.exec(kStageTargetingSizeSql, stage_id, criteria_id));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    // No check for an empty result is needed, since the query answers one row in any case. The
    // stage is $1 and the criterion $2, yet the criterion's count is the first column.
    const auto& row = (*rows)[0];
    return StageTargetingSize{.criterion_groups = row[0].as<std::size_t>(),
                              .stage_conditions = row[1].as<std::size_t>()};
  });
}

Result<std::optional<StageActivityContext>> load_stage_activity_context(Tx& tx,
                                                                        const Uuid& stage_id) {
  log_compound_rules_operation("load_stage_activity_context", "stage_id", stage_id);
  auto rows = mapped(tx.exec(kStageActivityContextSql, stage_id));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return decoded([&] {
    const auto& row = (*rows)[0];
    // Read by name, so the select list may be reordered. The plain "id" is the stage's; the
    // feature's and the environment's ids come from the stage row's own columns.
    return std::optional<StageActivityContext>(StageActivityContext{
        .feature_key = read_text(row["key"]),
        .environment_name = read_text(row["name"]),
        .team_id = read_uuid(row["team_id"]),
        .feature_id = read_uuid(row["feature_id"]),
        .stage_id = read_uuid(row["id"]),
        .environment_id = read_uuid(row["environment_id"]),
    });
  });
}

Result<std::optional<RuleGroupState>> load_rule_group_state(Tx& tx, const Uuid& group_id) {
  log_compound_rules_operation("load_rule_group_state", "group_id", group_id);
  // The operator is read on its own so that a missing group (none) can be told from a group
  // without conditions (a state with an empty list).
  auto head = mapped(tx.exec(kRuleGroupOperatorSql, group_id));
  if (!head) return std::unexpected(head.error());
  if (head->empty()) return std::nullopt;
  auto rows = mapped(tx.exec(kRuleGroupConditionStatesSql, group_id));
  if (!rows) return std::unexpected(rows.error());
  // Conditions are still in database order here and are sorted below by the defaulted comparison,
  // member by member from order_index on. (1, "b"), (0, "z"), (1, "a") become (0, "z"), (1, "a"),
  // (1, "b").
  auto state = decoded([&] {
    RuleGroupState read{.logic_operator = read_text((*head)[0][0]), .conditions = {}};
    read.conditions.reserve(rows->size());
    for (const auto& row : *rows) {
      read.conditions.push_back(RuleConditionState{
          .order_index = row["order_index"].as<std::int32_t>(),
          .context_key = read_text(row["context_key"]),
          .operator_text = read_text(row["operator"]),
          .value = read_text(row["value"]),
      });
    }
    return read;
  });
  if (!state) return std::unexpected(state.error());
  // std::string orders its characters as unsigned bytes.
  std::ranges::stable_sort(state->conditions);
  return std::optional<RuleGroupState>(std::move(*state));
}

}  // namespace quorvel::db
