// Targeting changes on a caller's transaction: what each change records beside itself (the
// flag's version with its change list, the activity record), when it records nothing, what a
// dropped transaction leaves, and two changes of one flag at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "database/audit/activity_log.hpp"
#include "db/feature_fixture.hpp"
#include "logic/targeting/targeting_tx.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::targeting_tx_test {
namespace {

using namespace std::chrono_literals;
using db::LogicOperator;
using json = nlohmann::json;

// Unwraps a change that is expected to work. ASSERT macros cannot be used in a function that
// returns a value, so a failure is recorded first and the exception then ends the test body.
template <class T>
T succeeded(logic::TargetingResult<T> outcome) {
  if (!outcome) {
    // The error is either a ServiceError or a refusal. `get_if` gives null for a refusal, which
    // carries no debug text, hence the fixed word below.
    const auto* error = std::get_if<ServiceError>(&outcome.error());
    ADD_FAILURE() << (error ? error->debug() : "refusal");
    throw std::runtime_error("targeting change failed");
  }
  return std::move(*outcome);
}

// Holds one flag, "checkout", with one stage in "Production" and one criterion on that stage. The
// tests change the targeting below that criterion and then read the version and activity tables by
// SQL.
class TargetingTxTest : public testing::FeatureDatabaseTest {
 protected:
  // The caller decides the outcome: a change lasts only if `commit` is called on this transaction
  // before it goes out of scope.
  db::Tx begin() { return pool_->begin().value(); }

  // Runs in a transaction of its own and commits it, so each successful call uses up one version
  // number of the flag. Tests that go on to name a version count these calls.
  logic::RuleGroupWrite create(const std::vector<db::NewRuleCondition>& conditions,
                               LogicOperator op = LogicOperator::And) {
    auto tx = begin();
    auto write = succeeded(logic::create_rule_group_in_transaction(tx, activities_, criterion_, op,
                                                                   conditions, actor_));
    // EXPECT and not ASSERT, because this function returns a value.
    EXPECT_TRUE(tx.commit());
    return write;
  }

  long versions() {
    return count("SELECT COUNT(*) FROM feature_versions WHERE feature_id = $1", feature_);
  }

  long rule_group_activities() {
    return count("SELECT COUNT(*) FROM activity_log WHERE entity_type = 'rule_group'");
  }

  // Takes the highest version number, so it describes the last committed change compared with the
  // version before. The cast to text lets the JSON be parsed here and compared by value.
  json latest_change_list() {
    return json::parse(
        scalar("SELECT change_summary::text FROM feature_versions WHERE feature_id "
               "= $1 ORDER BY version_number DESC LIMIT 1",
               feature_));
  }

  // Picks the newest record of the type by creation time, so it is read right after the commit
  // that is being checked.
  json latest_activity_metadata(std::string_view type) {
    return json::parse(
        scalar("SELECT metadata::text FROM activity_log WHERE activity_type = $1 "
               "ORDER BY created_at DESC LIMIT 1",
               type));
  }

  // Turns each entry into text such as "added criteria[0].ruleGroups[0]" and keeps the order of
  // the change list.
  std::vector<std::string> paths(const json& changes) {
    std::vector<std::string> out;
    for (const auto& entry : changes) {
      out.push_back(entry["change_type"].get<std::string>() + " " +
                    entry["path"].get<std::string>());
    }
    return out;
  }

  // The stage context, criterion and group keys every rule-group activity carries.
  json placed(const Uuid& group, long version_number) {
    // The version's id is generated during the change, so it is looked up by its number. That
    // version must already be committed when this runs. Ids are text here, while the version
    // number stays a number.
    return {{"team_id", team_.to_string()},
            {"feature_id", feature_.to_string()},
            {"feature_key", "checkout"},
            {"stage_id", stage_.to_string()},
            {"environment_id", environment_.to_string()},
            {"environment_name", "Production"},
            {"criteria_id", criterion_.to_string()},
            {"group_id", group.to_string()},
            {"version_id", scalar("SELECT id FROM feature_versions WHERE feature_id = $1 AND "
                                  "version_number = $2",
                                  feature_, version_number)},
            {"version_number", version_number}};
  }

