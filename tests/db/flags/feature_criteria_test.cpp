// Stage targeting criteria against the real schema: whole trees loaded for one or many stages
// (IN conditions naming a team context expanded), replacement with its refusals, and two
// overlapping replacements of one stage.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "database/error_mapping.hpp"
#include "database/targeting/compound_rules.hpp"
#include "database/targeting/variant_allocations.hpp"
#include "database/transaction.hpp"
#include "db/feature_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_criteria_test {
namespace {

using db::NewStageCriterion;
using db::VariantSelectionMode;

// Each test starts with one stage without criteria on a contextual flag. The stage needs both the
// flag and the environment, so the members must stay declared in this order.
class FeatureCriteriaTest : public testing::FeatureDatabaseTest {
 protected:
  Uuid team_ = add_team("criteria team");
  Uuid env_ = add_environment(team_, "prod");
  Uuid feature_ = add_feature(team_, "targeted", "active", "Contextual");
  Uuid stage_ = add_stage(feature_, env_, 0);

  // Criteria and allocations refer to variants by name, and a criterion naming a variant the flag
  // lacks is refused, so "on" and "off" are added before each test body.
  void SetUp() override {
    add_variant(feature_, "on");
    add_variant(feature_, "off", "false");
  }

  // Counts the criteria of all stages, as seen outside any transaction the test holds open.
  long criteria() { return count("SELECT COUNT(*) FROM feature_stage_criteria"); }
};

// Builds one criterion with allocations and two groups and one that only selects a variant, then
// checks that a single load returns both trees in full.
TEST_F(FeatureCriteriaTest, LoadsTheWholeTreeInItsOrder) {
  // Priority 5 is written before priority 1, so the order of writing cannot pass for the order of
  // priority.
  const Uuid later = add_criterion(stage_, 5, "on", "SPECIFIC_VARIANT");
  const Uuid first = add_criterion(stage_, 1);
  // Written as on, off but expected back as off, on, so the allocations too have an order of their
  // own.
  const Uuid on = add_allocation(first, "on", 30);
  const Uuid off = add_allocation(first, "off", 70);
  const Uuid group = add_rule_group(first, "OR");
  // Position 2 is written before position 1; the loaded group must start with "country", which has
  // position 1.
  add_condition(group, "plan", "EQUALS", R"("pro")", 2);
  add_condition(group, "country", "NOT_IN", R"(["de"])", 1);
  // A group without conditions must still be loaded, with an empty list, and not drop out of the
  // tree.
  const Uuid empty_group = add_rule_group(first, "AND");

  auto loaded = features_.get_criteria_of_stage(stage_);
  ASSERT_TRUE(loaded) << loaded.error().debug();
  ASSERT_EQ(loaded->size(), 2u);
  const auto& head = (*loaded)[0];
  EXPECT_EQ(head.id, first);
  EXPECT_EQ(head.variant_selection_mode, VariantSelectionMode::WeightedSplit);
  EXPECT_EQ(head.variant_allocations,
            (std::vector<db::CriterionAllocation>{{off, "off", 70}, {on, "on", 30}}));
  ASSERT_EQ(head.rule_groups.size(), 2u);
  // The groups are told apart by id because this test does not fix their creation times, and so
  // relies on no order between them. A later test sets the times and checks the order.
  const auto& with_conditions =
      head.rule_groups[0].id == group ? head.rule_groups[0] : head.rule_groups[1];
  const auto& without = head.rule_groups[0].id == group ? head.rule_groups[1] : head.rule_groups[0];
  EXPECT_EQ(with_conditions.logic_operator, db::LogicOperator::Or);
  ASSERT_EQ(with_conditions.conditions.size(), 2u);
  EXPECT_EQ(with_conditions.conditions[0].context_key, "country");
  EXPECT_EQ(with_conditions.conditions[0].operator_text, "NOT_IN");
  // The value is stored as JSON, so the quoted text "pro" is read back as the plain string pro.
  EXPECT_EQ(with_conditions.conditions[1].value, "pro");
  EXPECT_EQ(without.id, empty_group);
  EXPECT_TRUE(without.conditions.empty());

  const auto& tail = (*loaded)[1];
  EXPECT_EQ(tail.id, later);
  EXPECT_EQ(tail.variant_selection_mode, VariantSelectionMode::SpecificVariant);
  EXPECT_EQ(tail.selected_variant_control, "on");
  // A criterion with no allocations and no groups gets empty lists; nothing of its neighbour's may
  // end up in it.
  EXPECT_TRUE(tail.variant_allocations.empty());
  EXPECT_TRUE(tail.rule_groups.empty());
}

// With equal priorities the id decides, so repeated loads agree on the order. The smaller id is
// worked out here because either of the two may have been created first.
TEST_F(FeatureCriteriaTest, EqualPrioritiesAreOrderedById) {
  const Uuid a = add_criterion(stage_, 1);
  const Uuid b = add_criterion(stage_, 1);
  auto loaded = features_.get_criteria_of_stage(stage_);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].id, std::min(a, b));
}

