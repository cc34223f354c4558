// The role routes over HTTP through the whole chain: listing, creation with its activity, and
// deletion with its assignments and mappings, refused for the predefined roles and for roles
// that approval policies still rely on.
#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::roles_test {
namespace {

using nlohmann::json;

// Ids of the predefined roles, which the tests expect in the database without adding them. They
// are written out so that a changed id shows up as a failure.
constexpr std::string_view kApprover = "00000000-0000-0000-0000-000000000001";
constexpr std::string_view kRequester = "00000000-0000-0000-0000-000000000002";
constexpr std::string_view kTeamAdmin = "00000000-0000-0000-0000-000000000003";

// Needed because std::string can repeat only a single char, while "é" takes two bytes in UTF-8: 51
// of them make 102 bytes but 51 characters.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Checks a plain refusal in full. The body is const, so operator[] adds no missing key: the reply
// must carry all four, with null for code and details. A refusal that fills those two, such as
// role_in_use, needs its own checks.
void expect_error(const HttpReply& reply, unsigned status, std::string_view error,
                  std::string_view message) {
  EXPECT_EQ(reply.status, status) << reply.body;
  const auto body = reply.json();
  EXPECT_EQ(body["error"], error) << reply.body;
  EXPECT_EQ(body["message"], message) << reply.body;
  EXPECT_TRUE(body["code"].is_null()) << reply.body;
  EXPECT_TRUE(body["details"].is_null()) << reply.body;
}

class RolesTest : public ::testing::Test {
 protected:
  // app_ is declared before admin_ and is therefore ready when the token is requested. Swapping
  // the two declarations would break this.
  RolesTest() : admin_(app_.admin_token()) {}

  HttpReply create(const json& body) { return app_.request("POST", "/api/v1/roles", admin_, body); }

  // Uses EXPECT because the ASSERT macros return without a value and so do not fit a function that
  // returns one. After a failed creation the id comes back empty.
  std::string add_role(std::string_view name) {
    auto reply = create(json{{"name", name}, {"description", "custom"}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json().value("id", "");
  }

  // Without a token the administrator's is used, so this cannot send an anonymous request; tests
  // of that call app_.request directly.
  HttpReply remove(std::string_view id, std::optional<std::string> token = std::nullopt) {
    return app_.request("DELETE", "/api/v1/roles/" + std::string(id), token ? *token : admin_);
  }

  // "<null>" stands for a query without a value, for example string_agg over no rows, so the
  // comparison fails with a readable text.
  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }

  // Creates the user on every call, so a test calls it once and keeps the token.
  std::string plain_token() {
    app_.create_user("plain", "plain-password");
    return app_.token("plain", "plain-password");
  }

  TestApp app_;
  std::string admin_;
};

TEST_F(RolesTest, ListAnswersEveryRoleByName) {
  // A user without administrator rights asks, which shows that listing needs only a session.
  auto predefined = app_.request("GET", "/api/v1/roles", plain_token());
  ASSERT_EQ(predefined.status, 200) << predefined.body;
  const auto roles = predefined.json();
  ASSERT_TRUE(roles.is_array());
  std::vector<std::string> names;
  for (const auto& role : roles) names.push_back(role["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Approver", "Requester", "Team Admin"}));
  EXPECT_EQ(roles[0]["id"], kApprover);
  EXPECT_EQ(roles[0]["description"], "Can approve deployment requests and stage changes");
  // Looks at the raw text because parsing into nlohmann::json sorts the keys. The list opens with
  // "[{", so an id that comes first stands at offset 2.
  EXPECT_EQ(predefined.body.find("\"id\""), 2u);

