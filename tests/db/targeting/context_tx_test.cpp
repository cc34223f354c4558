// The context routines on a caller's transaction: the flags a context change affects, the row
// lock that makes concurrent changes of one context wait, and what a routine leaves when its
// caller drops the transaction.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "database/audit/activity_log.hpp"
#include "database/targeting/context.hpp"
#include "db/feature_fixture.hpp"
#include "logic/targeting/context_tx.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::context_tx_test {
namespace {

using namespace std::chrono_literals;

class ContextTxTest : public testing::FeatureDatabaseTest {
 protected:
  // A flag with one stage in a fresh environment of the team; the stage's id.
  Uuid add_flag_stage(const Uuid& team, const std::string& key) {
    // Each flag gets an environment named after its key, so flags with different keys never share
    // one and their environment names do not clash within a team.
    const Uuid environment = add_environment(team, "env-" + key);
    return add_stage(add_feature(team, key), environment, 0);
  }

  // The value is passed as JSON text, so a string must bring its own quotes. That lets a test
  // store a plain string or an array under the same operator.
  void add_in_condition(const Uuid& stage, std::string_view op, std::string_view value) {
    add_condition(add_rule_group(add_criterion(stage, 0)), "plan", op, value, 0);
  }

  // Each call takes a separate transaction from the pool, which is what allows two of them in one
  // test to compete for the same row.
  db::Tx begin() { return pool_->begin().value(); }

  // The keys of the flags, in the order given.
  std::vector<std::string> keys_of(const std::vector<Uuid>& features) {
    // One query per id keeps the order of the input. A single query over the whole list would
    // return the keys in an order of its own.
    std::vector<std::string> keys;
    for (const auto& id : features) {
      keys.push_back(scalar("SELECT key FROM features WHERE id = $1", id));
    }
    return keys;
  }

  Uuid team_ = add_team("payments");
  Uuid other_team_ = add_team("search");
  db::ActivityLogRepository activities_{pool_};
};

TEST_F(ContextTxTest, AffectedFlagsAreThoseLinkedOrNamingAKeyWithIn) {
  const Uuid context = add_context(team_, "beta", {"alice"});
  link_context(add_flag_stage(team_, "linked"), context);
  // This flag qualifies twice, by its link and by its condition, and must still be listed once.
  const Uuid both = add_flag_stage(team_, "both");
  link_context(both, context);
  add_in_condition(both, "IN", R"("beta")");
  add_in_condition(add_flag_stage(team_, "by-condition"), "IN", R"("beta")");
  add_in_condition(add_flag_stage(team_, "new-key"), "IN", R"("gamma")");
  add_in_condition(add_flag_stage(team_, "not-in"), "NOT_IN", R"("beta")");
  add_in_condition(add_flag_stage(team_, "equals"), "EQUALS", R"("beta")");
  // Near misses of the rule: the key inside a JSON array, the key in another letter case, and the
  // same condition on another team's flag. None of them may be listed.
  add_in_condition(add_flag_stage(team_, "array"), "IN", R"(["beta"])");
  add_in_condition(add_flag_stage(team_, "other-case"), "IN", R"("Beta")");
  add_in_condition(add_flag_stage(other_team_, "other-team"), "IN", R"("beta")");

  auto tx = begin();
  const std::vector<std::string> old_key = {"beta"};
  auto affected = db::list_feature_ids_affected_by_context(tx, team_, context, old_key);
  ASSERT_TRUE(affected) << affected.error().debug();
  // The flags were added as linked, both, by-condition, so the expected list also shows that the
  // result is sorted by key.
  EXPECT_EQ(keys_of(*affected), (std::vector<std::string>{"both", "by-condition", "linked"}));

  // With the old and the new key given together, as a rename needs, the flag that names only
  // "gamma" joins the list and the others stay.
  const std::vector<std::string> both_keys = {"beta", "gamma"};
  affected = db::list_feature_ids_affected_by_context(tx, team_, context, both_keys);
  ASSERT_TRUE(affected) << affected.error().debug();
  EXPECT_EQ(keys_of(*affected),
            (std::vector<std::string>{"both", "by-condition", "linked", "new-key"}));
}

TEST_F(ContextTxTest, AConcurrentDeletionWaitsForTheFirstAndThenFindsNothing) {
  const Uuid context = add_context(team_, "beta", {"alice", "bob"});
  link_context(add_flag_stage(team_, "checkout"), context);

  auto first = begin();
  // The deletion is done but not committed, so this transaction keeps its lock on the context row.
  // The missing actor is what puts NULL in the record's actor columns.
  auto deleted =
      logic::delete_context_in_transaction(first, activities_, context.to_string(), std::nullopt);
  ASSERT_TRUE(deleted) << deleted.error().debug();
  EXPECT_EQ(keys_of(*deleted), std::vector<std::string>{"checkout"});

  // The launch policy is needed: a deferred call would not start until get(), and wait_for would
  // report deferred instead of timeout.
  auto second = std::async(std::launch::async, [&] {
    auto tx = begin();
    return logic::delete_context_in_transaction(tx, activities_, context.to_string(), std::nullopt);
  });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);  // held by the row lock
  ASSERT_TRUE(first.commit());
  auto outcome = second.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), ServiceError::not_found(context));
  // One record, not two: the deletion that found nothing must not write one of its own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE activity_type = 'context_deleted' "
                  "AND actor_id IS NULL AND actor_name IS NULL"),
            1);
}

