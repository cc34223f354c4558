// What an identity provider's SCIM client reads first, over HTTP: the service provider
// configuration, the two resource types and their schemas, exactly as documented, with
// locations from the public base URL (or the request's own host), and only with a SCIM token.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/identity/scim_groups_fixture.hpp"

namespace quorvel::testing::scim_discovery_test {
namespace {

using nlohmann::json;

// Ends in a slash, so a document name, with or without a query string, is appended as it stands.
constexpr std::string_view kScim = "/api/v1/scim/v2/";
constexpr std::string_view kListSchema = "urn:ietf:params:scim:api:messages:2.0:ListResponse";

// Adds one shorthand to the shared SCIM fixture; the requests themselves go out through the
// fixture's scim().
class ScimDiscoveryTest : public scim_groups_fixture::ScimGroupsFixture {
 protected:
  // Leaving the token out differs from passing an empty one: the first test expects 200 when it is
  // omitted and 401 for "". The document is pasted behind kScim unescaped, so "Schemas?count=0"
  // requests /api/v1/scim/v2/Schemas?count=0, and a caller must percent-encode the query itself.
  HttpReply get(std::string_view document, std::optional<std::string> token = std::nullopt) {
    return scim("GET", std::string(kScim) + std::string(document), std::move(token));
  }
};

TEST_F(ScimDiscoveryTest, TheDocumentsAnswerOnlyWithAToken) {
  for (const char* document : {"ServiceProviderConfig", "ResourceTypes", "Schemas"}) {
    SCOPED_TRACE(document);
    expect_scim_error(get(document, ""), 401, std::nullopt, "Unauthorized");
    // A token nobody issued must get the same status and detail as an empty one, so the answer
    // does not tell the two cases apart.
    expect_scim_error(get(document, "qvscim_unknown"), 401, std::nullopt, "Unauthorized");
    auto reply = get(document);
    EXPECT_EQ(reply.status, 200) << reply.body;
    // Compared whole, so even an added charset parameter would fail here.
    EXPECT_EQ(reply.header("Content-Type"), "application/scim+json");
  }
  // Read after six refused requests and three answered ones, the last of them a success: no error
  // may be left on record.
  EXPECT_EQ(last_error(), "none");
}

// The body is compared as text, not as parsed JSON, so a change in whitespace, member order or
// number format fails as well as a changed value. The adjacent raw literals join into one string
// without separators.
TEST_F(ScimDiscoveryTest, TheServiceProviderConfigurationSaysWhatIsSupported) {
  // Compact, members in ascending byte order, the location under the base without its "/".
  EXPECT_EQ(
      get("ServiceProviderConfig").body,
      R"({"authenticationSchemes":[{"description":"Authentication with a SCIM token as bearer )"
      R"(token","name":"OAuth Bearer Token","primary":true,"specUri":)"
      R"("https://www.rfc-editor.org/info/rfc6750","type":"oauthbearertoken"}],)"
      R"("bulk":{"maxOperations":0,"maxPayloadSize":0,"supported":false},)"
      R"("changePassword":{"supported":false},"etag":{"supported":false},)"
      R"("filter":{"maxResults":200,"supported":true},)"
      R"("meta":{"location":"https://flags.example.com/api/v1/scim/v2/ServiceProviderConfig",)"
      R"("resourceType":"ServiceProviderConfig"},"patch":{"supported":true},)"
      R"("schemas":["urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig"],)"
      R"("sort":{"supported":false}})");
}

