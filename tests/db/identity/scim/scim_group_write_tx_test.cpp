// The SCIM group changes below HTTP, run at the same time: changes of two groups that share
// their members, under a provider whose mappings make both grant the same role, each running
// while the other holds its locks, never deadlock and leave every grant as the committed groups
// say.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "database/transaction.hpp"
#include "db/identity/sso/sso_fixture.hpp"
#include "logic/identity/scim/scim_group_write_tx.hpp"

namespace quorvel::testing::scim_group_write_tx_test {
namespace {

using nlohmann::json;

class ScimGroupWriteTxTest : public SsoDatabaseTest {
 protected:
  void SetUp() override {
    corp_ = provider("corp", "scim");
    role_ = add_role("Deployer");
    // Both groups grant the role; one also the administrator flag, whose removal locks every
    // enabled administrator.
    map(corp_, "G1", "role", role_);
    map(corp_, "G2", "role", role_);
    map(corp_, "G1", "admin");
    add_user("keeper", true);  // the flag may always be taken back
    for (int i = 0; i < 6; ++i) {
      const auto user = add_user("member" + std::to_string(i)).id;
      link_scim(user, corp_);
      members_.push_back(user);
    }
    g1_ = add_scim_group(corp_, "G1");
    g2_ = add_scim_group(corp_, "G2");
  }

  logic::ScimCaller caller() const {
    return {.provider_slug = corp_.slug, .provider_id = corp_.id, .token_id = Uuid::v4()};
  }

  json members_body(const std::string& name, bool with_members) const {
    json members = json::array();
    if (with_members) {
      for (const auto& user : members_) members.push_back({{"value", user.to_string()}});
    }
    return {{"displayName", name}, {"members", members}};
  }

  // One change in a transaction of its own, started once `go` is set.
  std::future<logic::ScimResult<void>> change_later(std::shared_future<void> go, Uuid group,
                                                    json body) {
    return std::async(std::launch::async, [this, go, group, body = std::move(body)]() {
      go.wait();
      auto tx = pool_->begin();
      if (!tx) return logic::ScimResult<void>(std::unexpected(logic::ScimError::internal()));
      const auto who = caller();
      auto changed = logic::apply_scim_group_change({*tx, activities_, who}, group,
                                                    logic::ScimGroupChangeKind::Replace, body);
      if (changed && !tx->commit())
        return logic::ScimResult<void>(std::unexpected(logic::ScimError::internal()));
      return changed;
    });
  }

  db::SsoProvider corp_;
  Uuid role_;
  std::vector<Uuid> members_;
  Uuid g1_;
  Uuid g2_;
};

TEST_F(ScimGroupWriteTxTest, ChangesOfGroupsSharingUsersNeitherDeadlockNorLoseAGrant) {
  // Each round fills both groups or empties them, the two at once; the grants follow.
  for (int round = 0; round < 8; ++round) {
    const bool fill = round % 2 == 0;
    std::promise<void> go;
    const std::shared_future<void> started = go.get_future().share();
    auto first = change_later(started, g1_, members_body("G1", fill));
    auto second = change_later(started, g2_, members_body("G2", fill));
    go.set_value();
    const auto one = first.get();
    const auto two = second.get();
    ASSERT_TRUE(one.has_value()) << round << ": " << one.error().detail;
    ASSERT_TRUE(two.has_value()) << round << ": " << two.error().detail;
    for (const auto& user : members_) {
      EXPECT_EQ(role_ids(user, "sso"), fill ? std::set<Uuid>{role_} : std::set<Uuid>{}) << round;
      EXPECT_EQ(admin_of(user), fill ? "true/sso" : "false/NULL") << round;
    }
  }
}

TEST_F(ScimGroupWriteTxTest, AChangeWaitsForAnotherThatHoldsItsUsersAndThenSeesIt) {
  // The first change holds its locks and its grants uncommitted while the second runs.
  auto held = pool_->begin().value();
  const auto who = caller();
  ASSERT_TRUE(logic::apply_scim_group_change({held, activities_, who}, g1_,
                                             logic::ScimGroupChangeKind::Replace,
                                             members_body("G1", true))
                  .has_value());
  std::promise<void> go;
  auto second = change_later(go.get_future().share(), g2_, members_body("G2", true));
  go.set_value();
  ASSERT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ASSERT_TRUE(held.commit().has_value());
  const auto done = second.get();
  ASSERT_TRUE(done.has_value()) << done.error().detail;
  // The second read the first's group once it had committed: the flag it gives stays.
  for (const auto& user : members_) {
    EXPECT_EQ(role_ids(user, "sso"), std::set<Uuid>{role_});
    EXPECT_EQ(admin_of(user), "true/sso");
  }
  // Both groups give the role; taking one group away keeps it.
  auto tx = pool_->begin().value();
  ASSERT_TRUE(logic::apply_scim_group_change({tx, activities_, who}, g1_,
                                             logic::ScimGroupChangeKind::Replace,
                                             members_body("G1", false))
                  .has_value());
  ASSERT_TRUE(tx.commit().has_value());
  for (const auto& user : members_) {
    EXPECT_EQ(role_ids(user, "sso"), std::set<Uuid>{role_});
    EXPECT_EQ(admin_of(user), "false/NULL");
  }
}

}  // namespace
}  // namespace quorvel::testing::scim_group_write_tx_test
