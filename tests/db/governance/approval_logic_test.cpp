// The approval service: reads, preview, the lookups about actors and teams, and the creation of
// stage-change requests with their change payload and risk summary.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "database/audit/activity_log.hpp"
#include "database/targeting/environment.hpp"
#include "db/approval_fixture.hpp"
#include "logic/governance/approval.hpp"

namespace quorvel::approval_logic_test {
namespace {

using logic::PolicyMatchOutcome;
using testing::kFixtureApproverRole;

// Runs the real service on the fixture's database, so rows written with plain SQL are what the
// service reads. A receiver opened with the fixture collects the announced approval events, and
// the record helpers load the feature and stage as the caller of a creation would pass them in.
class ApprovalLogicTest : public testing::ApprovalDatabaseTest {
 protected:
  // Members are initialised in the order of declaration. The channels must stay above the receiver
  // and the service, which are both made from them.
  logic::ApprovalEvents events_{logic::kApprovalEventsCapacity};
  logic::FeatureUpdates updates_{logic::kFeatureUpdatesCapacity};
  logic::ApprovalEvents::Receiver announced_ = events_.subscribe();

  std::unique_ptr<logic::ApprovalLogic> service_ = logic::new_approval_logic(
      pool_, db::FeatureRepository(pool_),
      logic::EnvironmentLogic(std::make_unique<db::EnvironmentRepository>(pool_),
                              db::ActivityLogRepository(pool_)),
      events_.sender(), updates_.sender());

  // Takes events until the receiver returns something other than an event. This empties it, so a
  // second call gives only what was sent since.
  std::vector<logic::ApprovalRequestEvent> announced() {
    std::vector<logic::ApprovalRequestEvent> events;
    for (;;) {
      auto received = announced_.try_recv();
      if (!std::holds_alternative<logic::ApprovalRequestEvent>(received)) return events;
      events.push_back(std::get<logic::ApprovalRequestEvent>(std::move(received)));
    }
  }

  // Reads the row anew on each call, so a test must change the feature before calling this. A
  // failed read throws and ends the test.
  db::Feature feature_record() {
    return db::FeatureRepository(pool_).get_feature(feature_).value();
  }

  // The first value() unwraps the database result, the second the optional row; a stage that does
  // not exist throws at the second.
  db::FeatureStageRow stage_record(const Uuid& stage) {
    return db::FeatureRepository(pool_).get_stage(stage).value().value();
  }