TEST_F(FeatureCriteriaTest, InConditionsNamingATeamContextHoldItsValues) {
  // The values are added as u2, u1 and expected as u1, u2, so the expanded list is sorted.
  add_context(team_, "beta users", {"u2", "u1"});
  // A context of the team that has no values.
  add_context(team_, "nobody");
  // A context with a value, but owned by a team other than the stage's.
  add_context(add_team("elsewhere"), "their users", {"x"});
  const Uuid criterion = add_criterion(stage_, 0);
  const Uuid group = add_rule_group(criterion);
  // Five conditions that differ in one respect each, at positions 0 to 4 so that they can be
  // checked by index. Only the first is to be expanded: the operator is IN, the value is a single
  // string, and it names a context of this team that has values.
  add_condition(group, "user", "IN", R"("beta users")", 0);
  add_condition(group, "user", "NOT_IN", R"("beta users")", 1);
  add_condition(group, "user", "IN", R"(["beta users"])", 2);
  add_condition(group, "user", "IN", R"("nobody")", 3);
  add_condition(group, "user", "IN", R"("their users")", 4);

  auto loaded = features_.get_criteria_of_stage(stage_);
  ASSERT_TRUE(loaded);
  const auto& conditions = (*loaded)[0].rule_groups[0].conditions;
  ASSERT_EQ(conditions.size(), 5u);
  // Condition 0 becomes the list u1, u2. The others keep their stored value: 1 uses NOT_IN, 2
  // already holds a list, 3 names a context without values, and 4 names another team's context.
  EXPECT_EQ(conditions[0].value, nlohmann::json::array({"u1", "u2"}));
  EXPECT_EQ(conditions[1].value, "beta users");
  EXPECT_EQ(conditions[2].value, nlohmann::json::array({"beta users"}));
  EXPECT_EQ(conditions[3].value, "nobody");
  EXPECT_EQ(conditions[4].value, "their users");
}

