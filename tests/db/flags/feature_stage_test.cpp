// Flag stages against the real schema: the reads of one or many flags' stages and the status
// writes with the serving rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "database/transaction.hpp"
#include "db/feature_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_stage_test {
namespace {

// The members are built in the order they stand here, so team_ has to come before the environments
// and the flag that take its id. The flag starts without stages; each test adds those it needs.
class FeatureStageTest : public testing::FeatureDatabaseTest {
 protected:
  Uuid team_ = add_team("stage team");
  Uuid dev_ = add_environment(team_, "dev");
  Uuid prod_ = add_environment(team_, "prod");
  Uuid feature_ = add_feature(team_, "staged");
  Uuid user_ = add_user("requester");

  // Reads one column of one stage as text: a boolean comes back as "t" or "f" and an SQL null as
  // "NULL". A column name cannot be a bound parameter, so it is joined into the statement and
  // should only be a name written out in the test; the id is bound as $1.
  std::string column(const Uuid& stage, std::string_view name) {
    return scalar("SELECT " + std::string(name) + " FROM features_pipeline_stages WHERE id = $1",
                  stage);
  }
};

TEST_F(FeatureStageTest, ReadsOneFlagsStagesAndOneStage) {
  const Uuid first = add_stage(feature_, dev_, 0);
  // The last argument is the stage that comes back as the fifth field of the row compared below.
  const Uuid second = add_stage(feature_, prod_, 1, "DEPLOYED", true, first);

  auto stages = features_.list_feature_stages(feature_);
  ASSERT_TRUE(stages);
  ASSERT_EQ(stages->size(), 2u);

  auto one = features_.get_stage(second);
  // Two layers are checked: the outer result says whether the read worked, the inner optional
  // whether there is such a stage.
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one,
            (db::FeatureStageRow{second, feature_, prod_, 1, first, "pos-1", "DEPLOYED", true}));
  EXPECT_EQ(features_.get_stage_feature_id(second).value(), feature_);

  const Uuid missing = Uuid::v4();
  // An unknown id is not an error: value() unwraps a read that succeeded and the optional inside
  // is empty. The list read answers an empty list in the same case.
  EXPECT_FALSE(features_.get_stage(missing).value());
  EXPECT_FALSE(features_.get_stage_feature_id(missing).value());
  EXPECT_EQ(features_.list_feature_stages(missing)->size(), 0u);
}