  void set_environment_type(const Uuid& environment, std::string_view type) {
    run("UPDATE environments SET environment_type = $2 WHERE id = $1", environment, type);
  }
};

TEST_F(ApprovalLogicTest, ReadsAnswerWhatTheStoreHolds) {
  const auto policy = add_policy(policy_input());
  const Uuid stage = Uuid::v4();
  const auto request = add_request(policy, {}, stage);

  auto read = service_->get_request(request.id);
  ASSERT_TRUE(read.has_value()) << read.error().debug();
  EXPECT_EQ(*read, request);
  const Uuid missing = Uuid::v4();
  // The error is compared as a whole, including the id that was asked for.
  EXPECT_EQ(service_->get_request(missing).error(), ServiceError::not_found(missing));

  EXPECT_EQ(service_->has_pending_stage_request(stage), true);
  // Goes through the decided states: the same request stops blocking its stage as soon as it is no
  // longer pending.
  for (const auto* status : {"approved", "rejected", "cancelled", "auto_approved"}) {
    run("UPDATE approval_requests SET status = $2 WHERE id = $1", request.id, status);
    EXPECT_EQ(service_->has_pending_stage_request(stage), false) << status;
  }
  // This one is pending and names the same stage, but a different change type does not count as a
  // stage request.
  add_request(policy, {}, stage, "flag_update");
  EXPECT_EQ(service_->has_pending_stage_request(stage), false);

  // With the two requests from above this makes 24, more than fit on one page.
  for (int i = 0; i < 22; ++i) add_request(policy);
  auto page = service_->list_requests_filtered({}, {}, {}, {});
  ASSERT_TRUE(page.has_value()) << page.error().debug();
  // Without filters or paging the first page holds 20 entries, while the total counts all 24
  // matches.
  EXPECT_EQ(page->requests.size(), 20u);
  EXPECT_EQ(page->total, 24);
}

TEST_F(ApprovalLogicTest, ThePreviewTellsWhatARequestWouldMeet) {
  add_member("first", {kFixtureApproverRole});
  // The preview leaves nobody out as requester.
  grant_role(requester_, kFixtureApproverRole);
  // Each outcome gets its own team with at most one policy, so a row of the table cannot match a
  // policy meant for another.
  const Uuid other_team = add_team("other");
  const Uuid other_environment = add_environment(other_team, "qa");
  const Uuid other_approver = add_user("other-approver");
  join_team(other_approver, other_team);
  grant_role(other_approver, kFixtureApproverRole);
  auto manual = policy_input();
  manual.team_id = other_team;
  add_policy(manual);

  auto blocked = policy_input();
  // The team has no members, so 0 approvers face 3 required ones and the policy cannot be met.
  blocked.required_approvers = 3;
  const Uuid blocked_team = add_team("blocked");
  const Uuid blocked_environment = add_environment(blocked_team, "staging");
  blocked.team_id = blocked_team;
  add_policy(blocked);
  // Has an environment but no policy, which is the other way to need no approval.
  const Uuid free_team = add_team("free");
  const Uuid free_environment = add_environment(free_team, "staging");

  auto automatic = policy_input();
  automatic.auto_approve_after_hours = 8;
  add_policy(automatic);

  struct PreviewCase {
    Uuid team;
    Uuid environment;
    std::string status;
    PolicyMatchOutcome outcome;
    std::string message;
    // Absent where no policy matched. The loop uses the same field to decide whether a policy is
    // expected in the answer.
    std::optional<std::int64_t> count;
    std::vector<std::string> warnings;
  };
  // The first row passes an environment that does not exist and still gets an answer, because
  // DEPLOYED is not a request and is settled before the environment matters. In the second row the
  // count is 2: "first" and the requester.
  const std::vector<PreviewCase> cases{
      {team_,
       Uuid::v4(),
       "DEPLOYED",
       PolicyMatchOutcome::NotRequired,
       "DEPLOYED does not require approval interception",
       {},
       {}},
      {team_,
       environment_,
       "DEPLOYMENT_REQUESTED",
       PolicyMatchOutcome::AutoApproved,
       "Matched policy will auto-approve after 8 hour(s) if still pending",
       2,
       {}},
      {other_team,
       other_environment,
       "ROLLBACK_REQUESTED",
       PolicyMatchOutcome::RequiresApproval,
       "Matched policy requires manual approval",
       1,
       {}},
      {blocked_team,
       blocked_environment,
       "DEPLOYMENT_REQUESTED",
       PolicyMatchOutcome::Blocked,
       "Matched policy cannot be satisfied with current approvers",
       0,
       {"Only 0 eligible approver(s) found for 3 required approval(s)"}},
      {free_team,
       free_environment,
       "ROLLBACK_REQUESTED",
       PolicyMatchOutcome::NotRequired,
       "No enabled approval policy matches this environment",
       {},
       {}},
  };
  for (const auto& c : cases) {
    auto preview = service_->preview_policy_match(c.team, c.environment, c.status);
    ASSERT_TRUE(preview.has_value()) << c.message << ": " << preview.error().debug();
    EXPECT_EQ(preview->outcome, c.outcome) << c.message;
    EXPECT_EQ(preview->message, c.message);
    EXPECT_EQ(preview->eligible_approver_count, c.count) << c.message;
    EXPECT_EQ(preview->warnings, c.warnings) << c.message;
    EXPECT_EQ(preview->policy.has_value(), c.count.has_value()) << c.message;
    EXPECT_EQ(preview->requested_status, c.status);
    EXPECT_EQ(preview->change_type, "stage_change");
  }
  // The same kind of unknown environment as in the first row, now with a status that does need
  // interception, is reported as missing.
  const Uuid unknown = Uuid::v4();
  auto missing = service_->preview_policy_match(team_, unknown, "DEPLOYMENT_REQUESTED");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ServiceError::not_found(unknown));
  // Another team's environment is not shown through this team's policies: it reads as missing,
  // whatever policies would match it.
  for (const auto& [team, environment] :
       {std::pair{blocked_team, environment_}, std::pair{team_, other_environment}}) {
    auto foreign = service_->preview_policy_match(team, environment, "DEPLOYMENT_REQUESTED");
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error(), ServiceError::not_found(environment));
  }
}

