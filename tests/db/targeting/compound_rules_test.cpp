// The rule-group store and the allocation store on a caller's transaction: what each write
// leaves, the reads that place a group in its flag, the group state a change is compared by,
// the row locks, and the refusals of the tables' own rules.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "database/targeting/compound_rules.hpp"
#include "database/targeting/variant_allocations.hpp"
#include "db/feature_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::compound_rules_test {
namespace {

using namespace std::chrono_literals;
using db::LogicOperator;
using db::NewRuleCondition;
using nlohmann::json;

// Fixture for both stores. Each test starts with one team, environment, flag, stage and criterion,
// and works either on a transaction it opens with begin() and must commit itself, or through a
// repository whose calls need no commit from the test.
class CompoundRulesTest : public testing::FeatureDatabaseTest {
 protected:
  // Each call opens a separate transaction on the shared pool. The lock tests depend on that: two
  // transactions open at once must be able to block each other.
  db::Tx begin() { return pool_->begin().value(); }

  // "key|operator|value|order" of the group's stored conditions, by order index then key.
  std::string stored_conditions(const Uuid& group) {
    // string_agg over no rows gives NULL, so COALESCE turns a group without conditions into "".
    // The values are jsonb text, with object keys in the database's order and a blank after each
    // colon and comma, and expected strings must be spelled that way.
    return scalar(
        "SELECT COALESCE(string_agg(context_key || '|' || operator || '|' || value::text || '|' "
        "|| order_index, ';' ORDER BY order_index, context_key), '') "
        "FROM rule_conditions WHERE group_id = $1",
        group);
  }

  std::string condition_ids(const Uuid& group) {
    // Sorted by id, so two results are equal exactly when the group holds the same rows. This
    // reveals a delete and re-insert that stored_conditions() would not show, since the contents
    // can be identical.
    return scalar(
        "SELECT COALESCE(string_agg(id::text, ',' ORDER BY id), '') FROM rule_conditions "
        "WHERE group_id = $1",
        group);
  }