  // Removes the predefined roles as well. The administrator's token still works afterwards, and an
  // empty list is "[]" and not null.
  app_.execute("DELETE FROM roles");
  auto empty = app_.request("GET", "/api/v1/roles", admin_);
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");
  EXPECT_EQ(app_.request("GET", "/api/v1/roles").status, 401);
}

TEST_F(RolesTest, CreationStoresTrimmedValuesWithItsActivity) {
  auto reply = create(json{{"name", "  Release Manager "}, {"description", "  ships it  "}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  const auto role = reply.json();
  const std::string id = role["id"];
  EXPECT_EQ(role["name"], "Release Manager");
  EXPECT_EQ(role["description"], "ships it");
  // A new role has both times equal, down to the text.
  EXPECT_EQ(role["createdAt"], role["updatedAt"]);
  // A single object opens with "{" alone, so here the id stands at offset 1.
  EXPECT_EQ(reply.body.find("\"id\""), 1u);
  EXPECT_NE(role["createdAt"].get<std::string>().find("+00:00"), std::string::npos);

  // Joins the columns into one text to compare them at once. In SQL a NULL in any part makes the
  // whole NULL, so a missing column shows as "<null>". jsonb prints shorter keys first, which puts
  // role_id before role_name.
  EXPECT_EQ(value("SELECT entity_type || '|' || entity_id || '|' || actor_name || '|' || "
                  "description || '|' || metadata::text FROM activity_log "
                  "WHERE activity_type = 'role_created'"),
            "role|" + id + "|admin|Created role 'Release Manager'|{\"role_id\": \"" + id +
                "\", \"role_name\": \"Release Manager\"}");

  auto listed = app_.request("GET", "/api/v1/roles", admin_).json();
  // The whole object is compared, so the list must show the role just as its creation did.
  EXPECT_EQ(listed[1], role);  // Approver, Release Manager, Requester, Team Admin
}

TEST_F(RolesTest, CreationRefusesBadValuesAndTakenNames) {
  struct Case {
    json body;
    unsigned status;
    std::string error;
    std::string message;
  };
  // Each case breaks one rule. Both fields are trimmed before they are checked, so blanks alone
  // count as empty, and " TEAM ADMIN " collides with "Team Admin" once trimmed and compared
  // without case.
  const std::vector<Case> cases = {
      {json{{"name", "   "}, {"description", ""}}, 400, "invalid_input",
       "Role name cannot be empty"},
      {json{{"name", repeat("é", 51)}, {"description", "d"}}, 400, "invalid_input",
       "Role name cannot exceed 50 characters"},
      {json{{"name", "Ops"}, {"description", " \n "}}, 400, "invalid_input",
       "Role description cannot be empty"},
      {json{{"name", "Approver"}, {"description", "again"}}, 409, "conflict", "role name"},
      // A predefined role's name in any letter case would pass for it.
      {json{{"name", "approver"}, {"description", "look-alike"}}, 409, "conflict", "role name"},
      {json{{"name", " TEAM ADMIN "}, {"description", "look-alike"}}, 409, "conflict", "role name"},
  };
  for (const auto& c : cases) expect_error(create(c.body), c.status, c.error, c.message);

  // Fifty characters in 100 bytes, exactly at the limit, so characters are counted and not bytes.
  // The same name again is then a conflict.
  ASSERT_EQ(create(json{{"name", repeat("é", 50)}, {"description", "d"}}).status, 201);
  expect_error(create(json{{"name", repeat("é", 50)}, {"description", "d"}}), 409, "conflict",
               "role name");
  // The name is unique with its letter case.
  EXPECT_EQ(create(json{{"name", "ops"}, {"description", "d"}}).status, 201);
  // Accepted beside "ops": ignoring letter case protects only the names of predefined roles.
  EXPECT_EQ(create(json{{"name", "OPS"}, {"description", "d"}}).status, 201);

  // Bodies the reader refuses never reach the handler.
  for (const json& body : {json{{"name", "Only name"}}, json{{"description", "only"}},
                           json{{"name", 1}, {"description", "d"}}}) {
    // Covers a missing description, a missing name and a name of the wrong type.
    EXPECT_EQ(create(body).status, 400) << body;
  }
  // Three predefined roles and the three accepted above: the fifty-character name, "ops" and
  // "OPS". The activity count below leaves out the predefined ones.
  EXPECT_EQ(value("SELECT count(*) FROM roles"), "6");
  EXPECT_EQ(value("SELECT count(*) FROM activity_log WHERE activity_type = 'role_created'"), "3");
}

// Makes the database refuse role activities and checks that the role change is undone with them.
// The role to be deleted is added first, since its own creation activity would fail once the
// trigger is in place.
TEST_F(RolesTest, AFailedActivityLeavesNoRole) {
  const auto id = add_role("Doomed");
  app_.execute(
      "CREATE FUNCTION refuse_role_activity() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.activity_type LIKE 'role_%' THEN RAISE EXCEPTION 'no activity today'; END IF; "
      "RETURN NEW; END $$");
  app_.execute(
      "CREATE TRIGGER refuse_role_activity BEFORE INSERT ON activity_log FOR EACH ROW "
      "EXECUTE FUNCTION refuse_role_activity()");
  // The text of the database exception must not reach the client, only the general message.
  expect_error(create(json{{"name", "Auditor"}, {"description", "d"}}), 500, "internal",
               "Internal server error");
  expect_error(remove(id), 500, "internal", "Internal server error");
  // Doomed is still there and Auditor never came to be, so both creation and deletion share a
  // transaction with their activity.
  EXPECT_EQ(value("SELECT string_agg(name, ',' ORDER BY name) FROM roles"),
            "Approver,Doomed,Requester,Team Admin");
}

TEST_F(RolesTest, OnlyAdministratorsCreateAndDelete) {
  const auto id = add_role("Custom");
  const auto token = plain_token();
  // The four requests are all sent before the loop body first runs. A malformed and an unknown id
  // get the same 403 as a real one, so the rights are checked before the id, and the reply does
  // not reveal whether a role exists.
  for (const auto& reply :
       {app_.request("POST", "/api/v1/roles", token, json{{"name", "Mine"}, {"description", "d"}}),
        remove(id, token), remove("not-a-uuid", token),
        remove("0f0f0f0f-0000-4000-8000-000000000000", token)}) {
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_EQ(reply.json()["code"], "policy_denied");
    EXPECT_EQ(reply.json()["message"], "admin_access_required");
  }
  // Three predefined roles and Custom, which survived the attempts.
  EXPECT_EQ(value("SELECT count(*) FROM roles"), "4");
  EXPECT_EQ(app_.request("DELETE", "/api/v1/roles/" + id).status, 401);
}

TEST_F(RolesTest, DeletionRemovesAssignmentsOfBothSourcesAndMappings) {
  const auto id = add_role("Release Manager");
  const auto user = app_.create_user("holder", "holder-password");
  const auto other = app_.create_user("other", "other-password");
  // The role is held once by hand and once through SSO. The first user also holds Approver, a row
  // that the deletion must leave alone.
  app_.execute("INSERT INTO user_roles (user_id, role_id, source) VALUES ('" + user.id.to_string() +
               "', '" + id + "', 'manual'), ('" + other.id.to_string() + "', '" + id +
               "', 'sso'), ('" + user.id.to_string() + "', '" + std::string(kApprover) +
               "', 'manual')");
  app_.execute(
      "INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id) VALUES "
      "('22222222-2222-2222-2222-222222222222', 'idp', 'IdP', 'https://idp.example', 'c')");
  // One mapping targets the role to be deleted and the other Approver, so g1 has to go and g2 has
  // to stay.
  app_.execute(
      "INSERT INTO sso_group_mappings (id, provider_id, group_value, target_type, target_id) "
      "VALUES (gen_random_uuid(), '22222222-2222-2222-2222-222222222222', 'g1', 'role', '" +
      id + "'), (gen_random_uuid(), '22222222-2222-2222-2222-222222222222', 'g2', 'role', '" +
      std::string(kApprover) + "')");

  auto reply = remove(id);
  ASSERT_EQ(reply.status, 204) << reply.body;
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(value("SELECT count(*) FROM roles WHERE id = '" + id + "'"), "0");
  // Only one row should be left, so the aggregate needs no ORDER BY: any further row would
  // lengthen the text and fail the comparison.
  EXPECT_EQ(value("SELECT string_agg(role_id::text, ',') FROM user_roles"), std::string(kApprover));
  EXPECT_EQ(value("SELECT string_agg(group_value, ',') FROM sso_group_mappings"), "g2");
  EXPECT_EQ(value("SELECT entity_type || '|' || entity_id || '|' || actor_name || '|' || "
                  "description || '|' || metadata::text FROM activity_log "
                  "WHERE activity_type = 'role_deleted'"),
            "role|" + id + "|admin|Deleted role 'Release Manager'|{\"role_id\": \"" + id +
                "\", \"role_name\": \"Release Manager\"}");

  // Gone now.
  expect_error(remove(id), 404, "not_found", "Record not found for id " + id);
}

TEST_F(RolesTest, DeletionRefusesPredefinedRolesAndBadIds) {
  for (const auto role : {kApprover, kRequester, kTeamAdmin}) {
    expect_error(remove(role), 400, "invalid_input", "System roles cannot be deleted");
  }
  const std::string missing = "0f0f0f0f-0000-4000-8000-000000000000";
  expect_error(remove(missing), 404, "not_found", "Record not found for id " + missing);
  expect_error(remove("not-a-uuid"), 400, "invalid_input", "invalid role_id");
  // Any standard form of the id.
  const auto custom = add_role("Custom");
  // Braces and capitals are another accepted way to write a UUID. The cast to unsigned char is
  // there because toupper is undefined for negative values; digits, hyphens and braces pass
  // through unchanged.
  std::string upper = "{" + custom + "}";
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(remove(upper).status, 204);

  // Custom came and went, which leaves the three predefined roles. The refused deletions logged
  // nothing, so the single activity is Custom's.
  EXPECT_EQ(value("SELECT count(*) FROM roles"), "3");
  EXPECT_EQ(value("SELECT count(*) FROM activity_log WHERE activity_type = 'role_deleted'"), "1");
}

TEST_F(RolesTest, ARoleThatApprovalPoliciesUseIsNotDeleted) {
  const auto id = add_role("Gatekeeper");
  app_.execute(
      "INSERT INTO teams (id, name, description) VALUES "
      "('44444444-4444-4444-4444-444444444444', 'Ops', '')");
  // The roles and the deletion time are pasted in as SQL expressions, such as an ARRAY or now(),
  // while the name is put in quotes.
  const auto policy = [&](std::string_view name, std::string_view roles,
                          std::string_view deleted = "NULL") {
    app_.execute(
        "INSERT INTO approval_policies (id, team_id, name, applies_to, "
        "approver_role_ids, deleted_at) VALUES (gen_random_uuid(), "
        "'44444444-4444-4444-4444-444444444444', '" +
        std::string(name) + "', 'all', " + std::string(roles) + ", " + std::string(deleted) + ")");
  };
  // Of these four policies only Prod gate and Payments hold the role: Unrelated lists another
  // role, and Retired is already deleted.
  policy("Prod gate", "ARRAY['" + id + "']::uuid[]");
  policy("Payments", "ARRAY['" + std::string(kApprover) + "', '" + id + "']::uuid[]");
  policy("Unrelated", "ARRAY['" + std::string(kApprover) + "']::uuid[]");
  policy("Retired", "ARRAY['" + id + "']::uuid[]", "now()");

  auto reply = remove(id);
  EXPECT_EQ(reply.status, 409) << reply.body;
  const auto body = reply.json();
  EXPECT_EQ(body["error"], "conflict");
  EXPECT_EQ(body["code"], "role_in_use");
  // The policies are named in alphabetical order, Payments first, although Prod gate was inserted
  // before it.
  EXPECT_EQ(body["message"],
            "The role cannot be deleted: 2 approval policies use it as an approver role "
            "('Payments', 'Prod gate'). Remove it from them first");
  // Asserted so that the test stops here instead of indexing into a list that is too short.
  ASSERT_EQ(body["details"]["policies"].size(), 2u);
  EXPECT_EQ(body["details"]["policies"][0]["name"], "Payments");
  EXPECT_EQ(body["details"]["policies"][0]["id"],
            value("SELECT id FROM approval_policies WHERE name = 'Payments'"));
  EXPECT_EQ(value("SELECT count(*) FROM roles WHERE id = '" + id + "'"), "1");
  EXPECT_EQ(value("SELECT count(*) FROM activity_log WHERE activity_type = 'role_deleted'"), "0");

  // Emptying the list releases one of the two policies, so the message has to switch to the
  // singular.
  app_.execute("UPDATE approval_policies SET approver_role_ids = '{}' WHERE name = 'Prod gate'");
  EXPECT_EQ(remove(id).json()["message"],
            "The role cannot be deleted: 1 approval policy uses it as an approver role "
            "('Payments'). Remove it from them first");

  // A deleted policy keeps its list as history and does not hold the role.
  app_.execute("UPDATE approval_policies SET deleted_at = now() WHERE name = 'Payments'");
  // Nothing holds the role any more: Prod gate lists no roles, and Payments and Retired are both
  // deleted.
  EXPECT_EQ(remove(id).status, 204);
}

}  // namespace
}  // namespace quorvel::testing::roles_test
