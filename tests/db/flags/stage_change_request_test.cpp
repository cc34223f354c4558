// Stage change requests: approval at once while no approval policy applies, a pending approval
// request under a policy (or a refusal when the policy cannot be satisfied), the direct moves, the
// refusals (nothing written, nothing announced), what is recorded, announced and published, and two
// requests racing on one stage.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "db/feature_logic_fixture.hpp"
#include "db/judgment_fixture.hpp"
#include "logic/flags/feature.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::stage_change_request_test {
namespace {

using logic::StageChangeOptions;
using Request = logic::StageChangeRequest;

// One activity_log row as text. A NULL actor column becomes the string "NULL", the same spelling
// the stage column checks use, so a missing actor can be compared without an optional.
struct StoredActivity {
  std::string type;
  std::string entity_type;
  std::string entity_id;
  std::string actor_id;
  std::string actor_name;
  std::string description;
  nlohmann::json metadata;
};

// Each test starts with one team, its prod environment, the flag 'checkout' and the user ada, but
// with no stage and no approval policy. A test adds those itself, because the starting status and
// the policy decide which path a request takes.
class StageChangeRequestTest : public testing::FeatureLogicDatabaseTest {
 protected:
  // Asks as ada and passes the stage id in its canonical spelling. Tests that need another
  // spelling, a malformed id or another service instance call request_stage_change themselves.
  Result<logic::FeatureResponse> request(const Uuid& stage, Request change,
                                         const StageChangeOptions& options = {}) {
    return service_->request_stage_change(stage.to_string(), change, user_, options);
  }

  // The column name is formatted into the SQL because a bound parameter can stand only for a
  // value, not for an identifier. Pass literals only. The answer is the database's text form, so
  // booleans come back as "t" or "f" and a NULL as "NULL".
  std::string stage_column(const Uuid& stage, std::string_view column) {
    return scalar(fmt::format("SELECT {} FROM features_pipeline_stages WHERE id = $1", column),
                  stage);
  }

  // Reads the whole log, oldest first, with the id breaking ties between equal timestamps. Callers
  // that expect one entry depend on the log being empty before the request, so tests that loop
  // clear the table on every round.
  std::vector<StoredActivity> activities() {
    auto rows = pool_->exec(
        "SELECT activity_type, entity_type, entity_id, actor_id::text, actor_name, description, "
        "metadata::text FROM activity_log ORDER BY created_at, id");
    // This has to be an EXPECT: a fatal gtest assertion returns without a value, which a function
    // returning a vector cannot do. A failed query is therefore reported here and the caller gets
    // an empty vector.
    EXPECT_TRUE(rows) << rows.error().debug();
    std::vector<StoredActivity> stored;
    if (!rows) return stored;
    for (const auto& row : *rows) {
      // The fields follow the column order of the SELECT, so a column added in the middle shifts
      // every index after it. Only the two actor columns are checked for NULL. The metadata is
      // parsed so that comparisons ignore key order and spacing.
      stored.push_back(StoredActivity{
          .type = row[0].c_str(),
          .entity_type = row[1].c_str(),
          .entity_id = row[2].c_str(),
          .actor_id = row[3].is_null() ? "NULL" : row[3].c_str(),
          .actor_name = row[4].is_null() ? "NULL" : row[4].c_str(),
          .description = row[5].c_str(),
          .metadata = nlohmann::json::parse(row[6].c_str()),
      });
    }
    return stored;
  }

  // The ids of the flags published since the last call.
  std::vector<std::string> published() { return testing::published_feature_ids(published_); }

  // The policy covers the whole team but lists no approver roles, so no user becomes eligible
  // through it. A request that needs approval under it is refused with 0 eligible approvers for 1
  // required, while the row still serves tests that only need some policy to exist.
  void add_approval_policy() {
    run("INSERT INTO approval_policies (team_id, name, applies_to, approver_role_ids) "
        "VALUES ($1, 'production gate', 'all', '{}')",
        team_);
  }

  // A member of the flag's team with the Approver role.
  Uuid add_team_approver(const std::string& name) {
    // Eligibility takes both rows below: membership in the team and the role. The role id must be
    // the one the tests write into approver_role_ids, otherwise the policy finds nobody and the
    // request is refused instead of waiting.
    const Uuid approver = add_user(name);
    run("INSERT INTO user_teams (user_id, team_id) VALUES ($1, $2)", approver, team_);
    run("INSERT INTO user_roles (user_id, role_id) VALUES "
        "($1, '00000000-0000-0000-0000-000000000001')",
        approver);
    return approver;
  }

  // Whether the request left no trace: status as before, no activity, no announcement.
  void expect_nothing_written(const Uuid& stage, std::string_view status) {
    // The stage is judged by its own row, but the activity and notification checks cover
    // everything since the test began. The helper therefore fits only where no earlier request
    // succeeded. It also empties the published ids, so a later published() call does not see them
    // again.
    EXPECT_EQ(stage_column(stage, "status"), status);
    EXPECT_EQ(stage_column(stage, "requested_user"), "NULL");
    EXPECT_EQ(count("SELECT count(*) FROM activity_log"), 0);
    EXPECT_TRUE(notifications_.sent().empty());
    EXPECT_TRUE(published().empty());
  }