TEST_F(ContextTxTest, ConcurrentUpdatesApplyOneAfterTheOther) {
  const Uuid context = add_context(team_, "beta", {"alice"});

  auto first = begin();
  // The key is changed and the entries are left alone, while the second update does the reverse.
  // Both results can therefore survive side by side.
  auto renamed = logic::update_context_in_transaction(first, context.to_string(), "gamma",
                                                      std::nullopt, std::nullopt, activities_);
  ASSERT_TRUE(renamed) << renamed.error().debug();

  auto second = std::async(std::launch::async, [&] {
    auto tx = begin();
    auto changed = logic::update_context_in_transaction(tx, context.to_string(), std::nullopt,
                                                        std::vector<std::string>{"bob"},
                                                        std::nullopt, activities_);
    // Only a successful change is committed. EXPECT is used because the ASSERT macros return
    // without a value, which a lambda that returns a result does not allow.
    if (changed) {
      EXPECT_TRUE(tx.commit());
    }
    return changed;
  });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(first.commit());
  auto outcome = second.get();
  ASSERT_TRUE(outcome) << outcome.error().debug();
  // The second saw the first's key: its answer and its record name it.
  EXPECT_EQ(outcome->context.key, "gamma");
  // Read from the tables after both commits: the key comes from the first update and the single
  // entry from the second, with alice replaced.
  EXPECT_EQ(scalar("SELECT key || ':' || (SELECT string_agg(value, ',') FROM context_entries "
                   "WHERE context_id = $1) FROM contexts WHERE id = $1",
                   context),
            "gamma:bob");
  // Each record lists just the part its own call changed. The second one names entries only,
  // although the context it returned also carries the new key.
  EXPECT_EQ(scalar("SELECT string_agg(metadata ->> 'changed', ' ' ORDER BY created_at) "
                   "FROM activity_log WHERE activity_type = 'context_updated'"),
            R"(["key"] ["entries"])");
}

TEST_F(ContextTxTest, RoutinesRefuseWhatTheEndpointsWouldNeverHandThem) {
  auto tx = begin();
  auto bad_id = logic::update_context_in_transaction(tx, "nope", "key", std::nullopt, std::nullopt,
                                                     activities_);
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().kind(), ErrorKind::InvalidInput);
  // The id is well formed but belongs to no context, yet the answer is about the key. The blank
  // key is thus refused before the context is looked up.
  auto blank = logic::update_context_in_transaction(tx, Uuid::v4().to_string(), "  ", std::nullopt,
                                                    std::nullopt, activities_);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), ServiceError::invalid_input("Context key cannot be empty"));
  auto bad_delete = logic::delete_context_in_transaction(tx, activities_, "nope", std::nullopt);
  ASSERT_FALSE(bad_delete);
  EXPECT_EQ(bad_delete.error(), ServiceError::invalid_input(Uuid::parse("nope").error()));
}

}  // namespace
}  // namespace quorvel::context_tx_test
