// The rule-group store: the groups of a stage criterion (a logic operator over ordered
// conditions) and their conditions, plus the look-ups that place a group in its criterion,
// stage and flag for the record of a targeting change.
//
// The writes and the look-ups run on a transaction that the caller began and will commit or
// drop; they never commit or roll back, and they validate nothing (the endpoints check context
// keys and operators first, the table constraints refuse the rest as DatabaseError).
// CompoundRulesRepository reads and writes the same rows on the pool (the endpoints read a
// group's conditions for an answer through it, after their commit). Every failed statement
// passes through map_database_error, which logs it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "database/targeting/rule_vocabulary.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {

// A condition to store: the key exactly as sent, the operator's stored text
// (rule_operator_text), the value as sent, the order index as sent (never renumbered).
struct NewRuleCondition {
  std::string context_key;
  std::string operator_text;
  nlohmann::json value;  // any JSON value, null included
  std::int32_t order_index = 0;
  bool operator==(const NewRuleCondition&) const = default;
};

// A NULL timestamp column reads as the time of reading.
struct RuleGroupRow {
  Uuid id;
  Uuid criteria_id;
  LogicOperator logic_operator = LogicOperator::And;
  Timestamp created_at;
  Timestamp updated_at;
  bool operator==(const RuleGroupRow&) const = default;
};

struct RuleConditionRow {
  Uuid id;
  Uuid group_id;
  std::string context_key;
  std::string operator_text;  // as stored, not parsed
  nlohmann::json value;
  std::int32_t order_index = 0;
  Timestamp created_at;
  Timestamp updated_at;
  bool operator==(const RuleConditionRow&) const = default;
};

// A group to store with its conditions, in the order they are given.
struct NewRuleGroup {
  LogicOperator logic_operator = LogicOperator::And;
  std::vector<NewRuleCondition> conditions;
  bool operator==(const NewRuleGroup&) const = default;
};

// Inserts the group (a new id) and its conditions (new ids) and answers the group row.
Result<RuleGroupRow> create_rule_group_in_tx(Tx& tx, const Uuid& criteria_id,
                                             LogicOperator logic_operator,
                                             const std::vector<NewRuleCondition>& conditions);

// Sets the operator when one is given (and only then `updated_at`), and replaces every
// condition by the list when one is given (an empty list removes them all; the new rows get new
// ids even when they equal the old ones). Answers the group as it then stands. NotFound carrying
// the id, before any write, when there is no such group.
Result<RuleGroupRow> update_rule_group_in_tx(
    Tx& tx, const Uuid& group_id, std::optional<LogicOperator> logic_operator,
    const std::optional<std::vector<NewRuleCondition>>& conditions);

// Deletes the group's conditions, then the group. An id of no group changes nothing and
// succeeds.
Result<void> delete_rule_group_in_tx(Tx& tx, const Uuid& group_id);

// Deletes every group of the criterion with its conditions and stores the list instead (new
// ids), answering the group rows in list order. Each group is stamped with the time its row is
// written, so that the groups of one transaction still read back in list order by creation
// time. An empty list only deletes.
Result<std::vector<RuleGroupRow>> replace_rule_groups_in_tx(
    Tx& tx, const Uuid& criteria_id, const std::vector<NewRuleGroup>& groups);

// The same store on pooled connections, committed data only. Each write runs in a transaction
// of its own, so a failure leaves nothing of it behind.
class CompoundRulesRepository {
 public:
  explicit CompoundRulesRepository(std::shared_ptr<Pool> pool);

  // Oldest first; empty for a criterion without groups and for an id of no criterion.
  Result<std::vector<RuleGroupRow>> get_rule_groups_by_criteria(const Uuid& criteria_id) const;
  // NotFound carrying the id when there is no such group.
  Result<RuleGroupRow> get_rule_group_by_id(const Uuid& group_id) const;
  // The group's conditions by order index, then creation time (conditions written together
  // share it, so their relative order is then the database's); empty for a group without
  // conditions and for an id of no group.
  Result<std::vector<RuleConditionRow>> get_rule_conditions(const Uuid& group_id) const;

  // As create_rule_group_in_tx; a criterion that does not exist is a DatabaseError.
  Result<RuleGroupRow> create_rule_group(const Uuid& criteria_id, LogicOperator logic_operator,
                                         const std::vector<NewRuleCondition>& conditions) const;
  // As update_rule_group_in_tx.
  Result<RuleGroupRow> update_rule_group(
      const Uuid& group_id, std::optional<LogicOperator> logic_operator,
      const std::optional<std::vector<NewRuleCondition>>& conditions) const;
  // NotFound carrying the id, and nothing deleted, when there is no such group.
  Result<void> delete_rule_group(const Uuid& group_id) const;
  // Every group of the criterion with its conditions; none to delete is no failure.
  Result<void> delete_rule_groups_by_criteria(const Uuid& criteria_id) const;

 private:
  std::shared_ptr<Pool> pool_;
};

// --- Placing a group in its flag (caller's transaction) ---------------------------------------

struct RuleGroupStage {
  Uuid criteria_id;
  Uuid stage_id;
  bool operator==(const RuleGroupStage&) const = default;
};

// The criterion and stage of the group, whose row stays locked (FOR UPDATE) until the
// transaction ends, so that changes of one group apply one after the other and a change that
// waited on a deletion finds no group. None when no group has the id.
Result<std::optional<RuleGroupStage>> find_rule_group_stage(Tx& tx, const Uuid& group_id);

// The stage of a criterion, without a lock; none when no criterion has the id.
Result<std::optional<Uuid>> find_criterion_stage(Tx& tx, const Uuid& criteria_id);

// How much targeting a stage and one of its criteria hold: the criterion's rule groups and the
// conditions of every group of the stage. Read on the caller's transaction, under the flag's
// row lock that every targeting change takes first, so no other change moves the counts before
// the caller writes.
struct StageTargetingSize {
  std::size_t criterion_groups = 0;
  std::size_t stage_conditions = 0;
};
Result<StageTargetingSize> count_stage_targeting(Tx& tx, const Uuid& stage_id,
                                                 const Uuid& criteria_id);

// Where a stage sits: its flag (id, key, team) and its environment (id, name).
struct StageActivityContext {
  std::string feature_key;
  std::string environment_name;
  Uuid team_id;
  Uuid feature_id;
  Uuid stage_id;
  Uuid environment_id;
  bool operator==(const StageActivityContext&) const = default;
};

// Without a lock; none when no stage has the id.
Result<std::optional<StageActivityContext>> load_stage_activity_context(Tx& tx,
                                                                        const Uuid& stage_id);

// One condition as a change compares it: the value in PostgreSQL's text form of the JSONB, so
// that equal values compare equal as texts.
struct RuleConditionState {
  std::int32_t order_index = 0;
  std::string context_key;
  std::string operator_text;
  std::string value;
  auto operator<=>(const RuleConditionState&) const = default;
};

// The part of a group that decides what it matches: the stored operator text and the
// conditions sorted by order index, key, operator and value text (byte order), so that two
// states compare equal whatever the rows' ids and stored order.
struct RuleGroupState {
  std::string logic_operator;
  std::vector<RuleConditionState> conditions;
  bool operator==(const RuleGroupState&) const = default;
};

// None when no group has the id.
Result<std::optional<RuleGroupState>> load_rule_group_state(Tx& tx, const Uuid& group_id);

}  // namespace quorvel::db