  // Members are initialized in declaration order, and the environment and the flag are created
  // from team_, so the team has to stay first.
  Uuid team_ = add_team("payments");
  Uuid prod_ = add_environment(team_, "prod");
  Uuid feature_ = add_feature(team_, "checkout");
  Uuid user_ = add_user("ada");
  // Subscribed while the fixture is built, before a test body can make a request, so the first
  // published() call covers everything the test has caused.
  logic::FeatureUpdates::Receiver published_ = updates_.subscribe();
};

TEST_F(StageChangeRequestTest, WithoutAPolicyARequestIsApprovedAtOnce) {
  // The policy table is empty here, which is what sends the request straight to approval.
  const Uuid stage = add_stage(feature_, prod_, 0);

  auto answered = request(stage, Request::DeploymentRequested);
  ASSERT_TRUE(answered) << answered.error().debug();
  EXPECT_EQ(answered->id, feature_.to_string());
  // The request skips the DEPLOYMENT_REQUESTED status: the stage goes from NOT_DEPLOYED to
  // DEPLOYMENT_APPROVED in one call. Serving stays off, because approval only permits the later
  // Deployed move.
  EXPECT_EQ(stage_column(stage, "status"), "DEPLOYMENT_APPROVED");
  EXPECT_EQ(stage_column(stage, "enabled"), "f");
  EXPECT_EQ(stage_column(stage, "requested_user"), user_.to_string());
  EXPECT_NE(stage_column(stage, "requested_time"), "NULL");
  // No person decided anything, so the approver stays empty even though the status says approved.
  // Only the requester and the request time are filled in.
  EXPECT_EQ(stage_column(stage, "approved_user"), "NULL");

  const auto stored = activities();
  ASSERT_EQ(stored.size(), 1u);
  const auto& activity = stored[0];
  EXPECT_EQ(activity.type, "stage_change_requested");
  EXPECT_EQ(activity.entity_type, "stage");
  EXPECT_EQ(activity.entity_id, stage.to_string());
  EXPECT_EQ(activity.actor_id, user_.to_string());
  EXPECT_EQ(activity.actor_name, "ada");
  EXPECT_EQ(activity.description,
            "Requested DEPLOYMENT_REQUESTED for feature 'checkout' environment 'prod'; approved "
            "at once because no approval policy applies");
  // The whole object is compared, so an extra key fails as much as a missing one. "status" is what
  // was written, while "requested_status" is what was asked for. The team id is expected under
  // both spellings, team_id and teamId.
  EXPECT_EQ(activity.metadata, (nlohmann::json{
                                   {"feature_id", feature_.to_string()},
                                   {"feature_key", "checkout"},
                                   {"stage_id", stage.to_string()},
                                   {"status", "DEPLOYMENT_APPROVED"},
                                   {"team_id", team_.to_string()},
                                   {"teamId", team_.to_string()},
                                   {"requested_status", "DEPLOYMENT_REQUESTED"},
                                   {"approval", "not_required"},
                                   {"environment_name", "prod"},
                                   {"environment_id", prod_.to_string()},
                               }));

  const auto sent = notifications_.sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto& notification = sent[0];
  EXPECT_EQ(notification.notification_type, "stage_change_requested");
  EXPECT_EQ(notification.subject, "Feature deployment request for prod: checkout");
  EXPECT_EQ(notification.message,
            fmt::format("{} requested a deployment for feature 'checkout' in environment 'prod'.",
                        user_.to_string()));
  EXPECT_EQ(notification.team_id, team_);
  EXPECT_EQ(notification.actor_id, user_);
  // Without an approval request there are no approvers to address, so the notification carries no
  // recipient list. Under a policy the same field names the eligible approvers.
  EXPECT_EQ(notification.recipient_user_ids, std::nullopt);
  // The announcement differs from the activity record: it adds requested_by and leaves out
  // requested_status and approval, though it reports the same resulting status.
  EXPECT_EQ(notification.metadata.value(), (nlohmann::json{
                                               {"feature_id", feature_.to_string()},
                                               {"feature_key", "checkout"},
                                               {"stage_id", stage.to_string()},
                                               {"status", "DEPLOYMENT_APPROVED"},
                                               {"team_id", team_.to_string()},
                                               {"environment_id", prod_.to_string()},
                                               {"environment_name", "prod"},
                                               {"requested_by", user_.to_string()},
                                           }));
  // Exactly one publication is expected for one change. The call also drains the receiver.
  EXPECT_EQ(published(), std::vector<std::string>{feature_.to_string()});
}

TEST_F(StageChangeRequestTest, ARollbackRequestCarriesItsReferenceAndReason) {
  // The stage starts deployed and serving, since a rollback can be requested only for something
  // that is live.
  const Uuid stage = add_stage(feature_, prod_, 0, "DEPLOYED", true);
  const StageChangeOptions options{.external_ref = "CHG-7", .reason = "errors in checkout"};

  ASSERT_TRUE(request(stage, Request::RollbackRequested, options));
  EXPECT_EQ(stage_column(stage, "status"), "ROLLBACK_APPROVED");
  // Only DEPLOYED and ROLLBACKED move the serving.
  EXPECT_EQ(stage_column(stage, "enabled"), "t");

  const auto stored = activities();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].metadata["status"], "ROLLBACK_APPROVED");
  EXPECT_EQ(stored[0].metadata["requested_status"], "ROLLBACK_REQUESTED");
  // The external reference and the reason are both kept in the activity. The announcement below
  // carries only the reference, in its text as well as in its metadata.
  EXPECT_EQ(stored[0].metadata["external_ref"], "CHG-7");
  EXPECT_EQ(stored[0].metadata["reason"], "errors in checkout");

  const auto sent = notifications_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].subject, "Feature rollback request for prod: checkout");
  EXPECT_EQ(sent[0].message,
            fmt::format("{} requested a rollback for feature 'checkout' in environment 'prod'. "
                        "Ref: CHG-7.",
                        user_.to_string()));
  EXPECT_EQ(sent[0].metadata.value()["external_ref"], "CHG-7");
  // The reason stays in the activity log and is not sent out with the notification.
  EXPECT_FALSE(sent[0].metadata.value().contains("reason"));
}