// The same four ids are asked for on behalf of two teams. Each answer holds only that team's
// stages with criteria; a bare stage, a foreign stage and an unknown id are left out of the map
// without an error.
TEST_F(FeatureCriteriaTest, ManyStagesAnswerOnlyTheTeamsStagesThatHaveCriteria) {
  const Uuid bare_stage = add_stage(feature_, add_environment(team_, "dev"), 1);
  add_criterion(stage_, 0);
  add_criterion(stage_, 1);
  const Uuid other_team = add_team("other");
  const Uuid other_stage =
      add_stage(add_feature(other_team, "theirs"), add_environment(other_team, "prod"), 0);
  add_criterion(other_stage, 0);

  const std::vector<Uuid> ids = {stage_, bare_stage, other_stage, Uuid::v4()};
  auto mine = features_.get_stage_criteria(team_, ids);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->size(), 1u);
  // A missing stage would make at() throw, so this also checks that the one entry is the right
  // stage.
  EXPECT_EQ(mine->at(stage_).size(), 2u);

  auto theirs = features_.get_stage_criteria(other_team, ids);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->size(), 1u);
  EXPECT_TRUE(theirs->contains(other_stage));

  // No ids give an empty map and not a failure.
  auto none = features_.get_stage_criteria(team_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Ids of no stage pad the list past the length read through the prepared form, so that both
// forms of the read must give the same trees: criteria by priority, groups by creation time,
// conditions by position, whatever the order the rows were written in.
TEST_F(FeatureCriteriaTest, TreesOfManyStagesKeepTheirOrderWhateverTheListLength) {
  // Sets the creation time by hand. Groups are ordered by it, and the test needs the group written
  // first to be the newer one.
  const auto group_made_at = [&](const Uuid& group, std::string_view at) {
    run("UPDATE rule_groups SET created_at = $2::timestamptz WHERE id = $1", group, at);
    return group;
  };
  // Every level is written against its expected order: priority 2 before 1, the newer group before
  // the older, position 1 before 0.
  const Uuid late = add_criterion(stage_, 2);
  const Uuid early = add_criterion(stage_, 1);
  const Uuid newer = group_made_at(add_rule_group(early, "OR"), "2026-01-02 00:00:00+00");
  const Uuid older = group_made_at(add_rule_group(early), "2026-01-01 00:00:00+00");
  const Uuid second = add_condition(older, "plan", "EQUALS", R"("pro")", 1);
  const Uuid first = add_condition(older, "country", "IN", R"(["de"])", 0);
  const Uuid only = add_condition(newer, "user", "EQUALS", R"("ann")", 0);
  const Uuid bare = add_rule_group(late);
  // A second stage of the same team checks that rows read together are handed to the right stage.
  const Uuid other_stage = add_stage(add_feature(team_, "other"), env_, 0);
  const Uuid theirs = add_criterion(other_stage, 0);
  const Uuid their_group = add_rule_group(theirs);
  const Uuid their_condition = add_condition(their_group, "tier", "EQUALS", R"("gold")", 0);
  add_allocation(early, "on", 100);

  using Shape = std::vector<std::pair<Uuid, std::vector<std::pair<Uuid, std::vector<Uuid>>>>>;
  // Reduces the trees to nested lists of ids, so that one comparison covers membership and order
  // at all three levels.
  const auto shape = [](const std::vector<db::StageCriterionRecord>& criteria) {
    Shape out;
    for (const auto& criterion : criteria) {
      // The reference points into the last element of the outer list. It stays valid through the
      // inner loop because the outer list grows only on the next round.
      auto& groups =
          out.emplace_back(criterion.id, std::vector<std::pair<Uuid, std::vector<Uuid>>>{}).second;
      for (const auto& group : criterion.rule_groups) {
        auto& conditions = groups.emplace_back(group.id, std::vector<Uuid>{}).second;
        for (const auto& condition : group.conditions) conditions.push_back(condition.id);
      }
    }
    return out;
  };

  // The first pass asks for 2 ids and the second for kMostIdsForPreparedPlan + 2, which is above
  // the limit, so the two passes take different forms of the read.
  for (const std::size_t padding : {std::size_t{0}, db::kMostIdsForPreparedPlan}) {
    SCOPED_TRACE(padding);
    std::vector<Uuid> ids = {other_stage, stage_};
    for (std::size_t i = 0; i < padding; ++i) ids.push_back(Uuid::v4());
    auto loaded = features_.get_stage_criteria(team_, ids);
    ASSERT_TRUE(loaded) << loaded.error().debug();
    // The padding ids must add no entries, so both passes answer the same two stages.
    ASSERT_EQ(loaded->size(), 2u);
    // Priority 1 comes before 2, the group of 1 January before that of 2 January, and position 0
    // before 1; the bare group keeps its empty list.
    EXPECT_EQ(shape(loaded->at(stage_)),
              (Shape{{early, {{older, {first, second}}, {newer, {only}}}}, {late, {{bare, {}}}}}));
    EXPECT_EQ(shape(loaded->at(other_stage)),
              (Shape{{theirs, {{their_group, {their_condition}}}}}));
    // The first tree is the criterion with priority 1. Its second group is the newer one, written
    // with OR, and "pro" belongs to the condition at position 1 of the older group.
    const auto& head = loaded->at(stage_).front();
    EXPECT_EQ(head.rule_groups[1].logic_operator, db::LogicOperator::Or);
    EXPECT_EQ(head.rule_groups[0].conditions[1].value, "pro");
    ASSERT_EQ(head.variant_allocations.size(), 1u);
    EXPECT_EQ(head.variant_allocations[0].weight, 100);
  }
}

// Reading, replacing and replacing inside a caller's transaction must all name the missing stage
// in their error. The lists are empty, so the stage has to be looked up even when there is nothing
// to write.
TEST_F(FeatureCriteriaTest, MissingStagesAnswerNotFound) {
  const Uuid missing = Uuid::v4();
  EXPECT_EQ(features_.get_criteria_of_stage(missing).error(), ServiceError::not_found(missing));
  EXPECT_EQ(features_.set_stage_criteria(missing, {}).error(), ServiceError::not_found(missing));
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  EXPECT_EQ(db::replace_stage_criteria_in_transaction(*tx, missing, {}).error(),
            ServiceError::not_found(missing));
}

TEST_F(FeatureCriteriaTest, ReplacementWritesNewBareCriteria) {
  // The old criterion gets an allocation, a group and a condition, so that the test can see them
  // go along with it.
  const Uuid old = add_criterion(stage_, 0);
  add_allocation(old, "on", 100);
  add_condition(add_rule_group(old), "plan", "EQUALS", R"("pro")", 0);

  // Given as priority 2, then 1, and answered as 1, then 2. The second entry also shows that a
  // weighted split may name a selected variant.
  auto replaced = features_.set_stage_criteria(
      stage_, {NewStageCriterion{2, VariantSelectionMode::SpecificVariant, "off"},
               NewStageCriterion{1, VariantSelectionMode::WeightedSplit, "on"}});
  ASSERT_TRUE(replaced) << replaced.error().debug();
  ASSERT_EQ(replaced->size(), 2u);
  EXPECT_EQ((*replaced)[0].priority, 1);
  EXPECT_EQ((*replaced)[0].selected_variant_control, "on");
  EXPECT_EQ((*replaced)[1].variant_selection_mode, VariantSelectionMode::SpecificVariant);
  for (const auto& criterion : *replaced) {
    // The replacement deletes and inserts; a criterion is never carried over under its old id.
    EXPECT_NE(criterion.id, old);
    EXPECT_TRUE(criterion.variant_allocations.empty());
    EXPECT_TRUE(criterion.rule_groups.empty());
  }
  // Nothing hung on the new criteria, so any row counted here would be a leftover of the old one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM variant_allocations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_groups"), 0);

  // Replacing with an empty list is how the criteria of a stage are cleared.
  auto cleared = features_.set_stage_criteria(stage_, {});
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->empty());
  EXPECT_EQ(criteria(), 0);
}

