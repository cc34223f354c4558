// Approve, reject and cancel over HTTP: the refusals before the service, the service's
// refusals as answers, the request answered after each action with its votes, policy, AI risk,
// effective approvals and diff, and an action that is stored answered 200 even when what the
// answer shows cannot all be read back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/governance/approval_fixture.hpp"
#include "support/log_capture.hpp"

namespace quorvel::testing::approval_actions_test {
namespace {

using approval_fixture::Person;
using approval_fixture::quoted;
using nlohmann::json;
using team_member_fixture::expect_error;

class ApprovalActionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = new TestApp();
    team_ = new Uuid(team_member_fixture::add_team(*app_, "Payments"));
    using approval_fixture::kApproverRole;
    using approval_fixture::kRequesterRole;
    cast_ = new Cast{
        .requester = approval_fixture::sign_up(*app_, "req", {kRequesterRole}),
        .first = approval_fixture::sign_up(*app_, "first", {kApproverRole}),
        .second = approval_fixture::sign_up(*app_, "second", {kApproverRole}),
        .member = approval_fixture::sign_up(*app_, "member", {}),
        .outsider = approval_fixture::sign_up(*app_, "outsider", {kApproverRole}),
    };
    for (const auto* person : {&cast_->requester, &cast_->first, &cast_->second, &cast_->member}) {
      approval_fixture::join(*app_, *person, *team_);
    }
    policy_ = new Uuid(approval_fixture::add_policy(*app_, *team_, 2));
  }
  static void TearDownTestSuite() {
    delete policy_;
    delete cast_;
    delete team_;
    delete app_;
  }

  Uuid new_request() { return approval_fixture::request_deployment(*app_, *team_, cast_->requester); }

  HttpReply act(const Uuid& request, std::string_view action, const Person& who,
                std::optional<json> body = json::object()) {
    return act_at(request.to_string(), action, who, std::move(body));
  }
  HttpReply act_at(std::string_view request, std::string_view action, const Person& who,
                   std::optional<json> body = json::object()) {
    return app_->request("POST",
                         fmt::format("/api/v1/approval-requests/{}/{}", request, action),
                         who.token, std::move(body));
  }

  std::string value(const std::string& sql) { return app_->scalar(sql).value_or("<null>"); }
  std::string votes_of(const Uuid& request) {
    return value(fmt::format("SELECT count(*) FROM approval_votes WHERE request_id = {}",
                             quoted(request)));
  }
  std::string status_of(const Uuid& request) {
    return value(
        fmt::format("SELECT status FROM approval_requests WHERE id = {}", quoted(request)));
  }

  struct Cast {
    Person requester, first, second, member, outsider;
  };
  static TestApp* app_;
  static Uuid* team_;
  static Cast* cast_;
  static Uuid* policy_;
};

TestApp* ApprovalActionsTest::app_ = nullptr;
Uuid* ApprovalActionsTest::team_ = nullptr;
ApprovalActionsTest::Cast* ApprovalActionsTest::cast_ = nullptr;
Uuid* ApprovalActionsTest::policy_ = nullptr;

