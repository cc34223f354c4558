// Stage status writes with their activity record: serving follows DEPLOYED and ROLLBACKED, a
// request clears an earlier approval, and a missing stage stores nothing at all.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/feature_logic_fixture.hpp"
#include "logic/flags/feature.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::stage_status_write_test {
namespace {

using logic::StageStatusWrite;

class StageStatusWriteTest : public testing::FeatureLogicDatabaseTest {
 protected:
  // The type and description are fixed whatever status a test writes, since these tests look at
  // the stage's columns and at whether the record is stored, not at its wording.
  db::NewActivity activity(const Uuid& stage) {
    return db::NewActivity{.activity_type = "stage_deployed",
                           .entity_type = "stage",
                           .entity_id = stage.to_string(),
                           .description = "Stage changed"};
  }

  std::string stage_column(const Uuid& stage, std::string_view column) {
    return scalar(fmt::format("SELECT {} FROM features_pipeline_stages WHERE id = $1", column),
                  stage);
  }

  long activities() { return count("SELECT count(*) FROM activity_log"); }

  // The environment and the flag are created from team_, so the team must be declared first.
  Uuid team_ = add_team("payments");
  Uuid environment_ = add_environment(team_, "prod");
  Uuid feature_ = add_feature(team_, "checkout");
  Uuid user_ = add_user("ada");
};

TEST_F(StageStatusWriteTest, ServingFollowsDeployedAndRollbacked) {
  struct Case {
    StageStatusWrite write;
    std::string status;
    bool enabled_before;
    std::string enabled_after;
  };
  int order_index = 0;
  // The status alone decides serving, not the kind of write: an Approved write turns it on with
  // DEPLOYED, and a Requested write turns it off with ROLLBACKED. The other statuses keep the flag
  // as it was, which is why DEPLOYMENT_APPROVED is tried from both states.
  for (const auto& [write, status, before, after] : std::vector<Case>{
           {StageStatusWrite::Approved, "DEPLOYED", false, "t"},
           {StageStatusWrite::Requested, "ROLLBACKED", true, "f"},
           {StageStatusWrite::Approved, "DEPLOYMENT_APPROVED", true, "t"},
           {StageStatusWrite::Approved, "DEPLOYMENT_APPROVED", false, "f"},
           {StageStatusWrite::Requested, "DEPLOYMENT_REQUESTED", true, "t"},
       }) {
    // A new environment per round gives the one flag a separate stage each time, env-0 to env-4.
    const Uuid stage = add_stage(feature_, add_environment(team_, "env-" + std::to_string(order_index)),
                                 order_index, "NOT_DEPLOYED", before);
    ++order_index;
    auto recorded = logic::record_stage_change(*service_, write, status, stage, user_, activity(stage));
    ASSERT_TRUE(recorded) << recorded.error().debug();
    EXPECT_EQ(stage_column(stage, "status"), status);
    EXPECT_EQ(stage_column(stage, "enabled"), after) << status;
    // The call returns the id of the activity it stored, so the entry can be looked up without
    // clearing the log between rounds.
    EXPECT_EQ(scalar("SELECT entity_id FROM activity_log WHERE id = $1", *recorded),
              stage.to_string());
  }
}

TEST_F(StageStatusWriteTest, RequestClearsTheApprovalAndApprovalKeepsTheRequest) {
  const Uuid stage = add_stage(feature_, environment_, 0);
  const Uuid approver = add_user("grace");
  // An approval is stored first, so that the request after it has something to clear.
  ASSERT_TRUE(logic::record_stage_change(*service_, StageStatusWrite::Approved,
                                         "DEPLOYMENT_APPROVED", stage, approver, activity(stage)));
  EXPECT_EQ(stage_column(stage, "approved_user"), approver.to_string());

  ASSERT_TRUE(logic::record_stage_change(*service_, StageStatusWrite::Requested,
                                         "DEPLOYMENT_REQUESTED", stage, user_, activity(stage)));
  // An earlier approval must not appear to cover a new request, so both the approver and the time
  // go.
  EXPECT_EQ(stage_column(stage, "approved_user"), "NULL");
  EXPECT_EQ(stage_column(stage, "approved_time"), "NULL");
  EXPECT_EQ(stage_column(stage, "requested_user"), user_.to_string());

  // The nil id approves as nobody.
  ASSERT_TRUE(logic::record_stage_change(*service_, StageStatusWrite::Approved, "DEPLOYED", stage,
                                         Uuid(), activity(stage)));
  EXPECT_EQ(stage_column(stage, "approved_user"), "NULL");
  // The approval time is set even when no approver is named, and the request's user from the step
  // before is kept.
  EXPECT_NE(stage_column(stage, "approved_time"), "NULL");
  EXPECT_EQ(stage_column(stage, "requested_user"), user_.to_string());
}

TEST_F(StageStatusWriteTest, MissingStageStoresNothing) {
  const Uuid missing = Uuid::v4();
  // One status changes serving and the other leaves it alone. Neither may report success or leave
  // a record for a stage that does not exist.
  for (const auto* status : {"DEPLOYED", "DEPLOYMENT_APPROVED"}) {
    auto recorded = logic::record_stage_change(*service_, StageStatusWrite::Approved, status,
                                               missing, user_, activity(missing));
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().kind(), ErrorKind::NotFound);
  }
  // An activity for the missing stage would describe a change that never happened, so none may
  // remain.
  EXPECT_EQ(activities(), 0);
}

TEST_F(StageStatusWriteTest, FailedActivityRollsTheStageBack) {
  const Uuid stage = add_stage(feature_, environment_, 0);
  auto broken = activity(stage);
  // The stage exists and the status is acceptable, so the activity is the only part that can fail.
  broken.activity_type = std::string(300, 'x');  // longer than the column allows
  auto recorded = logic::record_stage_change(*service_, StageStatusWrite::Approved, "DEPLOYED",
                                             stage, user_, broken);
  ASSERT_FALSE(recorded);
  // The status and the serving flag both keep their starting values: the stage write and its
  // record stand or fall together.
  EXPECT_EQ(stage_column(stage, "status"), "NOT_DEPLOYED");
  EXPECT_EQ(stage_column(stage, "enabled"), "f");
}

}  // namespace
}  // namespace quorvel::stage_status_write_test