TEST_F(ApprovalLogicTest, LookupsTellAdministratorsMembersTeamsAndNames) {
  const Uuid admin = add_user("admin");
  run("UPDATE users SET is_admin = TRUE WHERE id = $1", admin);
  const Uuid disabled_admin = add_user("disabled-admin");
  run("UPDATE users SET is_admin = TRUE, enabled = FALSE WHERE id = $1", disabled_admin);
  EXPECT_EQ(service_->load_user_admin_flag(admin), true);
  // The flag in the row is still TRUE; a disabled account simply does not count as administrator.
  EXPECT_EQ(service_->load_user_admin_flag(disabled_admin), false);
  // An unknown user is answered with false, not with an error.
  EXPECT_EQ(service_->load_user_admin_flag(Uuid::v4()), false);

  const Uuid robot = Uuid::v4();
  // A system client has its team in its own row and no user membership, so the team lookup has to
  // consider both.
  run("INSERT INTO system_clients (id, team_id, name, expires_at) "
      "VALUES ($1, $2, 'robot', NOW() + interval '1 day')",
      robot, team_);
  const Uuid elsewhere = add_user("elsewhere");
  join_team(elsewhere, add_team("other"));
  EXPECT_EQ(service_->user_in_feature_team(feature_, requester_), true);
  EXPECT_EQ(service_->user_in_feature_team(feature_, robot), true);
  EXPECT_EQ(service_->user_in_feature_team(feature_, elsewhere), false);
  // A feature that does not exist has no team to belong to, and the answer is false.
  EXPECT_EQ(service_->user_in_feature_team(Uuid::v4(), requester_), false);

  const auto policy = add_policy(policy_input());
  // A softly deleted policy still tells its team, while an id that was never a policy gives a
  // not-found error.
  run("UPDATE approval_policies SET deleted_at = NOW() WHERE id = $1", policy.id);
  EXPECT_EQ(service_->load_policy_team_id(policy.id), team_);
  const Uuid no_policy = Uuid::v4();
  EXPECT_EQ(service_->load_policy_team_id(no_policy).error(), ServiceError::not_found(no_policy));

  const Uuid blank = add_user("blank");
  // A name of blanks counts as no name, and the id stands in for it. The unknown actor below gets
  // the same fallback, so a display name is always there in these cases.
  run("UPDATE users SET username = '   ' WHERE id = $1", blank);
  EXPECT_EQ(service_->resolve_actor_name(requester_), "requester");
  EXPECT_EQ(service_->resolve_actor_name(blank), blank.to_string());
  EXPECT_EQ(service_->resolve_actor_name(no_policy), no_policy.to_string());

  // Fields left out of the initialiser keep their defaults, so this also expects the administrator
  // to have no role names.
  EXPECT_EQ(service_->load_actor_roles(admin),
            (logic::ApprovalActorDetails{.username = "admin", .is_admin = true}));
  EXPECT_EQ(service_->load_actor_roles(requester_),
            (logic::ApprovalActorDetails{.username = "requester", .role_names = {"Requester"}}));
  // Unlike the name lookup, this one invents nothing for an unknown actor and returns an empty
  // optional.
  EXPECT_EQ(service_->load_actor_roles(Uuid::v4()), std::nullopt);
}