TEST_F(FeatureCriteriaTest, BadCriteriaAreRefusedAndTheOldOnesStay) {
  const Uuid old = add_criterion(stage_, 0);
  add_allocation(old, "on", 100);
  // The first list has a good entry before the bad one and must be refused as a whole. The second
  // shows that the variant is checked for a weighted split too, and the third that
  // SPECIFIC_VARIANT may not leave it out.
  const std::vector<std::pair<std::vector<NewStageCriterion>, std::string>> cases = {
      {{{0, VariantSelectionMode::WeightedSplit, std::nullopt},
        {1, VariantSelectionMode::SpecificVariant, "missing"}},
       "Selected variant must exist for the feature"},
      {{{0, VariantSelectionMode::WeightedSplit, "missing"}},
       "Selected variant must exist for the feature"},
      {{{0, VariantSelectionMode::SpecificVariant, std::nullopt}},
       "A criterion with SPECIFIC_VARIANT selection must name its selected variant"},
  };
  for (const auto& [criteria_list, sentence] : cases) {
    auto refused = features_.set_stage_criteria(stage_, criteria_list);
    ASSERT_FALSE(refused) << sentence;
    EXPECT_EQ(refused.error(), ServiceError::invalid_input(sentence));
    EXPECT_EQ(criteria(), 1);
    // The allocation is looked up by the old criterion's id, so this also fails if that criterion
    // was deleted and written anew.
    EXPECT_EQ(count("SELECT COUNT(*) FROM variant_allocations WHERE criteria_id = $1", old), 1);
  }
}

