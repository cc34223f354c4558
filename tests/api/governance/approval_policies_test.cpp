// The approval policy endpoints over HTTP: creation with its defaults and every rule in order,
// changes that merge into the stored policy (and are refused when the merged policy could never
// be satisfied), reads and lists with their access checks, soft deletion blocked by pending
// requests, and the preview of what a stage change would meet.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::approval_policies_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::quoted;

// Drives the approval policy endpoints over HTTP and checks the replies against the rows and
// activity entries they leave. One app serves the whole suite, while each test gets a new team, so
// counts and lists by team see just that test's policies. The helpers send requests as the admin
// unless given another token, and take policy ids as text so that malformed ones can be sent.
// Refusal tests put several faults in one body to show which rule speaks first, then check that
// nothing was stored.
constexpr std::string_view kApproverRole = "00000000-0000-0000-0000-000000000001";
constexpr std::string_view kRequesterRole = "00000000-0000-0000-0000-000000000002";

// The keys of a policy in the order the reply must send them. Adding or moving a field in the
// reply means changing this list too.
const std::vector<std::string> kPolicyKeys = {
    "id",          "teamId",           "name",            "description",
    "appliesTo",   "environmentIds",   "requiredApprovers", "approverRoleIds",
    "approverUserIds", "allowAdminOverride", "fallbackToRoles", "autoApproveAfterHours",
    "enabled",     "createdAt",        "aiRiskMode"};

std::vector<std::string> keys_in_order(const std::string& body) {
  // The ordered variant keeps keys as they stand in the text; plain nlohmann::json sorts them by
  // name, which would hide a change of order.
  const auto object = nlohmann::ordered_json::parse(body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class ApprovalPoliciesTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The fixture's constructor uses the app, so it has to exist by
  // then.
  static void SetUpTestSuite() { app_ = new TestApp(); }
  static void TearDownTestSuite() { delete app_; }

  // Runs anew for every test. The random part of the team's name keeps it from meeting a team that
  // an earlier test left in the shared app.
  ApprovalPoliciesTest()
      : admin_(app_->admin_token()),
        team_(team_member_fixture::add_team(*app_, "team-" + Uuid::v4().to_string())) {}

  // A member of the team holding the given predefined roles, signed in.
  std::string member(std::string_view name, std::vector<std::string_view> roles,
                     std::optional<Uuid> team = std::nullopt) {
    // Several tests ask for the same base name, such as "approver" or "outsider", in one shared
    // app, so a random suffix keeps the usernames apart.
    const std::string username = std::string(name) + "-" + Uuid::v4().to_string().substr(0, 8);
    const auto user = app_->create_user(username, "member-password-1");
    // Joins the test's own team unless another is given, which is how outsiders are made.
    app_->execute(fmt::format("INSERT INTO user_teams (user_id, team_id) VALUES ({}, {})",
                              quoted(user.id), quoted(team.value_or(team_))));
    for (const auto role : roles) {
      app_->execute(fmt::format("INSERT INTO user_roles (user_id, role_id) VALUES ({}, '{}')",
                                quoted(user.id), role));
    }
    return app_->token(username, "member-password-1");
  }

  // The type is stored exactly as given, so a caller can try unusual casing such as "Production".
  Uuid add_environment(const Uuid& team, std::string_view type = "development") {
    const Uuid id = Uuid::v4();
    app_->execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id, environment_type) "
        "VALUES ({}, 'env-{}', TRUE, {}, '{}')",
        quoted(id), id.to_string(), quoted(team), type));
    return id;
  }

  // Only the required keys, approvers by the Approver role.
  static json minimal_body(std::string_view name = "Production gate") {
    // The braces around the role make a JSON array of one. The user list is sent empty because the
    // key itself is required: a body without it does not decode.
    return {{"name", name},
            {"appliesTo", "all"},
            {"requiredApprovers", 1},
            {"approverRoleIds", {kApproverRole}},
            {"approverUserIds", json::array()}};
  }

  // The team is text and not a Uuid so that the refusal tests can put "nope" in the path.
  HttpReply create(const json& body, std::optional<std::string> team = std::nullopt) {
    return app_->request("POST",
                         "/api/v1/teams/" + team.value_or(team_.to_string()) +
                             "/approval-policies",
                         admin_, body);
  }
  // For policies a test needs as its starting point. Returns the policy as the server answered it,
  // so that later reads can be compared with it whole.
  json add_policy(const json& body) {
    auto reply = create(body);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json();
  }
  HttpReply update(const std::string& id, const json& body) {
    return app_->request("PATCH", "/api/v1/approval-policies/" + id, admin_, body);
  }
  HttpReply get(const std::string& id, std::optional<std::string> token = std::nullopt) {
    return app_->request("GET", "/api/v1/approval-policies/" + id, token.value_or(admin_));
  }
  HttpReply list(std::optional<std::string> token = std::nullopt) {
    return app_->request("GET", "/api/v1/teams/" + team_.to_string() + "/approval-policies",
                         token.value_or(admin_));
  }
  HttpReply remove(const std::string& id) {
    return app_->request("DELETE", "/api/v1/approval-policies/" + id, admin_);
  }
  HttpReply preview(const json& body, std::optional<std::string> token = std::nullopt,
                    std::optional<Uuid> team = std::nullopt) {
    return app_->request(
        "POST", "/api/v1/teams/" + team.value_or(team_).to_string() + "/approval-policy-preview",
        token.value_or(admin_), body);
  }

  // Turns a missing value into the text "<null>", so a failed expectation prints something
  // readable. The counting helpers below would throw on that text, but COUNT(*) always yields a
  // number.
  std::string value(const std::string& sql) { return app_->scalar(sql).value_or("<null>"); }
  long policies_of_team() {
    // Has no condition on deleted_at, so soft-deleted policies are counted too; a zero means that
    // nothing was ever stored for the team.
    return std::stol(value(fmt::format(
        "SELECT COUNT(*) FROM approval_policies WHERE team_id = {}", quoted(team_))));
  }
  long activities(std::string_view type, const std::string& policy_id) {
    return std::stol(value(fmt::format(
        "SELECT COUNT(*) FROM activity_log WHERE activity_type = '{}' AND entity_id = '{}'", type,
        policy_id)));
  }

  // A pending stage-change request made through the stage endpoint, under whichever policy of
  // the team governs the environment; the request's id.
  std::string request_change(const std::string& requester, const Uuid& environment) {
    // A new feature for each call, so the lookup at the end can find no other call's request.
    const Uuid feature = Uuid::v4();
    const Uuid stage = Uuid::v4();
    app_->execute(fmt::format(
        "INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
        "VALUES ({}, 'flag-{}', 'Simple', {}, 'active')",
        quoted(feature), feature.to_string(), quoted(team_)));
    app_->execute(fmt::format(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status) VALUES ({}, {}, {}, 0, 'pos-0', 'NOT_DEPLOYED')",
        quoted(stage), quoted(feature), quoted(environment)));
    // With a policy governing the environment, the stage endpoint leaves a pending approval
    // request. Its id is then read from the table, not from this reply.
    auto reply = app_->request("POST", "/api/v1/stages/" + stage.to_string() + "/request-change",
                               requester, json{{"request", "DEPLOYMENT_REQUESTED"}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return value(fmt::format(
        "SELECT id FROM approval_requests WHERE feature_id = {} AND status = 'pending'",
        quoted(feature)));
  }

  // Shared by all tests of the suite, unlike the two members below, which are set anew for each
  // test.
  static TestApp* app_;
  std::string admin_;
  Uuid team_;
};