TEST_F(ScimDiscoveryTest, TheResourceTypesAreUserThenGroupWhateverTheQuery) {
  // Written as text for readability, then parsed so that dump() can produce the exact form to
  // compare with. Arrays keep their order through this, which is what pins User before Group.
  const json expected = json::parse(R"({"Resources":[)"
      R"({"description":"User account","endpoint":"/Users","id":"User","meta":{"location":)"
      R"("https://flags.example.com/api/v1/scim/v2/ResourceTypes/User","resourceType":)"
      R"("ResourceType"},"name":"User","schema":"urn:ietf:params:scim:schemas:core:2.0:User",)"
      R"("schemas":["urn:ietf:params:scim:schemas:core:2.0:ResourceType"]},)"
      R"({"description":"Group of users","endpoint":"/Groups","id":"Group","meta":{"location":)"
      R"("https://flags.example.com/api/v1/scim/v2/ResourceTypes/Group","resourceType":)"
      R"("ResourceType"},"name":"Group","schema":"urn:ietf:params:scim:schemas:core:2.0:Group",)"
      R"("schemas":["urn:ietf:params:scim:schemas:core:2.0:ResourceType"]}],)"
      R"("itemsPerPage":2,"schemas":["urn:ietf:params:scim:api:messages:2.0:ListResponse"],)"
      R"("startIndex":1,"totalResults":2})");
  // The second query decodes to count=1, startIndex=2 and the filter name eq "x". Honoured, the
  // paging alone would leave just Group and the filter would match neither resource; the expected
  // body is the full list both times.
  for (const char* query : {"", "?count=1&startIndex=2&filter=name%20eq%20%22x%22&attributes=id"}) {
    SCOPED_TRACE(query);
    auto reply = get(std::string("ResourceTypes") + query);
    // dump() without arguments writes compact JSON, and nlohmann's default object type sorts its
    // keys, so this text comparison also demands sorted members and no whitespace in the body.
    EXPECT_EQ(reply.body, expected.dump());
  }
}