// The insert goes straight to the database, so the limit is enforced there and not only by the
// calling code. 60 + 41 = 101 is the smallest whole-number step over 100.
TEST_F(FeatureCriteriaTest, AllocationWeightsAboveOneHundredAreBadInput) {
  const Uuid criterion = add_criterion(stage_, 0);
  add_allocation(criterion, "on", 60);
  auto refused = pool_->exec(
      "INSERT INTO variant_allocations (criteria_id, variant_control, weight) "
      "VALUES ($1, 'off', 41)",
      criterion);
  ASSERT_FALSE(refused);
  // The raw failure has to be mapped to bad input with a readable sentence, not to a general
  // database error.
  EXPECT_EQ(db::map_database_error(refused.error()),
            ServiceError::invalid_input(
                "The allocation weights of a criterion must not add up to more than 100"));
}

TEST_F(FeatureCriteriaTest, OverlappingReplacementsOfOneStageLeaveTheLaterList) {
  auto first = pool_->begin();
  ASSERT_TRUE(first);
  // The first replacement writes two criteria and stays open, which makes the second one wait.
  ASSERT_TRUE(db::replace_stage_criteria_in_transaction(
      *first, stage_,
      {{0, VariantSelectionMode::WeightedSplit, std::nullopt},
       {1, VariantSelectionMode::WeightedSplit, std::nullopt}}));
  auto second = std::async(std::launch::async, [&] {
    return features_.set_stage_criteria(stage_,
                                        {{7, VariantSelectionMode::WeightedSplit, std::nullopt}});
  });
  // Still waiting shows that replacements of one stage run one after the other. Without that, the
  // second could miss the two uncommitted rows and leave three criteria in all.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_TRUE(first->commit());
  auto answered = second.get();
  // After the commit the second replacement must succeed, remove the two rows it waited for, and
  // leave only its own entry with priority 7.
  ASSERT_TRUE(answered) << answered.error().debug();
  ASSERT_EQ(answered->size(), 1u);
  EXPECT_EQ(criteria(), 1);
  EXPECT_EQ(scalar("SELECT priority FROM feature_stage_criteria"), "7");
}

// The replacement is never committed here: a read in the same transaction finds priority 9, while
// a read outside still finds 3.
TEST_F(FeatureCriteriaTest, InTheCallersTransactionTheReplacementIsSeenOnlyThere) {
  add_criterion(stage_, 3);
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  auto replaced = db::replace_stage_criteria_in_transaction(
      *tx, stage_, {{9, VariantSelectionMode::WeightedSplit, std::nullopt}});
  ASSERT_TRUE(replaced);
  auto inside = db::get_stage_criteria_in_transaction(*tx, stage_);
  ASSERT_TRUE(inside);
  // The records returned by the replacement must equal those of a fresh read, ids included.
  EXPECT_EQ(*inside, *replaced);
  EXPECT_EQ(scalar("SELECT priority FROM feature_stage_criteria"), "3");
}

