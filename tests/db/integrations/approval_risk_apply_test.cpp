// Applying an approval-risk result to its request: the extra approver a high level costs under
// a policy that asks for it (held to the eligible approvers, set once), what every other mode,
// level and request state leaves alone, and the `approval_risk_assessed` activity written for
// each of them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/audit/activity_log.hpp"
#include "db/approval_fixture.hpp"
#include "db/judgment_fixture.hpp"
#include "logic/judgment/approval_risk.hpp"

namespace quorvel::testing::approval_risk_apply_test {
namespace {

using nlohmann::json;

// Each test stores a request under a policy, hands `task_` a finished judgment about it, and then
// reads both effects back from the database: the override column and the activity rows.
class ApprovalRiskApplyTest : public ApprovalDatabaseTest {
 protected:
  // The default model name is the one the expected metadata repeats. Passing `std::nullopt` for
  // `derived` or `model` gives a judgment that lacks that part.
  static db::AiJudgmentRow judgment_of(const Uuid& request, std::optional<json> derived,
                                       std::optional<std::string> model = "judge-1") {
    return done_judgment("approval_risk", "approval_request", request, std::move(derived),
                         std::move(model));
  }

  // Filtering by type keeps other activities out of the counts that the tests assert.
  std::vector<db::ActivityLog> assessments() {
    return activities_
        .search_activities({.activity_types = std::vector<std::string>{"approval_risk_assessed"}})
        .value();
  }

  // The value comes back as text, so expectations are written as "3", or as "NULL" while the
  // column is unset.
  std::string override_of(const db::ApprovalRequest& request) {
    return scalar("SELECT required_approvers_override FROM approval_requests WHERE id = $1",
                  request.id);
  }

  // Fresh random ids are distinct, and no user rows are created for them here; the tests vary only
  // how many there are.
  static std::vector<Uuid> approvers(std::size_t count) {
    std::vector<Uuid> ids;
    for (std::size_t i = 0; i < count; ++i) ids.push_back(Uuid::v4());
    return ids;
  }

