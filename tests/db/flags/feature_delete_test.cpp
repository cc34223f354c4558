// Flag deletion and the facts that block deleting or archiving, against the real schema.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "database/transaction.hpp"
#include "db/feature_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_delete_test {
namespace {

// Every test deletes or inspects the one flag "doomed". The helpers below insert directly the rows
// of other areas that can refer to it.
class FeatureDeleteTest : public testing::FeatureDatabaseTest {
 protected:
  Uuid team_ = add_team("delete team");
  Uuid dev_ = add_environment(team_, "dev");
  Uuid prod_ = add_environment(team_, "prod");
  Uuid feature_ = add_feature(team_, "doomed");

  // The default branch is only a name here; the branch itself has to be added with add_branch.
  Uuid add_repository(const Uuid& team, const std::string& name, const std::string& branch) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO code_ref_repositories (id, team_id, name, default_branch) "
        "VALUES ($1, $2, $3, $4)",
        id, team, name, branch);
    return id;
  }

  Uuid add_branch(const Uuid& repository, const std::string& name) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO code_ref_branches (id, repository_id, name, commit_sha, scanner_version) "
        "VALUES ($1, $2, $3, 'abc', '1')",
        id, repository, name);
    return id;
  }

  // The flag id may be left out, which gives a reference tied to a flag only by the text of its
  // key.
  void add_reference(const Uuid& branch, std::optional<Uuid> feature, const std::string& key) {
    run("INSERT INTO code_references (branch_id, feature_id, feature_key, path, line, kind) "
        "VALUES ($1, $2, $3, 'a.js', 1, 'literal')",
        branch, feature, key);
  }

  // The day is counted back from the database's current date, so 0 means today. The bulk
  // evaluations are a part of the count and not an addition to it.
  void add_evaluations(int days_ago, int count, int bulk) {
    run("INSERT INTO feature_evaluation_daily (feature_id, day, count, bulk_count, "
        "last_evaluated_at) VALUES ($1, current_date - $2::int, $3, $4, now())",
        feature_, days_ago, count, bulk);
  }

  // Each request gets its own user and policy. The counter is raised once, in the first line, and
  // the policy name reuses the new value, so names do not repeat within a test.
  void add_approval_request(std::string_view status) {
    const Uuid requester = add_user("requester " + std::to_string(++users_));
    const Uuid policy = Uuid::v4();
    run("INSERT INTO approval_policies (id, team_id, name, applies_to, approver_role_ids) "
        "VALUES ($1, $2, $3, 'all', '{}')",
        policy, team_, "policy " + std::to_string(users_));
    run("INSERT INTO approval_requests (policy_id, feature_id, change_type, change_payload, "
        "requested_by, status) VALUES ($1, $2, 'stage', '{}', $3, $4)",
        policy, feature_, requester, status);
  }

  int users_ = 0;
};

// The flag gets a row of each kind that must go with it, plus a code reference and a dependent
// flag that must outlive it.
TEST_F(FeatureDeleteTest, DeletesTheFlagWithWhatHangsOnIt) {
  const Uuid dependent = add_feature(team_, "dependent");
  add_dependency(dependent, feature_);
  const Uuid stage = add_stage(feature_, dev_, 0);
  add_criterion(stage, 0);
  add_variant(feature_, "on");
  run("INSERT INTO user_flag_assignments (user_id, feature_id, environment_id, assigned) "
      "VALUES ('u1', $1, $2, TRUE)",
      feature_, dev_);
  const Uuid branch = add_branch(add_repository(team_, "repo", "main"), "main");
  add_reference(branch, feature_, "doomed");

  ASSERT_TRUE(features_.delete_feature(feature_));
  EXPECT_EQ(features_.get_feature(feature_).error(), ServiceError::not_found(feature_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM features_pipeline_stages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_stage_criteria"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_variants"), 0);
  // Only the link between the two flags is removed; the dependent flag itself is read back below.
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_dependencies"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_flag_assignments"), 0);
  // The code reference stays, keyed by the flag's key.
  EXPECT_EQ(scalar("SELECT feature_id FROM code_references"), "NULL");
  EXPECT_TRUE(features_.get_feature(dependent));

  const Uuid missing = Uuid::v4();
  // The service call and the function that works in a caller's transaction must give the same
  // answer for an unknown flag.
  EXPECT_EQ(features_.delete_feature(missing).error(), ServiceError::not_found(missing));
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  EXPECT_EQ(db::delete_feature_rows(*tx, missing).error(), ServiceError::not_found(missing));
}