TEST_F(FeatureStageTest, StagesOfManyFlagsAreGroupedAndFlagsWithoutStagesHaveNoEntry) {
  const Uuid other = add_feature(team_, "other");
  const Uuid bare = add_feature(team_, "bare");
  add_stage(feature_, dev_, 0);
  add_stage(feature_, prod_, 1);
  add_stage(other, dev_, 0);

  // Padded with ids of no flag past the length read through the prepared form: both forms of
  // the read answer the same.
  for (const std::size_t padding : {std::size_t{0}, db::kMostIdsForPreparedPlan}) {
    SCOPED_TRACE(padding);
    // feature_ stands in the list twice, yet its two stages must be counted once, giving 2 and not
    // 4.
    std::vector<Uuid> ids = {feature_, other, bare, feature_, Uuid::v4()};
    // The padding comes on top of the five ids above, so the second round is five ids longer than
    // the constant and the first stays at five.
    for (std::size_t i = 0; i < padding; ++i) ids.push_back(Uuid::v4());
    auto grouped = features_.list_stages_of_features(ids);
    ASSERT_TRUE(grouped);
    EXPECT_EQ(grouped->size(), 2u);
    EXPECT_EQ(grouped->at(feature_).size(), 2u);
    EXPECT_EQ(grouped->at(other).size(), 1u);
    EXPECT_FALSE(grouped->contains(bare));
  }

  // An empty list of ids is a valid question with an empty answer, not a failure.
  auto none = features_.list_stages_of_features({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// DEPLOYED switches serving on, ROLLBACKED and NOT_DEPLOYED switch it off, and the requests and
// the rejection leave it as it was. So a serving stage goes on serving while its rollback is only
// requested.
TEST_F(FeatureStageTest, StatusWritesKeepServingInStepWithTheStatus) {
  // (status before, enabled before, written status, enabled after)
  const std::vector<std::tuple<std::string, bool, std::string, bool>> cases = {
      {"NOT_DEPLOYED", false, "DEPLOYED", true},
      {"DEPLOYED", true, "ROLLBACKED", false},
      {"DEPLOYED", true, "NOT_DEPLOYED", false},
      {"DEPLOYED", true, "ROLLBACK_REQUESTED", true},
      {"NOT_DEPLOYED", false, "DEPLOYMENT_REQUESTED", false},
      {"DEPLOYED", true, "DEPLOYMENT_REJECTED", true},
  };
  // Runs on through the cases and grows by three in each, so no two stages of the flag share an
  // order index or an environment. The first case uses indexes 0 to 2 with names ending in 0, the
  // second 3 to 5 with names ending in 3.
  int order = 0;
  for (const auto& [before, enabled_before, written, enabled_after] : cases) {
    const auto expected = enabled_after ? "t" : "f";
    const Uuid env_requested = add_environment(team_, "env r" + std::to_string(order));
    const Uuid env_approved = add_environment(team_, "env a" + std::to_string(order));
    const Uuid env_reset = add_environment(team_, "env s" + std::to_string(order));
    const Uuid requested = add_stage(feature_, env_requested, order++, before, enabled_before);
    const Uuid approved = add_stage(feature_, env_approved, order++, before, enabled_before);
    const Uuid reset = add_stage(feature_, env_reset, order++, before, enabled_before);

    // Comparing the result itself with true asks for two things at once: the write did not fail,
    // and it found the stage.
    EXPECT_EQ(features_.mark_stage_requested(requested, written, user_, now()), true);
    EXPECT_EQ(features_.mark_stage_approved(approved, written, user_), true);
    EXPECT_EQ(features_.reset_stage_status(reset, written), true);
    // The serving rule belongs to the status written, not to the method that writes it, so the
    // three stages must end up alike.
    for (const Uuid& stage : {requested, approved, reset}) {
      EXPECT_EQ(column(stage, "status"), written);
      EXPECT_EQ(column(stage, "enabled"), expected) << before << " -> " << written;
    }
  }
}

TEST_F(FeatureStageTest, RequestApproveAndResetWriteTheirColumns) {
  const Uuid approver = add_user("approver");
  // Serving while NOT_DEPLOYED is a mix chosen on purpose: the "t" expected further down shows
  // that neither the approval nor the request touched the column.
  const Uuid stage = add_stage(feature_, dev_, 0, "NOT_DEPLOYED", true);
  const Timestamp asked = *parse_rfc3339("2026-03-04T05:06:07.5Z");

  // The approval goes first so that the request has approval columns to clear. In the other order
  // the two "NULL" checks on them would prove nothing.
  ASSERT_EQ(features_.mark_stage_approved(stage, "DEPLOYMENT_APPROVED", approver), true);
  ASSERT_EQ(features_.mark_stage_requested(stage, "DEPLOYMENT_REQUESTED", user_, asked), true);
  EXPECT_EQ(column(stage, "requested_user"), user_.to_string());
  EXPECT_EQ(column(stage, "requested_time"), "2026-03-04 05:06:07.5+00");
  EXPECT_EQ(column(stage, "approved_user"), "NULL");
  EXPECT_EQ(column(stage, "approved_time"), "NULL");
  EXPECT_EQ(column(stage, "enabled"), "t");

  // The approval is given no time by its caller, unlike the request, so its stored time can only
  // be checked against a lower bound taken just before the write.
  const Timestamp before = now();
  ASSERT_EQ(features_.mark_stage_approved(stage, "DEPLOYED", approver), true);
  EXPECT_EQ(column(stage, "approved_user"), approver.to_string());
  EXPECT_EQ(column(stage, "requested_user"), user_.to_string());
  EXPECT_EQ(column(stage, "requested_time"), "2026-03-04 05:06:07.5+00");
  // Parameters are bound by number, not by where they appear: the stage is $1 and the earlier time
  // $2, though $2 is written first.
  EXPECT_EQ(scalar("SELECT approved_time >= $2 FROM features_pipeline_stages WHERE id = $1", stage,
                   before),
            "t");

  // The nil id stands for no user.
  ASSERT_EQ(features_.mark_stage_approved(stage, "ROLLBACK_APPROVED", Uuid()), true);
  EXPECT_EQ(column(stage, "approved_user"), "NULL");

  // The requester and the request time are still set from the earlier request, so the reset has
  // something to clear.
  ASSERT_EQ(features_.reset_stage_status(stage, "NOT_DEPLOYED"), true);
  for (const char* name : {"requested_user", "requested_time", "approved_user", "approved_time"}) {
    EXPECT_EQ(column(stage, name), "NULL") << name;
  }
}

// A write that matches no stage answers false, while a value the database refuses is an error.
// Callers have to tell the two apart.
TEST_F(FeatureStageTest, StatusWritesOfAMissingStageAnswerFalseAndBadWordsFail) {
  const Uuid missing = Uuid::v4();
  for (const char* word : {"DEPLOYED", "ROLLBACK_REQUESTED"}) {
    EXPECT_EQ(features_.mark_stage_requested(missing, word, user_, now()), false);
    EXPECT_EQ(features_.mark_stage_approved(missing, word, user_), false);
    EXPECT_EQ(features_.reset_stage_status(missing, word), false);
  }

  // This stage exists, so the failures below come from the word and from the user id, not from a
  // missing row.
  const Uuid stage = add_stage(feature_, dev_, 0);
  auto lower_case = features_.mark_stage_approved(stage, "deployed", user_);
  ASSERT_FALSE(lower_case);
  EXPECT_EQ(lower_case.error().kind(), ErrorKind::DatabaseError);
  auto unknown_user =
      features_.mark_stage_requested(stage, "DEPLOYMENT_REQUESTED", Uuid::v4(), now());
  ASSERT_FALSE(unknown_user);
  EXPECT_EQ(unknown_user.error().kind(), ErrorKind::DatabaseError);
  // Neither refused write left a trace on the status.
  EXPECT_EQ(column(stage, "status"), "NOT_DEPLOYED");
}

TEST_F(FeatureStageTest, EnvironmentNamesInOrderIncludingTheTransactionsOwnStage) {
  const Uuid qa = add_environment(team_, "qa");
  add_stage(feature_, prod_, 2, "DEPLOYED", true);
  add_stage(feature_, dev_, 0);
  // The third stage is written inside this transaction and not committed, so only a read through
  // the same transaction can see it. That is why the listing takes the transaction as its
  // argument.
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  const Uuid added = Uuid::v4();
  ASSERT_TRUE(
      tx->exec("INSERT INTO features_pipeline_stages (id, feature_id, environment_id, "
               "order_index, position) VALUES ($1, $2, $3, 1, 'qa')",
               added, feature_, qa));
  auto listed = db::list_stages_with_environment_names(*tx, feature_);
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& stage : *listed) names.push_back(stage.environment_name);
  // The stages were stored with order 2, 0 and 1, as prod, dev and qa, and must be listed by that
  // order and not by when they were added.
  EXPECT_EQ(names, (std::vector<std::string>{"dev", "qa", "prod"}));
  EXPECT_EQ((*listed)[1].id, added);
  EXPECT_EQ((*listed)[1].environment_id, qa);
  EXPECT_EQ((*listed)[2].status, "DEPLOYED");
}

}  // namespace
}  // namespace quorvel::feature_stage_test
