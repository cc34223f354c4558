// An identity provider's SCIM client creating, reading, replacing and patching its groups over
// HTTP: the Group resource answered with its location, one activity per change with its counts,
// only what differs written, every refusal after authentication kept as the provider's last
// error and writing nothing, and the grants of the users concerned following the provider's
// group mappings under role sync mode "scim" only.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/identity/scim_groups_fixture.hpp"
#include "core/uuid.hpp"

namespace quorvel::testing::scim_group_writes_test {
namespace {

using nlohmann::json;
using scim_groups_fixture::kGroups;

constexpr std::string_view kPatchOp = "urn:ietf:params:scim:api:messages:2.0:PatchOp";
constexpr std::string_view kNotMembers = "members must be users of this provider";

json patch(const std::vector<json>& operations) {
  return {{"schemas", {kPatchOp}}, {"Operations", operations}};
}

json member_list(const std::vector<std::string>& ids) {
  json members = json::array();
  for (const auto& id : ids) members.push_back({{"value", id}});
  return members;
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class ScimGroupWritesTest : public scim_groups_fixture::ScimGroupsFixture {
 protected:
  ScimGroupWritesTest() {
    alice_ = scim_user("alice");
    bob_ = scim_user("bob");
    carol_ = scim_user("carol");
  }

  void set_mode(const std::string& mode) {
    auto reply = app_.request("PATCH", "/api/v1/sso/providers/" + provider_, admin_,
                              json{{"roleSyncMode", mode}});
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  // A request with a body.
  HttpReply send(std::string_view method, std::string_view target, const json& body,
                 const std::string& content_type = "application/scim+json") {
    Headers headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", content_type}};
    return app_.client().request(method, target, headers, body.dump());
  }

  std::string create_group(const json& body) {
    auto reply = send("POST", kGroups, body);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json().value("id", std::string());
  }

  static std::string group_path(const std::string& id) { return std::string(kGroups) + "/" + id; }

  // What a group write changes, to compare before and after a refusal.
  std::string state() {
    return value(
        "SELECT (SELECT COALESCE(string_agg(display_name || ':' || COALESCE(external_id, '-') || "
        "':' "
        "|| updated_at::text, ',' ORDER BY id), '') FROM scim_groups) || '/' || (SELECT "
        "COALESCE(string_agg(group_id::text || user_id::text, ',' ORDER BY group_id, user_id), '') "
        "FROM scim_group_members) || '/' || (SELECT count(*) FROM activity_log) || '/' || (SELECT "
        "count(*) FROM user_roles) || '/' || (SELECT count(*) FROM user_teams)");
  }

  // The newest activity of the group: its type, description and metadata without the ids.
  std::string activity(const std::string& group_id) {
    return value(
        "SELECT activity_type || ' ' || entity_type || ' ' || actor_name || ' ' || (actor_id IS "
        "NULL)::text "
        "|| ' ' || description || ' ' || (metadata - 'provider_id' - 'token_id' - "
        "'group_id')::text "
        "|| ' ' || (metadata->>'provider_id' = '" +
        provider_ + "' AND metadata->>'group_id' = '" + group_id +
        "' AND metadata ? 'token_id')::text FROM activity_log WHERE entity_id = '" + group_id +
        "' ORDER BY created_at DESC, id DESC LIMIT 1");
  }

  long activities_of(const std::string& group_id) {
    return std::stol(
        value("SELECT count(*) FROM activity_log WHERE entity_id = '" + group_id + "'"));
  }

  // Whether the group row was written after its creation.
  bool renamed_since_creation(const std::string& group_id) {
    return value("SELECT updated_at > created_at FROM scim_groups WHERE id = '" + group_id + "'") ==
           "t";
  }

  std::string alice_;
  std::string bob_;
  std::string carol_;
};

TEST_F(ScimGroupWritesTest, ACreationAnswersTheGroupWithItsMembersAndLocation) {
  auto reply = send("POST", kGroups,
                    json{{"schemas", {"urn:ietf:params:scim:schemas:core:2.0:Group"}},
                         {"displayName", " Engineering "},
                         {"externalId", "eng-1"},
                         {"members", member_list({bob_, upper(alice_), alice_})}},
                    "application/json");
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/scim+json");
  const json resource = reply.json();
  const std::string id = resource["id"];
  ASSERT_TRUE(Uuid::parse(id).has_value());
  EXPECT_TRUE(reply.header("Location")->ends_with("/api/v1/scim/v2/Groups/" + id));
  EXPECT_EQ(resource["meta"]["location"], *reply.header("Location"));
  EXPECT_EQ(resource["meta"]["resourceType"], "Group");
  EXPECT_EQ(resource["meta"]["created"], resource["meta"]["lastModified"]);
  EXPECT_TRUE(resource["meta"]["created"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(resource["displayName"], "Engineering");
  EXPECT_EQ(resource["externalId"], "eng-1");
  EXPECT_EQ(resource["schemas"], json::array({"urn:ietf:params:scim:schemas:core:2.0:Group"}));
  // Members in ascending id order, the same user once.
  std::vector<std::pair<std::string, std::string>> expected = {{alice_, "alice"}, {bob_, "bob"}};
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(resource["members"].size(), 2U) << reply.body;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(resource["members"][i]["value"], expected[i].first);
    EXPECT_EQ(resource["members"][i]["display"], expected[i].second);
    EXPECT_TRUE(
        resource["members"][i]["$ref"].get<std::string>().ends_with("/Users/" + expected[i].first));
  }
  EXPECT_TRUE(reply.body.starts_with(R"({"displayName":"Engineering","externalId":"eng-1","id":)"))
      << reply.body;
  EXPECT_EQ(activity(id),
            "scim_group_created scim_group scim:corp true SCIM provider 'corp' "
            "created group " +
                id + " {\"member_count\": 2} true");
  EXPECT_EQ(scim("GET", group_path(id)).json(), resource);

  // Names are not unique; no members is a group without members.
  auto again = send("POST", kGroups, json{{"displayName", "Engineering"}, {"externalId", "eng-1"}});
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_NE(again.json()["id"], id);
  EXPECT_EQ(again.json()["members"], json::array());
  EXPECT_EQ(activity(again.json()["id"]),
            "scim_group_created scim_group scim:corp true SCIM provider "
            "'corp' created group " +
                again.json()["id"].get<std::string>() + " {\"member_count\": 0} true");

  // The selection shapes the answer; the location stays.
  auto selected = send("POST", std::string(kGroups) + "?attributes=members",
                       json{{"displayName", "Ops"}, {"members", {{"value", carol_}}}});
  ASSERT_EQ(selected.status, 201) << selected.body;
  EXPECT_TRUE(selected.header("Location").has_value());
  const json selection = selected.json();
  std::vector<std::string> keys;
  for (const auto& [key, _] : selection.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "members", "schemas"}));
}

TEST_F(ScimGroupWritesTest, BadCreationsGetTheirErrorAndWriteNothing) {
  const std::string other_provider = add_provider("other");
  const std::string stranger = scim_user("stranger", issue_token(other_provider));
  const std::string gone = scim_user("gone");
  ASSERT_EQ(scim("DELETE", "/api/v1/scim/v2/Users/" + gone).status, 204);
  const std::string local = app_.create_user("local", "local-password-1").id.to_string();
  json too_many = json::array();
  for (int i = 0; i < 1001; ++i) too_many.push_back({{"value", alice_}});
  const std::string before = state();
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    unsigned status;
    std::optional<std::string> type;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"content type", R"({"displayName": "x"})", "text/plain", 415, std::nullopt,
       "Content-Type must be application/scim+json or application/json"},
      {"not JSON", "{", "application/scim+json", 400, "invalidSyntax", "body is not valid JSON"},
      {"not an object", "[]", "application/scim+json", 400, "invalidSyntax",
       "body must be a JSON object"},
      {"no name", R"({"externalId": "x"})", "application/scim+json", 400, "invalidValue",
       "displayName is required"},
      {"member without value", R"({"displayName": "x", "members": [{"display": "x"}]})",
       "application/scim+json", 400, "invalidValue", "members.value must be a string"},
      {"a user name as member", R"({"displayName": "x", "members": [{"value": "alice"}]})",
       "application/scim+json", 400, "invalidValue", std::string(kNotMembers)},
      {"a user of another provider beside a valid one",
       json{{"displayName", "x"}, {"members", member_list({alice_, stranger})}}.dump(),
       "application/scim+json", 400, "invalidValue", std::string(kNotMembers)},
      {"a deleted SCIM user", json{{"displayName", "x"}, {"members", member_list({gone})}}.dump(),
       "application/scim+json", 400, "invalidValue", std::string(kNotMembers)},
      {"an account SCIM does not manage",
       json{{"displayName", "x"}, {"members", member_list({local})}}.dump(),
       "application/scim+json", 400, "invalidValue", std::string(kNotMembers)},
      {"an unknown id",
       json{{"displayName", "x"}, {"members", member_list({Uuid::v4().to_string()})}}.dump(),
       "application/scim+json", 400, "invalidValue", std::string(kNotMembers)},
      {"too many members", json{{"displayName", "x"}, {"members", too_many}}.dump(),
       "application/scim+json", 400, "tooMany", "a group takes at most 1000 members per request"},
  };
  for (const auto& c : cases) {
    Headers headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", c.content_type}};
    auto reply = app_.client().request("POST", kGroups, headers, c.body);
    expect_scim_error(reply, c.status, c.type, c.detail);
    EXPECT_EQ(state(), before) << c.name;
    const std::string prefix =
        std::to_string(c.status) + (c.type ? " " + *c.type : std::string()) + ": ";
    EXPECT_EQ(last_error(), prefix + c.detail) << c.name;
  }
  // No token: refused before anything is read, and not the provider's error.
  auto unauthenticated = app_.client().request(
      "POST", kGroups, {{"Content-Type", "application/json"}}, R"({"displayName": "x"})");
  EXPECT_EQ(unauthenticated.status, 401);
  EXPECT_EQ(state(), before);
}

TEST_F(ScimGroupWritesTest, AReadFindsOnlyTheCallersGroupInAnyIdForm) {
  const std::string id =
      create_group(json{{"displayName", "Eng"}, {"members", member_list({alice_})}});
  const json resource = scim("GET", group_path(id)).json();
  std::string plain = id;
  std::erase(plain, '-');
  for (const auto& form : {upper(id), "urn:uuid:" + id, "{" + id + "}", plain}) {
    auto reply = scim("GET", group_path(form));
    EXPECT_EQ(reply.status, 200) << form << ": " << reply.body;
    EXPECT_EQ(reply.json(), resource) << form;
    EXPECT_FALSE(reply.header("Location").has_value());
  }
  auto only_name = scim("GET", group_path(id) + "?excludedAttributes=members,meta");
  EXPECT_EQ(only_name.body, R"({"displayName":"Eng","id":")" + id +
                                R"(","schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"]})");

  const std::string other_token = issue_token(add_provider("other"));
  for (const auto& [target, token] : std::vector<std::pair<std::string, std::string>>{
           {group_path(id), other_token},
           {group_path(Uuid::v4().to_string()), token_},
           {group_path("alice"), token_},
           {group_path("12345"), token_}}) {
    expect_scim_error(scim("GET", target, token), 404, std::nullopt, "Resource not found");
  }
  EXPECT_EQ(last_error(), "404: Resource not found");
}

