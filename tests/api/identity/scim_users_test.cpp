// An identity provider's SCIM client provisioning users over HTTP: creation with its three
// outcomes and its refusals, listing with paging, projection and filters, replace and patch
// with their paths and e-mail rules, deletion and creation again; every answer a SCIM document,
// every change with its activity, every failure after authentication kept as the provider's
// last error, and a refusal writing nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::scim_users_test {
namespace {

using nlohmann::json;

// Drives user provisioning over HTTP as an identity provider would and checks both the answer and
// what was written. The fixture signs in as administrator, inserts a provider and obtains a SCIM
// token for it; that order matters because issuing the token needs the other two. Tests then send
// documents built by user_body and patch through scim, and read the results with SQL. A snapshot
// from state taken before a request shows whether a refusal wrote anything, while activity and
// last_error read the two records that provisioning leaves behind.
constexpr std::string_view kUsers = "/api/v1/scim/v2/Users";
constexpr std::string_view kPatchOp = "urn:ietf:params:scim:api:messages:2.0:PatchOp";

// Builds a creation or replacement body with one primary work address and fixed names. Without
// external_id the key is absent, not null, and a PUT with such a body clears the stored external
// id. No active key is set, so tests that need one add it.
json user_body(const std::string& user_name, const std::string& email,
               std::optional<std::string> external_id = std::nullopt) {
  json body = {{"schemas", {"urn:ietf:params:scim:schemas:core:2.0:User"}},
               {"userName", user_name},
               {"name", {{"givenName", "Given"}, {"familyName", "Family"}}},
               {"emails", {{{"value", email}, {"type", "work"}, {"primary", true}}}}};
  if (external_id) body["externalId"] = *external_id;
  return body;
}

// Wraps the operations, which callers pass as a JSON array, in the PatchOp envelope.
json patch(const json& operations) {
  return {{"schemas", {kPatchOp}}, {"Operations", operations}};
}

class ScimUsersTest : public ::testing::Test {
 protected:
  // gtest constructs the fixture anew for each test, so every test starts with its own TestApp,
  // provider and token.
  ScimUsersTest() {
    admin_ = app_.admin_token();
    provider_ = add_provider("corp");
    token_ = issue_token(provider_);
  }

  // Turns a missing value into visible text, so that a failed comparison shows "<null>" instead of
  // the test dereferencing an empty optional.
  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }

  // The slug doubles as the display name, which is why the activity texts below can say 'corp'
  // either way. The provider is inserted directly, since creating providers is not under test
  // here.
  std::string add_provider(const std::string& slug) {
    const std::string id = Uuid::v4().to_string();
    app_.execute("INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id) "
                 "VALUES ('" + id + "', '" + slug + "', '" + slug +
                 "', 'https://idp.example.com', 'client')");
    return id;
  }

