// A team's flag addressed by its key over HTTP: the read (the same document as by id, the key
// matched exactly, access by the team), and the stage change addressed by key and environment
// name, which resolves one stage (names in any letter case, active environments only, an
// ambiguous name refused) and then takes the stage-change road with its role and freeze checks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/targeting_fixture.hpp"
#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::feature_by_key_test {
namespace {

using nlohmann::json;
using targeting_fixture::expect_refusal;
using team_member_fixture::quoted;

// Reads a flag and requests stage changes by team, key and environment name, comparing the replies
// with stage rows and activity records in the database. The fixture seeds the flag `checkout` with
// a stage in the Production environment, plus a user holding the role below. `read` takes a token
// from the caller, while `change` sends as that user. Tests add environments, stages or a freeze
// window by SQL and then check which stage moved, or that none did.
constexpr std::string_view kRequesterRole = "00000000-0000-0000-0000-000000000002";

class FeatureByKeyTest : public ::testing::Test {
 protected:
  // The body runs after all members are initialised, so `flag_` can be used here although it is
  // declared further down.
  FeatureByKeyTest() : admin_(app_.admin_token()) {
    const auto user = app_.create_user("req", "member-password-1");
    app_.execute(fmt::format("INSERT INTO user_teams (user_id, team_id) VALUES ({}, {})",
                             quoted(user.id), quoted(flag_.team)));
    // Membership of the team and the role are separate rows. The last test shows that membership
    // alone does not allow a stage change.
    app_.execute(fmt::format("INSERT INTO user_roles (user_id, role_id) VALUES ({}, '{}')",
                             quoted(user.id), kRequesterRole));
    // Signed in only after both rows exist, so the token is issued to a user who already has the
    // team and the role.
    requester_ = app_.token("req", "member-password-1");
  }

  // An empty team selects the fixture's own; any other text is used as given, which lets tests
  // send malformed or braced ids. The path ends in a slash so that the key can be appended
  // directly.
  std::string team_path(std::string_view team = "") {
    return "/api/v1/teams/" + (team.empty() ? flag_.team.to_string() : std::string(team)) +
           "/features/by-key/";
  }
  HttpReply read(std::string_view key, const std::string& token, std::string_view team = "") {
    return app_.request("GET", team_path(team) + std::string(key), token);
  }
  // Key and environment go into the path without percent-encoding, so they must be plain URL text.
  // Tests that need a different caller build the request themselves.
  HttpReply change(std::string_view key, std::string_view environment, const json& body,
                   std::string_view team = "") {
    return app_.request("POST",
                        team_path(team) + std::string(key) + "/environments/" +
                            std::string(environment) + "/request-change",
                        requester_, body);
  }

  Uuid add_environment(std::string_view name, bool active = true) {
    const Uuid id = Uuid::v4();
    app_.execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) VALUES ({}, '{}', {}, {})",
        quoted(id), name, active ? "TRUE" : "FALSE", quoted(flag_.team)));
    return id;
  }
  Uuid add_stage(const Uuid& environment, int order) {
    const Uuid id = Uuid::v4();
    // New stages start as `NOT_DEPLOYED`, the status that later checks read as untouched.
    app_.execute(fmt::format(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status, enabled) VALUES ({}, {}, {}, {}, 'pos', 'NOT_DEPLOYED', FALSE)",
        quoted(id), quoted(flag_.feature), quoted(environment), order));
    return id;
  }
  std::string status(const Uuid& stage) {
    return app_.scalar("SELECT status FROM features_pipeline_stages WHERE id = " + quoted(stage))
        .value_or("<none>");
  }

  // A coded 404 whose message opens with its code.
  static void expect_coded_not_found(const HttpReply& reply, std::string_view code,
                                     std::string_view text) {
    EXPECT_EQ(reply.status, 404u) << reply.body;
    // A failed EXPECT does not end the function, so this return keeps it from reading members out
    // of a reply of another kind.
    if (reply.status != 404u) return;
    const auto answer = reply.json();
    EXPECT_EQ(answer["code"], code);
    // For example "feature_not_found: no feature with key 'CHECKOUT' in this team".
    EXPECT_EQ(answer["message"], std::string(code) + ": " + std::string(text));
  }

  // Has to come before `admin_` and `flag_`, whose initialisers use it.
  TestApp app_;
  std::string admin_;
  std::string requester_;
  targeting_fixture::TargetedFlag flag_ = targeting_fixture::add_targeted_flag(app_);
  const json deploy_ = json{{"request", "DEPLOYMENT_REQUESTED"}};
};