  // Members are initialised in the order they are declared, and each of these rows needs the id of
  // one above it: the stage needs the flag and the environment, the criterion needs the stage.
  // Reordering them would pass ids that are not set yet.
  Uuid team_ = add_team("payments");
  Uuid environment_ = add_environment(team_, "Production");
  Uuid feature_ = add_feature(team_, "checkout");
  Uuid stage_ = add_stage(feature_, environment_, 0);
  Uuid criterion_ = add_criterion(stage_, 0);
  db::CompoundRulesRepository rules_{pool_};
};

TEST_F(CompoundRulesTest, CreateStoresTheGroupAndEveryConditionAsGiven) {
  // The list is out of index order and mixes an array, an object, a number, a string and a JSON
  // null, so both the sorting of the reads and the round trip of each kind of value are exercised.
  const std::vector<NewRuleCondition> conditions = {
      {"plan", "IN", json::array({"pro", "team"}), 2},
      {"  country ", "EQUALS", json{{"b", 1}, {"a", nullptr}}, -1},
      {"age", "GREATER_THAN", 21, 2},
      {"beta", "EQUALS", nullptr, 0},
      {"plan", "NOT_IN", "free", 0},  // the same key twice, an order index repeated
  };
  auto tx = begin();
  auto group = db::create_rule_group_in_tx(tx, criterion_, LogicOperator::Or, conditions);
  ASSERT_TRUE(group) << group.error().debug();
  ASSERT_TRUE(tx.commit());

  EXPECT_EQ(group->criteria_id, criterion_);
  EXPECT_EQ(group->logic_operator, LogicOperator::Or);
  // A new group carries one time in both columns, which is what lets the update tests recognise a
  // changed operator by updated_at moving ahead.
  EXPECT_EQ(group->created_at, group->updated_at);
  EXPECT_EQ(scalar("SELECT logic_operator FROM rule_groups WHERE id = $1", group->id), "OR");
  // Index -1 comes first, then beta before plan at 0 and age before plan at 2. The null must be
  // stored as JSON null: an SQL NULL would make the whole concatenation NULL, and string_agg would
  // drop that condition from the text.
  EXPECT_EQ(stored_conditions(group->id),
            "  country |EQUALS|{\"a\": null, \"b\": 1}|-1;beta|EQUALS|null|0;plan|NOT_IN|"
            "\"free\"|0;age|GREATER_THAN|21|2;plan|IN|[\"pro\", \"team\"]|2");

  // Read back by order index; the values as the database returns them.
  auto read = rules_.get_rule_conditions(group->id);
  ASSERT_TRUE(read) << read.error().debug();
  ASSERT_EQ(read->size(), 5u);
  EXPECT_EQ((*read)[0].context_key, "  country ");
  // nlohmann::json keeps object keys sorted, so this literal equals the one written above with b
  // before a.
  EXPECT_EQ((*read)[0].value, (json{{"a", nullptr}, {"b", 1}}));
  EXPECT_EQ((*read)[0].order_index, -1);
  // The indexes read back as -1, 0, 0, 2, 2. Ties are allowed, hence "less or equal" and not
  // "less". The loop starts at 1 because each row is compared with the one before it.
  for (std::size_t i = 1; i < read->size(); ++i) {
    EXPECT_LE((*read)[i - 1].order_index, (*read)[i].order_index);
    EXPECT_EQ((*read)[i].group_id, group->id);
  }
  // beta and the second plan share index 0 and take positions 1 and 2. Their order between
  // themselves is left open, so the null may be in either place.
  EXPECT_TRUE((*read)[1].value.is_null() || (*read)[2].value.is_null());
}

TEST_F(CompoundRulesTest, AGroupWithoutConditionsAndAnIdOfNoGroupReadAsEmpty) {
  auto tx = begin();
  auto group = db::create_rule_group_in_tx(tx, criterion_, LogicOperator::And, {});
  ASSERT_TRUE(group) << group.error().debug();
  ASSERT_TRUE(tx.commit());
  // The read answers an empty list for a group without conditions and for an unknown id alike, so
  // only this count shows that the group was stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_groups WHERE id = $1", group->id), 1);
  EXPECT_EQ(rules_.get_rule_conditions(group->id).value(), std::vector<db::RuleConditionRow>());
  EXPECT_EQ(rules_.get_rule_conditions(Uuid::v4()).value(), std::vector<db::RuleConditionRow>());
}

TEST_F(CompoundRulesTest, TheTablesRefuseWhatNoCheckCaughtAsDatabaseErrors) {
  const std::vector<std::pair<std::string, std::vector<NewRuleCondition>>> cases = {
      {"no criterion", {}},
      {"long key", {{std::string(101, 'k'), "EQUALS", 1, 0}}},
      {"unknown operator", {{"plan", "LIKE", 1, 0}}},
  };
  for (const auto& [name, conditions] : cases) {
    auto tx = begin();
    // The case name picks the criterion: the first case uses a random id that no criterion has,
    // the others use the fixture's criterion, so that their condition is what gets refused.
    const Uuid criterion = name == "no criterion" ? Uuid::v4() : criterion_;
    auto group = db::create_rule_group_in_tx(tx, criterion, LogicOperator::And, conditions);
    ASSERT_FALSE(group) << name;
    EXPECT_EQ(group.error().kind(), ErrorKind::DatabaseError) << name;
  }
  // Each transaction above was dropped without a commit. No group row may remain, not even where
  // the criterion was valid and just the condition was refused.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_groups"), 0);
}

// In an update, nullopt means "leave as it is" and a value means "replace". The blocks run in
// sequence on one group, and each starts from what the block before it committed.
TEST_F(CompoundRulesTest, UpdateReplacesOnlyWhatItIsGiven) {
  const Uuid group = add_rule_group(criterion_, "AND");
  add_condition(group, "plan", "IN", R"(["pro"])", 0);
  add_condition(group, "country", "EQUALS", R"("NZ")", 1);
  // Moves the change time far into the past, so that a write which touches it cannot go unnoticed
  // through two nearly equal times.
  run("UPDATE rule_groups SET updated_at = '2020-01-01T00:00:00Z' WHERE id = $1", group);
  // The text form of that time in a session running in UTC. Another session time zone would print
  // a different offset and break the comparisons.
  const std::string stamp = "2020-01-01 00:00:00+00";
  const std::string original = stored_conditions(group);
  const std::string original_ids = condition_ids(group);

  {  // neither: two reads, nothing written
    auto tx = begin();
    auto row = db::update_rule_group_in_tx(tx, group, std::nullopt, std::nullopt);
    ASSERT_TRUE(row) << row.error().debug();
    ASSERT_TRUE(tx.commit());
    EXPECT_EQ(row->logic_operator, LogicOperator::And);
    EXPECT_EQ(condition_ids(group), original_ids);
    EXPECT_EQ(scalar("SELECT updated_at FROM rule_groups WHERE id = $1", group), stamp);
  }
  {  // the same conditions again: new ids, the operator and its time untouched
    auto tx = begin();
    auto row = db::update_rule_group_in_tx(
        tx, group, std::nullopt,
        std::vector<NewRuleCondition>{{"plan", "IN", json::array({"pro"}), 0},
                                      {"country", "EQUALS", "NZ", 1}});
    ASSERT_TRUE(row) << row.error().debug();
    ASSERT_TRUE(tx.commit());
    // Equal contents with different ids show that a given list is written anew without being
    // compared with the stored one first.
    EXPECT_EQ(stored_conditions(group), original);
    EXPECT_NE(condition_ids(group), original_ids);
    EXPECT_EQ(scalar("SELECT updated_at FROM rule_groups WHERE id = $1", group), stamp);
  }
  {  // the operator alone: the conditions stay, the time moves
    // Read again here because the block before gave the conditions new ids; original_ids no longer
    // matches any row.
    const std::string ids = condition_ids(group);
    auto tx = begin();
    auto row = db::update_rule_group_in_tx(tx, group, LogicOperator::Or, std::nullopt);
    ASSERT_TRUE(row) << row.error().debug();
    ASSERT_TRUE(tx.commit());
    EXPECT_EQ(row->logic_operator, LogicOperator::Or);
    // The 2020 stamp lies before created_at, so this can hold only if the update wrote a new time.
    EXPECT_GT(row->updated_at, row->created_at);
    EXPECT_EQ(condition_ids(group), ids);
  }
  {  // an empty list removes every condition and keeps the operator
    auto tx = begin();
    // The vector type has to be spelled out. A bare {} would make an empty optional, which means
    // "keep the conditions" and not "remove them".
    auto row =
        db::update_rule_group_in_tx(tx, group, std::nullopt, std::vector<NewRuleCondition>{});
    ASSERT_TRUE(row) << row.error().debug();
    ASSERT_TRUE(tx.commit());
    EXPECT_EQ(row->logic_operator, LogicOperator::Or);
    EXPECT_EQ(stored_conditions(group), "");
  }
}

TEST_F(CompoundRulesTest, UpdateOfNoGroupIsNotFoundAndDeleteOfNoGroupSucceeds) {
  const Uuid missing = Uuid::v4();
  auto tx = begin();
  auto row =
      db::update_rule_group_in_tx(tx, missing, LogicOperator::Or, std::vector<NewRuleCondition>{});
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error(), ServiceError::not_found(missing));

