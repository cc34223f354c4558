// An identity provider's SCIM client against the server binary, spoken to over plain HTTP with
// the SCIM media type as such a client sends it: an administrator issues the provider's token,
// then the client creates a user, reads it, finds it by a filter, deactivates it with a PatchOp,
// deletes it, and creates it again, getting the same account back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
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

constexpr auto kTimeout = 60s;

TEST(ScimProvisioningOverHttp, AUserIsCreatedReadFoundPatchedDeletedAndCreatedAgain) {
  TestDatabase database;
  ServerProcess server(QUORVEL_SERVER_BINARY, database.url());
  ASSERT_TRUE(server.wait_for_http(kTimeout)) << server.output();
  auto admin = sign_in_first_admin(server);
  ASSERT_TRUE(admin.has_value()) << admin.error();
  const std::string provider = Uuid::v4().to_string();
  auto pool = db::Pool::connect(database.url());
  ASSERT_TRUE(pool.has_value()) << pool.error().debug();
  ASSERT_TRUE((*pool)
                  ->exec(fmt::format("INSERT INTO sso_providers (id, slug, display_name, "
                                     "issuer_url, client_id) VALUES ('{}', 'okta', 'Okta', "
                                     "'https://idp.example.com', 'client')",
                                     provider))
                  .has_value());
  const auto issued = server.send("POST", "/api/v1/sso/providers/" + provider + "/scim-tokens",
                                  json{{"name", "okta"}}, *admin);
  ASSERT_EQ(issued.status, 201u) << issued.body;
  const std::string token = issued.json()["token"];

  HttpClient idp("127.0.0.1", http_listening_port(server.output()));
  const Headers headers = {{"Authorization", "Bearer " + token},
                           {"Accept", "application/scim+json"},
                           {"Content-Type", "application/scim+json; charset=utf-8"}};
  auto call = [&](std::string_view method, const std::string& target,
                  const json& body = nullptr) {
    auto reply = idp.send(method, "/api/v1/scim/v2" + target, headers,
                          body.is_null() ? std::string() : body.dump());
    EXPECT_TRUE(reply.has_value()) << reply.error();
    return reply.value_or(HttpReply{});
  };
  const json user = json::parse(R"({
      "schemas": ["urn:ietf:params:scim:schemas:core:2.0:User"],
      "userName": "jane.doe@corp.example", "externalId": "00u1",
      "name": {"givenName": "Jane", "familyName": "Doe"},
      "emails": [{"value": "jane.doe@corp.example", "type": "work", "primary": true}],
      "active": true})");

  const auto created = call("POST", "/Users", user);
  ASSERT_EQ(created.status, 201u) << created.body;
  EXPECT_EQ(created.header("Content-Type"), "application/scim+json");
  const std::string id = created.json()["id"];
  EXPECT_EQ(created.header("Location"), created.json()["meta"]["location"]);

  const auto read = call("GET", "/Users/" + id);
  ASSERT_EQ(read.status, 200u) << read.body;
  EXPECT_EQ(read.json(), created.json());

  const auto found = call("GET", "/Users?filter=userName%20eq%20%22Jane.Doe%40corp.example%22");
  ASSERT_EQ(found.status, 200u) << found.body;
  EXPECT_EQ(found.json()["totalResults"], 1);
  EXPECT_EQ(found.json()["Resources"][0]["id"], id);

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
  EXPECT_EQ(again.json()["id"], id);
  EXPECT_EQ(again.json()["active"], true);
}

}  // namespace
}  // namespace quorvel::testing::scim_provisioning_e2e_test