// Refused before the service: the body, the path id; then an unknown request. Nothing stored.
TEST_F(ApprovalActionsTest, RefusalsBeforeAndOfTheServiceStoreNothing) {
  const Uuid request = new_request();
  const std::string path = "/api/v1/approval-requests/" + request.to_string() + "/approve";
  const auto auth = bearer_header(cast_->first.token);

  auto reply = app_->request("POST", path, cast_->first.token);  // no body at all
  EXPECT_EQ(reply.status, 400u) << reply.body;
  Headers text_body = auth;
  text_body.emplace_back("Content-Type", "text/plain");
  reply = app_->client().request("POST", path, text_body, "{}");
  EXPECT_EQ(reply.status, 400u) << reply.body;
  reply = act(request, "approve", cast_->first, json{{"comment", 5}});
  EXPECT_EQ(reply.status, 400u) << reply.body;
  reply = app_->client().request("POST", path,
                                 [&] {
                                   Headers h = auth;
                                   h.emplace_back("Content-Type", "application/json");
                                   return h;
                                 }(),
                                 R"({"comment": "a", "comment": "b"})");
  EXPECT_EQ(reply.status, 400u) << reply.body;
  EXPECT_NE(reply.body.find("duplicate field `comment`"), std::string::npos) << reply.body;

  for (const auto action : {"approve", "reject", "cancel"}) {
    expect_error(act_at("abc", action, cast_->first), 400, "invalid_input", "invalid request_id");
    const Uuid unknown = Uuid::v4();
    expect_error(act(unknown, action, cast_->first), 404, "not_found",
                 "Record not found for id " + unknown.to_string());
  }
  // A vote by the requester, by someone without the Approver role, by someone of another team.
  // The frame writes this refusal's word as its error, as it does for every kind of its own.
  expect_error(act(request, "approve", cast_->requester), 403, "self_approval_not_allowed",
               "Requesters cannot approve their own request");
  expect_error(act(request, "reject", cast_->member), 400, "invalid_input",
               "User does not have 'Approver' role required to vote on approval requests");
  reply = act(request, "approve", cast_->outsider);
  EXPECT_EQ(reply.status, 400u) << reply.body;
  expect_error(act(request, "cancel", cast_->outsider), 400, "invalid_input",
               "User is not a member of the team that owns this approval request");

  EXPECT_EQ(votes_of(request), "0");
  EXPECT_EQ(status_of(request), "pending");
}