  auto other = begin();
  // Deleting an unknown id on a caller's transaction succeeds and leaves the transaction fit to
  // commit. The repository's delete_rule_group() differs: it answers not found for such an id.
  EXPECT_TRUE(db::delete_rule_group_in_tx(other, missing));
  EXPECT_TRUE(other.commit());
}

TEST_F(CompoundRulesTest, DeleteRemovesTheGroupAndItsConditionsOnly) {
  const Uuid group = add_rule_group(criterion_);
  add_condition(group, "plan", "IN", R"(["pro"])", 0);
  // The second group has the same criterion and an identical condition, so a delete that matched
  // on anything but the group's id would take it too.
  const Uuid kept = add_rule_group(criterion_);
  add_condition(kept, "plan", "IN", R"(["pro"])", 0);

  auto tx = begin();
  ASSERT_TRUE(db::delete_rule_group_in_tx(tx, group));
  ASSERT_TRUE(tx.commit());
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_groups WHERE id = $1", group), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_conditions WHERE group_id = $1", group), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_conditions WHERE group_id = $1", kept), 1);
}

TEST_F(CompoundRulesTest, AGroupIsPlacedInItsCriterionStageFlagAndEnvironment) {
  const Uuid group = add_rule_group(criterion_);
  auto tx = begin();
  EXPECT_EQ(db::find_rule_group_stage(tx, group).value(),
            (db::RuleGroupStage{.criteria_id = criterion_, .stage_id = stage_}));
  // An unknown id is no error for these look-ups: the call succeeds and its value is nullopt.
  // Callers must test both the result and the optional inside it.
  EXPECT_EQ(db::find_rule_group_stage(tx, Uuid::v4()).value(), std::nullopt);
  EXPECT_EQ(db::find_criterion_stage(tx, criterion_).value(), stage_);
  EXPECT_EQ(db::find_criterion_stage(tx, Uuid::v4()).value(), std::nullopt);
  // One stage id is enough to get the flag's key, the environment's name and the ids of the team,
  // flag and environment.
  EXPECT_EQ(db::load_stage_activity_context(tx, stage_).value(),
            (db::StageActivityContext{.feature_key = "checkout",
                                      .environment_name = "Production",
                                      .team_id = team_,
                                      .feature_id = feature_,
                                      .stage_id = stage_,
                                      .environment_id = environment_}));
  EXPECT_EQ(db::load_stage_activity_context(tx, Uuid::v4()).value(), std::nullopt);
}