TEST_F(FeatureDeleteTest, ADeleteThatRemovesNoRowAnswersNotFound) {
  // Another transaction deletes the flag while this one is between its check and its delete.
  auto other = pool_->begin();
  ASSERT_TRUE(other);
  // The uncommitted delete keeps the row locked, so the second delete has to wait for it on
  // another thread.
  ASSERT_TRUE(other->exec("DELETE FROM features WHERE id = $1", feature_));
  // The return type is given because the returns differ in type: an unexpected value, a result,
  // and the outcome of the commit.
  auto deleting = std::async(std::launch::async, [&]() -> Result<void> {
    auto tx = pool_->begin();
    if (!tx) return std::unexpected(tx.error());
    auto deleted = db::delete_feature_rows(*tx, feature_);
    if (!deleted) return deleted;
    return tx->commit();
  });
  EXPECT_EQ(deleting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_TRUE(other->commit());
  // When the lock is released the row is gone and the delete touches nothing. That has to be
  // reported as not found and not as a successful deletion.
  EXPECT_EQ(deleting.get().error(), ServiceError::not_found(feature_));
}

TEST_F(FeatureDeleteTest, FactsOfAFlagThatIsInUse) {
  const Uuid qa = add_environment(team_, "qa");
  // The stages on prod and qa are expected to count as active, the second in spite of its
  // ROLLBACK_REJECTED status; the ROLLBACKED one on dev is not.
  add_stage(feature_, prod_, 0, "DEPLOYED", true);
  add_stage(feature_, qa, 1, "ROLLBACK_REJECTED", true);
  add_stage(feature_, dev_, 2, "ROLLBACKED");
  // The archived dependent still appears among the facts that block deletion, though it does not
  // block archiving.
  add_dependency(add_feature(team_, "zulu", "archived"), feature_);
  add_dependency(add_feature(team_, "alpha"), feature_);

  const Uuid repository = add_repository(team_, "repo", "main");
  const Uuid main = add_branch(repository, "main");
  const Uuid topic = add_branch(repository, "topic");
  // Three references are to be counted: two on the default branch of "repo", one by id and one by
  // key alone, and one on the default branch "trunk" of the second repository. The other key and
  // the topic branch do not count, which gives 3 references in 2 repositories.
  add_reference(main, feature_, "doomed");
  add_reference(main, std::nullopt, "doomed");
  add_reference(main, std::nullopt, "other key");
  add_reference(topic, feature_, "doomed");
  add_reference(add_branch(add_repository(team_, "second", "trunk"), "trunk"), feature_, "doomed");
  // The key matches here, but the repository belongs to another team, so the reference is not
  // taken for this flag's.
  const Uuid foreign = add_team("foreign");
  add_reference(add_branch(add_repository(foreign, "theirs", "main"), "main"), std::nullopt,
                "doomed");

  // Only single evaluations count: (10 - 4) + (5 - 0) = 11. The 100 from seven days ago fall
  // outside, so the window is today and the six days before it.
  add_evaluations(0, 10, 4);
  add_evaluations(6, 5, 0);
  add_evaluations(7, 100, 0);
  // Two pending requests and one approved give 2, since a decided request no longer blocks.
  add_approval_request("pending");
  add_approval_request("pending");
  add_approval_request("approved");

  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  auto facts = db::load_delete_blockers(*tx, feature_, false);
  ASSERT_TRUE(facts) << facts.error().debug();
  ASSERT_TRUE(*facts);
  EXPECT_EQ(**facts, (db::DeleteBlockerFacts{
                         .key = "doomed",
                         .team_id = team_,
                         .lifecycle_stage = "active",
                         .active_stage_environments = {"prod", "qa"},
                         .code_scanned = true,
                         .code_references = 3,
                         .code_reference_repositories = 2,
                         .recent_single_evaluations = 11,
                         .dependent_keys = {"alpha", "zulu"},
                         .pending_approvals = 2,
                     }));

  // Archiving counts only dependents that are not archived themselves.
  EXPECT_EQ(db::archive_blockers(*tx, feature_),
            (std::vector<std::string>{"1 active dependent feature(s)",
                                      "2 active rollout stage(s)"}));
}

// A stage that was not rolled out and evaluations that were all in bulk (8 - 8 = 0) must leave no
// blocker.
TEST_F(FeatureDeleteTest, FactsOfAnIdleFlag) {
  add_stage(feature_, dev_, 0);
  add_evaluations(1, 8, 8);
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  auto facts = db::load_delete_blockers(*tx, feature_, false);
  ASSERT_TRUE(facts && *facts);
  // Fields not named here keep their defaults, so the comparison also checks that nothing else was
  // filled in.
  EXPECT_EQ(**facts, (db::DeleteBlockerFacts{.key = "doomed",
                                             .team_id = team_,
                                             .lifecycle_stage = "active"}));
  EXPECT_TRUE(db::archive_blockers(*tx, feature_)->empty());

  // An unknown flag is a successful call with an empty answer, also when the row is to be locked.
  auto absent = db::load_delete_blockers(*tx, Uuid::v4(), true);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(FeatureDeleteTest, TheLockedCheckHoldsTheFlagRowUntilItsTransactionEnds) {
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  // The last argument asks for the flag's row to be locked, so that the facts can be acted on
  // before someone else changes the flag.
  ASSERT_TRUE(db::load_delete_blockers(*tx, feature_, true));
  auto other = pool_->begin();
  ASSERT_TRUE(other);
  // Both transactions belong to this one thread, so without a time limit the update would wait for
  // ever. SET LOCAL keeps the limit to this transaction.
  ASSERT_TRUE(other->exec("SET LOCAL lock_timeout = '200ms'"));
  auto blocked = other->exec("UPDATE features SET owner = 'x' WHERE id = $1", feature_);
  ASSERT_FALSE(blocked);
  // This is PostgreSQL's code for a lock that could not be obtained, so the update failed because
  // of the held row and not for some other reason.
  EXPECT_EQ(blocked.error().database_failure().sqlstate, "55P03");
}

}  // namespace
}  // namespace quorvel::feature_delete_test