TEST_F(ScimGroupWritesTest, ReplaceAndPatchWriteOnlyWhatDiffers) {
  struct Case {
    std::string name;
    std::string method;
    std::function<json()> body;
    std::string display_name;
    std::optional<std::string> external_id;
    std::vector<std::string> members;
    std::optional<std::string> metadata;  // as jsonb writes it; none: no activity
    bool row_written;
  };
  const auto op = [](std::string kind, std::string path, json value) {
    json operation = {{"op", kind}, {"path", path}};
    if (!value.is_discarded()) operation["value"] = std::move(value);
    return operation;
  };
  const json none = json::value_t::discarded;
  const std::vector<Case> cases = {
      {"patch adds a member",
       "PATCH",
       [&] { return patch({op("add", "members", member_list({carol_}))}); },
       "Eng",
       "e1",
       {alice_, bob_, carol_},
       R"({"changed": ["members"], "added_members": 1, "removed_members": 0})",
       false},
      {"patch renames",
       "PATCH",
       [&] { return patch({op("replace", "displayName", "Platform")}); },
       "Platform",
       "e1",
       {alice_, bob_},
       R"({"changed": ["displayName"], "added_members": 0, "removed_members": 0})",
       true},
      {"a change of letter case is a change",
       "PATCH",
       [&] { return patch({op("replace", "displayName", "eng")}); },
       "eng",
       "e1",
       {alice_, bob_},
       R"({"changed": ["displayName"], "added_members": 0, "removed_members": 0})",
       true},
      {"patch that changes nothing",
       "PATCH",
       [&] {
         return patch({op("replace", "displayName", "Eng"),
                       op("remove", "members[value eq \"" + carol_ + "\"]", none),
                       op("add", "members", member_list({alice_}))});
       },
       "Eng",
       "e1",
       {alice_, bob_},
       std::nullopt,
       false},
      {"a filter in braces and upper case removes the member",
       "PATCH",
       [&] { return patch({op("remove", "members[value eq \"{" + upper(alice_) + "}\"]", none)}); },
       "Eng",
       "e1",
       {bob_},
       R"({"changed": ["members"], "added_members": 0, "removed_members": 1})",
       false},
      {"patch of all three",
       "PATCH",
       [&] {
         return patch({op("replace", "members", member_list({carol_})),
                       op("remove", "externalId", none), op("replace", "displayName", "X")});
       },
       "X",
       std::nullopt,
       {carol_},
       R"({"changed": ["displayName", "externalId", "members"], "added_members": 1, "removed_members": 2})",
       true},
      {"put of the stored state",
       "PUT",
       [&] {
         return json{{"displayName", "Eng"},
                     {"externalId", "e1"},
                     {"members", member_list({bob_, alice_})}};
       },
       "Eng",
       "e1",
       {alice_, bob_},
       std::nullopt,
       false},
      {"put without externalId clears it",
       "PUT",
       [&] {
         return json{{"displayName", "Eng"}, {"members", member_list({alice_, bob_})}};
       },
       "Eng",
       std::nullopt,
       {alice_, bob_},
       R"({"changed": ["externalId"], "added_members": 0, "removed_members": 0})",
       true},
      {"put without members keeps them",
       "PUT",
       [&] {
         return json{{"displayName", "Eng"}, {"externalId", "e1"}};
       },
       "Eng",
       "e1",
       {alice_, bob_},
       std::nullopt,
       false},
      {"put with no members removes them",
       "PUT",
       [&] {
         return json{{"displayName", "Eng"}, {"externalId", "e1"}, {"members", json::array()}};
       },
       "Eng",
       "e1",
       {},
       R"({"changed": ["members"], "added_members": 0, "removed_members": 2})",
       false},
  };
  for (const auto& c : cases) {
    const std::string id = create_group(json{
        {"displayName", "Eng"}, {"externalId", "e1"}, {"members", member_list({alice_, bob_})}});
    auto reply = send(c.method, group_path(id), c.body());
    ASSERT_EQ(reply.status, 200) << c.name << ": " << reply.body;
    EXPECT_FALSE(reply.header("Location").has_value()) << c.name;
    const json resource = reply.json();
    EXPECT_EQ(resource["displayName"], c.display_name) << c.name;
    EXPECT_EQ(resource.contains("externalId") ? std::optional<std::string>(resource["externalId"])
                                              : std::nullopt,
              c.external_id)
        << c.name;
    std::vector<std::string> members;
    for (const auto& member : resource["members"]) members.push_back(member["value"]);
    auto expected_members = c.members;
    std::sort(expected_members.begin(), expected_members.end());
    EXPECT_EQ(members, expected_members) << c.name;
    // The answer is what is stored.
    EXPECT_EQ(scim("GET", group_path(id)).json(), resource) << c.name;
    EXPECT_EQ(renamed_since_creation(id), c.row_written) << c.name;
    if (c.metadata) {
      EXPECT_EQ(activities_of(id), 2) << c.name;
      EXPECT_EQ(activity(id),
                "scim_group_updated scim_group scim:corp true SCIM provider 'corp' "
                "updated group " +
                    id + " " + *c.metadata + " true")
          << c.name;
    } else {
      EXPECT_EQ(activities_of(id), 1) << c.name;
    }
  }
}