TEST_F(CompoundRulesTest, PlacingAGroupLocksItsRowUntilTheTransactionEnds) {
  const Uuid group = add_rule_group(criterion_);
  auto first = begin();
  // value() unwraps the result and the assertion then tests the optional, so the test goes on only
  // if a row was found and there is something to lock.
  ASSERT_TRUE(db::find_rule_group_stage(first, group).value());

  // std::launch::async is needed: a deferred task would not start until get(), and wait_for()
  // would report deferred instead of timeout. The thread opens its own transaction, as the lock
  // must be met from outside the first one.
  auto second = std::async(std::launch::async, [&] {
    auto tx = begin();
    auto deleted = db::delete_rule_group_in_tx(tx, group);
    return deleted && tx.commit();
  });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);  // held by the row lock
  // The commit must come before second.get(). The other way round, this thread would wait for a
  // deletion that is itself waiting for this thread's transaction.
  ASSERT_TRUE(first.commit());
  EXPECT_TRUE(second.get());

  // After the deletion the look-up finds nothing.
  auto third = begin();
  EXPECT_EQ(db::find_rule_group_stage(third, group).value(), std::nullopt);
}

TEST_F(CompoundRulesTest, TheStateSortsConditionsByContentAndComparesValuesAsText) {
  const Uuid group = add_rule_group(criterion_, "OR");
  // Written with y before x and expected below as {"x": 1, "y": 2}: the stored text does not keep
  // the key order of the input, so two spellings of one object compare equal.
  add_condition(group, "b", "EQUALS", R"({"y": 2, "x": 1})", 1);
  add_condition(group, "a", "IN", R"([1, 2])", 1);
  add_condition(group, "a", "EQUALS", R"("z")", 1);
  add_condition(group, "z", "EQUALS", "1", 0);
  auto tx = begin();
  auto state = db::load_rule_group_state(tx, group);
  ASSERT_TRUE(state) << state.error().debug();
  // Two layers again: the result was checked above, and this checks that the optional holds a
  // state before it is dereferenced.
  ASSERT_TRUE(*state);
  EXPECT_EQ((*state)->logic_operator, "OR");
  // Index 0 puts z first although it was inserted last. At index 1, a precedes b, and the two a
  // rows are separated by operator, EQUALS before IN. No row id is among the compared values, so
  // rewriting the same conditions does not count as a change.
  const std::vector<db::RuleConditionState> expected = {
      {0, "z", "EQUALS", "1"},
      {1, "a", "EQUALS", "\"z\""},
      {1, "a", "IN", "[1, 2]"},
      {1, "b", "EQUALS", R"({"x": 1, "y": 2})"},
  };
  EXPECT_EQ((*state)->conditions, expected);
  EXPECT_EQ(db::load_rule_group_state(tx, Uuid::v4()).value(), std::nullopt);
}