  // These members must keep their order: each initializer runs in turn and uses ids made above it,
  // from team to environment and flag, then stage, then criterion.
  Uuid team_ = add_team("payments");
  Uuid environment_ = add_environment(team_, "Production");
  Uuid feature_ = add_feature(team_, "checkout");
  Uuid stage_ = add_stage(feature_, environment_, 0);
  Uuid criterion_ = add_criterion(stage_, 0);
  Uuid user_ = add_user("alice");
  // Optional, since a change may also come without an acting user; the update test passes none and
  // expects empty actor columns.
  std::optional<logic::ActingUser> actor_ = logic::ActingUser{.id = user_, .username = "alice"};
  // Built on the pool, yet passed along with a transaction. The records must be written on that
  // transaction, or the dropped-transaction test would find them left behind.
  db::ActivityLogRepository activities_{pool_};
};

TEST_F(TargetingTxTest, CreateRecordsTheVersionAndTheGroupsSummary) {
  // "plan" appears in two of the three conditions, so the summary must count three conditions but
  // list two context keys, sorted and without the repeat.
  const auto write = create({{"plan", "IN", json::array({"pro"}), 0},
                             {"country", "EQUALS", "NZ", 1},
                             {"plan", "NOT_IN", json::array({"free"}), 2}},
                            LogicOperator::Or);
  EXPECT_EQ(write.changed_feature, feature_);
  EXPECT_EQ(write.group.logic_operator, LogicOperator::Or);

  // The first recorded change gets version 1, as the fixture's own inserts record none. Its source
  // is "update", since a new group is a change to an existing flag.
  EXPECT_EQ(scalar("SELECT version_number || '|' || source || '|' || actor_name || '|' || "
                   "(actor_id = $2)::text FROM feature_versions WHERE feature_id = $1",
                   feature_, user_),
            "1|update|alice|true");
  const json changes = latest_change_list();
  EXPECT_EQ(paths(changes), std::vector<std::string>{"added criteria[0].ruleGroups[0]"});
  // An addition has no earlier state, so "before" is null and "after" holds the whole new group.
  EXPECT_TRUE(changes[0]["before"].is_null());
  EXPECT_EQ(changes[0]["after"]["id"], write.group.id.to_string());

  EXPECT_EQ(scalar("SELECT entity_type || '|' || entity_id || '|' || actor_name || '|' || "
                   "description || '|' || team_id FROM activity_log "
                   "WHERE activity_type = 'rule_group_created'"),
            "rule_group|" + write.group.id.to_string() + "|alice|Added rule group to 'checkout'|" +
                team_.to_string());
  json expected = placed(write.group.id, 1);
  expected.update(json{
      {"logic_operator", "OR"}, {"condition_count", 3}, {"context_keys", {"country", "plan"}}});
  // The whole object is compared, so an extra key fails the test just as a missing one does.
  EXPECT_EQ(latest_activity_metadata("rule_group_created"), expected);
}

// The four changes answer a missing target differently. Creating a group and setting allocations
// give the CriterionNotFound refusal, updating gives a not-found error with the id, and deleting
// succeeds with no flag to report.
TEST_F(TargetingTxTest, AMissingCriterionOrGroupWritesNothing) {
  const Uuid missing = Uuid::v4();
  {
    auto tx = begin();
    auto created = logic::create_rule_group_in_transaction(tx, activities_, missing,
                                                           LogicOperator::And, {}, actor_);
    ASSERT_FALSE(created);
    // `std::get` throws if the error holds the other alternative, so this line also checks that a
    // refusal came back and not a ServiceError.
    EXPECT_EQ(std::get<logic::TargetingRefusal>(created.error()),
              logic::TargetingRefusal::CriterionNotFound);
  }
  {
    auto tx = begin();
    auto updated = logic::update_rule_group_in_transaction(tx, activities_, missing,
                                                           LogicOperator::Or, std::nullopt, actor_);
    ASSERT_FALSE(updated);
    EXPECT_EQ(std::get<ServiceError>(updated.error()), ServiceError::not_found(missing));
  }
  {
    auto tx = begin();
    EXPECT_EQ(succeeded(logic::delete_rule_group_in_transaction(tx, activities_, missing, actor_)),
              std::nullopt);
    // This transaction is committed, so the zero counts below show that the deletion wrote
    // nothing, not that its writes were rolled back.
    EXPECT_TRUE(tx.commit());
  }
  {
    auto tx = begin();
    auto set = logic::set_variant_allocations_in_transaction(tx, activities_, missing,
                                                             {{"on", 100}}, actor_);
    ASSERT_FALSE(set);
    EXPECT_EQ(std::get<logic::TargetingRefusal>(set.error()),
              logic::TargetingRefusal::CriterionNotFound);
  }
  EXPECT_EQ(versions(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log"), 0);
}

TEST_F(TargetingTxTest, AnUpdateThatLeavesTheGroupAsItWasRecordsNothing) {
  const auto created = create({{"plan", "IN", json::array({"pro"}), 0}});
  // Three ways to change nothing: no field given, the operator it already has, and a condition
  // list equal to the stored one. The last two show that values are compared, not just whether a
  // field was passed.
  const std::vector<
      std::pair<std::optional<LogicOperator>, std::optional<std::vector<db::NewRuleCondition>>>>
      no_change = {
          {std::nullopt, std::nullopt},
          {LogicOperator::And, std::nullopt},
          {std::nullopt,
           std::vector<db::NewRuleCondition>{{"plan", "IN", json::array({"pro"}), 0}}},
      };
  for (const auto& [op, conditions] : no_change) {
    auto tx = begin();
    auto write = succeeded(logic::update_rule_group_in_transaction(
        tx, activities_, created.group.id, op, conditions, actor_));
    // An empty `changed_feature` is how the caller learns that no flag was touched.
    EXPECT_EQ(write.changed_feature, std::nullopt);
    ASSERT_TRUE(tx.commit());
  }
  // The single version and the single activity both come from the creation above; the three
  // committed updates added neither.
  EXPECT_EQ(versions(), 1);
  EXPECT_EQ(rule_group_activities(), 1);
}

TEST_F(TargetingTxTest, AnUpdateRecordsWhatChangedWithBothSummaries) {
  const auto created = create({{"plan", "IN", json::array({"pro"}), 0}});
  auto tx = begin();
  // The condition list given here is the full new list, not an addition: the old condition is
  // repeated so that it stays, and "beta" is new.
  auto write = succeeded(logic::update_rule_group_in_transaction(
      tx, activities_, created.group.id, LogicOperator::Or,
      std::vector<db::NewRuleCondition>{{"plan", "IN", json::array({"pro"}), 0},
                                        {"beta", "EQUALS", true, 1}},
      std::nullopt));
  ASSERT_TRUE(tx.commit());
  EXPECT_EQ(write.changed_feature, feature_);
  EXPECT_EQ(write.group.logic_operator, LogicOperator::Or);

  // The second condition sorts before the first in the snapshot (by order index, then id only
  // among equals), so compare the paths as a set of places.
  auto changed = paths(latest_change_list());
  // `binary_search` below needs a sorted range.
  std::ranges::sort(changed);
  EXPECT_TRUE(
      std::ranges::binary_search(changed, "changed criteria[0].ruleGroups[0].logicOperator"));
  EXPECT_TRUE(std::ranges::binary_search(changed, "added criteria[0].ruleGroups[0].conditions[1]"));
  // The change had no acting user, so the name column is null; COALESCE turns that into a visible
  // "-" to compare.
  EXPECT_EQ(scalar("SELECT COALESCE(actor_name, '-') FROM feature_versions WHERE feature_id = $1 "
                   "AND version_number = 2",
                   feature_),
            "-");

  // Version 2, because the creation took version 1.
  json expected = placed(created.group.id, 2);
  // "changed" names the parts that differ, in sorted order, while "before" and "after" summarise
  // the group on both sides of the update.
  expected.update(json{
      {"changed", {"conditions", "logic_operator"}},
      {"before", {{"logic_operator", "AND"}, {"condition_count", 1}, {"context_keys", {"plan"}}}},
      {"after",
       {{"logic_operator", "OR"}, {"condition_count", 2}, {"context_keys", {"beta", "plan"}}}}});
  EXPECT_EQ(latest_activity_metadata("rule_group_updated"), expected);
  EXPECT_EQ(scalar("SELECT description || '|' || (actor_id IS NULL)::text FROM activity_log "
                   "WHERE activity_type = 'rule_group_updated'"),
            "Updated rule group of 'checkout'|true");
}

TEST_F(TargetingTxTest, DeletingTheFirstOfTwoGroupsComparesThemByPosition) {
  auto first = create({{"plan", "IN", json::array({"pro"}), 0}});
  auto second = create({{"country", "EQUALS", "NZ", 0}, {"plan", "EQUALS", "x", 1}});
  // Groups sit in the snapshot by id: `first` is the one at position 0.
  const bool swapped = second.group.id < first.group.id;
  // Ids are generated, so either group may come first. Swapping the variables keeps the paths
  // below the same in both cases; only the summary has to ask which group was deleted.
  if (swapped) std::swap(first, second);

  auto tx = begin();
  EXPECT_EQ(
      succeeded(logic::delete_rule_group_in_transaction(tx, activities_, first.group.id, actor_)),
      feature_);
  ASSERT_TRUE(tx.commit());
  // Once position 0 is deleted, the remaining group moves there. Compared by position, place 0
  // holds changed contents and place 1 is gone, so the removal is reported at [1] although the
  // group deleted was at [0].
  const auto changed = paths(latest_change_list());
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.back(), "removed criteria[0].ruleGroups[1]");
  // Looks at the entries before the last, which was checked above. They must lie inside place 0,
  // where the two groups' contents are compared.
  for (std::size_t i = 0; i + 1 < changed.size(); ++i) {
    EXPECT_TRUE(changed[i].find("criteria[0].ruleGroups[0].") != std::string::npos) << changed[i];
  }

  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_groups WHERE id = $1", first.group.id), 0);
  // Version 3: two creations, then this deletion.
  json expected = placed(first.group.id, 3);
  // The summary describes the deleted group as it was before removal. If the ids were swapped,
  // that is the group with "country" and "plan", so two conditions; otherwise it is the one with
  // "plan" alone.
  expected.update(json{{"logic_operator", "AND"},
                       {"condition_count", swapped ? 2 : 1},
                       {"context_keys", swapped ? json{"country", "plan"} : json{"plan"}}});
  EXPECT_EQ(latest_activity_metadata("rule_group_deleted"), expected);
  EXPECT_EQ(scalar("SELECT description FROM activity_log WHERE activity_type = "
                   "'rule_group_deleted'"),
            "Removed rule group from 'checkout'");
}

TEST_F(TargetingTxTest, ADroppedTransactionLeavesNothingOfTheChange) {
  {
    auto tx = begin();
    // Going through `succeeded` matters: both changes must have worked inside the transaction, or
    // the zero counts afterwards would prove nothing about dropping it.
    succeeded(logic::create_rule_group_in_transaction(tx, activities_, criterion_,
                                                      LogicOperator::And,
                                                      {{"plan", "IN", json::array(), 0}}, actor_));
    succeeded(logic::set_variant_allocations_in_transaction(tx, activities_, criterion_,
                                                            {{"on", 100}}, actor_));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_groups"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM variant_allocations"), 0);
  EXPECT_EQ(versions(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log"), 0);
}

TEST_F(TargetingTxTest, AllocationsRecordAVersionAndAFlagActivityEvenWhenEmpty) {
  // Planted without a version, so the two changes in the loop become versions 1 and 2.
  add_allocation(criterion_, "off", 100);
  // The first list replaces "off" at 100 with two allocations, and the empty second list then
  // clears both. A given list is the complete new state.
  for (const auto& list : {std::vector<db::NewVariantAllocation>{{"on", 60}, {"off", 40}},
                           std::vector<db::NewVariantAllocation>{}}) {
    auto tx = begin();
    auto write = succeeded(
        logic::set_variant_allocations_in_transaction(tx, activities_, criterion_, list, actor_));
    ASSERT_TRUE(tx.commit());
    EXPECT_EQ(write.feature_id, feature_);
    EXPECT_EQ(write.allocations.size(), list.size());
    EXPECT_EQ(latest_activity_metadata("feature_updated"),
              (json{{"feature_id", feature_.to_string()},
                    {"criteria_id", criterion_.to_string()},
                    {"allocation_count", list.size()}}));
  }
  EXPECT_EQ(versions(), 2);
  // Compares version 2 with version 1, which held two allocations, so clearing them shows as two
  // removals.
  EXPECT_EQ(paths(latest_change_list()),
            (std::vector<std::string>{"removed criteria[0].variantAllocations[0]",
                                      "removed criteria[0].variantAllocations[1]"}));
  // The query sets no order for the joined rows. It needs none, because both records yield the
  // same text.
  EXPECT_EQ(scalar("SELECT string_agg(entity_type || '|' || entity_id || '|' || description || "
                   "'|' || actor_name, ',') FROM activity_log"),
            "feature|" + feature_.to_string() +
                "|Updated variant allocations for stage criterion|alice,feature|" +
                feature_.to_string() + "|Updated variant allocations for stage criterion|alice");
}

// Each change holds the flag from its first snapshot to its commit, so a second change of the
// flag starts from the first one's result and its version holds both.
TEST_F(TargetingTxTest, TwoChangesOfOneFlagAtOnceEachSeeTheOther) {
  // The two changes work on different criteria, so the flag is what they have in common and what
  // the second one has to wait for.
  const Uuid other_criterion = add_criterion(stage_, 1);
  auto first = begin();
  auto group = succeeded(
      logic::create_rule_group_in_transaction(first, activities_, criterion_, LogicOperator::And,
                                              {{"plan", "IN", json::array(), 0}}, actor_));

  // Runs on its own thread with its own transaction, as it is going to block. It returns a plain
  // bool, which the test thread checks through `get`.
  auto second = std::async(std::launch::async, [&] {
    auto tx = begin();
    auto write = logic::create_rule_group_in_transaction(tx, activities_, other_criterion,
                                                         LogicOperator::Or, {}, actor_);
    return write.has_value() && tx.commit().has_value();
  });
  // Still unfinished after 300 ms, because the first transaction is open and holds the flag.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  // This commit has to come before `get`, which would otherwise wait for a change that is itself
  // waiting for this transaction.
  ASSERT_TRUE(first.commit());
  ASSERT_TRUE(second.get());

  const json latest = json::parse(scalar(
      "SELECT snapshot::text FROM feature_versions WHERE feature_id = $1 AND version_number = 2",
      feature_));
  // Version 2 belongs to the second change. Adding up over both criteria must give two groups, one
  // from each change; a snapshot that missed the first would give one.
  std::size_t groups = 0;
  for (const auto& criterion : latest["criteria"]) groups += criterion["ruleGroups"].size();
  EXPECT_EQ(groups, 2u);
  // Only the second change's own group is listed. The first group was already in the state it
  // started from, so it does not appear as an addition here.
  EXPECT_EQ(paths(latest_change_list()),
            std::vector<std::string>{"added criteria[1].ruleGroups[0]"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_groups WHERE id = $1", group.group.id), 1);
}

}  // namespace
}  // namespace quorvel::targeting_tx_test