TEST_F(ScimGroupWritesTest, RefusedChangesGetTheirErrorAndWriteNothing) {
  const std::string group = create_group(
      json{{"displayName", "Eng"}, {"externalId", "e1"}, {"members", member_list({alice_, bob_})}});
  const std::string other_token = issue_token(add_provider("other"));
  const std::string stranger = scim_user("stranger", other_token);
  const std::string gone = scim_user("gone");
  ASSERT_EQ(scim("DELETE", "/api/v1/scim/v2/Users/" + gone).status, 204);
  const auto adding = [](const json& members) {
    return patch({{{"op", "add"}, {"path", "members"}, {"value", members}}});
  };
  json six_hundred = json::array();
  json four_hundred_one = json::array();
  for (int i = 0; i < 600; ++i) six_hundred.push_back({{"value", carol_}});
  for (int i = 0; i < 401; ++i) four_hundred_one.push_back({{"value", carol_}});
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    std::string content_type;
    unsigned status;
    std::optional<std::string> type;
    std::string detail;
  };
  const std::string bad_patch = R"({"Operations": []})";
  const std::vector<Case> cases = {
      {"a path id that is no UUID comes before the content type", "PATCH", group_path("eng"), "x",
       "text/plain", 404, std::nullopt, "Resource not found"},
      {"the content type comes before the group", "PUT", group_path(Uuid::v4().to_string()), "{}",
       "text/plain", 415, std::nullopt,
       "Content-Type must be application/scim+json or application/json"},
      {"an unknown group, however bad the body", "PATCH", group_path(Uuid::v4().to_string()),
       bad_patch, "application/scim+json", 404, std::nullopt, "Resource not found"},
      {"another provider's group", "PUT", group_path(group), R"({"displayName": "Mine"})",
       "application/scim+json", 404, std::nullopt, "Resource not found"},
      {"not a PatchOp", "PATCH", group_path(group), bad_patch, "application/scim+json", 400,
       "invalidSyntax", "schemas must contain the PatchOp schema"},
      {"a bad path", "PATCH", group_path(group),
       patch({{{"op", "add"}, {"path", "emails"}, {"value", 1}}}).dump(), "application/scim+json",
       400, "invalidPath", "unsupported path: emails"},
      {"a bad group body", "PUT", group_path(group), R"({"members": []})", "application/scim+json",
       400, "invalidValue", "displayName is required"},
      {"a user name as member", "PATCH", group_path(group), adding(member_list({"carol"})).dump(),
       "application/scim+json", 400, "invalidValue", std::string(kNotMembers)},
      {"a user of another provider", "PATCH", group_path(group),
       adding(member_list({stranger})).dump(), "application/scim+json", 400, "invalidValue",
       std::string(kNotMembers)},
      {"a deleted SCIM user", "PUT", group_path(group),
       json{{"displayName", "Eng"}, {"members", member_list({alice_, gone})}}.dump(),
       "application/scim+json", 400, "invalidValue", std::string(kNotMembers)},
      {"too many member values over the operations", "PATCH", group_path(group),
       patch({{{"op", "add"}, {"path", "members"}, {"value", six_hundred}},
              {{"op", "remove"}, {"path", "members"}, {"value", four_hundred_one}}})
           .dump(),
       "application/scim+json", 400, "tooMany", "a group takes at most 1000 members per request"},
  };
  const std::string before = state();
  for (const auto& c : cases) {
    Headers headers = {{"Authorization",
                        "Bearer " + (c.name == "another provider's group" ? other_token : token_)},
                       {"Content-Type", c.content_type}};
    auto reply = app_.client().request(c.method, c.target, headers, c.body);
    expect_scim_error(reply, c.status, c.type, c.detail);
    EXPECT_EQ(state(), before) << c.name;
  }
  EXPECT_EQ(last_error(), "400 tooMany: a group takes at most 1000 members per request");

  // A member who stays is not asked again; only those who join are.
  app_.execute("UPDATE scim_users SET deleted_at = now() WHERE user_id = '" + alice_ + "'");
  auto kept = send("PATCH", group_path(group), adding(member_list({carol_})));
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.json()["members"].size(), 3U);
}

