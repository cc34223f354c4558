// A flag update on the caller's transaction: concurrent updates of one flag each record the
// state the other left, and the reconciliation of body stages with stored ones.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "database/audit/activity_log.hpp"
#include "db/feature_fixture.hpp"
#include "logic/flags/feature_update_tx.hpp"

namespace quorvel::feature_update_tx_test {
namespace {

class FeatureUpdateTxTest : public testing::FeatureDatabaseTest {
 protected:
  logic::FeatureUpdate update(std::string description) {
    logic::FeatureUpdate change{.team_id = team_};
    change.stages = {logic::PreparedStage{
        .id = stage_, .environment_id = environment_, .order_index = 0, .position = "pos-0"}};
    change.changes.id = flag_;
    change.changes.key = "checkout";
    change.changes.feature_type = db::FeatureType::Simple;
    change.changes.description = std::move(description);
    return change;
  }

  Result<logic::UpdatedFeature> apply(db::Tx& tx, std::string description) {
    return logic::update_feature_with_version(tx, activities_, update(std::move(description)),
                                              logic::FeatureActor{.name = "dev", .id = user_});
  }

  Uuid team_ = add_team("payments");
  Uuid environment_ = add_environment(team_, "Production");
  Uuid flag_ = add_feature(team_, "checkout");
  Uuid stage_ = add_stage(flag_, environment_, 0);
  Uuid user_ = add_user("dev");
  db::ActivityLogRepository activities_{pool_};
};

TEST_F(FeatureUpdateTxTest, ConcurrentUpdatesRecordDistinctBeforeImages) {
  auto first = pool_->begin();
  ASSERT_TRUE(first);
  ASSERT_TRUE(apply(*first, "first change"));
  // The second update waits for the first's row lock, then starts from what it committed.
  auto second = std::async(std::launch::async, [&]() -> std::string {
    auto tx = pool_->begin();
    if (!tx) return "begin failed";
    auto outcome = apply(*tx, "second change");
    if (!outcome) return outcome.error().debug();
    auto committed = tx->commit();
    return committed ? "" : committed.error().debug();
  });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_TRUE(first->commit());
  EXPECT_EQ(second.get(), "");

  EXPECT_EQ(scalar("SELECT string_agg(e->>'before' || ' -> ' || (e->>'after'), ', ' "
                   "ORDER BY v.version_number) FROM feature_versions v, "
                   "jsonb_array_elements(v.change_summary) e WHERE v.feature_id = $1 "
                   "AND e->>'path' LIKE '%description'",
                   flag_),
            "first change -> second change");
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_versions WHERE feature_id = $1", flag_), 2);
}

TEST(StageReconciliation, KeepsClaimsMovesAndRefusesLiveStages) {
  const Uuid env_a = Uuid::v4(), env_b = Uuid::v4();
  const Uuid kept = Uuid::v4(), spare = Uuid::v4();
  auto stored = [&](std::string status_a, std::string status_b) {
    return std::vector<db::StageEnvironmentRow>{{kept, env_a, "prod", std::move(status_a)},
                                                {spare, env_b, "dev", std::move(status_b)}};
  };
  auto body = [](std::optional<Uuid> id, const Uuid& environment, int order) {
    return logic::PreparedStage{
        .id = id, .environment_id = environment, .order_index = order, .position = "p"};
  };

  // Stages without ids continue the stored stage of their environment, live or not.
  auto continued = logic::reconcile_stages({body({}, env_b, 0), body({}, env_a, 1)},
                                           stored("DEPLOYED", "NOT_DEPLOYED"));
  ASSERT_TRUE(continued);
  EXPECT_EQ((*continued)[0].id, spare);
  EXPECT_EQ((*continued)[1].id, kept);

  // A stored stage at rest given to another environment moves; the stage of its old
  // environment then needs a new id, and the dropped stage at rest goes.
  auto moved = logic::reconcile_stages({body(kept, env_b, 0), body({}, env_a, 1)},
                                       stored("ROLLBACKED", "NOT_DEPLOYED"));
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)[0].id, kept);
  EXPECT_NE((*moved)[1].id, kept);
  EXPECT_NE((*moved)[1].id, spare);

  // Moving a live stage names its current environment; dropping live stages names theirs once
  // each, sorted.
  auto live_move =
      logic::reconcile_stages({body(kept, env_b, 0)}, stored("DEPLOYED", "NOT_DEPLOYED"));
  ASSERT_FALSE(live_move);
  EXPECT_EQ(live_move.error().kind(), ErrorKind::LiveStageChange);
  EXPECT_EQ(std::get<std::vector<std::string>>(live_move.error().payload()),
            (std::vector<std::string>{"prod"}));
  const Uuid env_c = Uuid::v4();
  auto dropped = logic::reconcile_stages({body({}, env_c, 0)},
                                         {{kept, env_a, "staging", "ROLLBACK_REQUESTED"},
                                          {spare, env_b, "prod", "DEPLOYED"},
                                          {Uuid::v4(), env_b, "prod", "DEPLOYMENT_REJECTED"}});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(std::get<std::vector<std::string>>(dropped.error().payload()),
            (std::vector<std::string>{"prod", "staging"}));

  // An unknown id becomes a new stage with that id.
  const Uuid fresh = Uuid::v4();
  auto created = logic::reconcile_stages({body(fresh, env_a, 0)}, {});
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)[0].id, fresh);
}

}  // namespace
}  // namespace quorvel::feature_update_tx_test