// A policy nobody can satisfy refuses the request; nothing is approved behind its back.
TEST_F(StageChangeRequestTest, APolicyWithTooFewApproversRefusesTheRequestAndNothingIsWritten) {
  add_approval_policy();
  const Uuid waiting = add_stage(feature_, prod_, 0);
  // The second stage gets its own environment, so the flag has one stage waiting in prod and one
  // live in staging. That puts both kinds of request, deployment and rollback, under the same
  // policy.
  const Uuid live = add_stage(feature_, add_environment(team_, "staging"), 1, "DEPLOYED", true);

  // The last field is the stage's starting status, which must still be there after the refusal.
  // The rounds can share the "nothing written" check because neither of them leaves an activity or
  // a notification behind.
  for (const auto& [stage, change, status] : std::vector<std::tuple<Uuid, Request, std::string>>{
           {waiting, Request::DeploymentRequested, "NOT_DEPLOYED"},
           {live, Request::RollbackRequested, "DEPLOYED"}}) {
    auto refused = request(stage, change);
    ASSERT_FALSE(refused) << status;
    EXPECT_EQ(refused.error(),
              ServiceError::invalid_input("Approval request cannot be created: only 0 eligible "
                                          "approver(s) found for 1 required approval(s)"));
    expect_nothing_written(stage, status);
  }
  // The shared helper does not look at this table, so the absence of a half-made approval request
  // is checked separately.
  EXPECT_EQ(count("SELECT count(*) FROM approval_requests"), 0);

  // Moves that need no approval decision are not held up by it.
  const Uuid approved = add_stage(feature_, add_environment(team_, "qa"), 2, "DEPLOYMENT_APPROVED");
  // Deploying an approved stage is a direct move. It passes although the policy that refused both
  // requests above is still in force.
  ASSERT_TRUE(request(approved, Request::Deployed));
  EXPECT_EQ(stage_column(approved, "status"), "DEPLOYED");
}

