// The SDK client bodies: what the creation and change requests accept and refuse, and the answer
// with its keys in order, its null description and its key left out rather than null.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "logic/delivery/client.hpp"
#include "rest/delivery/clients_body.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::client_body_test {
namespace {

using nlohmann::json;

// The decoder is driven with JSON values built in place. An optional key may be missing or null,
// an unknown key is ignored, and text is taken as sent, so the spaces in " app " survive. On
// refusal the result holds the message text as its error.
TEST(ClientBodyTest, CreationBodiesDecodeOnlyWithTheirRequiredKeysAndExactTypeWords) {
  // Smallest body the decoder accepts. Each refused body below is a copy of it with one change, so
  // the message can only stem from that change.
  const json base = {{"name", "app"}, {"environmentId", "e"}, {"clientType", "WEB"}};
  // The optional keys are present but null here, and "other" is a key the request does not know.
  // None of them may cause a refusal.
  auto decoded = rest::decode_create_client_request(json{{"name", " app "},
                                                         {"environmentId", "e"},
                                                         {"clientType", "BACKEND"},
                                                         {"description", nullptr},
                                                         {"webOrigins", nullptr},
                                                         {"enabled", nullptr},
                                                         {"other", {1, 2}}});
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->name, " app ");
  EXPECT_EQ(decoded->client_type, db::ClientType::Backend);
  // These test presence, not value: a description of "" or an enabled of false would also count as
  // given and fail here.
  EXPECT_FALSE(decoded->description || decoded->web_origins || decoded->enabled);

  // Values that are easily mistaken for absent ones: an empty description, a false flag, and
  // origins with an empty and a repeated entry. They must arrive as sent, without filtering or
  // removal of duplicates.
  decoded = rest::decode_create_client_request(json{{"name", "app"},
                                                    {"environmentId", "e"},
                                                    {"clientType", "WEB"},
                                                    {"webOrigins", {"", "b", "b"}},
                                                    {"enabled", false},
                                                    {"description", ""}});
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->web_origins, (std::vector<std::string>{"", "b", "b"}));
  // An empty optional does not equal false, so this also proves that the flag was recorded as
  // given.
  EXPECT_EQ(decoded->enabled, false);
  EXPECT_EQ(decoded->description, "");

  struct Refused {
    json body;
    std::string message;
  };
  // Works on a copy, so the base stays intact between rows. Indexing replaces a key the base has,
  // such as "name", and adds one it lacks, such as "webOrigins".
  auto with = [&](const char* key, json value) {
    json body = base;
    body[key] = std::move(value);
    return body;
  };
  auto without = [&](const char* key) {
    json body = base;
    body.erase(key);
    return body;
  };
  // Messages are compared whole, so wording, quoting and the order of the variants are all fixed.
  // The type words are case-sensitive: "web" and "Backend" are refused although "WEB" and
  // "BACKEND" pass. A null is harmless for an optional key but a type error for the required
  // clientType.
  const std::vector<Refused> refused = {
      {without("name"), "missing field `name`"},
      {without("environmentId"), "missing field `environmentId`"},
      {without("clientType"), "missing field `clientType`"},
      {with("clientType", "web"), "unknown variant `web`, expected one of `WEB`, `BACKEND`"},
      {with("clientType", "Backend"), "unknown variant `Backend`, expected one of `WEB`, `BACKEND`"},
      {with("clientType", nullptr), "invalid type: unit value, expected a string"},
      {with("name", 5), "invalid type: integer `5`, expected a string"},
      {with("webOrigins", "https://a.example"),
       "invalid type: string \"https://a.example\", expected a sequence"},
      {with("enabled", "yes"), "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : refused) {
    auto result = rest::decode_create_client_request(c.body);
    // Must stop the test here, because reading the error of a result that holds a value is
    // undefined.
    ASSERT_FALSE(result) << c.body.dump();
    EXPECT_EQ(result.error(), c.message) << c.body.dump();
  }
}

// In a change request no key is required, and null means the same as leaving the key out. A caller
// therefore cannot clear a description with null, but can send "".
TEST(ClientBodyTest, ChangeBodiesTreatNullAsAbsent) {
  auto empty = rest::decode_update_client_request(json::object());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(empty->name || empty->description || empty->web_origins || empty->enabled ||
               empty->client_type);
  auto nulls = rest::decode_update_client_request(json{{"name", nullptr},
                                                       {"description", nullptr},
                                                       {"webOrigins", nullptr},
                                                       {"enabled", nullptr},
                                                       {"clientType", nullptr}});
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->name || nulls->description || nulls->web_origins || nulls->enabled ||
               nulls->client_type);

  // The empty array is spelled out because empty braces would not build a JSON array. Both it and
  // the empty description must count as given, unlike the nulls above.
  auto given = rest::decode_update_client_request(
      json{{"description", ""}, {"webOrigins", json::array()}, {"clientType", "WEB"}});
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->description, "");
  EXPECT_EQ(given->web_origins, std::vector<std::string>{});
  EXPECT_EQ(given->client_type, db::ClientType::Web);

  // One fault per body: a trailing space in the type word, a number as type, a boolean as name,
  // and an origin list whose second element is a number. Only the refusal is checked, not its
  // message.
  for (const json& body : {json{{"clientType", "WEB "}}, json{{"clientType", 1}},
                           json{{"name", false}}, json{{"webOrigins", {"a", 2}}}}) {
    EXPECT_FALSE(rest::decode_update_client_request(body)) << body.dump();
  }
}

// The dumped text is compared rather than parsed JSON, since only the text shows the order of the
// keys. That order is not alphabetical: teamId comes before environmentId, so a JSON type that
// sorts its keys would fail.
TEST(ClientBodyTest, AnswersKeepTheirKeyOrderAndLeaveOutAnAbsentKey) {
  logic::ClientResponse client{.id = "i",
                               .team_id = "t",
                               .environment_id = "e",
                               .name = " n ",
                               .description = std::nullopt,
                               .enabled = false,
                               .client_type = db::ClientType::Backend,
                               .api_key = std::nullopt,
                               .web_origins = {}};
  EXPECT_EQ(logic::to_json(client).dump(),
            R"({"id":"i","teamId":"t","environmentId":"e","name":" n ","description":null,)"
            R"("enabled":false,"clientType":"BACKEND","webOrigins":[]})");

  // The same client with the other choices: an empty description is written as "" and not as null,
  // and apiKey now appears between clientType and webOrigins.
  client.description = "";
  client.client_type = db::ClientType::Web;
  client.api_key = "K";
  client.web_origins = {"a", "b"};
  EXPECT_EQ(logic::to_json(client).dump(),
            R"({"id":"i","teamId":"t","environmentId":"e","name":" n ","description":"",)"
            R"("enabled":false,"clientType":"WEB","apiKey":"K","webOrigins":["a","b"]})");

  // A stored Backend client answers an empty list whatever its record holds.
  db::SdkClient stored{.name = "s", .client_type = db::ClientType::Backend, .web_origins = {}};
  EXPECT_EQ(logic::client_to_response(stored).web_origins, std::vector<std::string>{});
  // A response built from a stored record carries no key, so to_json leaves apiKey out of it.
  EXPECT_FALSE(logic::client_to_response(stored).api_key);
}

}  // namespace
}  // namespace quorvel::client_body_test