  // Reads go through a repository apart from the one `task_` owns, but over the same pool, so both
  // see the same tables.
  db::ActivityLogRepository activities_{pool_};
  logic::judgment::ApprovalRiskJudgment task_{std::make_unique<db::ActivityLogRepository>(pool_),
                                              std::make_unique<db::ApprovalRepository>(pool_)};
};

// `signals` appears in no expected metadata below, so the exact comparison there also shows that
// it is not copied into the activity.
const json kHigh{
    {"level", "high"}, {"reasons", {"Weakens a safety control"}}, {"signals", json::object()}};

// The policy needs 2 approvers, so a raise means 2 + 1 = 3. With 5 or 3 eligible approvers that
// fits; with 2 it does not, so the column stays NULL and the skip is reported instead.
TEST_F(ApprovalRiskApplyTest, AHighLevelCostsOneMoreApprovalWhereThePolicyAsks) {
  const struct {
    std::string mode;
    std::size_t eligible;
    std::string status;
    // Stored on the request before the result is applied; an empty value leaves the column NULL.
    std::optional<int> existing_override;
    json derived;
    std::string override_after;
    json reported;  // the extra member of the activity, null for none
  } cases[] = {
      {"require_extra_approver", 5, "pending", std::nullopt, kHigh, "3",
       json{{"required_approvers_override", 3}}},
      {"require_extra_approver", 3, "pending", std::nullopt, kHigh, "3",
       json{{"required_approvers_override", 3}}},
      // No more eligible approvers than the policy already needs.
      {"require_extra_approver", 2, "pending", std::nullopt, kHigh, "NULL",
       json{{"extra_approver_skipped", "no_additional_eligible_approver"}}},
      // An empty list holds nobody back.
      {"require_extra_approver", 0, "pending", std::nullopt, kHigh, "3",
       json{{"required_approvers_override", 3}}},
      // An override already set is reported and kept, whatever the mode.
      {"require_extra_approver", 5, "pending", 4, kHigh, "4",
       json{{"required_approvers_override", 4}}},
      {"advisory", 5, "pending", 4, kHigh, "4", json{{"required_approvers_override", 4}}},
      // Only "require_extra_approver" raises.
      {"advisory", 5, "pending", std::nullopt, kHigh, "NULL", nullptr},
      {"gate_auto_approve", 5, "pending", std::nullopt, kHigh, "NULL", nullptr},
      {"off", 5, "pending", std::nullopt, kHigh, "NULL", nullptr},
      // Only a high level, and only while the request waits.
      {"require_extra_approver", 5, "pending", std::nullopt,
       json{{"level", "medium"}, {"reasons", json::array()}}, "NULL", nullptr},
      {"require_extra_approver", 5, "pending", std::nullopt, json{{"level", "HIGH"}}, "NULL",
       nullptr},
      {"require_extra_approver", 5, "approved", std::nullopt, kHigh, "NULL", nullptr},
      {"require_extra_approver", 5, "cancelled", 4, kHigh, "4", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.eligible) + " " + c.status + " " +
                 c.derived.dump());
    // All cases run in one test against one database, so records of the previous case must go
    // before exactly one is expected.
    run("DELETE FROM activity_log");
    auto input = policy_input();
    input.required_approvers = 2;
    input.ai_risk_mode = c.mode;
    const auto request = add_request(add_policy(input), approvers(c.eligible));
    // Written straight to the row, so that any pairing of status and override can be set up, such
    // as a cancelled request that carries an override of 4.
    run("UPDATE approval_requests SET status = $2, required_approvers_override = $3 "
        "WHERE id = $1",
        request.id, c.status, c.existing_override);

    // Success is required of every case, including those that raise nothing.
    ASSERT_TRUE(task_.apply(judgment_of(request.id, c.derived)));
    EXPECT_EQ(override_of(request), c.override_after);

    const auto written = assessments();
    ASSERT_EQ(written.size(), 1u);
    // The level is reported as it was given: "HIGH" appears in the activity unchanged although it
    // does not count as high for the raise.
    const std::string level = c.derived.value("level", "unknown");
    json metadata{{"approval_request_id", request.id.to_string()},
                  {"feature_id", feature_.to_string()},
                  {"level", level},
                  {"reasons", c.derived.value("reasons", json::array())},
                  {"model", "judge-1"}};
    // A null `reported` adds nothing, and since the whole object is compared, such a case also
    // proves that neither extra member was written.
    if (c.reported.is_object()) metadata.update(c.reported);
    EXPECT_EQ(written[0].metadata, metadata);
    EXPECT_EQ(written[0].entity_type, "feature");
    EXPECT_EQ(written[0].entity_id, feature_.to_string());
    EXPECT_EQ(written[0].actor_id, std::nullopt);
    EXPECT_EQ(written[0].actor_name, "AI risk assessment");
    EXPECT_EQ(written[0].description, "AI risk assessment of approval request: " + level);
  }
}

// The second result finds the override at 3 and leaves it there instead of going on to 4, yet it
// still writes its own activity, which reports the same 3.
TEST_F(ApprovalRiskApplyTest, ARequestRaisedOnceIsNotRaisedAgain) {
  auto input = policy_input();
  input.required_approvers = 2;
  input.ai_risk_mode = "require_extra_approver";
  // Five eligible approvers leave room for a fourth, so the limit on eligible approvers cannot be
  // what stops a second raise.
  const auto request = add_request(add_policy(input), approvers(5));
  ASSERT_TRUE(task_.apply(judgment_of(request.id, kHigh)));
  ASSERT_TRUE(task_.apply(judgment_of(request.id, kHigh)));
  EXPECT_EQ(override_of(request), "3");
  const auto written = assessments();
  ASSERT_EQ(written.size(), 2u);
  for (const auto& activity : written) {
    EXPECT_EQ(activity.metadata->at("required_approvers_override"), 3);
  }
}

// Three shapes lack a usable level: no result at all, an object whose members have the wrong
// types, and a bare string. The string "high" does not count as a level because it is not under
// the `level` key.
TEST_F(ApprovalRiskApplyTest, AResultWithoutALevelIsReportedAsUnknown) {
  const auto request = add_request(add_policy(policy_input()));
  for (const std::optional<json>& derived :
       {std::optional<json>(), std::optional<json>(json{{"level", 5}, {"reasons", "x"}}),
        std::optional<json>(json("high"))}) {
    SCOPED_TRACE(derived ? derived->dump() : "absent");
    run("DELETE FROM activity_log");
    // Without a model the metadata still has the key, holding null.
    ASSERT_TRUE(task_.apply(judgment_of(request.id, derived, std::nullopt)));
    const auto written = assessments();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].metadata->at("level"), "unknown");
    EXPECT_EQ(written[0].metadata->at("reasons"), json::array());
    EXPECT_EQ(written[0].metadata->at("model"), nullptr);
    EXPECT_EQ(written[0].description, "AI risk assessment of approval request: unknown");
  }
}

// The random id matches no stored request. That counts as success, with no activity written.
TEST_F(ApprovalRiskApplyTest, ARequestThatIsGoneIsPassedOver) {
  ASSERT_TRUE(task_.apply(judgment_of(Uuid::v4(), kHigh)));
  EXPECT_TRUE(assessments().empty());
}

TEST_F(ApprovalRiskApplyTest, AFailedActivityWriteIsReturned) {
  // The approver count stays as `policy_input()` gives it, so the raised value checked at the end
  // is 2 and not the 3 of the other tests.
  auto input = policy_input();
  input.ai_risk_mode = "require_extra_approver";
  const auto request = add_request(add_policy(input), approvers(5));
  run("ALTER TABLE activity_log RENAME TO activity_log_away");
  auto applied = task_.apply(judgment_of(request.id, kHigh));
  // The name is restored before the assertions, because a failing `ASSERT_FALSE` would leave the
  // test at once with the table still renamed, and the last check reads it.
  run("ALTER TABLE activity_log_away RENAME TO activity_log");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), ErrorKind::DatabaseError);
  // The raise before it stands: the override is set at most once anyway.
  EXPECT_EQ(override_of(request), "2");
  EXPECT_TRUE(assessments().empty());
}

}  // namespace
}  // namespace quorvel::testing::approval_risk_apply_test