TEST_F(StageChangeRequestTest, UnderAPolicyTheRequestWaitsForItsApproversWithItsPayload) {
  // Grace is the only user with the role the policy names. That gives 1 eligible approver for 1
  // required approval, so the request can wait instead of being refused.
  const Uuid approver = add_team_approver("grace");
  run("INSERT INTO approval_policies (team_id, name, applies_to, approver_role_ids) "
      "VALUES ($1, 'production gate', 'all', '{00000000-0000-0000-0000-000000000001}')",
      team_);
  // Subscribed before the request is made, so that its event can reach this receiver.
  auto announced = approval_events_.subscribe();
  const Uuid stage = add_stage(feature_, prod_, 0);

  auto answer = request(stage, Request::DeploymentRequested,
                        StageChangeOptions{.external_ref = "CHG-9", .reason = "Launch day"});
  ASSERT_TRUE(answer) << answer.error().debug();
  // With a policy in force the stage stops at DEPLOYMENT_REQUESTED. The same call without one goes
  // on to DEPLOYMENT_APPROVED.
  EXPECT_EQ(stage_column(stage, "status"), "DEPLOYMENT_REQUESTED");
  EXPECT_EQ(stage_column(stage, "requested_user"), user_.to_string());

  // The checks below read the columns by position, from row[0] for the id to row[8] for the
  // environment. Keep the order of the SELECT and the indexes in step.
  auto rows = pool_->exec(
      "SELECT id, status, requested_by, eligible_approver_ids::text, change_payload::text, "
      "change_description, external_ref, request_reason, environment_id FROM approval_requests");
  ASSERT_TRUE(rows) << rows.error().debug();
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = (*rows)[0];
  const std::string request_id = row[0].c_str();
  EXPECT_STREQ(row[1].c_str(), "pending");
  EXPECT_EQ(row[2].c_str(), user_.to_string());
  // This is the text form of a Postgres array with one element. Ada, who asked, does not hold the
  // role and so is not listed.
  EXPECT_EQ(row[3].c_str(), "{" + approver.to_string() + "}");
  // The payload keeps both steps of the move: next_status is what the stage holds while it waits,
  // and approval_target_status is where an approval takes it. Together with previous_status this
  // describes NOT_DEPLOYED, then DEPLOYMENT_REQUESTED, then DEPLOYMENT_APPROVED.
  const auto payload = nlohmann::json::parse(row[4].c_str());
  EXPECT_EQ(payload["stage_id"], stage.to_string());
  EXPECT_EQ(payload["next_status"], "DEPLOYMENT_REQUESTED");
  EXPECT_EQ(payload["approval_target_status"], "DEPLOYMENT_APPROVED");
  EXPECT_EQ(payload["previous_status"], "NOT_DEPLOYED");
  EXPECT_EQ(payload["routing"]["reason"], "Role-based approvers");
  EXPECT_EQ(row[5].c_str(),
            std::string("Stage NOT_DEPLOYED -> DEPLOYMENT_REQUESTED for feature checkout"));
  EXPECT_STREQ(row[6].c_str(), "CHG-9");
  EXPECT_STREQ(row[7].c_str(), "Launch day");
  EXPECT_EQ(row[8].c_str(), prod_.to_string());

  // The stage's record names the request; the approvers hear of it; dashboards and update
  // streams learn of the change once it is committed.
  const auto stored = activities();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].type, "stage_change_requested");
  // The activity holds the approval request's id, which ties the stage's history to the request
  // that decides it.
  EXPECT_EQ(stored[0].metadata["approval_request_id"], request_id);
  const auto sent = notifications_.sent();
  ASSERT_EQ(sent.size(), 1u);
  // Here the recipients are named explicitly: the eligible approvers of the request and nobody
  // else.
  EXPECT_EQ(sent[0].recipient_user_ids, std::optional<std::vector<Uuid>>({approver}));
  // try_recv does not wait, so the event must already have been sent when the request call
  // returned. The variant is checked first because std::get throws on any other alternative.
  auto event = announced.try_recv();
  ASSERT_TRUE(std::holds_alternative<logic::ApprovalRequestEvent>(event));
  EXPECT_EQ(std::get<logic::ApprovalRequestEvent>(event).request.id.to_string(), request_id);
  EXPECT_EQ(std::get<logic::ApprovalRequestEvent>(event).team_id, team_);
  EXPECT_EQ(published(), std::vector<std::string>{feature_.to_string()});

  // The waiting request now decides the rejection too.
  auto refused = request(stage, Request::DeploymentRejected);
  // The stage is in DEPLOYMENT_REQUESTED, from which a rejection is otherwise a legal direct move.
  // The pending approval request alone makes the difference, hence the distinct error kind instead
  // of an invalid transition.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::StageApprovalPending);
}

// Only an enabled, live policy that covers the stage's environment holds a request back.
TEST_F(StageChangeRequestTest, OnlyACoveringEnabledLivePolicyHoldsTheRequestBack) {
  // Someone has to be eligible, or the cases that hold the request back would end in a refusal
  // instead of a pending approval request.
  add_team_approver("grace");
  struct PolicyCase {
    std::string columns;  // the policy's state, as SQL assignments
    bool held;
  };
  // Each case alters a policy that starts out enabled and applies to all environments. In the two
  // 'specific_environments' cases only the listed id differs: a random one leaves the request
  // alone, while $2, the environment of the current round, holds it back. With 'all', a NULL
  // environment list still covers everything.
  const std::vector<PolicyCase> cases{
      {"enabled = FALSE", false},
      {"deleted_at = NOW()", false},
      {"applies_to = 'production_only'", false},
      {"applies_to = 'specific_environments', environment_ids = ARRAY[gen_random_uuid()]", false},
      {"applies_to = 'specific_environments', environment_ids = ARRAY[$2::uuid]", true},
      {"environment_ids = NULL", true},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Approval requests refer to their policy through policy_id, so they are removed before the
    // policies.
    run("DELETE FROM approval_requests");
    run("DELETE FROM approval_policies");
    run("INSERT INTO approval_policies (team_id, name, applies_to, approver_role_ids) "
        "VALUES ($1, 'gate', 'all', '{00000000-0000-0000-0000-000000000001}')",
        team_);
    // A new environment per round lets the same flag have a fresh stage each time. The index
    // starts at 1 because it is incremented before use, and it also serves as the stage's order
    // index.
    const Uuid environment = add_environment(team_, fmt::format("env-{}", ++index));
    // Only one of the cases mentions $2 in its assignments. The extra condition is true for each
    // environment and exists so that the statement uses both parameters in each case; Postgres
    // rejects a bind with more values than the statement has parameters.
    run(fmt::format("UPDATE approval_policies SET {} WHERE team_id = $1 AND $2::uuid IS NOT NULL",
                    c.columns),
        team_, environment);
    const Uuid stage = add_stage(feature_, environment, index);
    auto answer = request(stage, Request::DeploymentRequested);
    ASSERT_TRUE(answer) << c.columns << ": " << answer.error().debug();
    EXPECT_EQ(stage_column(stage, "status"),
              c.held ? "DEPLOYMENT_REQUESTED" : "DEPLOYMENT_APPROVED")
        << c.columns;
    // A held request leaves exactly one approval request, and an approved one leaves none. The
    // delete at the top of the round is what makes the absolute count valid.
    EXPECT_EQ(count("SELECT count(*) FROM approval_requests"), c.held ? 1 : 0) << c.columns;
  }
}

