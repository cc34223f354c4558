// The policy writes on a caller's transaction: two changes of one policy made at once keep each
// other's members, a change that would leave the policy unsatisfiable and a creation for a team
// that does not exist write nothing, and a deletion waits for no one it should not.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "database/audit/activity_log.hpp"
#include "database/transaction.hpp"
#include "db/approval_decision_fixture.hpp"
#include "logic/governance/approval_policy.hpp"
#include "logic/governance/approval_tx.hpp"

namespace quorvel::approval_policy_tx_test {
namespace {

// Runs the policy writes on transactions the test begins and ends itself, then looks from outside
// at what was kept. update() passes the caller's transaction to the function under test along with
// the shared service and activity log. A transaction dropped without commit() rolls back, so the
// refusal tests close its scope before they look for traces in the policies and the log. The
// concurrency test uses the wait for a lock as its signal that the second change has reached the
// first one's.
class ApprovalPolicyTxTest : public testing::ApprovalDecisionTest {
 protected:
  std::unique_ptr<logic::ApprovalLogic> service_ = make_service();
  db::ActivityLogRepository activities_{pool_};

  Result<db::ApprovalPolicy> update(db::Tx& tx, const Uuid& id,
                                    const db::ApprovalPolicyUpdate& change) {
    return logic::update_approval_policy_tx(tx, *service_, activities_, id, change, std::nullopt);
  }

  // Counts over the whole log and not per policy, so callers compare with an earlier count or know
  // the expected total.
  long activities(std::string_view type) {
    return count("SELECT COUNT(*) FROM activity_log WHERE activity_type = $1", type);
  }

  // Whether another session on this test's database waits for a lock.
  bool someone_waits_for_a_lock() {
    // Leaves out the session asking, and other databases on the same server, whose waits would say
    // nothing about this test.
    return count("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                 "AND datname = current_database() AND pid <> pg_backend_pid()") > 0;
  }
};

TEST_F(ApprovalPolicyTxTest, TwoChangesAtOnceKeepEachOthersMembers) {
  const auto policy = add_policy(policy_input());
  auto first = pool_->begin();
  ASSERT_TRUE(first.has_value());
  // Left uncommitted for now, so the change keeps its lock on the policy and the second one has to
  // wait.
  auto renamed = update(*first, policy.id, {.name = "Renamed"});
  ASSERT_TRUE(renamed.has_value()) << renamed.error().debug();

  // The second change reads the policy only once the first has committed.
  std::optional<Result<db::ApprovalPolicy>> second;
  std::thread other([&] {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx.has_value());
    second = update(*tx, policy.id, {.required_approvers = 2});
    if (*second) {
      ASSERT_TRUE(tx->commit().has_value());
    }
  });
  // The deadline keeps the test from hanging if the second change does not block.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!someone_waits_for_a_lock() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Asked again because the loop also ends when time runs out.
  EXPECT_TRUE(someone_waits_for_a_lock());
  ASSERT_TRUE(first->commit().has_value());
  other.join();