TEST_F(FeatureByKeyTest, ReadsTheSameDocumentAsById) {
  const auto by_key = read("checkout", admin_);
  ASSERT_EQ(by_key.status, 200u) << by_key.body;
  const auto by_id = app_.request("GET", "/api/v1/features/" + flag_.feature.to_string(), admin_);
  ASSERT_EQ(by_id.status, 200u);
  // Compared as raw text, so the order of members and the formatting must agree as well as the
  // values.
  EXPECT_EQ(by_key.body, by_id.body);
  EXPECT_EQ(read("checkout", requester_).status, 200u);

  const Uuid other = team_member_fixture::add_team(app_, "Other");
  // A flag that exists in another team must be answered exactly like a key that does not exist.
  app_.execute(fmt::format(
      "INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
      "VALUES ('{}', 'elsewhere', 'Simple', {}, 'active')",
      Uuid::v4().to_string(), quoted(other)));
  // Keys are matched by letter case, and the message repeats the key as the caller typed it.
  expect_coded_not_found(read("CHECKOUT", admin_), "feature_not_found",
                         "no feature with key 'CHECKOUT' in this team");
  expect_coded_not_found(read("elsewhere", admin_), "feature_not_found",
                         "no feature with key 'elsewhere' in this team");
  team_member_fixture::expect_error(read("checkout", admin_, "not-a-team"), 400, "invalid_input",
                                    "invalid team_id");
  // A braced id is a usual text form of the team's id.
  EXPECT_EQ(read("checkout", admin_, "{" + flag_.team.to_string() + "}").status, 200u);

  // Access is decided by the team before anything is read.
  const auto outsider = team_member_fixture::member_token(app_, "outsider", other, false);
  // The key matches nothing, so a 404 here would mean the lookup ran before the access check, and
  // would let outsiders find out which keys exist.
  const auto refused = read("no-such-flag", outsider);
  EXPECT_EQ(refused.status, 403u) << refused.body;
  EXPECT_EQ(refused.json()["code"], "policy_denied");
  // A malformed team id is refused even before access is decided, since there is no team to decide
  // it by.
  EXPECT_EQ(read("checkout", outsider, "not-a-team").status, 400u);
  EXPECT_EQ(app_.request("GET", team_path() + "checkout").status, 401u);
}

TEST_F(FeatureByKeyTest, ChangesTheStageOfTheNamedEnvironmentInAnyLetterCase) {
  const auto reply = change("checkout", "PRODUCTION", deploy_);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // No approval policy applies: the request is approved at once.
  EXPECT_EQ(status(flag_.stage), "DEPLOYMENT_APPROVED");
  EXPECT_EQ(reply.json()["key"], "checkout");
  // The seeded stage is the flag's only one, so index 0 is the stage just changed.
  EXPECT_EQ(reply.json()["stages"][0]["status"], "DEPLOYMENT_APPROVED");
  EXPECT_EQ(app_.scalar("SELECT COUNT(*) FROM activity_log WHERE activity_type = "
                        "'stage_change_requested'"),
            "1");
}