TEST_F(StageChangeRequestTest, DirectMovesWriteTheDecisionAndAnnounceTheOutcome) {
  // An empty notification means that the move is recorded but not announced; title and message are
  // not read in that case.
  struct Case {
    std::string from;
    bool enabled_before;
    Request change;
    std::string status;
    std::string enabled_after;
    std::string activity_type;
    std::string description;
    std::optional<std::string> notification;
    std::string title;
    std::string message;
  };
  const std::string actor = user_.to_string();
  // Only Deployed and Rollbacked change serving. A rejected deployment stays off and a rejected
  // rollback stays on, so enabled_after equals enabled_before in the last two cases. Both
  // rejections share one activity type and one description.
  const std::vector<Case> cases{
      {"DEPLOYMENT_APPROVED", false, Request::Deployed, "DEPLOYED", "t", "stage_deployed",
       "Deployed feature 'checkout' to environment 'prod'", "feature_deployed",
       "Feature deployed to prod: checkout",
       actor + " deployed feature 'checkout' to environment 'prod'."},
      {"ROLLBACK_APPROVED", true, Request::Rollbacked, "ROLLBACKED", "f", "stage_rollbacked",
       "Rolled back feature 'checkout' from environment 'prod'", "feature_rolled_back",
       "Feature rolled back from prod: checkout",
       actor + " rolled back feature 'checkout' from environment 'prod'."},
      {"DEPLOYMENT_REQUESTED", false, Request::DeploymentRejected, "DEPLOYMENT_REJECTED", "f",
       "stage_rejected", "Rejected change request for feature 'checkout' environment 'prod'",
       std::nullopt, "", ""},
      {"ROLLBACK_REQUESTED", true, Request::RollbackRejected, "ROLLBACK_REJECTED", "t",
       "stage_rejected", "Rejected change request for feature 'checkout' environment 'prod'",
       std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Clearing the log and the stages makes each round's single activity and single stage its own.
    // Sent notifications are not cleared, so their number is compared with the count taken just
    // before the request.
    run("DELETE FROM activity_log");
    run("DELETE FROM features_pipeline_stages");
    const Uuid stage = add_stage(feature_, prod_, 0, c.from, c.enabled_before);
    const auto sent_before = notifications_.sent().size();

    auto answered = request(stage, c.change);
    ASSERT_TRUE(answered) << answered.error().debug();
    EXPECT_EQ(stage_column(stage, "status"), c.status);
    EXPECT_EQ(stage_column(stage, "enabled"), c.enabled_after);
    // A decision marks who decided; the request columns stay as they were.
    EXPECT_EQ(stage_column(stage, "approved_user"), user_.to_string());
    // add_stage puts the stage into its starting status without a requester, and a decision must
    // not fill one in.
    EXPECT_EQ(stage_column(stage, "requested_user"), "NULL");

    const auto stored = activities();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].type, c.activity_type);
    EXPECT_EQ(stored[0].description, c.description);
    EXPECT_EQ(stored[0].metadata["status"], c.status);
    // These two keys describe how a request was answered, so they belong to requests and must not
    // appear on direct moves.
    EXPECT_FALSE(stored[0].metadata.contains("approval"));
    EXPECT_FALSE(stored[0].metadata.contains("requested_status"));

    const auto sent = notifications_.sent();
    if (!c.notification) {
      EXPECT_EQ(sent.size(), sent_before);
    } else {
      ASSERT_EQ(sent.size(), sent_before + 1);
      const auto& notification = sent.back();
      EXPECT_EQ(notification.notification_type, *c.notification);
      EXPECT_EQ(notification.subject, c.title);
      EXPECT_EQ(notification.message, c.message);
      // The metadata names the actor under a key that depends on the move. Cases without a
      // notification never get here, so anything other than Deployed is a rollback.
      const std::string by = c.change == Request::Deployed ? "deployed_by" : "rolled_back_by";
      EXPECT_EQ(notification.metadata.value(), (nlohmann::json{
                                                   {"feature_id", feature_.to_string()},
                                                   {"feature_key", "checkout"},
                                                   {"stage_id", stage.to_string()},
                                                   {"team_id", team_.to_string()},
                                                   {"environment_id", prod_.to_string()},
                                                   {"environment_name", "prod"},
                                                   {by, actor},
                                               }));
    }
    // Rejections are published too, although they send no notification: the stage's status has
    // changed either way.
    EXPECT_EQ(published(), std::vector<std::string>{feature_.to_string()});
  }
}