TEST_F(ApprovalLogicTest, AProductionRollbackCarriesItsRiskSummaryAndBothSnapshots) {
  const Uuid first = add_member("first", {kFixtureApproverRole});
  const Uuid second = add_member("second", {kFixtureApproverRole});
  // Written with a capital letter, the type still matches the production_only policy and sets the
  // production marker. The affected environment further down keeps this spelling.
  set_environment_type(environment_, "Production");
  // Three dependent features bring the dependency-heavy marker. The development test below has two
  // and does not get it.
  for (const auto* key : {"a", "b", "c"}) add_dependency(feature_, add_feature(team_, key));
  // Brings the high-traffic marker and appears unchanged in the summary text.
  run("UPDATE features SET evaluation_count_7d = 25000 WHERE id = $1", feature_);
  add_context(team_, "country");
  const Uuid stage = add_stage(feature_, environment_, 0, "DEPLOYED", true);
  auto input = policy_input();
  input.applies_to = "production_only";
  input.required_approvers = 2;
  input.allow_admin_override = true;
  const auto policy = add_policy(input);

  auto created = service_->create_stage_change_request(
      feature_record(), stage_record(stage), "ROLLBACK_REQUESTED", requester_,
      logic::StageChangeOptions{.external_ref = "OPS-1", .reason = "Errors rising"});
  ASSERT_TRUE(created.has_value()) << created.error().debug();
  // The outer result says whether the call worked, the inner optional whether a request was needed
  // at all.
  ASSERT_TRUE(created->has_value());
  const auto& request = **created;
  EXPECT_EQ(request.policy_id, policy.id);
  EXPECT_EQ(request.environment_id, environment_);
  EXPECT_EQ(request.status, db::ApprovalRequestStatus::Pending);
  EXPECT_TRUE(request.admin_override_enabled);
  EXPECT_EQ(request.routing_reason, "Role-based approvers");
  auto eligible = std::vector<Uuid>{first, second};
  // The stored list is in id order, whatever order the members were added in.
  std::sort(eligible.begin(), eligible.end());
  EXPECT_EQ(request.eligible_approver_ids, eligible);
  EXPECT_EQ(request.external_ref, "OPS-1");
  EXPECT_EQ(request.request_reason, "Errors rising");
  EXPECT_EQ(request.change_description,
            "Stage DEPLOYED -> ROLLBACK_REQUESTED for feature checkout");

  const auto& payload = request.change_payload.tree();
  // These are lists in JSON, so the order of the markers matters too. The request carries one
  // marker more than its blast radius: emergency-action appears only here.
  EXPECT_EQ(payload["risk_markers"],
            nlohmann::json({"production-impact", "emergency-action", "dependency-heavy",
                            "high-traffic", "rollback-impact"}));
  const auto& blast = payload["blast_radius"];
  EXPECT_EQ(blast["riskLevel"], "high");
  EXPECT_EQ(blast["riskMarkers"], nlohmann::json({"production-impact", "dependency-heavy",
                                                  "high-traffic", "rollback-impact"}));
  // The text repeats the counts set up above: one environment, one context, three dependents and
  // 25000 evaluations. No client was added, hence the 0.
  EXPECT_EQ(blast["summary"],
            "high risk: 1 environment, 0 client(s), 1 context(s), 3 dependent feature link(s), "
            "25000 evaluations in 7d");
  EXPECT_EQ(blast["affectedEnvironments"],
            nlohmann::json::array({{{"id", environment_.to_string()},
                                    {"name", "production"},
                                    {"environmentType", "Production"}}}));
  EXPECT_EQ(blast["warnings"], nlohmann::json::array());
  // The targets depend on the kind of request: a rollback goes to ROLLBACK_APPROVED or
  // ROLLBACK_REJECTED, a deployment to the matching deployment states.
  EXPECT_EQ(payload["rejection_target_status"], "ROLLBACK_REJECTED");
  EXPECT_EQ(payload["before"], nlohmann::json({{"status", "DEPLOYED"}}));
  // The after image shows the state once approved, not the ROLLBACK_REQUESTED that was asked for.
  EXPECT_EQ(payload["after"], nlohmann::json({{"status", "ROLLBACK_APPROVED"}}));
  EXPECT_EQ(payload["snapshot_schema_version"], 1);
  EXPECT_EQ(payload["policy"]["required_approvers"], 2);
  EXPECT_EQ(payload["policy"]["applies_to"], "production_only");
  EXPECT_EQ(payload["routing"]["admin_override_enabled"], true);
  EXPECT_EQ(payload["links"]["audit_history"],
            "/features/" + feature_.to_string() + "/edit?tab=history");

  // The after image differs from the before image in the requested stage's status alone.
  ASSERT_EQ(payload["diff"].size(), 1u);
  EXPECT_EQ(payload["diff"][0]["change_type"], "changed");
  EXPECT_EQ(payload["diff"][0]["before"], "DEPLOYED");
  EXPECT_EQ(payload["diff"][0]["after"], "ROLLBACK_APPROVED");
  EXPECT_EQ(payload["before_snapshot"]["stages"][0]["status"], "DEPLOYED");
  EXPECT_EQ(payload["after_snapshot"]["stages"][0]["status"], "ROLLBACK_APPROVED");

  auto stored = store_.get_request(request.id);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  // The object returned by the service must match the stored row in every compared field, so
  // callers need not read it again.
  EXPECT_EQ(**stored, request);
  const auto events = announced();
  // One creation gives one event, with the full request, no votes yet and the team that owns it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].request, request);
  EXPECT_TRUE(events[0].votes.empty());
  EXPECT_EQ(events[0].team_id, team_);
}