TestApp* ApprovalPoliciesTest::app_ = nullptr;

TEST_F(ApprovalPoliciesTest, ACreationWithOnlyTheRequiredKeysTakesTheDefaults) {
  auto reply = create(minimal_body("  Gate with blanks  "));
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(keys_in_order(reply.body), kPolicyKeys);
  const auto policy = reply.json();
  EXPECT_TRUE(Uuid::parse(policy["id"].get<std::string>()).has_value());
  EXPECT_EQ(policy["teamId"], team_.to_string());
  // The name is stored with its outer blanks. Blanks matter just for the emptiness rule, which
  // refuses a name made of nothing else.
  EXPECT_EQ(policy["name"], "  Gate with blanks  ");
  EXPECT_EQ(policy["description"], nullptr);
  EXPECT_EQ(policy["appliesTo"], "all");
  EXPECT_EQ(policy["environmentIds"], nullptr);
  EXPECT_EQ(policy["approverRoleIds"], json::array({kApproverRole}));
  EXPECT_EQ(policy["approverUserIds"], json::array());
  EXPECT_EQ(policy["allowAdminOverride"], false);
  EXPECT_EQ(policy["fallbackToRoles"], true);
  EXPECT_EQ(policy["autoApproveAfterHours"], nullptr);
  EXPECT_EQ(policy["enabled"], true);
  EXPECT_EQ(policy["aiRiskMode"], "advisory");
  // The time is sent in UTC, marked by the closing Z.
  EXPECT_TRUE(policy["createdAt"].get<std::string>().ends_with("Z")) << policy["createdAt"];
  const std::string id = policy["id"];
  EXPECT_EQ(activities("approval_policy_created", id), 1);
  // Joins three values into one string so that a single scalar query checks them all. If any part
  // were NULL, the whole would be NULL and show as "<null>".
  EXPECT_EQ(value(fmt::format("SELECT description || '|' || (metadata->>'policy_name') || '|' || "
                              "(metadata->>'team_id') FROM activity_log WHERE entity_id = '{}'",
                              id)),
            "Created approval policy '  Gate with blanks  '|  Gate with blanks  |" +
                team_.to_string());
  EXPECT_EQ(get(id).json(), policy);

  // The name's limit counts characters, not bytes.
  std::string longest;
  // This letter takes two bytes in UTF-8, so the name is 400 bytes long but exactly 200
  // characters, the most that is allowed.
  for (int i = 0; i < 200; ++i) longest += "\u00e9";
  auto long_reply = create(minimal_body(longest));
  ASSERT_EQ(long_reply.status, 201) << long_reply.body;
  EXPECT_EQ(long_reply.json()["name"], longest);

  // Everything given: environments in the order sent, ids in any accepted form, duplicates kept.
  const Uuid first = Uuid::v4();
  const Uuid second = Uuid::v4();
  // A random id that belongs to no role made here. The creation takes it all the same, so the form
  // of a role id is checked but not whether the role exists.
  const std::string role = Uuid::v4().to_string();
  // The scope is sent as an object with a null value, which is accepted next to the plain string
  // and answered as the string. The unknown key at the end is ignored.
  json full = {{"name", "Full"},
               {"description", "Two people"},
               {"appliesTo", {{"specific_environments", nullptr}}},
               {"environmentIds", {"{" + second.to_string() + "}", "urn:uuid:" + first.to_string()}},
               {"requiredApprovers", 50},
               {"approverRoleIds", {role, role}},
               {"approverUserIds", json::array()},
               {"allowAdminOverride", true},
               {"fallbackToRoles", false},
               {"autoApproveAfterHours", 24},
               {"enabled", false},
               {"aiRiskMode", "require_extra_approver"},
               {"unknownKey", 1}};
  auto full_reply = create(full);
  ASSERT_EQ(full_reply.status, 201) << full_reply.body;
  const auto stored = full_reply.json();
  EXPECT_EQ(stored["appliesTo"], "specific_environments");
  // Ids in braces or with the urn prefix come back in the plain form. The second id is sent first,
  // so an answer sorted by creation or input variable would show here.
  EXPECT_EQ(stored["environmentIds"], json::array({second.to_string(), first.to_string()}));
  EXPECT_EQ(stored["approverRoleIds"], json::array({role, role}));
  EXPECT_EQ(stored["requiredApprovers"], 50);
  EXPECT_EQ(stored["allowAdminOverride"], true);
  EXPECT_EQ(stored["fallbackToRoles"], false);
  EXPECT_EQ(stored["autoApproveAfterHours"], 24);
  EXPECT_EQ(stored["enabled"], false);
  EXPECT_EQ(stored["aiRiskMode"], "require_extra_approver");
  EXPECT_EQ(stored["description"], "Two people");

  // Another scope ignores the environment texts, malformed or not.
  json all = minimal_body("All scope");
  // The same text under "specific_environments" is refused as an invalid environment_id. Here it
  // is dropped and the answer holds null.
  all["environmentIds"] = {"not-a-uuid"};
  auto all_reply = create(all);
  ASSERT_EQ(all_reply.status, 201) << all_reply.body;
  EXPECT_EQ(all_reply.json()["environmentIds"], nullptr);
}