TEST_F(StageChangeRequestTest, TheDirectPathRecordsTheStageIdAsPassed) {
  const Uuid stage = add_stage(feature_, prod_, 0, "DEPLOYMENT_APPROVED");
  // UUID text is read without regard to letter case, so this spelling names the same stage while
  // still differing from the canonical lower-case form.
  const std::string upper = text::to_upper_ascii(stage.to_string());

  // The fixture's helper would turn the id back into canonical form, so the service is called
  // directly.
  ASSERT_TRUE(service_->request_stage_change(upper, Request::Deployed, user_, {}));
  const auto stored = activities();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].entity_id, upper);
  EXPECT_EQ(stored[0].metadata["stage_id"], upper);
  // The announcement names the stage in its one canonical form.
  EXPECT_EQ(notifications_.sent().at(0).metadata.value()["stage_id"], stage.to_string());
}

TEST_F(StageChangeRequestTest, ARejectionWaitsForAPendingApprovalRequest) {
  // The stage is placed in DEPLOYMENT_REQUESTED directly, with no approval request behind it, so
  // the rows added below decide whether a rejection has to wait.
  const Uuid stage = add_stage(feature_, prod_, 0, "DEPLOYMENT_REQUESTED");
  const Uuid other_stage = add_stage(feature_, add_environment(team_, "staging"), 1);
  // Needed for the rows below, which take their policy_id from this table. With exactly one
  // policy, each add_request inserts exactly one row; with no policy it would insert none and
  // report nothing.
  add_approval_policy();
  const auto add_request = [&](const Uuid& named_stage, std::string_view status,
                               std::string_view change_type) {
    run("INSERT INTO approval_requests (policy_id, feature_id, change_type, change_payload, "
        "requested_by, status) SELECT id, $1, $2, jsonb_build_object('stage_id', $3::text), $4, $5 "
        "FROM approval_policies",
        feature_, change_type, named_stage.to_string(), user_, status);
  };
  // None of these waits on this stage as a stage change.
  add_request(stage, "approved", "stage_change");
  add_request(stage, "pending", "flag_update");
  add_request(other_stage, "pending", "stage_change");

  // With a pending one the rejection belongs to the approval request.
  add_request(stage, "pending", "stage_change");
  auto refused = request(stage, Request::DeploymentRejected);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::StageApprovalPending);
  EXPECT_EQ(stage_column(stage, "status"), "DEPLOYMENT_REQUESTED");
  // The approval requests were inserted straight into their table, which logs nothing, so any
  // activity here would come from the refused rejection.
  EXPECT_EQ(count("SELECT count(*) FROM activity_log"), 0);
  EXPECT_TRUE(published().empty());

  run("UPDATE approval_requests SET status = 'cancelled' WHERE status = 'pending'");
  // With no request pending any more, the rejection is a direct move again and goes through.
  ASSERT_TRUE(request(stage, Request::DeploymentRejected));
  EXPECT_EQ(stage_column(stage, "status"), "DEPLOYMENT_REJECTED");
}

TEST_F(StageChangeRequestTest, RefusedMovesLeaveNoTrace) {
  struct Case {
    std::string from;
    Request change;
    std::string message;
  };
  // Each move skips a step or starts from the wrong side: deploying before approval, rolling back
  // or rejecting where nothing was deployed or requested, asking again for what is live, and
  // finishing a rollback on an approved deployment. The message names the status found and the
  // status asked for.
  for (const auto& c : std::vector<Case>{
           {"DEPLOYMENT_REQUESTED", Request::Deployed,
            "Invalid transition: DEPLOYMENT_REQUESTED -> DEPLOYED"},
           {"NOT_DEPLOYED", Request::RollbackRequested,
            "Invalid transition: NOT_DEPLOYED -> ROLLBACK_REQUESTED"},
           {"DEPLOYED", Request::DeploymentRequested,
            "Invalid transition: DEPLOYED -> DEPLOYMENT_REQUESTED"},
           {"NOT_DEPLOYED", Request::DeploymentRejected,
            "Invalid transition: NOT_DEPLOYED -> DEPLOYMENT_REJECTED"},
           {"DEPLOYMENT_APPROVED", Request::Rollbacked,
            "Invalid transition: DEPLOYMENT_APPROVED -> ROLLBACKED"},
       }) {
    SCOPED_TRACE(c.message);
    // Only the stage has to be replaced between rounds. The refused moves write no activity and
    // send nothing, so the test-wide checks at the end of each round still hold.
    run("DELETE FROM features_pipeline_stages");
    const Uuid stage = add_stage(feature_, prod_, 0, c.from);
    auto refused = request(stage, c.change);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().text(), c.message);
    expect_nothing_written(stage, c.from);
  }
}

TEST_F(StageChangeRequestTest, StageIdsAreCheckedBeforeAnythingElse) {
  // The helper takes a Uuid and could not carry this text. The error kind tells an id that cannot
  // be parsed from one that is well formed but unknown, which gives NotFound below.
  auto malformed = service_->request_stage_change("stage-1", Request::Deployed, user_, {});
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(malformed.error().text(), "Invalid UUID format");

  const Uuid missing = Uuid::v4();
  auto absent = request(missing, Request::DeploymentRequested);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), ErrorKind::NotFound);
  // The error carries the id that was looked up, so a caller can tell which stage was missing.
  EXPECT_EQ(absent.error().id(), missing);
}