TEST_F(ScimDiscoveryTest, TheSchemasDescribeEveryAttribute) {
  // A count of 0 would empty the page and the filter is no valid expression, yet the answer must
  // be the complete list with status fields to match: total 2, start 1, 2 per page.
  const json answer = get("Schemas?count=0&filter=garbage").json();
  EXPECT_EQ(answer["totalResults"], 2);
  EXPECT_EQ(answer["startIndex"], 1);
  EXPECT_EQ(answer["itemsPerPage"], 2);
  EXPECT_EQ(answer["schemas"], json::array({kListSchema}));
  // Has to stop the test on failure: indexing a const json array does not check its bounds, and
  // the two references below would then point at nothing.
  ASSERT_EQ(answer["Resources"].size(), 2u);
  const json& user = answer["Resources"][0];
  const json& group = answer["Resources"][1];

  // The Group schema, whole; its location is a path, not a URL.
  EXPECT_EQ(group, json::parse(R"({"attributes":[)"
      R"({"caseExact":false,"multiValued":false,"mutability":"readWrite","name":"displayName",)"
      R"("required":true,"returned":"default","type":"string","uniqueness":"none"},)"
      R"({"caseExact":false,"multiValued":false,"mutability":"readWrite","name":"externalId",)"
      R"("required":false,"returned":"default","type":"string","uniqueness":"none"},)"
      R"({"caseExact":false,"multiValued":true,"mutability":"readWrite","name":"members",)"
      R"("required":false,"returned":"default","subAttributes":[)"
      R"({"caseExact":false,"multiValued":false,"mutability":"immutable","name":"value",)"
      R"("required":true,"returned":"default","type":"string","uniqueness":"none"},)"
      R"({"caseExact":false,"multiValued":false,"mutability":"readOnly","name":"display",)"
      R"("required":false,"returned":"default","type":"string","uniqueness":"none"},)"
      R"({"caseExact":false,"multiValued":false,"mutability":"immutable","name":"$ref",)"
      R"("required":false,"returned":"default","type":"reference","uniqueness":"none"}],)"
      R"("type":"complex","uniqueness":"none"}],)"
      R"("description":"Group of users","id":"urn:ietf:params:scim:schemas:core:2.0:Group",)"
      R"("meta":{"location":"/Schemas/urn:ietf:params:scim:schemas:core:2.0:Group",)"
      R"("resourceType":"Schema"},"name":"Group",)"
      R"("schemas":["urn:ietf:params:scim:schemas:core:2.0:Schema"]})"));

  EXPECT_EQ(user["id"], "urn:ietf:params:scim:schemas:core:2.0:User");
  EXPECT_EQ(user["name"], "User");
  EXPECT_EQ(user["description"], "User account");
  // Compared as a whole object, so an extra member in meta fails too.
  EXPECT_EQ(user["meta"], json({{"location", "/Schemas/urn:ietf:params:scim:schemas:core:2.0:User"},
                                {"resourceType", "Schema"}}));
  // name, type, multiValued, required, mutability, uniqueness, sub-attribute names
  struct Row {
    std::string name, type;
    bool multi, required;
    std::string mutability, uniqueness;
    // Names in the order they are sent; empty means the attribute carries no subAttributes member
    // at all.
    std::vector<std::string> subs;
  };
  // Order matters, since rows are matched to attributes by index and the checks on emails further
  // down count on it being at index 4. The row for groups is complex yet lists no sub-attributes.
  const std::vector<Row> rows = {
      {"userName", "string", false, true, "readWrite", "server", {}},
      {"externalId", "string", false, false, "readWrite", "none", {}},
      {"name", "complex", false, false, "readWrite", "none", {"givenName", "familyName"}},
      {"displayName", "string", false, false, "readWrite", "none", {}},
      {"emails", "complex", true, true, "readWrite", "none", {"value", "type", "primary"}},
      {"active", "boolean", false, false, "readWrite", "none", {}},
      {"groups", "complex", true, false, "readOnly", "none", {}},
  };
  const json& attributes = user["attributes"];
  // Catches an added or dropped attribute and keeps attributes[i] within bounds in the loop.
  ASSERT_EQ(attributes.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const json& attribute = attributes[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(attribute["name"], row.name);
    EXPECT_EQ(attribute["type"], row.type);
    EXPECT_EQ(attribute["multiValued"], row.multi);
    EXPECT_EQ(attribute["required"], row.required);
    EXPECT_EQ(attribute["mutability"], row.mutability);
    EXPECT_EQ(attribute["uniqueness"], row.uniqueness);
    std::vector<std::string> subs;
    // The default stands in for a missing member, so simple attributes run through the same loop
    // and end with no names. value() returns a copy, which the range-for keeps alive until the
    // loop ends.
    for (const auto& sub : attribute.value("subAttributes", json::array())) {
      subs.push_back(sub["name"]);
    }
    EXPECT_EQ(subs, row.subs);
    // An empty array and a missing member both leave subs empty; this tells them apart, so groups
    // must omit the member instead of sending [].
    EXPECT_EQ(attribute.contains("subAttributes"), !row.subs.empty());
  }
  EXPECT_EQ(attributes[4]["subAttributes"][0]["required"], true);   // emails.value
  EXPECT_EQ(attributes[4]["subAttributes"][2]["type"], "boolean");  // emails.primary
  // Throughout: never case-exact, always returned by default, no description.
  std::vector<const json*> all;
  // Gathers pointers into answer, which is const and outlives them. The seven attributes plus two
  // sub-attributes of name and three of emails make 12 entries. The Group schema needs no such
  // pass, being compared whole above.
  for (const auto& attribute : attributes) {
    all.push_back(&attribute);
    // Looking up a missing key with [] on const json is undefined, hence the check first.
    if (!attribute.contains("subAttributes")) continue;
    for (const auto& sub : attribute["subAttributes"]) all.push_back(&sub);
  }
  for (const json* attribute : all) {
    EXPECT_EQ((*attribute)["caseExact"], false) << *attribute;
    EXPECT_EQ((*attribute)["returned"], "default") << *attribute;
    EXPECT_FALSE(attribute->contains("description")) << *attribute;
  }
}

TEST(ScimDiscoveryBaseTest, WithoutAPublicBaseTheRequestsOwnHostStandsIn) {
  TestApp app;
  const std::string admin = app.admin_token();
  auto provider = app.request("POST", "/api/v1/sso/providers", admin,
                              json{{"slug", "corp"},
                                   {"displayName", "Corp"},
                                   {"issuerUrl", "https://idp.example.com"},
                                   {"clientId", "web"}});
  ASSERT_EQ(provider.status, 201) << provider.body;
  // The token belongs to the provider just created, whose id goes into the path; an earlier
  // failure has already ended the test.
  auto token = app.request("POST",
                           "/api/v1/sso/providers/" + provider.json()["id"].get<std::string>() +
                               "/scim-tokens",
                           admin, json{{"name", "idp"}});
  ASSERT_EQ(token.status, 201) << token.body;
  auto reply = app.client().request(
      "GET", "/api/v1/scim/v2/ResourceTypes",
      {{"Authorization", "Bearer " + token.json()["token"].get<std::string>()}}, "");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string location = reply.json()["Resources"][0]["meta"]["location"];
  // The port is not spelled out, so the location is matched by what comes before and after it.
  EXPECT_TRUE(location.starts_with("http://127.0.0.1:")) << location;
  EXPECT_TRUE(location.ends_with("/api/v1/scim/v2/ResourceTypes/User")) << location;
}

}  // namespace
}  // namespace quorvel::testing::scim_discovery_test
