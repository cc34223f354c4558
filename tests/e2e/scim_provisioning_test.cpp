// An identity provider's SCIM client against the server binary, spoken to over plain HTTP with
// the SCIM media type as such a client sends it: an administrator issues the provider's token,
// then the client creates a user, reads it, finds it by a filter, deactivates it with a PatchOp,
// deletes it, and creates it again, getting the same account back; and it looks users up by
// filter, puts them in a group, takes one out by a value filter, renames the group and deletes
// it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

namespace quorvel::testing::scim_provisioning_e2e_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Exercises user and group provisioning through real HTTP requests, each test on its own server
// and database. The fixture signs in an administrator, inserts an identity provider straight into
// the database, and has the server issue a token for it. From then on the tests go through call(),
// which sends that token and the SCIM headers with each request. Each test follows one resource
// through its life, so its steps depend on the ids and state left by the earlier ones.
constexpr auto kTimeout = 60s;

// The server binary with a provider whose SCIM client holds a token.
class ScimProvisioningOverHttp : public ::testing::Test {
 protected:
  // The provider row must exist before the token request, whose URL names it. The administrator's
  // token is used only for that request; the issued token goes into headers_ for everything after.
  void SetUp() override {
    server_.emplace(QUORVEL_SERVER_BINARY, database_.url());
    ASSERT_TRUE(server_->wait_for_http(kTimeout)) << server_->output();
    auto admin = sign_in_first_admin(*server_);
    ASSERT_TRUE(admin.has_value()) << admin.error();
    const std::string provider = Uuid::v4().to_string();
    auto pool = db::Pool::connect(database_.url());
    ASSERT_TRUE(pool.has_value()) << pool.error().debug();
    ASSERT_TRUE((*pool)
                    ->exec(fmt::format("INSERT INTO sso_providers (id, slug, display_name, "
                                       "issuer_url, client_id) VALUES ('{}', 'okta', 'Okta', "
                                       "'https://idp.example.com', 'client')",
                                       provider))
                    .has_value());
    const auto issued = server_->send("POST", "/api/v1/sso/providers/" + provider + "/scim-tokens",
                                      json{{"name", "okta"}}, *admin);
    ASSERT_EQ(issued.status, 201u) << issued.body;
    headers_ = {{"Authorization", "Bearer " + issued.json()["token"].get<std::string>()},
                {"Accept", "application/scim+json"},
                {"Content-Type", "application/scim+json; charset=utf-8"}};
    // The client can be built only now, since the server's port is known once it is running; this
    // is why it is held in an optional.
    idp_.emplace("127.0.0.1", http_listening_port(server_->output()));
  }

  // The target is relative to the SCIM root, so "/Users" is enough. A null body is sent as an
  // empty string rather than the text "null". If the exchange itself fails, the failure is
  // recorded and a default reply returned, so the caller's status check fails instead of an empty
  // result being read.
  HttpReply call(std::string_view method, const std::string& target, const json& body = nullptr) {
    auto reply = idp_->send(method, "/api/v1/scim/v2" + target, headers_,
                            body.is_null() ? std::string() : body.dump());
    EXPECT_TRUE(reply.has_value()) << reply.error();
    return reply.value_or(HttpReply{});
  }

  // Declared first and so destroyed last: the server is gone before its database is.
  TestDatabase database_;
  std::optional<ServerProcess> server_;
  std::optional<HttpClient> idp_;
  Headers headers_;
};

TEST_F(ScimProvisioningOverHttp, AUserIsCreatedReadFoundPatchedDeletedAndCreatedAgain) {
  const json user = json::parse(R"({
      "schemas": ["urn:ietf:params:scim:schemas:core:2.0:User"],
      "userName": "jane.doe@corp.example", "externalId": "00u1",
      "name": {"givenName": "Jane", "familyName": "Doe"},
      "emails": [{"value": "jane.doe@corp.example", "type": "work", "primary": true}],
      "active": true})");

  const auto created = call("POST", "/Users", user);
  ASSERT_EQ(created.status, 201u) << created.body;
  // The reply's media type must match exactly, without the charset parameter that the request
  // carries.
  EXPECT_EQ(created.header("Content-Type"), "application/scim+json");
  const std::string id = created.json()["id"];
  EXPECT_EQ(created.header("Location"), created.json()["meta"]["location"]);

  const auto read = call("GET", "/Users/" + id);
  ASSERT_EQ(read.status, 200u) << read.body;
  // Comparing the whole documents means that reading may neither lose nor alter anything the
  // creation reported, metadata included.
  EXPECT_EQ(read.json(), created.json());

  const auto found = call("GET", "/Users?filter=userName%20eq%20%22Jane.Doe%40corp.example%22");
  ASSERT_EQ(found.status, 200u) << found.body;
  EXPECT_EQ(found.json()["totalResults"], 1);
  EXPECT_EQ(found.json()["Resources"][0]["id"], id);

  // The operation has no path, so the attributes to replace are named inside its value.
  const auto patched = call("PATCH", "/Users/" + id, json::parse(R"({
      "schemas": ["urn:ietf:params:scim:api:messages:2.0:PatchOp"],
      "Operations": [{"op": "replace", "value": {"active": false}}]})"));
  ASSERT_EQ(patched.status, 200u) << patched.body;
  EXPECT_EQ(patched.json()["active"], false);

  const auto deleted = call("DELETE", "/Users/" + id);
  EXPECT_EQ(deleted.status, 204u) << deleted.body;
  EXPECT_EQ(call("GET", "/Users/" + id).status, 404u);

  const auto again = call("POST", "/Users", user);
  ASSERT_EQ(again.status, 201u) << again.body;
  // The same id shows that the deleted account was taken up again. It must also be active,
  // although it was deactivated before the deletion.
  EXPECT_EQ(again.json()["id"], id);
  EXPECT_EQ(again.json()["active"], true);
}