// A provider whose group mappings grant a role by a group's display name, a team by an external
// id and the administrator flag.
class ScimGroupGrantsTest : public ScimGroupWritesTest {
 protected:
  ScimGroupGrantsTest() {
    role_ = add("/api/v1/roles", json{{"name", "Deployer"}, {"description", "d"}});
    manual_role_ = add("/api/v1/roles", json{{"name", "Viewer"}, {"description", "v"}});
    team_ = add("/api/v1/teams", json{{"name", "Ops"}});
    auto mapped = app_.request(
        "PUT", "/api/v1/sso/providers/" + provider_ + "/mappings", admin_,
        json::array({{{"groupValue", "Eng"}, {"targetType", "role"}, {"targetId", role_}},
                     {{"groupValue", "ext-ops"}, {"targetType", "team"}, {"targetId", team_}},
                     {{"groupValue", "Admins"}, {"targetType", "admin"}}}));
    EXPECT_EQ(mapped.status, 200) << mapped.body;
    auto assigned = app_.request("POST", "/api/v1/users/" + alice_ + "/roles", admin_,
                                 json{{"roleIds", {manual_role_}}});
    EXPECT_EQ(assigned.status, 200) << assigned.body;
  }

  std::string add(const std::string& path, const json& body) {
    auto reply = app_.request("POST", path, admin_, body);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json().value("id", std::string());
  }