  // Goes through the administrator's endpoint, because the token text is taken from its reply. A
  // failure is reported with EXPECT, as gtest's fatal assertions cannot be used in a function that
  // returns a value.
  std::string issue_token(const std::string& provider) {
    auto reply = app_.request("POST", "/api/v1/sso/providers/" + provider + "/scim-tokens",
                              admin_, json{{"name", "idp"}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json()["token"];
  }

  // Sends one request with the provider's token unless another is given. Content-Type is sent only
  // together with a body, and a body is always valid JSON here; tests that need broken text call
  // the client directly.
  HttpReply scim(std::string_view method, std::string_view target,
                 const std::optional<json>& body = std::nullopt,
                 std::string content_type = "application/scim+json",
                 std::optional<std::string> token = std::nullopt) {
    Headers headers = {{"Authorization", "Bearer " + token.value_or(token_)}};
    if (body) headers.emplace_back("Content-Type", content_type);
    return app_.client().request(method, target, headers, body ? body->dump() : std::string());
  }

  // Creates a user that the test expects to succeed and returns its id. If the reply has no id the
  // result is an empty string, after the status check has already marked the test as failed.
  std::string create(const json& body) {
    auto reply = scim("POST", kUsers, body);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json().value("id", std::string());
  }

  static std::string user_path(const std::string& id) { return std::string(kUsers) + "/" + id; }

  // Compares the entire error document, so an unexpected extra key fails as well. In particular, a
  // call without type demands that scimType is absent. The status inside the document is a string,
  // unlike the HTTP status.
  void expect_scim_error(const HttpReply& reply, unsigned status,
                         std::optional<std::string> type, const std::string& detail) {
    EXPECT_EQ(reply.status, status) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/scim+json") << reply.body;
    json expected = {{"schemas", {"urn:ietf:params:scim:api:messages:2.0:Error"}},
                     {"status", std::to_string(status)},
                     {"detail", detail}};
    if (type) expected["scimType"] = *type;
    EXPECT_EQ(reply.json(), expected) << reply.body;
  }

  // Reads 'none' when the provider has a status row without an error, but "<null>" when it has no
  // row at all. An expectation of "none" therefore also requires that the row exists.
  std::string last_error() {
    return value("SELECT COALESCE(last_error, 'none') FROM scim_provider_status WHERE provider_id = '" +
                 provider_ + "'");
  }

  // What provisioning writes, to compare before and after a refusal.
  std::string state() {
    // Joins four parts with slashes: the number of accounts, the number of SCIM links, each link's
    // name with its active flag and deletion time, and the number of scim_user activities. E-mail
    // addresses and personal names are not in it; a change to those shows only through the
    // activity count.
    return value("SELECT (SELECT count(*) FROM users) || '/' || (SELECT count(*) FROM scim_users) "
                 "|| '/' || (SELECT COALESCE(string_agg(user_name || active::text || "
                 "COALESCE(deleted_at::text, ''), ',' ORDER BY user_name), '') FROM scim_users) "
                 "|| '/' || (SELECT count(*) FROM activity_log WHERE activity_type LIKE 'scim_user%')");
  }

  // Returns the newest activity of that type for the user as description, metadata and a final
  // true or false. The provider and token ids are taken out of the metadata because they differ on
  // each run; the provider id is compared instead and gives the last word.
  std::string activity(const std::string& id, const std::string& type) {
    return value("SELECT description || ' ' || (metadata - 'provider_id' - 'token_id')::text || ' ' || "
                 "(metadata->>'provider_id' = '" + provider_ + "')::text FROM activity_log WHERE "
                 "activity_type = '" + type + "' AND entity_id = '" + id +
                 "' ORDER BY created_at DESC LIMIT 1");
  }

  TestApp app_;
  std::string admin_;
  std::string provider_;
  std::string token_;
};

// One creation checked from every side: headers, resource, activity, stored account, and a later
// read that must return the identical document.
TEST_F(ScimUsersTest, ACreationAnswersTheUserResourceWithItsLocation) {
  // Plain application/json is accepted for the request, yet the answer is still labelled
  // application/scim+json.
  auto reply = scim("POST", kUsers, user_body("alice", "alice@corp.io", "ext-1"), "application/json");
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/scim+json");
  const json resource = reply.json();
  const std::string id = resource["id"];
  // Only the end of the URL is compared, so the check does not depend on the host and port in
  // front of it. The next line then ties the header to meta.location in full.
  EXPECT_TRUE(reply.header("Location")->ends_with("/api/v1/scim/v2/Users/" + id));
  EXPECT_EQ(resource["meta"]["location"], *reply.header("Location"));
  EXPECT_EQ(resource["userName"], "alice");
  EXPECT_EQ(resource["externalId"], "ext-1");
  EXPECT_EQ(resource["emails"],
            json::parse(R"([{"value":"alice@corp.io","type":"work","primary":true}])"));
  EXPECT_EQ(resource["groups"], json::array());
  EXPECT_TRUE(resource["meta"]["created"].get<std::string>().ends_with("+00:00"));
  // The members come in ascending byte order.
  EXPECT_TRUE(reply.body.starts_with(R"({"active":true,"emails":)")) << reply.body;
  // The empty braces mean that the metadata held nothing beyond the provider and token ids.
  EXPECT_EQ(activity(id, "scim_user_created"),
            "SCIM provider 'corp' created user 'alice' {} true");
  // The account is marked as single sign-on, has no password and is enabled. concat_ws prints
  // booleans as t and f.
  EXPECT_EQ(value("SELECT concat_ws('|', auth_source, password_hash IS NULL, enabled) FROM users "
                  "WHERE id = '" + id + "'"),
            "sso|t|t");
  EXPECT_EQ(scim("GET", user_path(id)).json(), resource);
}

// Each bad body is sent to the same endpoint against the same stored data. After each one the
// snapshot must be unchanged and the provider's last error must carry the same status, type and
// detail as the reply.
TEST_F(ScimUsersTest, BadCreationsGetTheirErrorAndWriteNothing) {
  // These two accounts are what the uniqueness cases collide with: one managed by SCIM, the other
  // a local account with a password.
  create(user_body("taken", "taken@corp.io", "ext-t"));
  app_.create_user("local", "local-password-1");
  // Taken after the setup, since creating the users changes the counts as well.
  const std::string before = state();
  struct Case {
    std::string name;
    // Kept as text and not as a json value, because a json object could hold neither the unclosed
    // brace nor the same key twice.
    std::string body;
    std::string content_type;
    unsigned status;
    std::optional<std::string> type;
    std::string detail;
  };
  const std::string v = "invalidValue";
  const std::vector<Case> cases = {
      {"not JSON", "{", "application/scim+json", 400, "invalidSyntax", "body is not valid JSON"},
      {"key twice", R"({"userName":"a","userName":"b"})", "application/json", 400, "invalidSyntax",
       "body is not valid JSON"},
      {"not an object", "[]", "application/json", 400, "invalidSyntax", "body must be a JSON object"},
      {"no user name", R"({"emails":[{"value":"a@b"}]})", "application/json", 400, v,
       "userName is required"},
      {"no e-mail", R"({"userName":"a"})", "application/json", 400, v, "an email is required"},
      {"a home e-mail", R"({"userName":"a","emails":[{"value":"a@b","type":"home"}]})",
       "application/json", 400, v,
       "the email must have type work or no type; map it to emails[type eq \"work\"].value"},
      {"no @", R"({"userName":"a","emails":[{"value":"ab"}]})", "application/json", 400, v,
       "email is not usable"},
      {"long user name",
       R"({"userName":")" + std::string(256, 'u') + R"(","emails":[{"value":"a@b"}]})",
       "application/json", 400, v, "userName is too long"},
      {"name in use", R"({"userName":"TAKEN","emails":[{"value":"x@b"}]})", "application/json",
       409, "uniqueness", "userName is already in use"},
      {"external id in use", R"({"userName":"n","externalId":"ext-t","emails":[{"value":"x@b"}]})",
       "application/json", 409, "uniqueness", "externalId is already in use"},
      {"a local account's e-mail", R"({"userName":"n","emails":[{"value":"LOCAL@example.com"}]})",
       "application/json", 409, "uniqueness", "email belongs to a user that SCIM does not manage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", c.content_type}};
    auto reply = app_.client().request("POST", kUsers, headers, c.body);
    expect_scim_error(reply, c.status, c.type, c.detail);
    EXPECT_EQ(state(), before);
    // Dereferences the type, so every case in this table must have one.
    EXPECT_EQ(last_error(), std::to_string(c.status) + " " + *c.type + ": " + c.detail);
  }
  Headers plain = {{"Authorization", "Bearer " + token_}, {"Content-Type", "text/plain"}};
  // The media type is refused before the body counts: an empty object would otherwise fail for its
  // missing userName with 400.
  EXPECT_EQ(app_.client().request("POST", kUsers, plain, "{}").status, 415);
  // A request nobody authenticated is refused before its body is read, and not recorded.
  auto anonymous = scim("POST", kUsers, std::nullopt, "", "qvscim_unknown");
  expect_scim_error(anonymous, 401, std::nullopt, "Unauthorized");
  EXPECT_EQ(state(), before);
}

// Creates three users one after another, so creation order is also the expected listing order, and
// checks pages, filters and refusals against them.
TEST_F(ScimUsersTest, ListsPageProjectAndFilter) {
  std::vector<std::string> ids;
  for (const char* name : {"amy", "ben", "cat"}) {
    ids.push_back(create(user_body(name, std::string(name) + "@corp.io", std::string("x-") + name)));
  }
  // Another provider's users are not this provider's.
  const std::string other_token = issue_token(add_provider("other"));
  // This user exists in the same tables under a second provider. Neither the totals nor a filter
  // for that exact name may reveal it to the first provider.
  ASSERT_EQ(scim("POST", kUsers, user_body("dan", "dan@corp.io"), "application/json", other_token).status,
            201);
  // Leaves ben inactive for the filter on active. An inactive user is still listed and counted, as
  // the total of 3 shows.
  ASSERT_EQ(scim("PATCH", user_path(ids[1]),
                 patch(json::parse(R"([{"op":"replace","path":"active","value":false}])")))
                .status,
            200);

  struct Case {
    std::string query;
    std::int64_t total;
    std::vector<std::string> users;  // userNames of the page
    // The echoed start, given only where it differs from 1. It is returned unchanged even past the
    // end, as in startIndex=5 with three users.
    std::int64_t start_index = 1;
  };
  // The queries are already encoded: + and %20 are spaces, %22 is a quote, %5B and %5D are
  // brackets. User names, addresses and ids match without regard to case, but X-amy does not find
  // x-amy, so external ids are compared exactly. A filter on manager is accepted and matches
  // nobody, whereas an unknown attribute is an error.
  const std::vector<Case> cases = {
      {"", 3, {"amy", "ben", "cat"}},
      {"?startIndex=2&count=1", 3, {"ben"}, 2},
      {"?startIndex=5", 3, {}, 5},
      {"?count=0", 3, {}},
      {"?filter=userName+eq+%22AMY%22", 1, {"amy"}},
      {"?filter=externalId%20eq%20%22X-amy%22", 0, {}},
      {"?filter=externalId%20eq%20%22x-amy%22%20AND%20active%20eq%20TRUE", 1, {"amy"}},
      {"?filter=active+eq+false", 1, {"ben"}},
      {"?filter=id+eq+%22" + text::to_upper_ascii(ids[2]) + "%22", 1, {"cat"}},
      {"?filter=id+eq+%22x%22", 0, {}},
      {"?filter=emails.value+eq+%22Cat@Corp.io%22", 1, {"cat"}},
      {"?filter=emails%5Btype+eq+%22work%22%5D.value+eq+%22amy@corp.io%22", 1, {"amy"}},
      {"?filter=manager+eq+%22m%22", 0, {}},
      {"?filter=userName+eq+%22dan%22", 0, {}},
      // A NUL in the literal is no cut-off point: "amy\u0000x" is not "amy".
      {"?filter=userName+eq+%22amy%5Cu0000x%22", 0, {}},
      {"?filter=emails.value+eq+%22amy@corp.io%5Cu0000%22", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto reply = scim("GET", std::string(kUsers) + c.query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/scim+json");
    const json list = reply.json();
    EXPECT_EQ(list["schemas"], json::array({"urn:ietf:params:scim:api:messages:2.0:ListResponse"}));
    EXPECT_EQ(list["totalResults"], c.total);
    EXPECT_EQ(list["startIndex"], c.start_index);
    std::vector<std::string> names;
    for (const auto& resource : list["Resources"]) names.push_back(resource["userName"]);
    EXPECT_EQ(names, c.users);
    // Counts the resources in this page, so count=1 gives 1 and a page past the end gives 0.
    EXPECT_EQ(list["itemsPerPage"], names.size());
  }

  // id and schemas come along although only userName was asked for.
  auto projected = scim("GET", std::string(kUsers) + "?attributes=userName&count=1").json();
  EXPECT_EQ(projected["Resources"][0],
            (json{{"schemas", {"urn:ietf:params:scim:schemas:core:2.0:User"}},
                  {"id", ids[0]},
                  {"userName", "amy"}}));
  auto without_groups = scim("GET", std::string(kUsers) + "?excludedAttributes=groups").json();
  EXPECT_FALSE(without_groups["Resources"][0].contains("groups"));
  EXPECT_TRUE(without_groups["Resources"][0].contains("emails"));

  struct Refusal {
    std::string filter;
    std::string detail;
  };
  // active takes a bare true or false, so the quoted "true" is refused. A typed e-mail path is
  // accepted for work only.
  for (const auto& r : std::vector<Refusal>{
           {"userName+eq+%22a%22+or+userName+eq+%22b%22", "Unsupported filter operator: or"},
           {"groups+eq+%22x%22", "Unsupported filter attribute: groups"},
           {"active+eq+%22true%22", "active expects true or false"},
           {"bogus", "Unsupported filter attribute: bogus"},
           {"userName", "Expected the operator eq"},
           {"userName+eq+%22a", "Unterminated string"},
           {"emails%5Btype+eq+%22home%22%5D.value+eq+%22a%22",
            "Only emails[type eq \"work\"].value is supported"},
       }) {
    SCOPED_TRACE(r.filter);
    expect_scim_error(scim("GET", std::string(kUsers) + "?filter=" + r.filter), 400,
                      "invalidFilter", r.detail);
    EXPECT_EQ(last_error(), "400 invalidFilter: " + r.detail);
  }
  // A path that is no user is answered before a body is read.
  Headers raw = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
  // The body is an unclosed brace that would give invalidSyntax if it were parsed. A 404 shows
  // that the path is judged first.
  expect_scim_error(app_.client().request("PUT", user_path("not-a-uuid"), raw, "{"), 404,
                    std::nullopt, "Resource not found");
  // One user: never of another provider, nor by a path that is no UUID.
  const std::string dan = value("SELECT user_id FROM scim_users WHERE user_name = 'dan'");
  // Another provider's user and an id that is no UUID get the same answer, so the reply does not
  // tell that the user exists elsewhere.
  for (const std::string& id : {dan, std::string("not-a-uuid")}) {
    expect_scim_error(scim("GET", user_path(id)), 404, std::nullopt, "Resource not found");
  }
  // An error without a type is stored as status, colon and detail, with nothing in between.
  EXPECT_EQ(last_error(), "404: Resource not found");
}

// The full resource of one user serves as the reference. Each selection must return the expected
// keys with values equal to that reference, both for the single user and for a filtered page.
TEST_F(ScimUsersTest, OneUserAndPagesOfUsersCarryTheAttributesAsked) {
  const std::string amy = create(user_body("amy", "amy@corp.io", "x-amy"));
  const std::string ben = create(user_body("ben", "ben@corp.io", "x-ben"));
  create(user_body("cat", "cat@corp.io"));
  const std::string group = value(
      "INSERT INTO scim_groups (id, provider_id, display_name) VALUES (gen_random_uuid(), '" +
      provider_ + "', 'Ops') RETURNING id");
  // Gives ben a group, so that the groups attribute has content and a selection that returned it
  // empty would be noticed.
  app_.execute("INSERT INTO scim_group_members (group_id, user_id) VALUES ('" + group + "', '" +
               ben + "')");
  const json whole = scim("GET", user_path(ben)).json();
  // The exclusion cases remove these keys from the full set. If one were missing to begin with,
  // such a case would pass without testing anything.
  ASSERT_TRUE(whole.contains("groups") && whole.contains("emails") && whole.contains("meta"));
  ASSERT_EQ(whole["groups"].size(), 1u);

  const auto keys = [](const json& resource) {
    std::set<std::string> names;
    for (const auto& [key, unused] : resource.items()) names.insert(key);
    return names;
  };
  std::set<std::string> all = keys(whole);
  // Starts from the full key set and removes the given names. It reads all by reference when
  // called, so it can be used only once all has been filled.
  const auto without = [&](std::initializer_list<std::string> names) {
    std::set<std::string> rest = all;
    for (const auto& name : names) rest.erase(name);
    return rest;
  };
  struct Case {
    std::string query;
    std::set<std::string> keys;
  };
  // Names ignore case, and blanks and empty entries in the list are skipped. A schema prefix
  // belongs to the one name it precedes, so in the third case groups needs no prefix of its own.
  const std::vector<Case> cases = {
      {"attributes=userName", {"id", "schemas", "userName"}},
      {"attributes=USERNAME,%20emails,,", {"emails", "id", "schemas", "userName"}},
      {"attributes=urn:ietf:params:scim:schemas:core:2.0:User:userName,groups",
       {"groups", "id", "schemas", "userName"}},
      {"attributes=URN:IETF:PARAMS:SCIM:SCHEMAS:CORE:2.0:USER:active", {"active", "id", "schemas"}},
      // Another resource's schema names nothing here.
      {"attributes=urn:ietf:params:scim:schemas:core:2.0:Group:userName", {"id", "schemas"}},
      {"excludedAttributes=groups", without({"groups"})},
      {"excludedAttributes=groups,meta,urn:ietf:params:scim:schemas:core:2.0:User:emails",
       without({"groups", "meta", "emails"})},
      // "id" and "schemas" are always returned.
      {"excludedAttributes=id,schemas", all},
      {"attributes=meta", {"id", "meta", "schemas"}},
      // Names the resource does not have select nothing, and are no error.
      {"attributes=nickName,members", {"id", "schemas"}},
      {"excludedAttributes=nickName", all},
      // Sub-attributes select nothing either.
      {"attributes=name.givenName", {"id", "schemas"}},
      {"attributes=", all},
      // With both, the attributes list decides.
      {"attributes=userName&excludedAttributes=userName", {"id", "schemas", "userName"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto one = scim("GET", user_path(ben) + "?" + c.query);
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(keys(one.json()), c.keys);
    for (const auto& key : c.keys) EXPECT_EQ(one.json()[key], whole[key]) << key;
    // The same selection on a filtered page.
    auto page = scim("GET", std::string(kUsers) + "?filter=userName+eq+%22ben%22&" + c.query);
    ASSERT_EQ(page.status, 200) << page.body;
    ASSERT_EQ(page.json()["Resources"].size(), 1u);
    // Filtering finds ben alone, so the listed entry can be compared directly with the answer for
    // the single user.
    EXPECT_EQ(page.json()["Resources"][0], one.json());
  }
  // Unknown attribute names must not be recorded as a failure either.
  EXPECT_EQ(last_error(), "none");

  // With paging: the page is chosen as without a selection.
  auto paged = scim("GET", std::string(kUsers) +
                               "?startIndex=2&count=1&attributes=userName&excludedAttributes=groups")
                   .json();
  EXPECT_EQ(paged["totalResults"], 3);
  EXPECT_EQ(paged["startIndex"], 2);
  // excludedAttributes=groups has no effect here because the attributes list decides.
  EXPECT_EQ(paged["Resources"],
            json::array({{{"id", ben},
                          {"schemas", {"urn:ietf:params:scim:schemas:core:2.0:User"}},
                          {"userName", "ben"}}}));
  auto filtered = scim("GET", std::string(kUsers) +
                                  "?filter=emails.value+eq+%22AMY@corp.io%22&count=5&"
                                  "excludedAttributes=groups,emails,name,meta")
                      .json();
  // The filter reads the e-mail address although the answer leaves it out, so a projection must
  // not remove data that a condition still needs.
  EXPECT_EQ(filtered["totalResults"], 1);
  ASSERT_EQ(filtered["Resources"].size(), 1u);
  EXPECT_EQ(filtered["Resources"][0]["id"], amy);
  EXPECT_FALSE(filtered["Resources"][0].contains("emails"));
  EXPECT_FALSE(filtered["Resources"][0].contains("groups"));
  EXPECT_EQ(filtered["Resources"][0]["externalId"], "x-amy");
  // An unknown user is still not found whatever is selected.
  expect_scim_error(scim("GET", user_path(Uuid::v4().to_string()) + "?attributes=userName"), 404,
                    std::nullopt, "Resource not found");
}

// Seeds a list that is longer than one full page and has many equal creation times. Any page that
// ordered users by time alone could repeat or skip some of them.
TEST_F(ScimUsersTest, PagesDeepInTheListFollowCreationTimeThenIdUnderEveryFilter) {
  // 250 users, a few of each instant, two of them deleted; pages are cut from the same order
  // with and without conditions that read the account.
  app_.execute("INSERT INTO users (id, username, first_name, last_name, email) SELECT "
               "gen_random_uuid(), 'u' || n, 'f', 'l', 'u' || n || CASE WHEN n % 2 = 0 THEN "
               "'@even.io' ELSE '@odd.io' END FROM generate_series(0, 249) n");
  // The number modulo 90 picks the second, so u0, u90 and u180 share one instant: seconds 0 to 69
  // hold three users, 70 to 89 two. Two rows are marked as deleted and must be neither listed nor
  // counted, which leaves 248.
  app_.execute("INSERT INTO scim_users (user_id, provider_id, user_name, created_at, deleted_at) "
               "SELECT id, '" + provider_ + "', username, timestamptz '2025-01-01' + "
               "(substr(username, 2)::int % 90) * interval '1 second', CASE WHEN username IN "
               "('u3', 'u100') THEN now() END FROM users WHERE username ~ '^u[0-9]+$'");
  const std::string order = value(
      "SELECT string_agg(user_name, ',' ORDER BY created_at, user_id) FROM scim_users WHERE "
      "deleted_at IS NULL");
  std::vector<std::string> names;
  for (const auto part : std::views::split(order, ',')) names.emplace_back(part.begin(), part.end());
  ASSERT_EQ(names.size(), 248u);
  // The three pages are a full one, the 48 users left after it, and a short one of positions 90 to
  // 96 from the middle of the list.
  for (const auto& [start, count] : std::vector<std::pair<int, int>>{{1, 200}, {201, 200}, {90, 7}}) {
    SCOPED_TRACE(start);
    const json page =
        scim("GET", std::string(kUsers) + "?startIndex=" + std::to_string(start) + "&count=" +
                        std::to_string(count) + "&attributes=userName")
            .json();
    EXPECT_EQ(page["totalResults"], 248);
    std::vector<std::string> got;
    for (const auto& resource : page["Resources"]) got.push_back(resource["userName"]);
    const auto first = names.begin() + (start - 1);
    // The end is held at 248 to keep the iterator valid: start 201 with count 200 would otherwise
    // reach 400.
    const auto last = names.begin() + std::min<int>(248, start - 1 + count);
    EXPECT_EQ(got, std::vector<std::string>(first, last));
  }
  // A condition on the account's e-mail.
  const json evens = scim("GET", std::string(kUsers) +
                                     "?filter=emails.value+eq+%22u40@even.io%22&attributes=userName")
                         .json();
  EXPECT_EQ(evens["totalResults"], 1);
  EXPECT_EQ(evens["Resources"][0]["userName"], "u40");
  const json active = scim("GET", std::string(kUsers) +
                                      "?filter=active+eq+true&startIndex=240&count=50&"
                                      "attributes=userName")
                          .json();
  EXPECT_EQ(active["totalResults"], 248);
  // Positions 240 to 248 are nine users. Checking the last one as well shows that the page ends
  // where the unfiltered order ends.
  EXPECT_EQ(active["Resources"].size(), 9u);
  EXPECT_EQ(active["Resources"].back()["userName"], names.back());
}

// Runs a series of PUT and PATCH requests against one user and checks the stored row, the activity
// and the last error. The steps build on each other, so their order must be kept.
TEST_F(ScimUsersTest, ReplaceAndPatchChangeWhatTheySayWithTheirRecords) {
  const std::string id = create(user_body("erin", "erin@corp.io", "ext-e"));
  const std::string other = create(user_body("fay", "fay@corp.io"));
  app_.create_user("gus", "gus-password-1");

  // A replace with the values the user has writes nothing.
  const std::string quiet = state();
  // The snapshot includes the number of activities, so a replace that changes nothing must not log
  // one either.
  ASSERT_EQ(scim("PUT", user_path(id), user_body("erin", "erin@corp.io", "ext-e")).status, 200);
  EXPECT_EQ(state(), quiet);

  struct Case {
    std::string name;
    std::string method;
    json body;
    unsigned status;
    // A query to run after a successful request. For refusals it stays empty, and expected then
    // holds the error detail.
    std::string check;     // a value of the stored user after the request
    std::string expected;  // or the error detail
  };
  // concat_ws skips nulls, so the dash for a missing external id keeps the later fields in their
  // places.
  const std::string stored =
      "SELECT concat_ws('|', s.user_name, COALESCE(s.external_id, '-'), u.first_name, "
      "u.last_name, u.email, s.active, u.enabled) FROM scim_users s JOIN users u ON u.id = "
      "s.user_id WHERE s.user_id = '" + id + "'";
  // Each case starts from what the previous one left: the first clears the external id, so the
  // following rows show a dash. The address that differs only in case stays stored in lower case,
  // and " Eri " is stored without its blanks.
  const std::vector<Case> cases = {
      {"replace without externalId clears it", "PUT", user_body("erin", "erin@corp.io"), 200,
       stored, "erin|-|Given|Family|erin@corp.io|t|t"},
      {"a letter-case change of the e-mail is not written", "PATCH",
       patch(json::parse(R"([{"op":"replace","path":"emails[type eq \"work\"].value","value":"ERIN@corp.io"}])")),
       200, stored, "erin|-|Given|Family|erin@corp.io|t|t"},
      {"a new e-mail and names", "PATCH",
       patch(json::parse(R"([{"op":"replace","path":"emails[type eq \"work\"].value","value":"e2@corp.io"},
                             {"op":"replace","path":"name.givenName","value":" Eri "}])")),
       200, stored, "erin|-|Eri|Family|e2@corp.io|t|t"},
      {"another user's e-mail", "PATCH",
       patch(json::parse(R"([{"op":"replace","path":"emails[type eq \"work\"].value","value":"GUS@example.com"}])")),
       409, "", "email belongs to another user"},
      {"another user's name", "PATCH",
       patch(json::parse(R"([{"op":"replace","path":"userName","value":"FAY"}])")), 409, "",
       "userName is already in use"},
      {"an unsupported path", "PATCH",
       patch(json::parse(R"([{"op":"add","path":"nickName[value","value":"n"}])")), 400, "",
       "unsupported path: nickName[value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = state();
    auto reply = scim(c.method, user_path(id), c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(value(c.check), c.expected);
      EXPECT_EQ(reply.json()["id"], id);
    } else {
      EXPECT_EQ(reply.json()["detail"], c.expected);
      // The snapshot is taken again before each case, because the successful ones change it.
      EXPECT_EQ(state(), before);
    }
  }
  // Names the changes of the third case, so none of the refusals after it logged a newer update.
  EXPECT_EQ(activity(id, "scim_user_updated"),
            R"(SCIM provider 'corp' updated user 'erin' {"changed": ["name", "emails"]} true)");

  // A deactivation keeps going when the profile it brings is refused.
  auto deactivated = scim("PATCH", user_path(id),
                          patch(json::parse(R"([{"op":"replace","path":"active","value":"False"},
                                                {"op":"replace","path":"userName","value":"fay"}])")));
  ASSERT_EQ(deactivated.status, 200) << deactivated.body;
  // The request answers 200 although half of it was refused: the user is inactive, but the name
  // fay was taken and erin remains. "False" as a string counts as a boolean here.
  EXPECT_EQ(deactivated.json()["active"], false);
  EXPECT_EQ(deactivated.json()["userName"], "erin");
  // The keys appear in the order in which jsonb stores them, shorter names first: 7, 13 and 22
  // characters. Sorting them alphabetically in this text would break the comparison.
  EXPECT_EQ(activity(id, "scim_user_deactivated"),
            "SCIM provider 'corp' deactivated user 'erin' {\"changed\": [\"active\"], "
            "\"profile_error\": \"uniqueness\", \"profile_change_skipped\": \"invalid\"} true");
  // The skipped change is kept as the provider's last error even though the request itself
  // succeeded.
  EXPECT_EQ(last_error(),
            "409 uniqueness: profile change skipped on deactivation: userName is already in use");

  // Reactivated by the provider; an administrator's disable outlasts that.
  ASSERT_EQ(scim("PATCH", user_path(id),
                 patch(json::parse(R"([{"op":"replace","value":{"active":true}}])")))
                .status,
            200);
  EXPECT_EQ(activity(id, "scim_user_reactivated"),
            R"(SCIM provider 'corp' reactivated user 'erin' {"changed": ["active"]} true)");
  // Sets the state an administrator's disable leaves behind. The PUT below is accepted, but it
  // must not switch the account on again.
  app_.execute("UPDATE users SET enabled = FALSE, disabled_by_admin = TRUE WHERE id = '" + other + "'");
  auto held = scim("PUT", user_path(other), user_body("fay", "fay@corp.io"));
  ASSERT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(value("SELECT enabled::text FROM users WHERE id = '" + other + "'"), "false");
}

// Turns a local account into one linked to the provider, lets SCIM take it over and then
// deactivates it, to show that a token issued earlier stops working.
TEST_F(ScimUsersTest, ADeactivatedUsersSessionEnds) {
  const auto dave = app_.create_user("dave", "dave-password-1");
  // The token is issued first, while the account still signs in with its password.
  const std::string session = app_.token("dave", "dave-password-1");
  const std::string id = dave.id.to_string();
  app_.execute("UPDATE users SET auth_source = 'sso' WHERE id = '" + id + "'");
  // The identity links dave to this provider. A POST with the address of an unlinked local account
  // is refused as a conflict, as the bad creations show; this one is adopted.
  app_.execute("INSERT INTO user_identities (id, user_id, provider_id, subject) VALUES ('" +
               Uuid::v4().to_string() + "', '" + id + "', '" + provider_ + "', 'dave')");
  auto adopted = scim("POST", kUsers, user_body("dave", "DAVE@example.com"));
  ASSERT_EQ(adopted.status, 201) << adopted.body;
  // The existing account is kept: the reply carries its old id, not a new one.
  EXPECT_EQ(adopted.json()["id"], id);
  // Only the name counts as changed, replaced by the fixed names of user_body. The address differs
  // in letter case alone and is not listed.
  EXPECT_EQ(activity(id, "scim_user_adopted"),
            R"(SCIM provider 'corp' took over user 'dave' {"changed": ["name"]} true)");
  // Shows that adoption leaves the token usable, so the 401 further down can be put down to the
  // deactivation.
  ASSERT_EQ(app_.request("GET", "/api/v1/users", session).status, 200);

  ASSERT_EQ(scim("PATCH", user_path(id),
                 patch(json::parse(R"([{"op":"replace","path":"active","value":false}])")))
                .status,
            200);
  EXPECT_EQ(app_.request("GET", "/api/v1/users", session).status, 401);
  // The tokens are revoked in the database, not merely refused because the account is disabled.
  EXPECT_EQ(value("SELECT count(*) FROM jwt_tokens WHERE user_id = '" + id + "' AND NOT is_revoked"),
            "0");
}

// Deletion hides the user from SCIM but keeps its account, so that creating the same user again
// brings back the same id.
TEST_F(ScimUsersTest, ADeletedUserIsGoneUntilItIsCreatedAgain) {
  const std::string id = create(user_body("hal", "hal@corp.io", "ext-h"));
  auto deleted = scim("DELETE", user_path(id));
  ASSERT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_TRUE(deleted.body.empty());
  EXPECT_EQ(activity(id, "scim_user_deleted"),
            R"(SCIM provider 'corp' deleted user 'hal' {"changed": ["active"]} true)");
  // The account row is still there after the deletion, only disabled.
  EXPECT_EQ(value("SELECT enabled::text FROM users WHERE id = '" + id + "'"), "false");
  expect_scim_error(scim("GET", user_path(id)), 404, std::nullopt, "Resource not found");
  // A second deletion finds nothing, just like a read, and does not answer 204 again.
  expect_scim_error(scim("DELETE", user_path(id)), 404, std::nullopt, "Resource not found");
  EXPECT_EQ(scim("GET", std::string(kUsers)).json()["totalResults"], 0);

  // The status is 201 as for a new user, although the old account is reused.
  auto again = scim("POST", kUsers, user_body("hal", "hal@corp.io", "ext-h"));
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.json()["id"], id);
  // The activity type is the same as for a plain reactivation; only the description tells that the
  // link was restored.
  EXPECT_EQ(activity(id, "scim_user_reactivated"),
            R"(SCIM provider 'corp' relinked and reactivated user 'hal' {"changed": ["active"]} true)");
  EXPECT_EQ(value("SELECT enabled::text FROM users WHERE id = '" + id + "'"), "true");
}

// Both ways of switching off the remaining administrator, DELETE and a PUT with active set to
// false, must fail and leave everything as it was.
TEST_F(ScimUsersTest, TheLastEnabledAdministratorIsNotDeactivated) {
  const std::string id = create(user_body("root", "root@corp.io"));
  app_.execute("UPDATE users SET is_admin = TRUE WHERE id = '" + id + "'");
  // From here on root is the administrator that has to stay enabled. The SCIM token goes on
  // working after the account that issued it has been disabled.
  app_.execute("UPDATE users SET enabled = FALSE WHERE username = 'admin'");
  const std::string before = state();
  // Two rounds give four refusals, yet the count below expects a single activity, so repeated
  // attempts must not fill the log.
  for (int attempt = 0; attempt < 2; ++attempt) {
    expect_scim_error(scim("DELETE", user_path(id)), 409, std::nullopt, "last enabled admin");
    expect_scim_error(scim("PUT", user_path(id), [] {
                        json body = user_body("root", "root@corp.io");
                        body["active"] = false;
                        return body;
                      }()),
                      409, std::nullopt, "last enabled admin");
  }
  // The blocked attempt is logged under a type that does not begin with scim_user, so it does not
  // disturb this snapshot and needs the separate count that follows.
  EXPECT_EQ(state(), before);
  EXPECT_EQ(value("SELECT count(*) FROM activity_log WHERE activity_type = "
                  "'scim_deactivation_blocked' AND entity_id = '" + id + "'"),
            "1");
  EXPECT_EQ(last_error(), "409: last enabled admin");
}

}  // namespace
}  // namespace quorvel::testing::scim_users_test