TEST_F(ScimProvisioningOverHttp, AGroupGetsMembersLosesOneByAValueFilterIsRenamedAndDeleted) {
  std::vector<std::string> ids;
  for (const std::string name : {"ann", "ben"}) {
    const auto created = call("POST", "/Users", json{{"userName", name + "@corp.example"},
                                                     {"emails", {{{"value", name + "@corp.example"}}}}});
    ASSERT_EQ(created.status, 201u) << created.body;
  }
  // The ids come from a search instead of the creation replies, so the filter is tested with two
  // users present. The order is fixed: ids[0] is ann and ids[1] is ben.
  for (const std::string name : {"ann", "ben"}) {
    const auto found = call("GET", "/Users?filter=userName%20eq%20%22" + name + "%40corp.example%22");
    ASSERT_EQ(found.status, 200u) << found.body;
    ASSERT_EQ(found.json()["totalResults"], 1) << found.body;
    ids.push_back(found.json()["Resources"][0]["id"]);
  }
  const auto created = call("POST", "/Groups", json::parse(R"({
      "schemas": ["urn:ietf:params:scim:schemas:core:2.0:Group"],
      "displayName": "Engineering", "members": []})"));
  ASSERT_EQ(created.status, 201u) << created.body;
  const std::string group = created.json()["id"];
  EXPECT_EQ(created.header("Location"), created.json()["meta"]["location"]);

  // Both members are added by one operation, whose value is an array of two objects, each holding
  // a user's id.
  const json add = {{"schemas", {"urn:ietf:params:scim:api:messages:2.0:PatchOp"}},
                    {"Operations", {{{"op", "add"}, {"path", "members"},
                                     {"value", {{{"value", ids[0]}}, {{"value", ids[1]}}}}}}}};
  const auto added = call("PATCH", "/Groups/" + group, add);
  ASSERT_EQ(added.status, 200u) << added.body;
  EXPECT_EQ(added.json()["members"].size(), 2u);

  // The filter within the path selects the member to remove, so the operation needs no value.
  const json remove = {{"schemas", {"urn:ietf:params:scim:api:messages:2.0:PatchOp"}},
                       {"Operations", {{{"op", "remove"},
                                        {"path", "members[value eq \"" + ids[0] + "\"]"}}}}};
  const auto removed = call("PATCH", "/Groups/" + group, remove);
  ASSERT_EQ(removed.status, 200u) << removed.body;
  ASSERT_EQ(removed.json()["members"].size(), 1u);
  // A count of one would also fit the wrong removal, so the member left must be ben.
  EXPECT_EQ(removed.json()["members"][0]["value"], ids[1]);

  const json rename = {{"schemas", {"urn:ietf:params:scim:api:messages:2.0:PatchOp"}},
                       {"Operations", {{{"op", "replace"}, {"value", {{"displayName", "Platform"}}}}}}};
  const auto renamed = call("PATCH", "/Groups/" + group, rename);
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  EXPECT_EQ(renamed.json()["displayName"], "Platform");
  // Reading the group again shows that the new name was stored and not merely echoed in the reply
  // to the patch.
  EXPECT_EQ(call("GET", "/Groups/" + group).json(), renamed.json());

  const auto deleted = call("DELETE", "/Groups/" + group);
  EXPECT_EQ(deleted.status, 204u) << deleted.body;
  EXPECT_EQ(call("GET", "/Groups/" + group).status, 404u);
}

}  // namespace
}  // namespace quorvel::testing::scim_provisioning_e2e_test