// The counterpart to the rollback above: two dependents, no recorded traffic and an environment
// that is not production, so no marker is set.
TEST_F(ApprovalLogicTest, AQuietDevelopmentDeploymentIsLowRisk) {
  // The policy has to be satisfiable, since creation is refused when too few approvers are left.
  add_member("approver", {kFixtureApproverRole});
  const Uuid development = add_environment(team_, "dev");
  for (const auto* key : {"a", "b"}) add_dependency(feature_, add_feature(team_, key));
  const Uuid stage = add_stage(feature_, development, 0);
  add_policy(policy_input());

  auto created = service_->create_stage_change_request(feature_record(), stage_record(stage),
                                                       "DEPLOYMENT_REQUESTED", requester_, {});
  ASSERT_TRUE(created.has_value() && created->has_value()) << created.error().debug();
  const auto& payload = (*created)->change_payload.tree();
  EXPECT_EQ(payload["blast_radius"]["riskLevel"], "low");
  // Missing traffic data does not raise the risk level; it adds a warning that the estimate may be
  // too low on information.
  EXPECT_EQ(payload["blast_radius"]["warnings"],
            nlohmann::json({"No recent traffic data is available; impact estimate may be "
                            "incomplete"}));
  EXPECT_EQ(payload["risk_markers"], nlohmann::json::array());
  EXPECT_EQ(payload["approval_target_status"], "DEPLOYMENT_APPROVED");
}

TEST_F(ApprovalLogicTest, CreationAnswersNoneOrRefusesWithoutWritingAnything) {
  const Uuid stage = add_stage(feature_, environment_, 0);
  // Two people hold the Approver role, but the requester is one of them. That leaves one for the
  // refusal at the end.
  add_member("only-approver", {kFixtureApproverRole});
  grant_role(requester_, kFixtureApproverRole);

  // No request is needed for a move that is not a request, or without a covering policy.
  for (const auto* status : {"DEPLOYED", "NOT_DEPLOYED", "DEPLOYMENT_REQUESTED"}) {
    auto none = service_->create_stage_change_request(feature_record(), stage_record(stage), status,
                                                      requester_, {});
    ASSERT_TRUE(none.has_value()) << status << ": " << none.error().debug();
    EXPECT_FALSE(none->has_value()) << status;
  }
  // Two policies that do not apply, one switched off and one bound to another environment. Neither
  // may turn the empty answer into a request.
  auto disabled = policy_input();
  disabled.enabled = false;
  add_policy(disabled);
  auto elsewhere = policy_input();
  elsewhere.applies_to = "specific_environments";
  elsewhere.environment_ids = std::vector<Uuid>{Uuid::v4()};
  add_policy(elsewhere);
  auto still_none = service_->create_stage_change_request(feature_record(), stage_record(stage),
                                                          "DEPLOYMENT_REQUESTED", requester_, {});
  ASSERT_TRUE(still_none.has_value());
  EXPECT_FALSE(still_none->has_value());

  // The requester never approves their own change: one approver left for two approvals.
  auto strict = policy_input();
  // This policy does apply, and the outcome changes from an empty answer to an error: a needed
  // approval that cannot be reached must not let the change pass as if none were needed.
  strict.required_approvers = 2;
  add_policy(strict);
  auto refused = service_->create_stage_change_request(feature_record(), stage_record(stage),
                                                       "DEPLOYMENT_REQUESTED", requester_, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            ServiceError::invalid_input("Approval request cannot be created: only 1 eligible "
                                        "approver(s) found for 2 required approval(s)"));
  // Covers all the calls above, since none of them may leave a row or an event behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests"), 0);
  EXPECT_TRUE(announced().empty());
}

}  // namespace
}  // namespace quorvel::approval_logic_test