TEST_F(CompoundRulesTest, ReplacingACriterionsGroupsLeavesTheNewListInItsOrder) {
  const Uuid old_group = add_rule_group(criterion_, "OR");
  add_condition(old_group, "plan", "EQUALS", R"("pro")", 0);
  const Uuid other = add_criterion(stage_, 1);
  // A group under another criterion of the same stage, there to show that the replacement is
  // confined to the criterion it is given.
  const Uuid untouched = add_rule_group(other);

  const std::vector<db::NewRuleGroup> groups = {
      {LogicOperator::And, {{"b", "EQUALS", 1, 0}, {"a", "IN", json::array({"x"}), 1}}},
      {LogicOperator::Or, {}},
      {LogicOperator::And, {{"c", "REGEX", "^z", 3}}},
  };
  auto tx = begin();
  auto stored = db::replace_rule_groups_in_tx(tx, criterion_, groups);
  ASSERT_TRUE(stored) << stored.error().debug();
  ASSERT_TRUE(tx.commit());
  ASSERT_EQ(stored->size(), 3u);
  // Answers are matched to the input by position. The AND, OR, AND sequence and the conditions
  // checked below tie each returned id to its own list entry.
  for (std::size_t i = 0; i < groups.size(); ++i) {
    EXPECT_EQ((*stored)[i].criteria_id, criterion_);
    EXPECT_EQ((*stored)[i].logic_operator, groups[i].logic_operator);
  }
  EXPECT_EQ(stored_conditions((*stored)[0].id), "b|EQUALS|1|0;a|IN|[\"x\"]|1");
  EXPECT_EQ(stored_conditions((*stored)[1].id), "");
  EXPECT_EQ(stored_conditions((*stored)[2].id), "c|REGEX|\"^z\"|3");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_groups WHERE id = $1", old_group), 0);
  // Counted over the whole table: 2 + 0 + 1 from the new groups. The old group's plan condition
  // would make it 4 if it were left behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_conditions"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_groups WHERE id = $1", untouched), 1);

  // Written in one transaction, yet each stamped later than the one before it, so they read
  // back in list order by creation time.
  EXPECT_LT((*stored)[0].created_at, (*stored)[1].created_at);
  // In PostgreSQL now() stays fixed for the length of a transaction, so stamps taken from it would
  // be equal here and these strict comparisons would fail. Without distinct stamps the list order
  // could not be recovered from the creation times.
  EXPECT_LT((*stored)[1].created_at, (*stored)[2].created_at);
  auto read = rules_.get_rule_groups_by_criteria(criterion_);
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(*read, *stored);

  // A refused condition leaves the former groups.
  auto refused = begin();
  auto failed = db::replace_rule_groups_in_tx(refused, criterion_,
                                              {{LogicOperator::And, {{"k", "LIKE", 1, 0}}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::DatabaseError);
  // PostgreSQL aborts a transaction once a statement in it fails, so it can no longer be
  // committed. Whatever the call had already changed is undone, and the three groups stored before
  // are still counted.
  EXPECT_FALSE(refused.commit());
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_groups WHERE criteria_id = $1", criterion_), 3);

  auto cleared = begin();
  EXPECT_EQ(db::replace_rule_groups_in_tx(cleared, criterion_, {}).value(),
            std::vector<db::RuleGroupRow>());
  ASSERT_TRUE(cleared.commit());
  // Filtered by criterion, because the group under the other criterion is still in the table. It
  // has no conditions, which is why the next count can be zero over the whole table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_groups WHERE criteria_id = $1", criterion_), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_conditions"), 0);
}

TEST_F(CompoundRulesTest, TheRepositoryWritesGroupsWholeOrNotAtAll) {
  EXPECT_EQ(rules_.get_rule_groups_by_criteria(criterion_).value(),
            std::vector<db::RuleGroupRow>());
  auto created = rules_.create_rule_group(criterion_, LogicOperator::Or,
                                          {{"plan", "IN", json::array({"pro"}), 0}});
  ASSERT_TRUE(created) << created.error().debug();
  EXPECT_EQ(rules_.get_rule_group_by_id(created->id).value(), *created);
  EXPECT_EQ(stored_conditions(created->id), "plan|IN|[\"pro\"]|0");

  // Only the operator: the conditions stay, the change time moves.
  auto operator_changed = rules_.update_rule_group(created->id, LogicOperator::And, std::nullopt);
  ASSERT_TRUE(operator_changed) << operator_changed.error().debug();
  EXPECT_EQ(operator_changed->logic_operator, LogicOperator::And);
  EXPECT_GT(operator_changed->updated_at, created->updated_at);
  EXPECT_EQ(stored_conditions(created->id), "plan|IN|[\"pro\"]|0");
  // Only the conditions, emptied: the operator and change time stay.
  auto emptied =
      rules_.update_rule_group(created->id, std::nullopt, std::vector<NewRuleCondition>());
  ASSERT_TRUE(emptied) << emptied.error().debug();
  // Compares the whole row, including updated_at: replacing conditions leaves the group's own row
  // alone, just as it does on a caller's transaction.
  EXPECT_EQ(*emptied, *operator_changed);
  EXPECT_EQ(stored_conditions(created->id), "");

  // A condition the table refuses takes its group with it.
  auto refused = rules_.create_rule_group(criterion_, LogicOperator::And,
                                          {{"plan", "EQUALS", 1, 0}, {"plan", "LIKE", 1, 1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::DatabaseError);
  // The refused call had one acceptable condition before the LIKE one. Neither that condition's
  // group nor any part of it remains, so the single group here is the one created at the start.
  EXPECT_EQ(rules_.get_rule_groups_by_criteria(criterion_)->size(), 1u);
  EXPECT_EQ(rules_.create_rule_group(Uuid::v4(), LogicOperator::And, {}).error().kind(),
            ErrorKind::DatabaseError);

  const Uuid missing = Uuid::v4();
  EXPECT_EQ(rules_.get_rule_group_by_id(missing).error(), ServiceError::not_found(missing));
  EXPECT_EQ(rules_.update_rule_group(missing, LogicOperator::Or, std::nullopt).error(),
            ServiceError::not_found(missing));
  EXPECT_EQ(rules_.delete_rule_group(missing).error(), ServiceError::not_found(missing));

  ASSERT_TRUE(rules_.delete_rule_group(created->id));
  EXPECT_EQ(rules_.get_rule_group_by_id(created->id).error(), ServiceError::not_found(created->id));

  const Uuid first = add_rule_group(criterion_);
  add_condition(first, "a", "EQUALS", "1", 0);
  add_rule_group(criterion_);
  ASSERT_TRUE(rules_.delete_rule_groups_by_criteria(criterion_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_groups"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_conditions"), 0);
  // Nothing is left to delete, and the call still succeeds. Deleting by criterion can be repeated,
  // while deleting a group by its id cannot.
  EXPECT_TRUE(rules_.delete_rule_groups_by_criteria(criterion_));
}

// --- allocations ------------------------------------------------------------------------------

TEST_F(CompoundRulesTest, AllocationsAreReplacedWholeAndAnsweredInListOrder) {
  // The old row already uses up the full 100, and the new list adds up to 10 + 0 + 60 + 30 = 100
  // as well. The replacement can only pass if the old row no longer counts when the total is
  // checked.
  add_allocation(criterion_, "old", 100);
  auto tx = begin();
  EXPECT_EQ(db::lock_criterion_feature(tx, criterion_).value(), feature_);
  auto stored = db::replace_allocations_in_tx(
      tx, criterion_, {{"zeta", 10}, {" b ", 0}, {"alpha", 60}, {"mid", 30}});
  ASSERT_TRUE(stored) << stored.error().debug();
  ASSERT_TRUE(tx.commit());
  ASSERT_EQ(stored->size(), 4u);
  // Not in alphabetical order, so an answer sorted by control would fail. The blanks around b must
  // come back untouched.
  const std::vector<std::pair<std::string, int>> expected = {
      {"zeta", 10}, {" b ", 0}, {"alpha", 60}, {"mid", 30}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*stored)[i].variant_control, expected[i].first);
    EXPECT_EQ((*stored)[i].weight, expected[i].second);
    EXPECT_EQ((*stored)[i].criteria_id, criterion_);
    // Looks each row up by its returned id, which proves that ids and controls were paired
    // correctly and not merely returned in a plausible order.
    EXPECT_EQ(count("SELECT COUNT(*) FROM variant_allocations WHERE id = $1 AND "
                    "variant_control = $2",
                    (*stored)[i].id, expected[i].first),
              1);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM variant_allocations"), 4);

  auto cleared = begin();
  EXPECT_EQ(db::replace_allocations_in_tx(cleared, criterion_, {}).value(),
            std::vector<db::VariantAllocationRow>());
  ASSERT_TRUE(cleared.commit());
  EXPECT_EQ(count("SELECT COUNT(*) FROM variant_allocations"), 0);
}

TEST_F(CompoundRulesTest, TheAllocationTablesOwnRulesRefuseAndTheOldListStays) {
  add_allocation(criterion_, "old", 100);
  // Each list breaks one rule alone: 10 + 20 stays under the total but repeats a control, while 60
  // + 41 = 101 has distinct controls but goes one over.
  const std::vector<std::pair<std::vector<db::NewVariantAllocation>, ServiceError>> refused = {
      {{{"on", 10}, {"on", 20}}, ServiceError::already_exists("record")},  // one row per control
      {{{"on", 60}, {"off", 41}},
       ServiceError::invalid_input(
           "The allocation weights of a criterion must not add up to more than 100")},
  };
  for (const auto& [allocations, error] : refused) {
    auto tx = begin();
    auto stored = db::replace_allocations_in_tx(tx, criterion_, allocations);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), error);
  }
  {
    auto tx = begin();
    // A single weight of 101 also exceeds the total, yet the answer is a plain database error and
    // not the invalid input of the total rule: the range of the single weight is what refuses it.
    auto stored = db::replace_allocations_in_tx(tx, criterion_, {{"on", 101}});
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), ErrorKind::DatabaseError);  // the weight's range
  }
  EXPECT_EQ(scalar("SELECT string_agg(variant_control || '=' || weight, ',') "
                   "FROM variant_allocations"),
            "old=100");
  auto tx = begin();
  EXPECT_EQ(db::lock_criterion_feature(tx, Uuid::v4()).value(), std::nullopt);
}