TEST_F(StageChangeRequestTest, DeploymentsNeedTheirDependenciesDeployedRollbacksDoNot) {
  const Uuid payments = add_feature(team_, "payments");
  add_dependency(feature_, payments);
  // The dependency is approved but not yet deployed. Approval is not enough: the check asks for a
  // dependency that is DEPLOYED in the same environment.
  add_stage(payments, prod_, 0, "DEPLOYMENT_APPROVED", false);
  // The message names the environment by its id and both flags by their keys, and it quotes the
  // dependency's current status.
  const std::string blocked = fmt::format(
      "Rollout blocked: 'checkout' depends on 'payments' which is not deployed in environment "
      "'{}' (status 'DEPLOYMENT_APPROVED')",
      prod_.to_string());

  // The blocked rollout is reported before the move that the stage could not make anyway.
  for (const auto& [from, change] :
       std::vector<std::pair<std::string, Request>>{{"NOT_DEPLOYED", Request::DeploymentRequested},
                                                    {"DEPLOYMENT_APPROVED", Request::Deployed},
                                                    {"NOT_DEPLOYED", Request::Deployed}}) {
    // Limited to the dependent flag's stages, because the dependency's stage must survive all the
    // rounds for the rollout to stay blocked.
    run("DELETE FROM features_pipeline_stages WHERE feature_id = $1", feature_);
    const Uuid stage = add_stage(feature_, prod_, 0, from);
    auto refused = request(stage, change);
    ASSERT_FALSE(refused) << from;
    EXPECT_EQ(refused.error().text(), blocked);
    expect_nothing_written(stage, from);
  }

  run("DELETE FROM features_pipeline_stages WHERE feature_id = $1", feature_);
  const Uuid live = add_stage(feature_, prod_, 0, "DEPLOYED", true);
  // The dependency in prod is still only approved at this point, so the success shows that a
  // rollback is not held to the deployment rule.
  ASSERT_TRUE(request(live, Request::RollbackRequested));
  EXPECT_EQ(stage_column(live, "status"), "ROLLBACK_APPROVED");

  // Served in the stage's environment, the dependency lets the deployment through.
  const Uuid staging = add_environment(team_, "staging");
  // The dependency is now deployed in staging while it remains undeployed in prod. The request
  // below passes, so the check looks at the stage's own environment.
  add_stage(payments, staging, 1, "DEPLOYED", true);
  const Uuid next = add_stage(feature_, staging, 1);
  ASSERT_TRUE(request(next, Request::DeploymentRequested));
  EXPECT_EQ(stage_column(next, "status"), "DEPLOYMENT_APPROVED");
}

TEST_F(StageChangeRequestTest, AReasonIsJudgedOnlyWhenAskedAndAJudgeExists) {
  auto engine = testing::make_judgment_engine(pool_);
  // A second service instance that has a judge. The fixture's service_ has none and is used for
  // the contrast at the end.
  auto judged = make_feature_logic(std::make_shared<logic::judgment::JudgmentService>(engine));
  // The team's own switch is turned on first, so that the cases below differ only in the reason,
  // the request flag and the service used.
  testing::set_team_ai_switches(*pool_, team_, {.justification_check = true});
  // A fatal assertion inside a lambda leaves only the lambda, so a failed request is reported here
  // while the test body carries on.
  const auto ask = [&](const Uuid& stage, const StageChangeOptions& options) {
    auto outcome = judged->request_stage_change(stage.to_string(), Request::DeploymentRequested,
                                                user_, options);
    ASSERT_TRUE(outcome) << outcome.error().debug();
  };
  const auto judgments = [&] { return count("SELECT COUNT(*) FROM ai_judgments"); };

  // Each of the two calls lacks one half: a reason without the wish to have it checked, then the
  // wish without a reason. Both succeed and neither stores a judgment.
  ask(add_stage(feature_, prod_, 0), {.reason = "release train 12"});
  ask(add_stage(feature_, add_environment(team_, "qa"), 1),
      {.justification_check_requested = true});
  EXPECT_EQ(judgments(), 0);

  const Uuid stage = add_stage(feature_, add_environment(team_, "staging"), 2);
  ask(stage, {.reason = "release train 12", .justification_check_requested = true});
  ASSERT_EQ(judgments(), 1);
  // The log already holds an activity for each earlier stage, so the right one is found by this
  // stage's id. The judgment is attached to the activity that recorded the request, not to the
  // stage.
  const Uuid activity =
      Uuid::parse(scalar("SELECT id FROM activity_log WHERE entity_id = $1", stage.to_string()))
          .value();
  auto row = engine->judgments().find_for_subject("activity", activity, "justification");
  // Two things are checked: that the lookup succeeded, and that it found a row.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->team_id, team_);
  // The judge is given the flag's key, the reason and the kind of change. The full comparison
  // makes sure that nothing else is passed along.
  EXPECT_EQ((*row)->input, (nlohmann::json{{"feature_key", "checkout"},
                                          {"reason", "release train 12"},
                                          {"reason_kind", "stage_change"}}));

  // Without an AI client the same request is simply not judged.
  const Uuid unjudged = add_stage(feature_, add_environment(team_, "perf"), 3);
  ASSERT_TRUE(request(unjudged, Request::DeploymentRequested,
                      {.reason = "release train 12", .justification_check_requested = true}));
  // The count is still 1 from the judged request, so the request through service_ succeeded
  // without adding a row.
  EXPECT_EQ(judgments(), 1);
}