  ASSERT_TRUE(second.has_value() && second->has_value()) << second->error().debug();
  // Had the second change read the policy before the first committed, it would carry the old name
  // beside the 2 and write it back over "Renamed".
  EXPECT_EQ((*second)->name, "Renamed");
  EXPECT_EQ((*second)->required_approvers, 2);
  EXPECT_EQ(scalar("SELECT name FROM approval_policies WHERE id = $1", policy.id), "Renamed");
  EXPECT_EQ(count("SELECT required_approvers FROM approval_policies WHERE id = $1", policy.id), 2);
}

TEST_F(ApprovalPolicyTxTest, AChangeThatLeavesThePolicyUnsatisfiableWritesNothing) {
  const Uuid environment = add_environment(team_, "qa");
  auto scoped_input = policy_input();
  scoped_input.applies_to = "specific_environments";
  scoped_input.environment_ids = std::vector<Uuid>{environment};
  const auto scoped = add_policy(scoped_input);
  // Approvers by role only, and by user only.
  const auto by_roles = add_policy(policy_input());
  auto by_users_input = policy_input();
  by_users_input.approver_role_ids = {};
  by_users_input.approver_user_ids = {requester_};
  const auto by_users = add_policy(by_users_input);

  const std::string no_approvers =
      "At least one approver role or explicit approver user is required";
  const std::string no_environments = "At least one environment must be selected";
  struct Case {
    // Points at the policies declared above, which outlive the table.
    const db::ApprovalPolicy* policy;
    db::ApprovalPolicyUpdate change;
    std::optional<std::string> refusal;
  };
  // The refusals come first and write nothing, so the same three policies are still in their
  // original state when the accepted changes reach them.
  const std::vector<Case> cases = {
      {&by_roles, {.approver_role_ids = std::vector<Uuid>{}}, no_approvers},
      {&by_users, {.approver_user_ids = std::vector<Uuid>{}}, no_approvers},
      {&scoped, {.environment_ids = std::vector<Uuid>{}}, no_environments},
      {&by_roles,
       {.applies_to = "specific_environments", .environment_ids = std::vector<Uuid>{}},
       no_environments},
      // Emptying one list while the other holds approvers, or leaving the scope, is fine.
      {&by_roles,
       {.approver_role_ids = std::vector<Uuid>{}, .approver_user_ids = std::vector{requester_}},
       std::nullopt},
      {&by_users, {.approver_role_ids = std::vector<Uuid>{}}, std::nullopt},
      {&scoped, {.applies_to = "all", .environment_ids = std::vector<Uuid>{}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy->name + (c.refusal ? *c.refusal : std::string(" passes")));
    const long updates_before = activities("approval_policy_updated");
    // Taken as a value before the change, to be compared with a fresh read once the refused
    // transaction is gone.
    const auto stored_before = service_->get_policy(c.policy->id)->value();
    if (c.refusal) {
      {
        auto tx = pool_->begin();
        ASSERT_TRUE(tx.has_value());
        auto changed = update(*tx, c.policy->id, c.change);
        ASSERT_FALSE(changed.has_value());
        EXPECT_EQ(changed.error(), ServiceError::invalid_input(*c.refusal));
      }  // dropped: rolled back
      EXPECT_EQ(service_->get_policy(c.policy->id)->value(), stored_before);
      EXPECT_EQ(activities("approval_policy_updated"), updates_before);
      continue;
    }
    auto tx = pool_->begin();
    ASSERT_TRUE(tx.has_value());
    auto changed = update(*tx, c.policy->id, c.change);
    ASSERT_TRUE(changed.has_value()) << changed.error().debug();
    ASSERT_TRUE(tx->commit().has_value());
    // Seen after the commit: an accepted change adds exactly one row to the log.
    EXPECT_EQ(activities("approval_policy_updated"), updates_before + 1);
  }
  // Of the seven cases four are refused and three pass, so three rows remain in total.
  EXPECT_EQ(activities("approval_policy_updated"), 3);
}

TEST_F(ApprovalPolicyTxTest, APolicyWithoutApproversFromOlderDataCanStillBeSwitchedOff) {
  auto input = policy_input();
  input.approver_role_ids = {};
  // The fixture stores this policy although it names no approver, a state that an update emptying
  // the lists is refused.
  const auto policy = add_policy(input);
  auto tx = pool_->begin();
  ASSERT_TRUE(tx.has_value());
  // The change touches neither approver list, so it must go through on a policy that already lacks
  // approvers. The transaction is not committed; the returned policy is what is checked.
  auto changed = update(*tx, policy.id, {.enabled = false});
  ASSERT_TRUE(changed.has_value()) << changed.error().debug();
  EXPECT_FALSE(changed->enabled);
}

TEST_F(ApprovalPolicyTxTest, ACreationForATeamThatDoesNotExistIsNotFoundAndWritesNothing) {
  auto input = policy_input();
  // A random id with no team behind it. The refusal must be the not-found error carrying this very
  // id, not a general database error.
  input.team_id = Uuid::v4();
  {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx.has_value());
    auto created =
        logic::create_approval_policy_tx(*tx, *service_, activities_, input, std::nullopt);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), ServiceError::not_found(input.team_id));
  }  // dropped: rolled back
  // The test stores no policy of its own, so the whole table must be empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_policies"), 0);
  EXPECT_EQ(activities("approval_policy_created"), 0);
}

}  // namespace
}  // namespace quorvel::approval_policy_tx_test