TEST_F(CompoundRulesTest, LockingACriterionMakesASecondReplacementWait) {
  auto first = begin();
  ASSERT_TRUE(db::lock_criterion_feature(first, criterion_).value());
  ASSERT_TRUE(db::replace_allocations_in_tx(first, criterion_, {{"on", 70}}));

  auto second = std::async(std::launch::async, [&] {
    auto tx = begin();
    // The second transaction stops here, before it touches an allocation. Taking this lock first
    // is what makes replacements of one criterion run one after the other.
    auto locked = db::lock_criterion_feature(tx, criterion_);
    // Runs once the first list is committed and replaces it: 30 + 70 = 100. Had the first row for
    // "on" stayed, its control would be repeated and the total would be 170.
    auto stored = db::replace_allocations_in_tx(tx, criterion_, {{"off", 30}, {"on", 70}});
    return locked && stored && tx.commit();
  });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(first.commit());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(scalar("SELECT string_agg(variant_control || '=' || weight, ',' ORDER BY "
                   "variant_control) FROM variant_allocations"),
            "off=30,on=70");
}

TEST_F(CompoundRulesTest, TheAllocationRepositoryReadsAndWritesRowByRow) {
  db::VariantAllocationRepository allocations{pool_};
  EXPECT_EQ(allocations.get_allocations_by_criteria(criterion_).value(),
            std::vector<db::VariantAllocationRow>());
  auto on = allocations.create_allocation(criterion_, {"on", 60});
  ASSERT_TRUE(on) << on.error().debug();
  auto off = allocations.create_allocation(criterion_, {" off", 40});
  ASSERT_TRUE(off) << off.error().debug();
  EXPECT_EQ(on->criteria_id, criterion_);
  EXPECT_EQ(allocations.get_allocation_by_id(on->id).value(), *on);
  // By control.
  EXPECT_EQ(allocations.get_allocations_by_criteria(criterion_).value(),
            (std::vector<db::VariantAllocationRow>{*off, *on}));

  // The calls run while this list is being built, with on=60 and off=40 stored. The weight 0 adds
  // nothing to the full 100, so just the repeated control can refuse it; raising off to 41 gives
  // 101 and meets the total rule.
  const std::vector<std::pair<Result<db::VariantAllocationRow>, ServiceError>> refused = {
      {allocations.create_allocation(criterion_, {"on", 0}),
       ServiceError::already_exists("record")},
      {allocations.update_allocation(off->id, 41),
       ServiceError::invalid_input(
           "The allocation weights of a criterion must not add up to more than 100")},
  };
  for (const auto& [outcome, error] : refused) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), error);
  }
  EXPECT_EQ(allocations.create_allocation(Uuid::v4(), {"on", 1}).error().kind(),
            ErrorKind::DatabaseError);
  const Uuid missing = Uuid::v4();
  EXPECT_EQ(allocations.get_allocation_by_id(missing).error(), ServiceError::not_found(missing));
  EXPECT_EQ(allocations.update_allocation(missing, 1).error(), ServiceError::not_found(missing));

  auto lowered = allocations.update_allocation(on->id, 10);
  ASSERT_TRUE(lowered) << lowered.error().debug();
  EXPECT_EQ(lowered->weight, 10);
  EXPECT_EQ(lowered->variant_control, "on");
  EXPECT_EQ(lowered->created_at, on->created_at);
  // Lowering one weight does not rescale the others: off keeps 40, and the criterion's total drops
  // to 50.
  EXPECT_EQ(scalar("SELECT weight FROM variant_allocations WHERE id = $1", off->id), "40");

  // Unlike reading or updating, deleting an allocation that does not exist is a success.
  EXPECT_TRUE(allocations.delete_allocation(missing));
  ASSERT_TRUE(allocations.delete_allocation(on->id));
  EXPECT_EQ(allocations.get_allocations_by_criteria(criterion_).value(),
            std::vector<db::VariantAllocationRow>{*off});

  // A whole list, in its order; a refused one leaves the list before it.
  auto set = allocations.set_allocations(criterion_, {{"z", 50}, {"a", 50}});
  ASSERT_TRUE(set) << set.error().debug();
  ASSERT_EQ(set->size(), 2u);
  // set_allocations() answers in the order of the list it was given, whereas
  // get_allocations_by_criteria() sorts by control and would put a first.
  EXPECT_EQ((*set)[0].variant_control, "z");
  EXPECT_EQ(allocations.set_allocations(criterion_, {{"b", 1}, {"b", 2}}).error(),
            ServiceError::already_exists("record"));
  EXPECT_EQ(scalar("SELECT string_agg(variant_control || '=' || weight, ',' ORDER BY "
                   "variant_control) FROM variant_allocations"),
            "a=50,z=50");
  ASSERT_TRUE(allocations.delete_allocations_by_criteria(criterion_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM variant_allocations"), 0);
  EXPECT_TRUE(allocations.delete_allocations_by_criteria(criterion_));
}

}  // namespace
}  // namespace quorvel::compound_rules_test