TEST_F(StageChangeRequestTest, ACopyMadeByRebindChangesStagesWithEverythingItsSourceHeld) {
  auto engine = testing::make_judgment_engine(pool_);
  testing::set_team_ai_switches(*pool_, team_, {.justification_check = true});
  // Declared outside the block so that the copy outlives the instance it was made from. The source
  // is destroyed at the closing brace, and the request below therefore runs on what the copy holds
  // itself.
  std::unique_ptr<logic::FeatureLogic> copy;
  {
    auto source = make_feature_logic(std::make_shared<logic::judgment::JudgmentService>(engine));
    copy = source->rebind();
  }
  const Uuid stage = add_stage(feature_, prod_, 0);
  ASSERT_TRUE(copy->request_stage_change(
      stage.to_string(), Request::DeploymentRequested, user_,
      {.reason = "release train 12", .justification_check_requested = true}));

  // Each check below covers something the copy must have taken over: database access, the activity
  // record, the judge, the notifications and the update stream.
  EXPECT_EQ(stage_column(stage, "status"), "DEPLOYMENT_APPROVED");
  EXPECT_EQ(activities().at(0).metadata["environment_name"], "prod");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_judgments WHERE kind = 'justification'"), 1);
  EXPECT_EQ(notifications_.sent().size(), 1u);
  EXPECT_EQ(published(), std::vector<std::string>{feature_.to_string()});
}

// Both requests pass the checks made before the stage is locked; the lock then makes the second
// one meet the status the first wrote.
TEST_F(StageChangeRequestTest, OfTwoConcurrentRequestsOnOneStageExactlyOneWins) {
  const Uuid stage = add_stage(feature_, prod_, 0);

  // This transaction holds the stage's row lock, so both requests have to queue behind it. Without
  // it, one could finish before the other had even begun, and the race would not be exercised.
  auto holder = pool_->begin();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(
      holder->exec("SELECT 1 FROM features_pipeline_stages WHERE id = $1 FOR UPDATE", stage));

  // Both slots exist before the threads start, so each thread writes its own element and the
  // vector never reallocates under them. The placeholder error has a text that the checks below do
  // not accept, so a slot that was never filled is noticed.
  std::vector<Result<logic::FeatureResponse>> outcomes(
      2, fail(ServiceError::invalid_input("not run")));
  std::vector<std::thread> requests;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads may still be
    // starting. The rest is shared by reference and outlives the threads, which are joined below.
    requests.emplace_back([&, i] { outcomes[i] = request(stage, Request::DeploymentRequested); });
  }
  // Let go only once both wait for the stage's row.
  for (int i = 0;
       i < 3000 && count("SELECT count(*) FROM pg_stat_activity WHERE "
                         "wait_event_type = 'Lock' AND datname = current_database()") < 2;
       ++i) {
    // 3000 rounds of 10 ms give the requests about 30 seconds to reach the lock before the loop
    // gives up.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop also ends when its time runs out, so the count is checked again. A slow machine then
  // shows up here as a missing waiter and not as a puzzling result further down.
  EXPECT_EQ(count("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                  "datname = current_database()"),
            2);
  // Ending the transaction releases the row lock and lets the two waiting requests go on, one
  // after the other.
  ASSERT_TRUE(holder->commit());
  // The outcomes may be read only after the join, which makes the threads' writes visible here.
  for (auto& thread : requests) thread.join();

  std::size_t won = 0;
  for (const auto& outcome : outcomes) {
    if (outcome) {
      ++won;
      continue;
    }
    // No policy applies, so the winner has already written DEPLOYMENT_APPROVED. The loser must
    // report that status and not the NOT_DEPLOYED it could have read before waiting.
    EXPECT_EQ(outcome.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(outcome.error().text(),
              "Invalid transition: DEPLOYMENT_APPROVED -> DEPLOYMENT_REQUESTED");
  }
  EXPECT_EQ(won, 1u);
  EXPECT_EQ(stage_column(stage, "status"), "DEPLOYMENT_APPROVED");
  // The loser leaves no trace: there is one activity, one notification and one publication for the
  // two calls.
  EXPECT_EQ(count("SELECT count(*) FROM activity_log"), 1);
  EXPECT_EQ(notifications_.sent().size(), 1u);
  EXPECT_EQ(published().size(), 1u);
}

}  // namespace
}  // namespace quorvel::stage_change_request_test