TEST_F(FeatureByKeyTest, ResolutionFailuresNameWhatMatchedNothingAndChangeNothing) {
  // Four ways to go wrong: an inactive environment, an active one where the flag has no stage, and
  // two whose names differ only in letter case.
  add_environment("Retired", false);
  add_environment("Empty");
  const Uuid qa_lower = add_environment("qa");
  const Uuid qa_upper = add_environment("QA");
  const Uuid qa_stage = add_stage(qa_lower, 1);
  const Uuid qa_other_stage = add_stage(qa_upper, 2);

  // Environment names ignore letter case but the flag's key does not, so this fails on the key
  // although "Production" would match.
  expect_coded_not_found(change("Checkout", "Production", deploy_), "feature_not_found",
                         "no feature with key 'Checkout' in this team");
  // An inactive environment gets the same answer as a name that does not exist.
  expect_coded_not_found(change("checkout", "Retired", deploy_), "environment_not_found",
                         "no active environment named 'Retired' in this team");
  expect_coded_not_found(change("checkout", "nowhere", deploy_), "environment_not_found",
                         "no active environment named 'nowhere' in this team");
  expect_coded_not_found(change("checkout", "EMPTY", deploy_), "stage_not_found",
                         "feature 'checkout' has no stage in environment 'EMPTY'");
  // "Qa" matches both `qa` and `QA`, and the flag has a stage in each, so no single stage can be
  // chosen.
  const auto ambiguous = change("checkout", "Qa", deploy_);
  team_member_fixture::expect_error(
      ambiguous, 409, "conflict",
      "feature 'checkout' has stages in more than one environment named 'Qa'");
  EXPECT_TRUE(ambiguous.json()["code"].is_null());
  team_member_fixture::expect_error(
      app_.request("POST", team_path("not-a-team") + "checkout/environments/qa/request-change",
                   admin_, deploy_),
      400, "invalid_input", "invalid team_id");
  // The body is read before the path's team.
  const auto undecodable = app_.request(
      "POST", team_path("not-a-team") + "checkout/environments/qa/request-change", admin_,
      json{{"request", "deployed"}});
  EXPECT_EQ(undecodable.status, 400u);
  // The request has two faults, a malformed team and an unknown request word. A message about
  // anything but the team shows that the body was refused first.
  EXPECT_NE(undecodable.json()["message"], "invalid team_id");
  // Covers the seeded stage and both candidates of the ambiguous name, after all the refusals
  // above.
  for (const auto& stage : {flag_.stage, qa_stage, qa_other_stage}) {
    EXPECT_EQ(status(stage), "NOT_DEPLOYED");
  }

  // With a stage in only one of the two environments, that stage is the one changed.
  app_.execute("DELETE FROM features_pipeline_stages WHERE id = " + quoted(qa_other_stage));
  // Two environments still match the name, but one stage remains, so ambiguity is judged by the
  // flag's stages and not by the number of matching environments.
  const auto changed = change("checkout", "Qa", deploy_);
  ASSERT_EQ(changed.status, 200u) << changed.body;
  EXPECT_EQ(status(qa_stage), "DEPLOYMENT_APPROVED");
  EXPECT_EQ(status(flag_.stage), "NOT_DEPLOYED");
}

// Once the stage is known, the request is the stage-change request on its id.
TEST_F(FeatureByKeyTest, TheResolvedStagePassesTheStageChangeChecks) {
  // A member of the right team without the requester role, so the refusal comes from the role
  // check and not from team access.
  const auto plain = team_member_fixture::member_token(app_, "plain", flag_.team, false);
  const auto refused = app_.request(
      "POST", team_path() + "checkout/environments/production/request-change", plain, deploy_);
  team_member_fixture::expect_error(
      refused, 403, "forbidden",
      "Invalid input: Only users with 'Requester' role can request deployments or rollbacks");

  // The tab in the reason is the control character being refused; the request is otherwise the
  // usual one.
  expect_refusal(change("checkout", "production",
                        json{{"request", "DEPLOYMENT_REQUESTED"}, {"reason", "a\tb"}}),
                 400, "reason must not contain control characters other than newlines");

  // The window opens an hour ago and closes an hour from now, so it is active throughout the test.
  // It is tied to this team and to the stage's environment.
  app_.execute(fmt::format(
      "INSERT INTO change_freeze_windows (team_id, name, environment_id, starts_at, ends_at) "
      "VALUES ({}, 'release week', {}, now() - interval '1 hour', now() + interval '1 hour')",
      quoted(flag_.team), quoted(flag_.environment)));
  // The same request is approved at once in the earlier test; the active window makes the
  // difference.
  expect_refusal(change("checkout", "production", deploy_), 403,
                 "Change blocked by active freeze window 'release week'");
  EXPECT_EQ(status(flag_.stage), "NOT_DEPLOYED");
  // The stage stays as it was, but the blocked attempt itself is recorded. The two earlier
  // refusals add nothing to this count.
  EXPECT_EQ(app_.scalar("SELECT COUNT(*) FROM activity_log WHERE activity_type = "
                        "'freeze_blocked'"),
            "1");
}

}  // namespace
}  // namespace quorvel::testing::feature_by_key_test