TEST_F(FeatureCriteriaTest, CriterionRowsAreReplacedWithTheirIdsInEntryOrder) {
  const Uuid old = add_criterion(stage_, 0);
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  // Unlike the criteria answered by set_stage_criteria, these ids follow the order of the entries
  // and not the priority. Two entries share priority 4 and the last has -2, so sorting would move
  // the last to the front.
  auto ids =
      db::replace_stage_criterion_rows(*tx, stage_,
                                       {{4, VariantSelectionMode::WeightedSplit, std::nullopt},
                                        {4, VariantSelectionMode::SpecificVariant, "off"},
                                        {-2, VariantSelectionMode::WeightedSplit, "on"}});
  ASSERT_TRUE(ids) << ids.error().debug();
  ASSERT_TRUE(tx->commit());
  ASSERT_EQ(ids->size(), 3u);
  // Each row is flattened to priority, mode and variant with bars between; a missing variant
  // becomes an empty text, since joining with NULL would make the whole string NULL.
  const std::vector<std::string> rows = {"4|WEIGHTED_SPLIT|", "4|SPECIFIC_VARIANT|off",
                                         "-2|WEIGHTED_SPLIT|on"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(scalar("SELECT priority || '|' || variant_selection_mode || '|' || "
                     "COALESCE(selected_variant_control, '') FROM feature_stage_criteria "
                     "WHERE id = $1",
                     (*ids)[i]),
              rows[i]);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_stage_criteria WHERE id = $1", old), 0);
  EXPECT_EQ(criteria(), 3);

  // The first transaction has been committed, so the missing stage is tried in a new one.
  auto missing = pool_->begin();
  ASSERT_TRUE(missing);
  const Uuid nowhere = Uuid::v4();
  EXPECT_EQ(db::replace_stage_criterion_rows(*missing, nowhere, {}).error(),
            ServiceError::not_found(nowhere));
}

// A replacement of the whole stage holds the stage's criteria and groups from its start, so a
// writer of one criterion or group waits for it instead of taking its row first and then
// waiting for the flag the replacement holds.
TEST_F(FeatureCriteriaTest, LockingTheStagesTargetingHoldsItsCriteriaAndGroups) {
  const Uuid criterion = add_criterion(stage_, 0);
  const Uuid group = add_rule_group(criterion);

  auto holder = pool_->begin();
  ASSERT_TRUE(holder);
  // The answer tells whether the stage exists; the locks are held until the holder's transaction
  // ends.
  ASSERT_EQ(db::lock_stage_targeting(*holder, stage_).value(), true);

  // Each writer has its own thread and transaction, one going for the criterion and one for the
  // group, so that each kind of row is shown to be held on its own.
  auto criterion_writer = std::async(std::launch::async, [&] {
    auto tx = pool_->begin();
    return tx && db::lock_criterion_feature(*tx, criterion).has_value();
  });
  auto group_writer = std::async(std::launch::async, [&] {
    auto tx = pool_->begin();
    return tx && db::find_rule_group_stage(*tx, group).has_value();
  });
  EXPECT_EQ(criterion_writer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // No further wait is needed: the group writer was started before the 300 milliseconds above had
  // passed.
  EXPECT_EQ(group_writer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(holder->commit());
  // Both calls must succeed once released, so the writers were only delayed and not refused.
  EXPECT_TRUE(criterion_writer.get());
  EXPECT_TRUE(group_writer.get());

  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  // An unknown stage is a plain false and not an error.
  EXPECT_EQ(db::lock_stage_targeting(*tx, Uuid::v4()).value(), false);
}

}  // namespace
}  // namespace quorvel::feature_criteria_test