  // "roles|teams|admin" of a user: role and team names with their source.
  std::string grants(const std::string& user) {
    return value(
        "SELECT (SELECT COALESCE(string_agg(r.name || ':' || ur.source, ',' ORDER BY r.name), '') "
        "FROM "
        "user_roles ur JOIN roles r ON r.id = ur.role_id WHERE ur.user_id = '" +
        user +
        "') || '|' || "
        "(SELECT COALESCE(string_agg(t.name || ':' || ut.source, ',' ORDER BY t.name), '') FROM "
        "user_teams ut JOIN teams t ON t.id = ut.team_id WHERE ut.user_id = '" +
        user +
        "') || '|' || "
        "(SELECT is_admin::text || ':' || COALESCE(admin_source, '-') FROM users WHERE id = '" +
        user + "')");
  }

  long sync_records() {
    return std::stol(
        value("SELECT count(*) FROM activity_log WHERE activity_type = 'sso_role_sync'"));
  }

  std::string role_;
  std::string manual_role_;
  std::string team_;
};

TEST_F(ScimGroupGrantsTest, UnderScimGroupChangesGrantAndRemoveWhatTheMappingsName) {
  set_mode("scim");
  const std::string eng =
      create_group(json{{"displayName", "Eng"}, {"members", member_list({alice_})}});
  EXPECT_EQ(grants(alice_), "Deployer:sso,Viewer:manual||false:-");
  EXPECT_EQ(grants(bob_), "||false:-");
  const std::string admins =
      create_group(json{{"displayName", "Admins"}, {"members", member_list({bob_})}});
  EXPECT_EQ(grants(bob_), "||true:sso");

  // Only the users who join are resynced when the name stays.
  ASSERT_EQ(send("PATCH", group_path(eng),
                 patch({{{"op", "add"}, {"path", "members"}, {"value", member_list({bob_})}}}))
                .status,
            200);
  EXPECT_EQ(grants(bob_), "Deployer:sso||true:sso");
  // A mapping may name the external id.
  ASSERT_EQ(send("PATCH", group_path(eng),
                 patch({{{"op", "replace"}, {"path", "externalId"}, {"value", "ext-ops"}}}))
                .status,
            200);
  EXPECT_EQ(grants(alice_), "Deployer:sso,Viewer:manual|Ops:sso|false:-");
  EXPECT_EQ(grants(bob_), "Deployer:sso|Ops:sso|true:sso");
  // Letter case counts: "eng" maps nothing; a manual role stays.
  ASSERT_EQ(
      send("PUT", group_path(eng), json{{"displayName", "eng"}, {"externalId", "ext-ops"}}).status,
      200);
  EXPECT_EQ(grants(alice_), "Viewer:manual|Ops:sso|false:-");
  EXPECT_EQ(grants(bob_), "|Ops:sso|true:sso");
  // Leaving the group takes away what it gave.
  ASSERT_EQ(send("PATCH", group_path(admins),
                 patch({{{"op", "remove"}, {"path", "members[value eq \"" + bob_ + "\"]"}}}))
                .status,
            200);
  EXPECT_EQ(grants(bob_), "|Ops:sso|false:-");
  ASSERT_EQ(send("PATCH", group_path(eng), patch({{{"op", "remove"}, {"path", "members"}}})).status,
            200);
  EXPECT_EQ(grants(alice_), "Viewer:manual||false:-");
  EXPECT_EQ(grants(bob_), "||false:-");
  EXPECT_GT(sync_records(), 0);
}

TEST_F(ScimGroupGrantsTest, OtherModesStoreGroupsButChangeNoGrant) {
  for (const std::string mode : {"authoritative", "additive", "off"}) {
    set_mode(mode);
    const std::string eng = create_group(json{
        {"displayName", "Eng"}, {"externalId", "ext-ops"}, {"members", member_list({alice_})}});
    create_group(json{{"displayName", "Admins"}, {"members", member_list({bob_})}});
    ASSERT_EQ(
        send("PATCH", group_path(eng),
             patch({{{"op", "add"}, {"path", "members"}, {"value", member_list({bob_, carol_})}}}))
            .status,
        200);
    ASSERT_EQ(send("PUT", group_path(eng), json{{"displayName", "Admins"}}).status, 200);
    EXPECT_EQ(grants(alice_), "Viewer:manual||false:-") << mode;
    EXPECT_EQ(grants(bob_), "||false:-") << mode;
    EXPECT_EQ(grants(carol_), "||false:-") << mode;
    EXPECT_EQ(sync_records(), 0) << mode;
  }
}

}  // namespace
}  // namespace quorvel::testing::scim_group_writes_test
