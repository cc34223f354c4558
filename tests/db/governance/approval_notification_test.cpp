// Approvals announced to the team's people: the texts and metadata of the "stage_change_approved"
// notification, the approver's name and its fallbacks, which decisions send one, and an approval
// reaching its audience by e-mail through the notification service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/integrations/notification.hpp"
#include "db/approval_decision_fixture.hpp"
#include "logic/integrations/notification.hpp"
#include "support/encryption_keys.hpp"
#include "support/integrations/fake_smtp_server.hpp"
#include "support/process.hpp"
#include "support/test_certificates.hpp"

namespace quorvel::approval_notification_test {
namespace {

using nlohmann::json;
using testing::kFixtureApproverRole;
using testing::kFixtureRequesterRole;
using testing::kFixtureTeamAdminRole;

// Checks what the approval service hands to its notification sender, first by announcing
// hand-altered requests directly and then by making real decisions on stored ones. The fixture's
// `notifications_` collects what a service from a plain make_service() sends and keeps it for the
// whole test, so a case notes the size before it acts and reads the tail through sent_since(). The
// policy is stored in SetUp() after the base set-up, and one approving vote satisfies it. The last
// test swaps the collector for the real notification service and reads the result from a fake SMTP
// server and the delivery rows.
class ApprovalNotificationTest : public testing::ApprovalDecisionTest {
 protected:
  void SetUp() override {
    ApprovalDecisionTest::SetUp();
    policy_ = add_policy(policy_input());
  }

  // Writes the name columns straight into the user's row. Tests call it before the decision,
  // because the announcement's text is built from the names stored at that time.
  void name_user(const Uuid& user, std::string_view first, std::string_view last) {
    run("UPDATE users SET first_name = $2, last_name = $3 WHERE id = $1", user, first, last);
  }

  // What was handed over since `before` notifications had been.
  std::vector<logic::NotificationRequest> sent_since(std::size_t before) const {
    // The list is held in a local so that both iterators come from the same object. `before` must
    // not exceed its size: with 3 noted earlier and 4 now, the result holds just the fourth.
    auto sent = notifications_.sent();
    return {sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()};
  }