// Two approvals decide; the answer after each vote shows the votes with the snapshot they
// reviewed; a second vote of one voter and a vote on a decided request are refused.
TEST_F(ApprovalActionsTest, VotesUntilApprovedAreAnsweredWithTheRequest) {
  const Uuid request = new_request();
  auto reply = act(request, "approve", cast_->first, json{{"comment", ""}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  auto body = reply.json();
  EXPECT_EQ(body["id"], request.to_string());
  EXPECT_EQ(body["status"], "pending");
  EXPECT_EQ(body["approvedCount"], 1);
  EXPECT_TRUE(body["executedAt"].is_null());
  ASSERT_EQ(body["votes"].size(), 1u);
  EXPECT_EQ(body["votes"][0]["approverId"], cast_->first.id.to_string());
  EXPECT_EQ(body["votes"][0]["vote"], "approve");
  EXPECT_EQ(body["votes"][0]["comment"], "");
  EXPECT_EQ(body["votes"][0]["reviewedSnapshotId"], body["changeDiff"]["snapshotId"]);
  EXPECT_EQ(body["policy"]["id"], policy_->to_string());
  EXPECT_EQ(body["policy"]["requiredApprovers"], 2);
  EXPECT_TRUE(body["policy"]["deletedAt"].is_null());
  EXPECT_EQ(body["requiredApprovalsEffective"], 2);
  EXPECT_TRUE(body["aiRisk"].is_null());
  EXPECT_EQ(body["approvalSource"], "quorvel");
  EXPECT_EQ(body["changeDiff"]["malformed"], false);
  EXPECT_EQ(body["changeDiff"]["rawSnapshot"], body["changePayload"]);

  expect_error(act(request, "approve", cast_->first), 409, "conflict", "vote");

  // The comment in the sequence form of the body.
  reply = act(request, "approve", cast_->second, json::array({"ship it"}));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  body = reply.json();
  EXPECT_EQ(body["status"], "approved");
  EXPECT_EQ(body["approvedCount"], 2);
  EXPECT_TRUE(body["executedAt"].is_string());
  ASSERT_EQ(body["votes"].size(), 2u);
  EXPECT_EQ(body["votes"][1]["comment"], "ship it");
  EXPECT_EQ(body["votes"][0]["reviewedSnapshotId"], body["votes"][1]["reviewedSnapshotId"]);

  // Whether the request is open is asked before who votes.
  for (const auto action : {"approve", "reject", "cancel"}) {
    expect_error(act(request, action, cast_->requester), 400, "invalid_input",
                 "Request is already resolved");
  }
  EXPECT_EQ(votes_of(request), "2");
}

// One reject closes the request whatever the approvals; executedAt stays empty.
TEST_F(ApprovalActionsTest, RejectClosesAtOnce) {
  const Uuid request = new_request();
  ASSERT_EQ(act(request, "approve", cast_->first).status, 200u);
  const auto reply = act(request, "reject", cast_->second, json{{"comment", nullptr}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto body = reply.json();
  EXPECT_EQ(body["status"], "rejected");
  EXPECT_EQ(body["rejectedCount"], 1);
  EXPECT_TRUE(body["executedAt"].is_null());
  EXPECT_TRUE(body["votes"][1]["comment"].is_null());
}

// Cancel ignores any body; a soft-deleted policy is still shown, with its deletion time.
TEST_F(ApprovalActionsTest, CancelShowsTheSoftDeletedPolicy) {
  const Uuid policy = approval_fixture::add_policy(*app_, *team_, 1);
  const Uuid request = new_request();
  app_->execute(fmt::format("UPDATE approval_requests SET policy_id = {} WHERE id = {}",
                            quoted(policy), quoted(request)));
  app_->execute(fmt::format("UPDATE approval_policies SET deleted_at = NOW() WHERE id = {}",
                            quoted(policy)));
  const auto reply = act(request, "cancel", cast_->requester, json{{"anything", 1}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto body = reply.json();
  EXPECT_EQ(body["status"], "cancelled");
  EXPECT_EQ(body["policy"]["id"], policy.to_string());
  EXPECT_TRUE(body["policy"]["deletedAt"].is_string()) << reply.body;
  EXPECT_EQ(status_of(request), "cancelled");
}

// A raised requirement counts only the approvals still reachable; without a raise, with an
// empty eligible list or once decided, nothing is counted.
TEST_F(ApprovalActionsTest, RequiredApprovalsEffectiveFollowsTheReachableApprovals) {
  const Uuid request = new_request();
  // Routed to the two approvers of the team; AI risk asks for five.
  EXPECT_EQ(value(fmt::format(
                "SELECT cardinality(eligible_approver_ids) FROM approval_requests WHERE id = {}",
                quoted(request))),
            "2");
  app_->execute(fmt::format(
      "UPDATE approval_requests SET required_approvers_override = 5 WHERE id = {}",
      quoted(request)));
  auto reply = act(request, "approve", cast_->first);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // One given plus one who could still approve: two are reachable, the policy asks two.
  EXPECT_EQ(reply.json()["requiredApprovalsEffective"], 2) << reply.body;

  const Uuid unrouted = new_request();
  app_->execute(fmt::format(
      "UPDATE approval_requests SET required_approvers_override = 5, "
      "eligible_approver_ids = '{{}}' WHERE id = {}",
      quoted(unrouted)));
  reply = act(unrouted, "cancel", cast_->requester);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.json()["requiredApprovalsEffective"], 5) << reply.body;
}

// The AI risk judgment of the request is shown; a failed lookup leaves it null and is logged.
TEST_F(ApprovalActionsTest, AiRiskIsShownAndItsFailureOnlyLogged) {
  const Uuid request = new_request();
  app_->execute(fmt::format(
      "INSERT INTO ai_judgments (id, team_id, subject_type, subject_id, kind, status, input, "
      "input_hash, model, derived, completed_at) VALUES ({}, {}, 'approval_request', {}, "
      "'approval_risk', 'done', '{{}}', 'h', 'judge-1', "
      "'{{\"level\": \"high\", \"reasons\": [\"prod\"], \"signals\": {{\"n\": 1}}}}', "
      "'2024-05-01T12:00:00Z')",
      quoted(Uuid::v4()), quoted(*team_), quoted(request)));
  auto reply = act(request, "approve", cast_->first);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.json()["aiRisk"],
            json::parse(R"({"status":"done","level":"high","reasons":["prod"],)"
                        R"("signals":{"n":1},"model":"judge-1",)"
                        R"("assessedAt":"2024-05-01T12:00:00Z"})"));

  LogCapture logs;
  app_->execute("ALTER TABLE ai_judgments RENAME TO ai_judgments_away");
  reply = act(request, "approve", cast_->second);
  app_->execute("ALTER TABLE ai_judgments_away RENAME TO ai_judgments");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.json()["status"], "approved");
  EXPECT_TRUE(reply.json()["aiRisk"].is_null());
  bool warned = false;
  for (const auto& record : logs.records()) {
    warned |= record.level == spdlog::level::warn &&
              record.target == "cindral_backend::rest::approval" &&
              record.message.starts_with("Could not load AI risk assessments: ");
  }
  EXPECT_TRUE(warned);
}

// Once the cancellation is stored, reads of the answer that fail leave the answer 200 with
// what could be read: no votes, or no policy, and a warning. (They used to answer an error for
// a cancellation that had happened, so a retry met "Request is already resolved".)
TEST_F(ApprovalActionsTest, StoredActionIsAnsweredWhenItsReadsFail) {
  struct Case {
    const char* name;
    const char* break_sql;
    const char* mend_sql;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"votes", "ALTER TABLE approval_votes RENAME TO approval_votes_away",
       "ALTER TABLE approval_votes_away RENAME TO approval_votes",
       "Could not load votes of approval request "},
      // The policy table goes away in the cancelling transaction itself, after every read of
      // the service, so only the answer's read meets it.
      {"policy",
       "CREATE FUNCTION hide_policies() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "ALTER TABLE approval_policies RENAME TO approval_policies_away; RETURN NEW; END $$; "
       "CREATE TRIGGER hide_policies AFTER UPDATE ON approval_requests "
       "FOR EACH ROW WHEN (NEW.status = 'cancelled') EXECUTE FUNCTION hide_policies()",
       "ALTER TABLE approval_policies_away RENAME TO approval_policies; "
       "DROP TRIGGER hide_policies ON approval_requests; DROP FUNCTION hide_policies()",
       "Could not load approval policy "},
  };
  for (const auto& c : cases) {
    const Uuid request = new_request();
    ASSERT_EQ(act(request, "approve", cast_->first).status, 200u) << c.name;
    LogCapture logs;
    app_->execute(c.break_sql);
    const auto reply = act(request, "cancel", cast_->requester);
    app_->execute(c.mend_sql);
    ASSERT_EQ(reply.status, 200u) << c.name << ": " << reply.body;
    const auto body = reply.json();
    EXPECT_EQ(body["status"], "cancelled") << c.name;
    EXPECT_EQ(status_of(request), "cancelled") << c.name;
    if (std::string_view(c.name) == "votes") {
      EXPECT_EQ(body["votes"], json::array()) << c.name;
      EXPECT_EQ(body["policy"]["id"], policy_->to_string()) << c.name;
    } else {
      EXPECT_EQ(body["votes"].size(), 1u) << c.name;
      EXPECT_TRUE(body["policy"].is_null()) << c.name;
      // The policy's copy in the change payload still says how many approvals it needed.
      EXPECT_EQ(body["requiredApprovalsEffective"], 2) << c.name;
    }
    bool warned = false;
    for (const auto& record : logs.records()) {
      warned |= record.level == spdlog::level::warn &&
                record.target == "cindral_backend::rest::approval" &&
                record.message.starts_with(c.warning);
    }
    EXPECT_TRUE(warned) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::testing::approval_actions_test