TEST_F(ApprovalPoliciesTest, ACreationIsRefusedByTheFirstFailingRuleAndWritesNothing) {
  // Builds a valid body and lays the changes over it. The marker "<absent>" removes a key, which
  // has to differ from sending null, since null is a case of its own.
  const auto with = [](json changes) {
    json body = minimal_body();
    for (auto& [key, value] : changes.items()) {
      if (value.is_string() && value == "<absent>") {
        body.erase(key);
      } else {
        body[key] = value;
      }
    }
    return body;
  };
  const std::string team = team_.to_string();
  const std::string ai_modes =
      "aiRiskMode must be one of: off, advisory, gate_auto_approve, require_extra_approver";
  struct Case {
    json body;
    std::string team;
    std::string message;
  };
  // Most bodies break two rules, and the message shows which one wins. A bad team id loses to the
  // rules for name, counts, hours and risk mode, but wins over a missing environment list.
  // Environment ids are read before role ids, and those before user ids. Risk modes are compared
  // exactly: neither "Advisory" nor a leading blank passes.
  const std::vector<Case> cases = {
      // Body rules in order, each before the next and all before the path's team id.
      {with({{"name", " \t\n "}, {"requiredApprovers", 0}}), "nope", "Policy name is required"},
      {with({{"name", std::string(201, 'n')}, {"requiredApprovers", 0}}), "nope",
       "Policy name must be at most 200 characters"},
      {with({{"requiredApprovers", -3}, {"approverRoleIds", json::array()}}), team,
       "Required approvers must be at least 1"},
      {with({{"approverRoleIds", json::array()}, {"autoApproveAfterHours", 0}}), team,
       "At least one approver role or explicit approver user is required"},
      {with({{"autoApproveAfterHours", 0}, {"aiRiskMode", "Advisory"}}), team,
       "Auto-approve hours must be at least 1"},
      {with({{"aiRiskMode", "Advisory"}}), "nope", ai_modes},
      {with({{"aiRiskMode", " advisory"}}), team, ai_modes},
      {with({{"appliesTo", "specific_environments"}}), "nope", "invalid team_id"},
      {with({{"appliesTo", "specific_environments"}}), team,
       "At least one environment must be selected"},
      {with({{"appliesTo", "specific_environments"}, {"environmentIds", json::array()}}), team,
       "At least one environment must be selected"},
      {with({{"appliesTo", "specific_environments"},
             {"environmentIds", {"x"}},
             {"approverRoleIds", {"y"}}}),
       team, "invalid environment_id"},
      {with({{"approverRoleIds", {kApproverRole, "y"}}, {"approverUserIds", {"z"}}}), team,
       "invalid role_id"},
      {with({{"approverUserIds", {"z"}}}), team, "invalid user_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    expect_error(create(c.body, c.team), 400, "invalid_input", c.message);
  }

  // Refused by the body's decoding before any rule.
  const std::string decoding = "Failed to deserialize the JSON body into the target type: ";
  // An empty message means that just the status is compared. The first body also has an empty
  // name, yet the missing field is reported, so decoding comes before the rules. 3000000000 is
  // above 2147483647, the largest signed 32-bit number.
  const std::vector<std::pair<json, std::string>> undecodable = {
      {with({{"approverUserIds", "<absent>"}, {"name", ""}}),
       decoding + "missing field `approverUserIds`"},
      {with({{"appliesTo", "ALL"}}),
       decoding + "unknown variant `ALL`, expected one of `all`, `production_only`, "
                  "`specific_environments`"},
      {with({{"name", nullptr}}), ""},
      {with({{"requiredApprovers", 3000000000LL}}), ""},
      {with({{"approverRoleIds", {1}}}), ""},
      {with({{"enabled", "yes"}}), ""},
  };
  for (const auto& [body, message] : undecodable) {
    SCOPED_TRACE(body.dump());
    auto reply = create(body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    // The texts left out here are not pinned, so their wording may change without failing the
    // test.
    if (!message.empty()) {
      EXPECT_EQ(reply.json()["message"], message);
    }
  }
  // The team is new and no creation in this test may succeed, so even one stored row means that a
  // refusal came too late.
  EXPECT_EQ(policies_of_team(), 0);
}

TEST_F(ApprovalPoliciesTest, ACreationForATeamThatDoesNotExistIsNotFound) {
  // Well formed but without a team behind it, so it passes the id check that "nope" fails and ends
  // in 404 instead of 400.
  const Uuid missing = Uuid::v4();
  expect_error(create(minimal_body(), missing.to_string()), 404, "not_found",
               "Record not found for id " + missing.to_string());
  EXPECT_EQ(value(fmt::format("SELECT COUNT(*) FROM approval_policies WHERE team_id = {}",
                              quoted(missing))),
            "0");
}

TEST_F(ApprovalPoliciesTest, AChangeMergesIntoTheStoredPolicy) {
  // No environment with this id is ever added. The policy accepts it, so here too the form is
  // checked and not the existence.
  const Uuid environment = Uuid::v4();
  json body = minimal_body();
  body["appliesTo"] = "specific_environments";
  body["environmentIds"] = {environment.to_string()};
  body["autoApproveAfterHours"] = 12;
  body["description"] = "kept";
  const auto created = add_policy(body);
  const std::string id = created["id"];

  // An empty change rewrites the row as it was and is recorded.
  auto unchanged = update(id, json::object());
  ASSERT_EQ(unchanged.status, 200) << unchanged.body;
  // Comparing the whole policy shows that no field falls back to its creation default, such as the
  // hours, which stay 12 instead of becoming null.
  EXPECT_EQ(unchanged.json(), created);
  EXPECT_EQ(activities("approval_policy_updated", id), 1);

  // Null keeps; the scope changes without touching the stored environments.
  auto rescoped = update(id, {{"appliesTo", "all"},
                              {"autoApproveAfterHours", nullptr},
                              {"description", nullptr},
                              {"name", "Renamed"}});
  ASSERT_EQ(rescoped.status, 200) << rescoped.body;
  auto policy = rescoped.json();
  EXPECT_EQ(policy["appliesTo"], "all");
  // Differs from a creation, where the scope "all" answers null: a change leaves the stored list
  // in place even while the scope does not use it.
  EXPECT_EQ(policy["environmentIds"], json::array({environment.to_string()}));
  EXPECT_EQ(policy["autoApproveAfterHours"], 12);
  EXPECT_EQ(policy["description"], "kept");
  EXPECT_EQ(policy["approverRoleIds"], json::array({kApproverRole}));
  EXPECT_EQ(policy["createdAt"], created["createdAt"]);
  // Two updates have been recorded by now, the empty one and this one, so the newest entry has to
  // be picked.
  EXPECT_EQ(value(fmt::format("SELECT description || '|' || (metadata->>'policy_name') FROM "
                              "activity_log WHERE entity_id = '{}' AND activity_type = "
                              "'approval_policy_updated' ORDER BY created_at DESC, id LIMIT 1",
                              id)),
            "Updated approval policy 'Renamed'|Renamed");

  // One list emptied while the other names an approver; an environment list under "all".
  const std::string user = Uuid::v4().to_string();
  // Unlike null, an empty list replaces the stored one. The roles may go because the same change
  // names a user, and the environments may go because the scope is "all".
  auto lists = update(id, {{"approverRoleIds", json::array()},
                           {"approverUserIds", {user}},
                           {"environmentIds", json::array()},
                           {"requiredApprovers", 2}});
  ASSERT_EQ(lists.status, 200) << lists.body;
  policy = lists.json();
  EXPECT_EQ(policy["approverRoleIds"], json::array());
  EXPECT_EQ(policy["approverUserIds"], json::array({user}));
  EXPECT_EQ(policy["environmentIds"], json::array());
  EXPECT_EQ(policy["requiredApprovers"], 2);
}

TEST_F(ApprovalPoliciesTest, AChangeIsRefusedByItsRulesOrByTheMergedPolicyAndWritesNothing) {
  // Has a role and no users, so emptying its role list alone leaves nobody to approve.
  const auto by_roles = add_policy(minimal_body("Roles only"));
  json scoped_body = minimal_body("Scoped");
  scoped_body["appliesTo"] = "specific_environments";
  // Gives the policy one stored environment, which the cases below show is not enough when the
  // scope is sent again.
  scoped_body["environmentIds"] = {Uuid::v4().to_string()};
  const auto scoped = add_policy(scoped_body);
  const std::string roles_id = by_roles["id"];
  const std::string scoped_id = scoped["id"];
  const std::string no_approvers =
      "At least one approver role or explicit approver user is required";
  const std::string no_environments = "At least one environment must be selected";
  struct Case {
    std::string id;
    json body;
    std::string message;
  };
  // Cases with the id "nope" show that a body rule answers before the path is read; the one with a
  // good body gets as far as the id. Emptying both approver lists is refused from the body alone,
  // while emptying just the roles looks fine until it is merged with the stored policy, which
  // names no users.
  const std::vector<Case> cases = {
      // The body's rules, in order, before the path's id.
      {"nope", {{"name", " "}, {"requiredApprovers", 0}}, "Policy name is required"},
      {"nope", {{"name", std::string(201, 'n')}, {"requiredApprovers", 0}},
       "Policy name must be at most 200 characters"},
      {"nope", {{"requiredApprovers", 0}}, "Required approvers must be at least 1"},
      {"nope",
       {{"approverRoleIds", json::array()}, {"approverUserIds", json::array()}},
       no_approvers},
      {"nope", {{"autoApproveAfterHours", 0}}, "Auto-approve hours must be at least 1"},
      {"nope", {{"aiRiskMode", "OFF"}},
       "aiRiskMode must be one of: off, advisory, gate_auto_approve, require_extra_approver"},
      // The stored environments do not count for a scope given anew.
      {scoped_id, {{"appliesTo", "specific_environments"}}, no_environments},
      {"nope", {{"name", "fine"}}, "invalid policy_id"},
      {roles_id, {{"environmentIds", {"x"}}}, "invalid environment_id"},
      {roles_id, {{"approverRoleIds", {"x"}}}, "invalid role_id"},
      {roles_id, {{"approverUserIds", {"x"}}}, "invalid user_id"},
      // The merged policy: no approvers left, or a specific scope without environments.
      {roles_id, {{"approverRoleIds", json::array()}}, no_approvers},
      {scoped_id, {{"environmentIds", json::array()}}, no_environments},
      {roles_id,
       {{"appliesTo", "specific_environments"}, {"environmentIds", json::array()}},
       no_environments},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    expect_error(update(c.id, c.body), 400, "invalid_input", c.message);
  }
  // Reads both policies back whole, since a refusal after the merge could otherwise have left part
  // of a change behind.
  EXPECT_EQ(get(roles_id).json(), by_roles);
  EXPECT_EQ(get(scoped_id).json(), scoped);
  EXPECT_EQ(activities("approval_policy_updated", roles_id), 0);
  EXPECT_EQ(activities("approval_policy_updated", scoped_id), 0);
}

TEST_F(ApprovalPoliciesTest, ReadsShowLivePoliciesToTheTeamOnly) {
  const auto older = add_policy(minimal_body("Older"));
  json disabled_body = minimal_body("Disabled");
  disabled_body["enabled"] = false;
  // Disabled is not deleted: this policy must still be listed.
  const auto disabled = add_policy(disabled_body);
  const auto deleted = add_policy(minimal_body("Deleted"));
  ASSERT_EQ(remove(deleted["id"]).status, 204);

  auto listed = list();
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The newest comes first, so the disabled policy stands before the older one, and the deleted
  // one is gone.
  EXPECT_EQ(listed.json(), json::array({disabled, older}));

  // Holds no role at all; being in the team is enough to read its policies.
  const std::string member_token = member("reader", {});
  EXPECT_EQ(get(older["id"], member_token).json(), older);
  EXPECT_EQ(list(member_token).status, 200);

  // The outsider belongs to a team, just not this one, so the refusal comes from the wrong team
  // and not from having none.
  const Uuid other_team = team_member_fixture::add_team(*app_, "other-" + Uuid::v4().to_string());
  const std::string outsider = member("outsider", {}, other_team);
  const auto refused = get(older["id"], outsider);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.json()["code"], "policy_denied");
  EXPECT_EQ(list(outsider).json()["code"], "policy_denied");
  // A soft-deleted policy is not found before anyone's access is looked at.
  for (const std::string* token : {static_cast<const std::string*>(&admin_), &outsider}) {
    // The outsider gets 404 here but 403 for a live policy, which shows that the lookup of a live
    // policy comes before the access check.
    expect_error(get(deleted["id"], *token), 404, "not_found", "Approval policy not found");
  }
  expect_error(get(Uuid::v4().to_string()), 404, "not_found", "Approval policy not found");
  expect_error(get("nope"), 400, "invalid_input", "invalid policy_id");
  expect_error(app_->request("GET", "/api/v1/teams/nope/approval-policies", admin_), 400,
               "invalid_input", "invalid team_id");

  // A fresh team has none.
  const Uuid empty_team = team_member_fixture::add_team(*app_, "empty-" + Uuid::v4().to_string());
  auto none = app_->request("GET", "/api/v1/teams/" + empty_team.to_string() + "/approval-policies",
                            admin_);
  // The raw text is compared, so an empty list must be sent as [] and not as null or an object
  // around it.
  EXPECT_EQ(none.body, "[]");

  // A change of a soft-deleted or unknown policy is not found either.
  for (const std::string& id : {deleted["id"].get<std::string>(), Uuid::v4().to_string()}) {
    // The message names the id, unlike that of a read or a deletion, which says "Approval policy
    // not found".
    expect_error(update(id, {{"name", "again"}}), 404, "not_found", "Record not found for id " + id);
  }
}

TEST_F(ApprovalPoliciesTest, PendingRequestsBlockADeletionThatOtherRequestsDoNot) {
  // The token is not needed. The account is there so that the team has someone who holds the
  // policy's approver role.
  member("approver", {kApproverRole});
  const std::string requester = member("requester", {kRequesterRole});
  const Uuid environment = add_environment(team_);
  const auto policy = add_policy(minimal_body());
  const std::string id = policy["id"];

  const std::string first = request_change(requester, environment);
  auto blocked = remove(id);
  EXPECT_EQ(blocked.status, 409) << blocked.body;
  auto answer = blocked.json();
  EXPECT_EQ(answer["code"], "approval_policy_delete_blocked");
  // One request takes the singular wording and is named by its id, with no "and more" part.
  EXPECT_EQ(answer["message"], "The approval policy cannot be deleted: 1 approval request is "
                               "pending (" + first + "). Approve, reject or cancel them first");
  // The nested braces build an object whose "blockers" is an array holding one object, and whose
  // "ids" is an array even for a single id.
  EXPECT_EQ(answer["details"],
            json({{"blockers", {{{"kind", "pending_requests"}, {"count", 1}, {"ids", {first}}}}}}));

  std::vector<std::string> pending = {first};
  // Ten more make eleven, one above the number of ids that a refusal names.
  for (int i = 0; i < 10; ++i) {
    pending.push_back(request_change(requester, add_environment(team_)));
  }
  blocked = remove(id);
  EXPECT_EQ(blocked.status, 409) << blocked.body;
  answer = blocked.json();
  // The ten oldest are named, in the order they were made; the eleventh appears just in "1 more".
  const std::vector<std::string> listed(pending.begin(), pending.begin() + 10);
  EXPECT_EQ(answer["message"],
            fmt::format("The approval policy cannot be deleted: 11 approval requests are pending "
                        "({} and 1 more). Approve, reject or cancel them first",
                        fmt::join(listed, ", ")));
  // The count covers all eleven although the list beside it stops at ten, so a client cannot take
  // the length of the list for the number of blockers.
  EXPECT_EQ(answer["details"]["blockers"][0]["count"], 11);
  EXPECT_EQ(answer["details"]["blockers"][0]["ids"], json(listed));
  // A refused deletion must leave the policy readable and record no activity.
  EXPECT_EQ(get(id).status, 200);
  EXPECT_EQ(activities("approval_policy_deleted", id), 0);

  // Decided requests, in every closed status, stay with the deleted policy and are counted.
  const std::vector<std::string> closed = {"approved", "rejected", "cancelled", "auto_approved"};
  for (std::size_t i = 0; i < pending.size(); ++i) {
    // Goes round the four statuses: with eleven requests the first three are used three times each
    // and auto_approved twice. Were one of them still treated as open, the deletion below would be
    // refused.
    app_->execute(fmt::format("UPDATE approval_requests SET status = '{}' WHERE id = '{}'",
                              closed[i % closed.size()], pending[i]));
  }
  ASSERT_EQ(remove(id).status, 204);
  // The entry records 11 kept requests, the same ones that blocked the deletion while they were
  // pending.
  EXPECT_EQ(value(fmt::format("SELECT (metadata->>'requests_kept') || '|' || description FROM "
                              "activity_log WHERE entity_id = '{}' AND activity_type = "
                              "'approval_policy_deleted'",
                              id)),
            "11|Deleted approval policy 'Production gate'");
  // A second deletion finds no live policy, so it answers 404 and does not succeed again.
  expect_error(remove(id), 404, "not_found", "Approval policy not found");
  EXPECT_EQ(list().json(), json::array());
}

TEST_F(ApprovalPoliciesTest, ADeletionWithoutRequestsKeepsNone) {
  const auto policy = add_policy(minimal_body("Lonely"));
  const std::string id = policy["id"];
  auto deleted = remove(id);
  EXPECT_EQ(deleted.status, 204);
  // Status 204 carries no body, so this reply must not be parsed as JSON.
  EXPECT_TRUE(deleted.body.empty());
  EXPECT_EQ(value(fmt::format("SELECT metadata->>'requests_kept' FROM activity_log WHERE "
                              "entity_id = '{}' AND activity_type = 'approval_policy_deleted'",
                              id)),
            "0");
  // The row stays and carries a deletion time. A row removed for good would also read as "<null>"
  // and fail here.
  EXPECT_NE(value(fmt::format("SELECT deleted_at FROM approval_policies WHERE id = '{}'", id)),
            "<null>");
  expect_error(remove(Uuid::v4().to_string()), 404, "not_found", "Approval policy not found");
}

TEST_F(ApprovalPoliciesTest, ThePreviewTellsWhatAStageChangeWouldMeet) {
  // The capital letter is deliberate: the production_only policy below has to match this type
  // whatever its casing.
  const Uuid environment = add_environment(team_, "Production");
  const std::string env = environment.to_string();
  // Starts from a valid body for this environment; a key in `extra` replaces the one already
  // there, so a case names just what differs.
  const auto body = [&](json extra = json::object()) {
    json b = {{"changeType", "stage_change"}, {"environmentId", env}};
    b.update(extra);
    return b;
  };
  // No policy yet.
  auto reply = preview(body());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(keys_in_order(reply.body),
            (std::vector<std::string>{"changeType", "requestedStatus", "environmentId", "outcome",
                                      "policy", "eligibleApproversCount", "warnings", "reason"}));
  // Without a matching policy the approver count is null and not 0, since nothing was counted. The
  // requested status, left out of the body, is filled in as DEPLOYMENT_REQUESTED.
  EXPECT_EQ(reply.json(), json({{"changeType", "stage_change"},
                                {"requestedStatus", "DEPLOYMENT_REQUESTED"},
                                {"environmentId", env},
                                {"outcome", "not_required"},
                                {"policy", nullptr},
                                {"eligibleApproversCount", nullptr},
                                {"warnings", json::array()},
                                {"reason", "No enabled approval policy matches this environment"}}));

  // A production policy that needs two approvals while one approver is eligible.
  member("approver", {kApproverRole});
  // The delay of 24 hours is set on purpose: with one approver for two approvals the outcome is
  // still "blocked", so the lack of approvers is looked at before automatic approval.
  json blocked_body = minimal_body("Prod gate");
  blocked_body["appliesTo"] = "production_only";
  blocked_body["requiredApprovers"] = 2;
  blocked_body["autoApproveAfterHours"] = 24;
  const auto policy = add_policy(blocked_body);
  // The change type is trimmed before it is checked, and a status of blanks counts as left out and
  // takes the default.
  reply = preview(body({{"changeType", " emergency_action "}, {"requestedStatus", "   "}}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = reply.json();
  EXPECT_EQ(answer["changeType"], "emergency_action");
  EXPECT_EQ(answer["requestedStatus"], "DEPLOYMENT_REQUESTED");
  EXPECT_EQ(answer["outcome"], "blocked");
  EXPECT_EQ(answer["reason"], "Matched policy cannot be satisfied with current approvers");
  EXPECT_EQ(answer["warnings"],
            json::array({"Only 1 eligible approver(s) found for 2 required approval(s)"}));
  EXPECT_EQ(answer["eligibleApproversCount"], 1);
  EXPECT_EQ(answer["policy"]["id"], policy["id"]);
  EXPECT_EQ(answer["policy"]["appliesTo"], "production_only");
  // The preview's policy has this key, which the policy endpoints' own replies leave out.
  EXPECT_EQ(answer["policy"]["deletedAt"], nullptr);

  // Enough approvers: the delay decides; without one, a person must approve.
  member("second-approver", {kApproverRole});
  // The second member brings the count to 2 of 2, so the same policy no longer blocks and its
  // delay sets the outcome. A rollback is intercepted like a deployment.
  answer = preview(body({{"requestedStatus", "ROLLBACK_REQUESTED"}})).json();
  EXPECT_EQ(answer["outcome"], "auto_approved");
  EXPECT_EQ(answer["reason"], "Matched policy will auto-approve after 24 hour(s) if still pending");
  EXPECT_EQ(answer["eligibleApproversCount"], 2);
  EXPECT_EQ(answer["warnings"], json::array());
  // Both policies now match the environment and this one is chosen. It has no delay and needs one
  // approval, which the two approvers cover, so the outcome is manual approval.
  json manual_body = minimal_body("Manual");
  manual_body["appliesTo"] = "specific_environments";
  manual_body["environmentIds"] = {env};
  add_policy(manual_body);
  answer = preview(body()).json();
  EXPECT_EQ(answer["outcome"], "requires_approval");
  EXPECT_EQ(answer["reason"], "Matched policy requires manual approval");
  EXPECT_EQ(answer["policy"]["name"], "Manual");

  // Statuses that are not requests need no approval, compared exactly.
  for (const std::string status : {"DEPLOYED", "deployment_requested"}) {
    // Two policies match this environment, yet neither is reported: the status is judged first.
    // The lower-case text is not taken for the request it resembles.
    answer = preview(body({{"requestedStatus", status}})).json();
    EXPECT_EQ(answer["outcome"], "not_required") << status;
    EXPECT_EQ(answer["reason"], status + " does not require approval interception");
    EXPECT_EQ(answer["policy"], nullptr);
    EXPECT_EQ(answer["eligibleApproversCount"], nullptr);
  }

  // An active freeze only warns, after the preview's own warnings and for any outcome.
  app_->execute(fmt::format(
      "INSERT INTO change_freeze_windows (team_id, name, environment_id, starts_at, ends_at) "
      "VALUES ({}, 'Year end', {}, NOW() - interval '1 hour', NOW() + interval '1 hour')",
      quoted(team_), quoted(environment)));
  // One status that needs approval and one that does not, to show that the warning does not depend
  // on a policy being matched.
  for (const std::string status : {"DEPLOYMENT_REQUESTED", "DEPLOYED"}) {
    answer = preview(body({{"requestedStatus", status}})).json();
    EXPECT_NE(answer["outcome"], "blocked") << status;
    EXPECT_EQ(answer["warnings"].back(), "Active freeze window 'Year end' applies to this environment");
  }

  // The environment id in another accepted form is answered plainly.
  answer = preview(body({{"environmentId", "{" + env + "}"}})).json();
  EXPECT_EQ(answer["environmentId"], env);
}

TEST_F(ApprovalPoliciesTest, ThePreviewRefusesBadInputAndForeignEnvironments) {
  const Uuid environment = add_environment(team_);
  const std::string env = environment.to_string();
  add_policy(minimal_body());
  const Uuid other_team = team_member_fixture::add_team(*app_, "other-" + Uuid::v4().to_string());
  // A real environment of another team, of the production type, so the 404 below cannot be put
  // down to a missing row.
  const Uuid foreign = add_environment(other_team, "production");
  const Uuid unknown = Uuid::v4();
  struct Case {
    json body;
    unsigned status;
    std::string message;
  };
  // Blanks alone count as no change type, and a known one in capitals is refused, so it is trimmed
  // but compared exactly. The foreign environment gets the same 404 text as an unknown id, so the
  // answer does not tell that it exists; the last case shows this holds for another change type
  // and status.
  const std::vector<Case> cases = {
      {{{"changeType", "stage_change"}, {"environmentId", "nope"}}, 400, "invalid environment_id"},
      {{{"changeType", "  "}, {"environmentId", env}}, 400, "changeType is required"},
      {{{"changeType", "STAGE_CHANGE"}, {"environmentId", env}}, 400,
       "changeType must be stage_change, feature_change, or emergency_action"},
      {{{"changeType", "stage_change"}, {"environmentId", unknown.to_string()}}, 404,
       "Record not found for id " + unknown.to_string()},
      // Another team's environment reads like an unknown one.
      {{{"changeType", "stage_change"}, {"environmentId", foreign.to_string()}}, 404,
       "Record not found for id " + foreign.to_string()},
      {{{"changeType", "feature_change"},
        {"environmentId", foreign.to_string()},
        {"requestedStatus", "ROLLBACK_REQUESTED"}},
       404, "Record not found for id " + foreign.to_string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto reply = preview(c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json()["message"], c.message);
  }
  // The change type and environment are bad as well, but the team id in the path is answered
  // first.
  expect_error(app_->request("POST", "/api/v1/teams/nope/approval-policy-preview", admin_,
                             json{{"changeType", "x"}, {"environmentId", "y"}}),
               400, "invalid_input", "invalid team_id");
  // A missing change type is refused with 400, like a blank one; the text is not compared here.
  EXPECT_EQ(preview({{"environmentId", env}}).status, 400);

  // An outsider is refused before the body is looked at.
  const std::string outsider = member("outsider", {}, other_team);
  // A member of the team would get 400 for either of these values, so the 403 shows that access is
  // settled first.
  auto refused = preview({{"changeType", "bad"}, {"environmentId", "bad"}}, outsider);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.json()["code"], "policy_denied");
}

}  // namespace
}  // namespace quorvel::testing::approval_policies_test