  // Built while the fixture is constructed, before SetUp() runs, so make_service() can rely on the
  // base class's constructor but not on its set-up.
  std::shared_ptr<const logic::ApprovalLogic> service_ = make_service();
  db::ApprovalPolicy policy_;
};

// The notification every case must carry whatever its texts: its type, the team, no actor and
// no recipients named (the type's audience decides).
void expect_team_wide(const logic::NotificationRequest& sent, const Uuid& team) {
  EXPECT_EQ(sent.notification_type, "stage_change_approved");
  EXPECT_EQ(sent.team_id, team);
  EXPECT_FALSE(sent.actor_id.has_value());
  // Tests that the optional is unset. An empty list would fail here, since it would name an
  // audience of nobody instead of leaving the choice to the type.
  EXPECT_FALSE(sent.recipient_user_ids.has_value());
}

// Calls the announcement directly on altered copies of one stored request, so combinations of
// status, approver and environment can be tried without a decision that leads to them.
TEST_F(ApprovalNotificationTest, TextsAndMetadataFollowTheApproverAndTheEnvironment) {
  const Uuid ann = add_member("ann", {kFixtureApproverRole});
  name_user(ann, "Ann", "Lee");
  const Uuid staging = add_environment(team_, "staging");
  // An id with no environment row behind it: the metadata can still carry the id, but there is no
  // name to put in the texts.
  const Uuid gone = Uuid::v4();
  const Uuid unknown_flag = Uuid::v4();
  // Stored once and copied by each case. The copies keep its id, which is why the expected
  // `approval_request_id` is the same throughout.
  const auto stored = add_stage_request(policy_, stage_payload(stage_));

  using Status = db::ApprovalRequestStatus;
  struct Case {
    std::string name;
    Status status;
    std::optional<Uuid> approver;
    std::optional<Uuid> request_environment;
    json payload_environment;  // the payload's environment_id member; null leaves it out
    bool rollback;
    bool unknown_flag;
    std::string subject;
    std::string message;
    // A null here means the member must be present with a null value; leaving it out of the
    // metadata would fail the comparison.
    json environment_id;
    json environment_name;
  };
  const std::string flag_id = unknown_flag.to_string();
  // The request's own environment wins, then the payload's if it is a string holding a UUID, else
  // there is none. With production on the request and staging in the payload the subject says "in
  // production"; with the payload alone it says "in staging". The texts need the name, so an id
  // without a row drops the "in ..." part from them while the metadata keeps the id.
  const std::vector<Case> cases = {
      {"approver, environment of the request", Status::Approved, ann, environment_, nullptr, false,
       false, "Feature deployment request approved in production: checkout",
       "Ann Lee approved the deployment request for feature 'checkout' in environment "
       "'production'.",
       environment_.to_string(), "production"},
      {"approver, no environment", Status::Approved, ann, std::nullopt, nullptr, false, false,
       "Feature deployment request approved: checkout",
       "Ann Lee approved the deployment request for feature 'checkout'.", nullptr, nullptr},
      {"auto-approved, environment from the payload", Status::AutoApproved, std::nullopt,
       std::nullopt, staging.to_string(), false, false,
       "Feature deployment request auto-approved in staging: checkout",
       "The deployment request for feature 'checkout' was auto-approved in environment "
       "'staging'.",
       staging.to_string(), "staging"},
      {"auto-approved rollback, no environment", Status::AutoApproved, std::nullopt, std::nullopt,
       nullptr, true, false, "Feature rollback request auto-approved: checkout",
       "The rollback request for feature 'checkout' was auto-approved.", nullptr, nullptr},
      {"approved without approver, environment", Status::Approved, std::nullopt, environment_,
       nullptr, false, false, "Feature deployment request approved in production: checkout",
       "A deployment request was approved for feature 'checkout' in environment 'production'.",
       environment_.to_string(), "production"},
      {"approved rollback without approver or environment", Status::Approved, std::nullopt,
       std::nullopt, nullptr, true, false, "Feature rollback request approved: checkout",
       "A rollback request was approved for feature 'checkout'.", nullptr, nullptr},
      {"the request's environment before the payload's", Status::Approved, std::nullopt,
       environment_, staging.to_string(), false, false,
       "Feature deployment request approved in production: checkout",
       "A deployment request was approved for feature 'checkout' in environment 'production'.",
       environment_.to_string(), "production"},
      {"payload environment not a UUID", Status::Approved, std::nullopt, std::nullopt, "staging",
       false, false, "Feature deployment request approved: checkout",
       "A deployment request was approved for feature 'checkout'.", nullptr, nullptr},
      {"payload environment not a string", Status::Approved, std::nullopt, std::nullopt, 42, false,
       false, "Feature deployment request approved: checkout",
       "A deployment request was approved for feature 'checkout'.", nullptr, nullptr},
      {"environment gone: its id without a name", Status::Approved, std::nullopt, gone, nullptr,
       false, false, "Feature deployment request approved: checkout",
       "A deployment request was approved for feature 'checkout'.", gone.to_string(), nullptr},
      {"flag unreadable: its id for the key", Status::Approved, ann, environment_, nullptr, false,
       true, "Feature deployment request approved in production: " + flag_id,
       "Ann Lee approved the deployment request for feature '" + flag_id +
           "' in environment 'production'.",
       environment_.to_string(), "production"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = stored;
    request.status = c.status;
    // Overwrites whatever environment the stored request carries, so that a case with nullopt
    // tests the payload or the absence of both.
    request.environment_id = c.request_environment;
    auto payload = stage_payload(stage_, c.rollback);
    // The member is added after the payload is built, and with its raw JSON type, which lets a
    // case pass the number 42 or a string that is no UUID.
    if (!c.payload_environment.is_null()) payload["environment_id"] = c.payload_environment;
    request.change_payload = std::move(payload);
    // Changes the copy and not the row. With no flag to read, the flag's id takes the place of
    // "checkout" in subject, message and `feature_key`.
    if (c.unknown_flag) request.feature_id = unknown_flag;
    const auto before = notifications_.sent().size();

    // The approver is an argument of its own, so an approved request can be announced with nobody
    // named. The wording then turns from "Ann Lee approved the ..." to "A deployment request was
    // approved ...".
    service_->notify_stage_change_approved(request, team_, c.approver);

    const auto sent = sent_since(before);
    // Fatal, because the lines below index the first element.
    ASSERT_EQ(sent.size(), 1u);
    expect_team_wide(sent[0], team_);
    EXPECT_EQ(sent[0].subject, c.subject);
    EXPECT_EQ(sent[0].message, c.message);
    const bool auto_approved = c.status == Status::AutoApproved;
    // Compares the whole object, so an additional member fails as well as a missing or wrong one.
    // `approved_by` is null when no approver was passed, and `status` and `auto_approved` must
    // agree with each other.
    EXPECT_EQ(sent[0].metadata, (json{
                                    {"approval_request_id", stored.id.to_string()},
                                    {"feature_id", request.feature_id.to_string()},
                                    {"feature_key", c.unknown_flag ? flag_id : "checkout"},
                                    {"team_id", team_.to_string()},
                                    {"environment_id", c.environment_id},
                                    {"environment_name", c.environment_name},
                                    {"approved_by", c.approver ? json("Ann Lee") : json()},
                                    {"auto_approved", auto_approved},
                                    {"status", auto_approved ? "auto_approved" : "approved"},
                                }));
  }
}

// The names are trimmed and the non-blank ones joined by a space; if nothing is left the user name
// is taken, and if that is blank too, or the user does not exist, the id. So " Ann " with an empty
// last name gives "Ann", and " " with a tab gives "ann.l".
TEST_F(ApprovalNotificationTest, TheApproverIsNamedByNamesElseUserNameElseId) {
  auto request = add_stage_request(policy_, stage_payload(stage_));
  request.status = db::ApprovalRequestStatus::Approved;
  // Without an environment the message ends after the flag's key, so the approver's name is the
  // one part that varies between the cases.
  request.environment_id = std::nullopt;

  struct Case {
    std::string name;
    std::string username;
    std::string first;
    std::string last;
    bool exists;
    std::string expected;  // empty: the approver's id
  };
  const std::vector<Case> cases = {
      {"first and last name", "ann.lee", "Ann", "Lee", true, "Ann Lee"},
      {"first name only, trimmed", "ann.first", " Ann ", "", true, "Ann"},
      {"last name only", "lee.last", "", "Lee", true, "Lee"},
      {"blank names: the user name", "ann.l", " ", "\t", true, "ann.l"},
      {"blank names and user name: the id", " ", "", "", true, ""},
      {"no such user: the id", "", "", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For an existing user this random id merely makes the name given to add_user() unique and is
    // then replaced by the real one. For the missing user it stays, and must come back as the
    // name.
    Uuid approver = Uuid::v4();
    if (c.exists) {
      approver = add_user("user-" + approver.to_string());
      // Puts the case's names into the row exactly as written, blanks included, so that the
      // trimming has to happen when they are read.
      run("UPDATE users SET username = $2, first_name = $3, last_name = $4 WHERE id = $1", approver,
          c.username, c.first, c.last);
    }
    // Settled here and not in the table, since the id does not exist until the case runs.
    const std::string expected = c.expected.empty() ? approver.to_string() : c.expected;
    const auto before = notifications_.sent().size();

    service_->notify_stage_change_approved(request, team_, approver);

    const auto sent = sent_since(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message,
              expected + " approved the deployment request for feature 'checkout'.");
    // The metadata follows the same fallbacks as the message, down to the id as text.
    EXPECT_EQ(sent[0].metadata.value()["approved_by"], expected);
  }
}

// An announcement needs both the change type "stage_change" and a `next_status` that is a
// deployment or rollback request. The cases break one of these at a time.
TEST_F(ApprovalNotificationTest, RequestsOfNoDeploymentOrRollbackKindSendNothing) {
  auto base = add_stage_request(policy_, stage_payload(stage_));
  // The status is an approved one, so it cannot be the reason that nothing is sent.
  base.status = db::ApprovalRequestStatus::Approved;
  const Uuid ann = add_member("ann", {kFixtureApproverRole});

  struct Case {
    std::string name;
    std::string change_type;
    json payload;
  };
  // The first case keeps a valid payload, so the change type alone must stop it. The last holds
  // the right word inside an array, which must be turned down without being read as an object.
  const std::vector<Case> cases = {
      {"another change type", "flag_update", stage_payload(stage_)},
      {"a stage change to a status that is no request", "stage_change",
       json{{"stage_id", stage_.to_string()}, {"next_status", "DEPLOYED"}}},
      {"next_status not a string", "stage_change",
       json{{"stage_id", stage_.to_string()}, {"next_status", 1}}},
      {"payload not an object", "stage_change", json::array({"DEPLOYMENT_REQUESTED"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = base;
    request.change_type = c.change_type;
    request.change_payload = c.payload;
    service_->notify_stage_change_approved(request, team_, ann);
    // Repeated without an approver, since that path builds a different sentence and must stay
    // silent as well.
    service_->notify_stage_change_approved(request, team_, std::nullopt);
  }
  // One check covers all eight calls, because nothing in this test is meant to send.
  EXPECT_TRUE(notifications_.sent().empty());
}

// Each way of deciding, on a request of its own: how many notifications it sends and, for the
// one an approval sends, the request it names and its message.
TEST_F(ApprovalNotificationTest, EachApprovalSendsOneAndOtherDecisionsNone) {
  // The two voters get different full names so that the message shows whose vote decided.
  const Uuid voter = add_member("voter", {kFixtureApproverRole});
  name_user(voter, "Vera", "Voss");
  const Uuid second = add_member("second", {kFixtureApproverRole});
  name_user(second, "Sam", "Stone");
  // Acts for the outside system in the external approvals. The messages expected there name
  // neither this user nor "Jane Ops".
  const Uuid integration = add_user("jira-integration");
  auto two_votes_input = policy_input();
  // With two approvals required, the first vote leaves the request pending.
  two_votes_input.required_approvers = 2;
  const auto two_votes = add_policy(two_votes_input);

  struct Case {
    std::string name;
    // Decides a request on `stage` and answers its id; it fails the test when it fails.
    std::function<Uuid(const Uuid& stage)> decide;
    std::string message;  // empty: nothing is sent
    std::string status;
  };
  // Generic because the service's calls return different result types. The error is read only when
  // the check fails, as the streamed part is not evaluated otherwise.
  const auto ok = [](const auto& result) {
    EXPECT_TRUE(result.has_value()) << result.error().debug();
  };
  // The lambdas capture the test's locals by reference and run in the loop below, while those are
  // still alive. Each creates its request, decides it and returns the id for the metadata check.
  const std::vector<Case> cases = {
      {"approved by the deciding vote",
       [&](const Uuid& stage) {
         auto request = add_stage_request(policy_, stage_payload(stage), {voter});
         ok(service_->approve_request(request.id, voter, std::nullopt));
         return request.id;
       },
       "Vera Voss approved the deployment request for feature 'checkout' in environment "
       "'production'.",
       "approved"},
      {"a vote that leaves the request pending",
       [&](const Uuid& stage) {
         auto request = add_stage_request(two_votes, stage_payload(stage), {voter, second});
         ok(service_->approve_request(request.id, voter, std::nullopt));
         return request.id;
       },
       "", ""},
      {"approved by the second of two votes: its voter decided",
       [&](const Uuid& stage) {
         auto request = add_stage_request(two_votes, stage_payload(stage), {voter, second});
         ok(service_->approve_request(request.id, voter, std::nullopt));
         // Both votes fall within the same count, so the single notification expected, in Sam's
         // name, also shows that Vera's earlier vote sent none.
         ok(service_->approve_request(request.id, second, std::nullopt));
         return request.id;
       },
       "Sam Stone approved the deployment request for feature 'checkout' in environment "
       "'production'.",
       "approved"},
      {"rejected by a vote",
       [&](const Uuid& stage) {
         auto request = add_stage_request(policy_, stage_payload(stage), {voter});
         ok(service_->reject_request(request.id, voter, std::nullopt));
         return request.id;
       },
       "", ""},
      {"cancelled",
       [&](const Uuid& stage) {
         auto request = add_stage_request(policy_, stage_payload(stage));
         ok(service_->cancel_request(request.id, requester_));
         return request.id;
       },
       "", ""},
      {"auto-approved",
       [&](const Uuid& stage) {
         auto request = add_stage_request(policy_, stage_payload(stage));
         // No user takes part in this decision, so the message has the passive "was auto-approved"
         // and the status differs from a voted approval.
         ok(service_->auto_approve_due_request(request));
         return request.id;
       },
       "The deployment request for feature 'checkout' was auto-approved in environment "
       "'production'.",
       "auto_approved"},
      {"approved by reconciliation",
       [&](const Uuid& stage) {
         auto request = add_stage_request(policy_, stage_payload(stage), {voter});
         // The request is made to ask for two votes while it will hold one. `policy_` is content
         // with one, and the reconciliation is expected to find that vote enough and approve.
         EXPECT_TRUE(store_.set_required_approvers_override(request.id, 2).value());
         // The counter and the vote row are written by hand and must agree. Voting through
         // approve_request() would bring in that call's own decision and announcement.
         run("UPDATE approval_requests SET approved_count = 1 WHERE id = $1", request.id);
         run("INSERT INTO approval_votes (request_id, approver_id, vote) "
             "VALUES ($1, $2, 'approve')",
             request.id, voter);
         auto reconciled = service_->reconcile_requirements(request);
         ok(reconciled);
         // A successful call may still return an empty optional, so the inner value is required
         // too.
         EXPECT_TRUE(reconciled && reconciled->has_value());
         return request.id;
       },
       "A deployment request was approved for feature 'checkout' in environment 'production'.",
       "approved"},
      {"approved from outside while pending",
       [&](const Uuid& stage) {
         auto request = add_stage_request(policy_, stage_payload(stage));
         // Addresses the stage and not a request; the service has to find the one pending there.
         // The announcement then names that request, which the id returned below verifies.
         ok(service_->approve_externally(stage, logic::ExternalApproval{
                                                    .approver_name = "Jane Ops",
                                                    .source = "jira",
                                                    .external_approver = {{"account_id", "a-1"}},
                                                    .details = json::object(),
                                                    .actor_id = integration,
                                                }));
         return request.id;
       },
       "A deployment request was approved for feature 'checkout' in environment 'production'.",
       "approved"},
      {"approved from outside without a request",
       [&](const Uuid& stage) {
         ok(service_->approve_externally(stage, logic::ExternalApproval{
                                                    .approver_name = "Jane Ops",
                                                    .source = "jira",
                                                    .external_approver = json::object(),
                                                    .details = json::object(),
                                                    .actor_id = integration,
                                                }));
         // There is no request to name. The nil id is not looked at, because an empty message ends
         // the case before the metadata is checked.
         return Uuid();
       },
       "", ""},
  };
  // Each case gets its own stage, so a request left pending by one, such as the half-voted one,
  // cannot be picked up by a later external approval that goes by stage.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The requests name the fixture's environment, whichever stage they wait on.
    const Uuid stage = fresh_stage();
    // Noted before the request is created, so a notification sent by the creation itself would
    // also be counted and fail the case.
    const auto before = notifications_.sent().size();

    const Uuid request_id = c.decide(stage);

    const auto sent = sent_since(before);
    if (c.message.empty()) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    expect_team_wide(sent[0], team_);
    EXPECT_EQ(sent[0].message, c.message);
    EXPECT_EQ(sent[0].metadata.value()["approval_request_id"], request_id.to_string());
    EXPECT_EQ(sent[0].metadata.value()["status"], c.status);
  }
}

TEST_F(ApprovalNotificationTest, WithoutANotificationServiceAnApprovalStillSucceeds) {
  const Uuid voter = add_member("voter", {kFixtureApproverRole});
  // Passing a default-constructed sender gives a service with nowhere to hand notifications to, in
  // place of the fixture's collector.
  auto silent = make_service(logic::NotificationSender());
  auto request = add_stage_request(policy_, stage_payload(stage_), {voter});

  auto approved = silent->approve_request(request.id, voter, std::nullopt);
  ASSERT_TRUE(approved.has_value()) << approved.error().debug();
  EXPECT_EQ(approved->status, db::ApprovalRequestStatus::Approved);
  // The approval above has already gone through the announcement's path; this calls the public
  // method directly, which must be harmless too.
  silent->notify_stage_change_approved(*approved, team_, voter);
  EXPECT_TRUE(notifications_.sent().empty());
}

// The approval service wired to the real notification service, delivering over SMTP to a fake
// server the test trusts through SSL_CERT_FILE.
class ApprovalDeliveryTest : public ApprovalNotificationTest {
 protected:
  void SetUp() override {
    ApprovalNotificationTest::SetUp();
    // Copied into a string before the variable is overwritten, as the pointer from getenv() may
    // not survive setenv(). The environment belongs to the whole process, so later tests depend on
    // it being put back.
    if (const char* old = std::getenv("SSL_CERT_FILE")) saved_ca_ = old;
    setenv("SSL_CERT_FILE", authority_.ca_file().c_str(), 1);
  }
  void TearDown() override {
    if (saved_ca_) {
      // A variable that was set, even to an empty text, gets its value back; one that was absent
      // is removed, so the two states are not mixed up.
      setenv("SSL_CERT_FILE", saved_ca_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    ApprovalNotificationTest::TearDown();
  }

  // The order of these members matters: the authority writes into the directory and the
  // certificate is issued by the authority. They are initialised from top to bottom and destroyed
  // in reverse, so the directory goes last.
  testing::TempDir dir_;
  testing::TestCertificateAuthority authority_{dir_.path(), "Approval Mail CA"};
  testing::IssuedCertificate certificate_ =
      authority_.issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});
  std::optional<std::string> saved_ca_;
};

TEST_F(ApprovalDeliveryTest, AnApprovalReachesTheTeamAdminsAndRequestersByEmail) {
  // Declared before the notification service and the dispatch, so it is destroyed after them. Its
  // port and login are read back below to configure the channel.
  testing::FakeSmtpServer smtp(testing::FakeSmtpOptions{
      .tls = testing::SmtpTls::StartTls,
      .cert_file = certificate_.cert_file,
      .key_file = certificate_.key_file,
  });
  const auto notifications = std::make_shared<logic::NotificationLogic>(
      db::NotificationRepository(pool_, testing::make_test_key(23)));
  // `secure` off with `startTls` on matches the server's mode: the connection opens in plain text
  // and is then upgraded to TLS.
  auto configured = notifications->update_channel(logic::NotificationChannelUpdate{
      .channel = "email",
      .provider = "smtp",
      .actor = std::nullopt,
      .settings = json{{"host", "127.0.0.1"},
                       {"port", smtp.port()},
                       {"username", smtp.options().user},
                       {"password", smtp.options().password},
                       {"secure", false},
                       {"startTls", true},
                       {"fromEmail", "flags@example.com"},
                       {"fromName", "Flags"}},
      .enabled = true,
  });
  ASSERT_TRUE(configured.has_value()) << configured.error().debug();
  // One dispatch thread runs deliveries in the order they were handed over, so a task queued
  // after the approval's runs once that delivery is done.
  const auto dispatch = std::make_shared<logic::NotificationDispatch>(1);
  auto service = make_service(logic::notification_sender(dispatch, notifications));

  // The lead should get a mail for the team admin role, as should the fixture's requester. The
  // voter, an approver, and the bystander, who has no role, belong to the same team and should
  // not.
  const Uuid lead = add_member("lead", {kFixtureTeamAdminRole});
  const Uuid voter = add_member("voter", {kFixtureApproverRole});
  name_user(voter, "Vera", "Voss");
  add_member("bystander", {});
  // These two hold the right roles in another team, so a search by role that forgot the team would
  // mail them.
  const Uuid other_team = add_team("elsewhere");
  const Uuid other_lead = add_user("other-lead");
  join_team(other_lead, other_team);
  grant_role(other_lead, kFixtureTeamAdminRole);
  const Uuid other_requester = add_user("other-requester");
  join_team(other_requester, other_team);
  grant_role(other_requester, kFixtureRequesterRole);
  auto request = add_stage_request(policy_, stage_payload(stage_), {voter});

  auto approved = service->approve_request(request.id, voter, std::nullopt);
  ASSERT_TRUE(approved.has_value()) << approved.error().debug();
  // Waits for an empty task queued behind the delivery. Without it the mails and rows could be
  // read before they exist.
  dispatch->threads().run([] {}).wait();

  std::vector<std::string> recipients;
  for (const auto& message : smtp.messages()) {
    // One recipient per mail, so the team's members do not see each other's addresses.
    ASSERT_EQ(message.rcpt_tos.size(), 1u);
    recipients.push_back(message.rcpt_tos[0]);
    EXPECT_EQ(message.decoded_subject,
              "Feature deployment request approved in production: checkout");
    EXPECT_NE(message.decoded_body.find("Vera Voss approved the deployment request for feature "
                                        "'checkout' in environment 'production'."),
              std::string::npos)
        << message.decoded_body;
  }
  // Sorted so that the comparison does not depend on the order of delivery. A duplicate mail would
  // still show as an additional entry.
  std::sort(recipients.begin(), recipients.end());
  EXPECT_EQ(recipients, (std::vector<std::string>{"lead@example.com", "requester@example.com"}));
  // The query has no filter, so a row for anyone else would appear in the text. Ordering by
  // address puts lead@ before requester@ and makes the joined string predictable.
  EXPECT_EQ(scalar("SELECT string_agg(recipient_user_id::text || ':' || status || ':' || "
                   "notification_type || ':' || team_id::text, ' ' ORDER BY recipient_email) "
                   "FROM notification_deliveries"),
            lead.to_string() + ":sent:stage_change_approved:" + team_.to_string() + " " +
                requester_.to_string() + ":sent:stage_change_approved:" + team_.to_string());
}

}  // namespace
}  // namespace quorvel::approval_notification_test
