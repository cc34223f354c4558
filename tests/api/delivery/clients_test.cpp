// The SDK client endpoints over HTTP through the whole chain: creation with the key shown once
// and only its digest stored, reading and listing with the paging bounds and filters, changes
// under the row lock, deletion with its revocation and key rotation; the activity records; the
// refusals that write nothing; and who may read or write.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "crypto/hash.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::clients_test {
namespace {

using nlohmann::json;
using testing::team_member_fixture::expect_error;
using testing::team_member_fixture::quoted;

// The members of an answer that shows the key, in the order they are written; creation and
// rotation are compared with this list. A member added to the answer has to be added here at its
// place, and without_api_key follows by itself.
const std::vector<std::string> kClientKeys = {"id",         "teamId",      "environmentId",
                                              "name",       "description", "enabled",
                                              "clientType", "apiKey",      "webOrigins"};

// Repeats the text a number of times, not up to a number of bytes: "é" taken 100 times is 100
// characters and 200 bytes.
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The keys of a JSON object in the order the answer wrote them.
std::vector<std::string> keys_in_order(const std::string& body) {
  // The ordered variant keeps members as they stand in the text, where nlohmann::json would sort
  // them by name and make the order impossible to check.
  const auto object = nlohmann::ordered_json::parse(body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Derived from kClientKeys so that the two lists cannot drift apart. Answers to reads and updates
// must match this one.
std::vector<std::string> without_api_key() {
  std::vector<std::string> keys;
  for (const auto& key : kClientKeys) {
    if (key != "apiKey") keys.push_back(key);
  }
  return keys;
}

// The id in capitals, as some callers write it.
std::string upper_case(std::string text) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF. Digits and hyphens come out unchanged.
  for (auto& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

// Accepts a text of exactly 48 letters and digits. It says nothing about whether the key belongs
// to a client; the tests check that through the digest.
bool is_api_key(const json& key) {
  // Asked first, since get<std::string> throws on a value of another type, and a null or missing
  // key should just give false.
  if (!key.is_string()) return false;
  const auto text = key.get<std::string>();
  if (text.size() != 48) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Fixture built anew for each test, with two teams that have one environment each and a
// subscription to client revocations. Clients are mostly made through the endpoint with
// add_client, so each of those leaves a client_created record; tests that compare activity counts
// therefore take them after the setup. Members are initialised in declared order, which matters
// because the environments need their teams and everything needs app_.
class ClientEndpointsTest : public ::testing::Test {
 protected:
  ClientEndpointsTest() : admin_(app_.admin_token()) {}

  Uuid add_team(std::string_view name) { return team_member_fixture::add_team(app_, name); }

  // Written straight to the database. Both teams get an environment called "production", so a
  // mix-up between teams shows in the id, not in the name.
  Uuid add_environment(const Uuid& team, std::string_view name) {
    const Uuid id = Uuid::v4();
    app_.execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) VALUES ({}, '{}', TRUE, {})",
        quoted(id), name, quoted(team)));
    return id;
  }

  // Without the last argument the user is a plain member of the team.
  std::string member_token(std::string_view name, const Uuid& team, bool team_admin = false) {
    return team_member_fixture::member_token(app_, name, team, team_admin);
  }

  // A missing token means admin, as in the other request helpers here, so tests of the 401 answer
  // call app_.request themselves.
  HttpReply create(const Uuid& team, const json& body,
                   std::optional<std::string> token = std::nullopt) {
    return app_.request("POST", "/api/v1/teams/" + team.to_string() + "/clients",
                        token.value_or(admin_), body);
  }

  // A client of the team's environment made through the endpoint; the whole answer.
  json add_client(std::string_view name, json extra = json::object()) {
    // The defaults describe a valid BACKEND client. Members of extra with the same name replace
    // them, so passing clientType "WEB" overrides "BACKEND" and does not add a second member.
    json body = {
        {"name", name}, {"environmentId", environment_.to_string()}, {"clientType", "BACKEND"}};
    body.update(extra);
    auto reply = create(team_, body);
    // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void.
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json();
  }

  // Type and origins are passed together, since creating a WEB client without an origin is
  // refused.
  json add_web_client(std::string_view name, std::vector<std::string> origins) {
    return add_client(name, {{"clientType", "WEB"}, {"webOrigins", origins}});
  }

  // The id is plain text here and in the helpers below, so tests can send malformed ids, ids in
  // capitals or ids in braces.
  HttpReply get(const std::string& id, std::optional<std::string> token = std::nullopt) {
    return app_.request("GET", "/api/v1/clients/" + id, token.value_or(admin_));
  }

  // The query has to be URL-encoded by the caller. An empty one leaves out the question mark as
  // well.
  HttpReply list(const Uuid& team, std::string_view query = "",
                 std::optional<std::string> token = std::nullopt) {
    return app_.request("GET",
                        "/api/v1/teams/" + team.to_string() + "/clients" +
                            (query.empty() ? "" : "?" + std::string(query)),
                        token.value_or(admin_));
  }

  HttpReply patch(const std::string& id, const json& body,
                  std::optional<std::string> token = std::nullopt) {
    return app_.request("PATCH", "/api/v1/clients/" + id, token.value_or(admin_), body);
  }

  HttpReply remove(const std::string& id, std::optional<std::string> token = std::nullopt) {
    return app_.request("DELETE", "/api/v1/clients/" + id, token.value_or(admin_));
  }

  // Sends no body; the rotation test builds its own request to show that a body is ignored.
  HttpReply rotate(const std::string& id, std::optional<std::string> token = std::nullopt) {
    return app_.request("POST", "/api/v1/clients/" + id + "/rotate-key", token.value_or(admin_));
  }

  // "<null>" replaces a missing value, so a failed lookup appears as a readable mismatch.
  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }

  // The digest as stored. Comparing it with sha256_hex of a key tells whether that key is the
  // client's current one.
  std::string digest_of(const std::string& id) {
    return value("SELECT api_key_hash FROM clients WHERE id = '" + id + "'");
  }

  // name|description|enabled|type|origins of every client of the team, by name.
  std::string stored(const Uuid& team) {
    // The text tells a null description ("<null>") from an empty one, and shows the type in the
    // column's wording, "Backend", not the "BACKEND" of the requests. Clients and origins are
    // sorted so that two snapshots can be compared. A team without clients gives an empty text.
    return value(
        "SELECT COALESCE(string_agg(name || '|' || COALESCE(description, '<null>') || '|' || "
        "enabled::text || '|' || client_type || '|' || COALESCE((SELECT string_agg(origin, ' ' "
        "ORDER BY origin) FROM client_web_origins o WHERE o.client_id = c.id), ''), ',' "
        "ORDER BY name), '') FROM clients c WHERE team_id = " +
        quoted(team));
  }

  std::string client_activities() {
    // Not the access policy's decisions, which name clients too.
    return value("SELECT COUNT(*) FROM activity_log WHERE activity_type LIKE 'client%'");
  }

  // The ids published on the client revocation channel since the last call.
  std::vector<std::string> revoked() {
    // Keeps order and repeats, so a revocation sent twice would show up as two ids. Reading
    // empties the channel, and the next call reports newer ones alone.
    std::vector<std::string> ids;
    for (;;) {
      auto item = revocations_.try_recv();
      auto* revocation = std::get_if<logic::ClientRevocation>(&item);
      // A receive result that holds no revocation, such as an empty channel, ends the loop.
      if (revocation == nullptr) break;
      ids.push_back(revocation->client_id.to_string());
    }
    return ids;
  }

  TestApp app_;
  std::string admin_;
  Uuid team_ = add_team("Payments");
  Uuid other_team_ = add_team("Search");
  Uuid environment_ = add_environment(team_, "production");
  Uuid other_environment_ = add_environment(other_team_, "production");
  // Subscribed before the test body runs, so that no revocation can pass unnoticed.
  logic::ClientRevocations::Receiver revocations_ =
      app_.state().channels.client_revocations.subscribe();
};

// --- create -------------------------------------------------------------------------------------

TEST_F(ClientEndpointsTest, CreationShowsTheKeyOnceAndStoresOnlyItsDigest) {
  // The origins are sent out of order and with an unknown member beside them. The answer must sort
  // the former and leave out the latter.
  auto reply = create(team_, {{"name", "checkout-web"},
                              {"environmentId", environment_.to_string()},
                              {"description", "Storefront"},
                              {"clientType", "WEB"},
                              {"webOrigins", {"https://b.example", "https://a.example"}},
                              {"unknown", 1}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(keys_in_order(reply.body), kClientKeys);
  const json body = reply.json();
  const std::string id = body["id"];
  const std::string key = body["apiKey"];
  EXPECT_TRUE(is_api_key(body["apiKey"])) << key;
  // Whole equality, so an additional member would fail as well. The id and the key are taken from
  // the answer itself, since they are generated.
  EXPECT_EQ(body, (json{{"id", id},
                        {"teamId", team_.to_string()},
                        {"environmentId", environment_.to_string()},
                        {"name", "checkout-web"},
                        {"description", "Storefront"},
                        {"enabled", true},
                        {"clientType", "WEB"},
                        {"apiKey", key},
                        {"webOrigins", {"https://a.example", "https://b.example"}}}));

  // Only the digest is kept: no column anywhere in the row holds the clear key.
  EXPECT_EQ(digest_of(id), crypto::sha256_hex(key));
  // Casting the row to text covers its columns together, including ones added later. The key is
  // made of letters and digits, so it can be spliced into the statement.
  EXPECT_EQ(value("SELECT COUNT(*) FROM clients c WHERE position('" + key + "' IN c::text) > 0"),
            "0");

  // Later reads never show a key.
  auto read = get(id);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(keys_in_order(read.body), without_api_key());
  auto listed = list(team_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_FALSE(listed.json()["items"][0].contains("apiKey"));
  // The list and the single read must describe a client in the same way, member for member.
  EXPECT_EQ(listed.json()["items"][0], read.json());

  // The admin's user row is joined in so that the actor's id can be compared as well as the name.
  EXPECT_EQ(value("SELECT activity_type || '|' || entity_type || '|' || entity_id || '|' || "
                  "actor_name || '|' || description || '|' || (a.actor_id = u.id)::text "
                  "FROM activity_log a, users u WHERE u.username = 'admin' "
                  "AND activity_type = 'client_created'"),
            "client_created|client|" + id + "|admin|Created client 'checkout-web'|true");
  // Equality over the whole metadata also shows that the clear key is not written to the activity
  // log.
  EXPECT_EQ(
      json::parse(value("SELECT metadata::text FROM activity_log "
                        "WHERE activity_type = 'client_created'")),
      (json{{"client_id", id}, {"client_name", "checkout-web"}, {"team_id", team_.to_string()}}));
}

TEST_F(ClientEndpointsTest, CreationStoresWhatTheRulesAccept) {
  // The extra members are laid over a valid body; the remaining fields are what the answer must
  // say. The description is held as JSON because null and an empty text are different results.
  struct Case {
    std::string label;
    json extra;
    std::string name;  // as answered
    json description;
    bool enabled;
    json origins;
  };
  // The cases sit on the limits: a description of 500 characters, a name of 100 characters counted
  // as characters and not bytes, and "  abc  ", which has three letters once trimmed but keeps its
  // blanks. An absent or null enabled means true. An empty text is an accepted origin.
  const std::vector<Case> cases = {
      {"enabled absent", json::object(), "alpha", nullptr, true, json::array()},
      {"enabled null", {{"enabled", nullptr}}, "bravo", nullptr, true, json::array()},
      {"enabled false", {{"enabled", false}}, "charlie", nullptr, false, json::array()},
      {"backend with no origins",
       {{"webOrigins", json::array()}},
       "delta",
       nullptr,
       true,
       json::array()},
      {"backend with null origins",
       {{"webOrigins", nullptr}},
       "echo",
       nullptr,
       true,
       json::array()},
      {"empty description", {{"description", ""}}, "foxtrot", "", true, json::array()},
      {"description of 500",
       {{"description", repeated("d", 500)}},
       "golf",
       repeated("d", 500),
       true,
       json::array()},
      {"name with blanks", {{"name", "  abc  "}}, "  abc  ", nullptr, true, json::array()},
      {"name of 100 non-ASCII",
       {{"name", repeated("é", 100)}},
       repeated("é", 100),
       nullptr,
       true,
       json::array()},
      // The column drops the blanks beyond its length.
      {"name of 100 letters then blanks",
       {{"name", repeated("n", 100) + "   "}},
       repeated("n", 100),
       nullptr,
       true,
       json::array()},
      {"empty and repeated-free origins",
       {{"clientType", "WEB"}, {"webOrigins", {"", "x"}}},
       "hotel",
       nullptr,
       true,
       json{"", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The expected name is sent unless extra brings its own. That matters where the two differ:
    // 100 letters and three blanks are sent, and the 100 letters alone are answered.
    json body = {
        {"name", c.name}, {"environmentId", environment_.to_string()}, {"clientType", "BACKEND"}};
    body.update(c.extra);
    auto reply = create(team_, body);
    ASSERT_EQ(reply.status, 201) << reply.body;
    const json answer = reply.json();
    EXPECT_EQ(answer["name"], c.name);
    EXPECT_EQ(answer["description"], c.description);
    EXPECT_EQ(answer["enabled"], c.enabled);
    EXPECT_EQ(answer["webOrigins"], c.origins);
    // Reads the client again, so that an answer which merely echoes the request would not pass for
    // a stored one.
    EXPECT_EQ(get(answer["id"]).json()["name"], c.name);
  }

  // Ids in any letter case are written in lower case.
  auto upper =
      add_client("india", {{"environmentId", "{" + upper_case(environment_.to_string()) + "}"}});
  // The id was sent in capitals and inside braces. Both forms are accepted, and the answer gives
  // it in lower case without the braces.
  EXPECT_EQ(upper["environmentId"], environment_.to_string());

  // Names clash only exactly and only within a team.
  EXPECT_EQ(create(team_, {{"name", "ALPHA"},
                           {"environmentId", environment_.to_string()},
                           {"clientType", "BACKEND"}})
                .status,
            201);
  EXPECT_EQ(create(other_team_, {{"name", "alpha"},
                                 {"environmentId", other_environment_.to_string()},
                                 {"clientType", "BACKEND"}})
                .status,
            201);
}

TEST_F(ClientEndpointsTest, CreationRefusalsWriteNothing) {
  // One existing client with one origin. It supplies the taken name, and it makes the expected
  // counts at the end 1 and 1.
  add_client("taken", {{"clientType", "WEB"}, {"webOrigins", {"https://kept.example"}}});
  const std::string before = stored(team_);
  // Taken after the setup, whose own creation is already recorded.
  const std::string activities_before = client_activities();
  const std::string env = environment_.to_string();
  const Uuid missing = Uuid::v4();

  // The team is text so that one case can put a malformed id in the path.
  struct Case {
    std::string label;
    std::string team;
    json body;
    unsigned status;
    std::string error;
    std::optional<std::string> message;  // none: the body reader's own wording
  };
  // Starts from a valid body and lays the given members over it, so that a case is refused for the
  // member it changes and not for something else.
  auto body = [&](json extra) {
    json out = {{"name", "fresh"}, {"environmentId", env}, {"clientType", "BACKEND"}};
    out.update(extra);
    return out;
  };
  const std::string team = team_.to_string();
  // "  ab  " is six characters long but two once trimmed, below the minimum of three. An
  // environment of another team gets the same 404 wording as one that does not exist, so the
  // answer does not tell them apart. The repeated origin is a conflict, 409, while the other rules
  // on origins give 400.
  const std::vector<Case> cases = {
      {"team id", "not-a-uuid", body(json::object()), 400, "invalid_input", "invalid team_id"},
      {"type word in lower case", team, body({{"clientType", "backend"}}), 400, "invalid_input",
       std::nullopt},
      {"type word capitalised", team, body({{"clientType", "Web"}}), 400, "invalid_input",
       std::nullopt},
      {"no type", team, json{{"name", "fresh"}, {"environmentId", env}}, 400, "invalid_input",
       std::nullopt},
      {"no name", team, json{{"environmentId", env}, {"clientType", "BACKEND"}}, 400,
       "invalid_input", std::nullopt},
      {"origins not texts", team, body({{"clientType", "WEB"}, {"webOrigins", {1}}}), 400,
       "invalid_input", std::nullopt},
      {"name of two in blanks", team, body({{"name", "  ab  "}}), 400, "invalid_input",
       "Client name must be between 3 and 100 characters"},
      {"name of 101", team, body({{"name", repeated("n", 101)}}), 400, "invalid_input",
       "Client name must be between 3 and 100 characters"},
      // Passes once trimmed, but the column cannot hold it.
      {"blank then 100 letters", team, body({{"name", " " + repeated("n", 100)}}), 400,
       "invalid_input", "Client name must be between 3 and 100 characters"},
      {"description of 501", team, body({{"description", repeated("d", 501)}}), 400,
       "invalid_input", "Client description must be 500 characters or fewer"},
      {"backend with an origin", team, body({{"webOrigins", {"https://x.example"}}}), 400,
       "invalid_input", "Backend client cannot have web origins"},
      {"web without origins", team, body({{"clientType", "WEB"}}), 400, "invalid_input",
       "Web client must specify at least one web origin"},
      {"web with null origins", team, body({{"clientType", "WEB"}, {"webOrigins", nullptr}}), 400,
       "invalid_input", "Web client must specify at least one web origin"},
      {"web with empty origins", team, body({{"clientType", "WEB"}, {"webOrigins", json::array()}}),
       400, "invalid_input", "Web client must specify at least one web origin"},
      {"environment id", team, body({{"environmentId", "prod"}}), 400, "invalid_input",
       "invalid environment_id"},
      {"environment of no one", team, body({{"environmentId", missing.to_string()}}), 404,
       "not_found", "Record not found for id " + missing.to_string()},
      {"environment of another team", team,
       body({{"environmentId", other_environment_.to_string()}}), 404, "not_found",
       "Record not found for id " + other_environment_.to_string()},
      {"name taken", team, body({{"name", "taken"}}), 409, "conflict",
       "Client with same name in team"},
      {"origin twice", team,
       body({{"clientType", "WEB"}, {"webOrigins", {"https://x.example", "https://x.example"}}}),
       409, "conflict", "record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Built by hand because create takes the team as a Uuid.
    auto reply = app_.request("POST", "/api/v1/teams/" + c.team + "/clients", admin_, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json()["error"], c.error) << reply.body;
    if (c.message) {
      EXPECT_EQ(reply.json()["message"], *c.message);
    }
  }
  EXPECT_EQ(stored(team_), before);
  // Counts clients of both teams, so a client saved under the wrong team would be caught. The next
  // count does the same for origins saved without their client.
  EXPECT_EQ(value("SELECT COUNT(*) FROM clients"), "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM client_web_origins"), "1");
  EXPECT_EQ(client_activities(), activities_before);
}

// --- read and list ------------------------------------------------------------------------------

TEST_F(ClientEndpointsTest, ReadIsForThoseWhoMayActInTheClientsTeam) {
  const std::string id = add_client("reader")["id"];
  const std::string member = member_token("mia", team_);
  // A Team Admin, but of the other team, so the refusals below rest on the team and not on a
  // missing role.
  const std::string outsider = member_token("otto", other_team_, true);

  auto reply = get(id, member);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["name"], "reader");
  EXPECT_EQ(reply.json()["webOrigins"], json::array());

  auto refused = get(id, outsider);
  expect_error(refused, 403, "forbidden", "team_membership_required");
  // The code marks the refusal as a decision of the access policy, next to the general
  // "forbidden".
  EXPECT_EQ(refused.json()["code"], "policy_denied");
  EXPECT_EQ(app_.request("GET", "/api/v1/clients/" + id).status, 401);

  // An unknown id is 404 to every caller, even one who could not see its team.
  const Uuid missing = Uuid::v4();
  expect_error(get(missing.to_string(), outsider), 404, "not_found",
               "Record not found for id " + missing.to_string());
  expect_error(get("abc"), 400, "invalid_input", "invalid client id");

  // A plain member may list as well as read; the Team Admin role is not needed for either.
  EXPECT_EQ(list(team_, "", member).json()["meta"]["total"], 1);
  auto not_listed = list(team_, "", outsider);
  expect_error(not_listed, 403, "forbidden", "team_membership_required");
  EXPECT_EQ(not_listed.json()["code"], "policy_denied");
  EXPECT_EQ(app_.request("GET", "/api/v1/teams/" + team_.to_string() + "/clients").status, 401);
}

TEST_F(ClientEndpointsTest, ListPagesWithBoundedMetaFiltersAndRefusals) {
  // 205 rows exceed the largest page of 200, so the cap can be seen. They are inserted directly,
  // with "Backend" as the column spells it and a random text where the digest goes. Padding to
  // three digits makes the order by name follow the numbers, from c-001 to c-205.
  for (int i = 1; i <= 205; ++i) {
    app_.execute(fmt::format(
        "INSERT INTO clients (id, team_id, name, client_type, api_key_hash, environment_id) "
        "VALUES (gen_random_uuid(), {}, 'c-{:03}', 'Backend', gen_random_uuid()::text, {})",
        quoted(other_team_), i, quoted(other_environment_)));
  }
  // Offset and limit are the values the answer must report, after bounding, and not the ones in
  // the query.
  struct PageCase {
    std::string query;
    std::int64_t offset;
    std::int64_t limit;
    std::size_t items;
    std::string first;
  };
  // The limit defaults to 50 and is bounded to 1 through 200, and a negative offset becomes 0.
  // With offset 200 and limit 10, five rows remain, c-201 to c-205. An offset past the end is
  // reported as sent, with no items.
  const std::vector<PageCase> pages = {
      {"", 0, 50, 50, "c-001"},
      {"limit=0", 0, 1, 1, "c-001"},
      {"limit=-5", 0, 1, 1, "c-001"},
      {"limit=1000", 0, 200, 200, "c-001"},
      {"offset=-3&limit=2", 0, 2, 2, "c-001"},
      {"offset=200&limit=10", 200, 10, 5, "c-201"},
      {"offset=9999", 9999, 50, 0, ""},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(c.query);
    auto reply = list(other_team_, c.query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(keys_in_order(reply.body), (std::vector<std::string>{"items", "meta"}));
    const auto body = reply.json();
    // The total stays 205 on each page, including the empty one.
    EXPECT_EQ(body["meta"], (json{{"offset", c.offset}, {"limit", c.limit}, {"total", 205}}));
    ASSERT_EQ(body["items"].size(), c.items);
    // The page past the end has no first item to look at.
    if (c.items > 0) {
      EXPECT_EQ(body["items"][0]["name"], c.first);
    }
  }

  // The paging rows went to the other team, so this team starts out empty. The four names differ
  // in letter case, type and enabled state so that each filter picks a distinct part of them.
  add_web_client("MyApp", {"https://app.example"});
  add_client("APPLE", {{"enabled", false}});
  add_client("abc");
  add_client("a_c-literal");
  struct FilterCase {
    std::string query;
    std::vector<std::string> names;
  };
  // The name is trimmed after decoding, so "+app%20" searches for "app" and two blanks filter
  // nothing. It matches inside names whatever the letter case. As a wildcard, "a_c" would find
  // "abc" too. In the last case the filters combine: MyApp drops out as a WEB client and APPLE as
  // a disabled one.
  const std::vector<FilterCase> filters = {
      {"name=app", {"APPLE", "MyApp"}},
      {"name=+app%20", {"APPLE", "MyApp"}},
      {"name=%20%20", {"a_c-literal", "abc", "APPLE", "MyApp"}},
      {"name=a_c", {"a_c-literal"}},  // "_" is no wildcard
      {"enabled=false", {"APPLE"}},
      {"clientType=WEB", {"MyApp"}},
      {"clientType=BACKEND&enabled=true&name=A", {"a_c-literal", "abc"}},
  };
  for (const auto& c : filters) {
    SCOPED_TRACE(c.query);
    auto reply = list(team_, c.query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json answer = reply.json();
    std::vector<std::string> names;
    for (const auto& item : answer["items"]) names.push_back(item["name"]);
    std::vector<std::string> wanted = c.names;
    // In the order the database sorts names.
    std::string in;
    // Builds the list for the IN clause, for instance 'APPLE','MyApp'.
    for (const auto& name : wanted) in += (in.empty() ? "'" : ",'") + name + "'";
    // The names in a case say which clients belong in the answer, not in what order. Whether
    // capitals sort first depends on the database's collation, so the database is asked for the
    // order.
    EXPECT_EQ(fmt::format("{}", fmt::join(names, ",")),
              value("SELECT string_agg(name, ',' ORDER BY name) FROM clients WHERE team_id = " +
                    quoted(team_) + " AND name IN (" + in + ")"));
    // The total counts what the filters leave, not the whole team.
    EXPECT_EQ(answer["meta"]["total"], c.names.size());
  }

  auto none = list(add_team("Empty"));
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.json(), (json{{"items", json::array()},
                               {"meta", {{"offset", 0}, {"limit", 50}, {"total", 0}}}}));

  expect_error(app_.request("GET", "/api/v1/teams/abc/clients", admin_), 400, "invalid_input",
               "invalid team_id");
  // The words must match exactly, letter case included, and a parameter given twice is refused. A
  // number out of range is bounded, as the pages above show, but a text that is no number is
  // refused.
  for (std::string_view bad : {"enabled=1", "enabled=TRUE", "clientType=web", "clientType=Web",
                               "limit=ten", "offset=1&offset=2"}) {
    auto reply = list(team_, bad);
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_EQ(reply.json()["error"], "invalid_input") << bad;
  }
}

// --- update -------------------------------------------------------------------------------------

TEST_F(ClientEndpointsTest, UpdateChangesWhatIsGivenAndRecordsEachRequest) {
  // Kept whole, because the clear key is needed at the end to check that the digest did not
  // change.
  const json created = add_web_client("web-app", {"https://a.example"});
  const std::string id = created["id"];
  const std::string upper = upper_case(id);

  // The target is the id as written in the path. The fields after the body are the client's full
  // state once the request is done.
  struct Case {
    std::string target;
    json body;
    std::string name;
    json description;
    bool enabled;
    std::string type;
    json origins;
  };
  // Braces around one text make a JSON array holding it, not the text itself.
  const json a = json{"https://a.example"};
  // The requests run against one client and build on each other, so their order matters: each
  // expected state carries over what the earlier ones set. A null name leaves the name alone. An
  // empty list of origins is accepted when the type is not sent with it, although the client is
  // WEB; the refusals test shows it rejected when "WEB" is in the same request.
  const std::vector<Case> cases = {
      {id, json::object(), "web-app", nullptr, true, "WEB", a},
      {upper, {{"name", "  web  "}, {"description", ""}}, "  web  ", "", true, "WEB", a},
      {"{" + id + "}", {{"enabled", false}, {"name", nullptr}}, "  web  ", "", false, "WEB", a},
      // The stored origins stay; a Backend client answers none.
      {id, {{"clientType", "BACKEND"}}, "  web  ", "", false, "BACKEND", json::array()},
      {id, {{"clientType", "WEB"}}, "  web  ", "", false, "WEB", a},
      {id,
       {{"webOrigins", {"https://c.example", "https://b.example"}}},
       "  web  ",
       "",
       false,
       "WEB",
       json{"https://b.example", "https://c.example"}},
      {id, {{"webOrigins", json::array()}}, "  web  ", "", false, "WEB", json::array()},
      {id,
       {{"name", repeated("n", 100) + "  "}, {"enabled", true}},
       repeated("n", 100),
       "",
       true,
       "WEB",
       json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto reply = patch(c.target, c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // An update must not show the key, neither the old one nor a new one.
    EXPECT_EQ(keys_in_order(reply.body), without_api_key());
    EXPECT_EQ(reply.json(), (json{{"id", id},
                                  {"teamId", team_.to_string()},
                                  {"environmentId", environment_.to_string()},
                                  {"name", c.name},
                                  {"description", c.description},
                                  {"enabled", c.enabled},
                                  {"clientType", c.type},
                                  {"webOrigins", c.origins}}));
  }
  // A Backend client given origins keeps them stored and answers none.
  auto backend = patch(id, {{"clientType", "BACKEND"}, {"webOrigins", json::array()}});
  // This request is the extra one in the count of records below, which expects one more than the
  // number of cases.
  ASSERT_EQ(backend.status, 200) << backend.body;
  // The new client is BACKEND by default and the request does not repeat the type, so the origin
  // is accepted. With "BACKEND" in the same request it would be refused. The change is to another
  // client and does not enter the count for the first one.
  auto given = patch(add_client("server")["id"], {{"webOrigins", {"https://s.example"}}});
  ASSERT_EQ(given.status, 200) << given.body;
  EXPECT_EQ(given.json()["webOrigins"], json::array());
  // The first client's origins were cleared by the empty list above, so this one origin is the
  // whole table.
  EXPECT_EQ(value("SELECT string_agg(origin, ',') FROM client_web_origins"), "https://s.example");
  // The digest is never touched by a change.
  EXPECT_EQ(digest_of(id), crypto::sha256_hex(created["apiKey"].get<std::string>()));

  // One client_updated record per request, whatever `enabled` said.
  EXPECT_EQ(value("SELECT COUNT(*) FROM activity_log WHERE activity_type = 'client_updated' "
                  "AND entity_type = 'client' AND actor_name = 'admin' AND entity_id = '" +
                  id + "'"),
            std::to_string(cases.size() + 1));
  // Two of the cases switched enabled off and on again, so separate records for that would appear
  // here.
  EXPECT_EQ(value("SELECT COUNT(*) FROM activity_log WHERE activity_type IN "
                  "('client_enabled', 'client_disabled')"),
            "0");
  // The newest record belongs to the change to BACKEND, which sent neither name nor enabled. The
  // record still gives both, as they stand after the request.
  EXPECT_EQ(json::parse(value("SELECT metadata::text FROM activity_log WHERE entity_id = '" + id +
                              "' ORDER BY created_at DESC LIMIT 1")),
            (json{{"client_id", id}, {"client_name", repeated("n", 100)}, {"enabled", true}}));
  // Skipping one record gives the second request, which renamed the client from "web-app". The
  // description uses the new name.
  EXPECT_EQ(value("SELECT description FROM activity_log WHERE entity_id = '" + id +
                  "' AND activity_type = 'client_updated' ORDER BY created_at LIMIT 1 OFFSET 1"),
            "Updated client '  web  '");
}

TEST_F(ClientEndpointsTest, UpdateRefusalsWriteNothing) {
  const std::string id =
      add_web_client("web-app", {"https://a.example", "https://b.example"})["id"];
  // Supplies the name for the clash.
  add_client("other");
  // Includes the origins, so a refusal that had already removed the old ones would change this
  // text.
  const std::string before = stored(team_);
  const std::string activities_before = client_activities();
  const Uuid missing = Uuid::v4();

  // The id is text, so that a malformed one can be sent.
  struct Case {
    std::string label;
    std::string id;
    json body;
    unsigned status;
    std::string error;
    std::optional<std::string> message;
  };
  // " ab " has two letters once trimmed and is too short. The repeated origin fails as a conflict
  // while the list is being replaced, and the two stored origins must still be there afterwards.
  const std::vector<Case> cases = {
      {"name of two",
       id,
       {{"name", " ab "}},
       400,
       "invalid_input",
       "Client name must be between 3 and 100 characters"},
      {"blank then 100 letters",
       id,
       {{"name", " " + repeated("n", 100)}},
       400,
       "invalid_input",
       "Client name must be between 3 and 100 characters"},
      {"description of 501",
       id,
       {{"description", repeated("d", 501)}},
       400,
       "invalid_input",
       "Client description must be 500 characters or fewer"},
      {"web with no origins",
       id,
       {{"clientType", "WEB"}, {"webOrigins", json::array()}},
       400,
       "invalid_input",
       "Web client must specify at least one web origin"},
      {"backend with origins",
       id,
       {{"clientType", "BACKEND"}, {"webOrigins", {"x"}}},
       400,
       "invalid_input",
       "Backend client cannot have web origins"},
      {"type word in lower case", id, {{"clientType", "web"}}, 400, "invalid_input", std::nullopt},
      {"enabled of wrong type", id, {{"enabled", "no"}}, 400, "invalid_input", std::nullopt},
      {"id", "abc", {{"enabled", false}}, 400, "invalid_input", "invalid client id"},
      {"unknown",
       missing.to_string(),
       {{"enabled", false}},
       404,
       "not_found",
       "Record not found for id " + missing.to_string()},
      // The checks come before the client is looked for.
      {"bad name of unknown",
       missing.to_string(),
       {{"name", "x"}},
       400,
       "invalid_input",
       "Client name must be between 3 and 100 characters"},
      {"name of another client", id, {{"name", "other"}}, 409, "conflict", std::nullopt},
      {"origin twice",
       id,
       {{"webOrigins", {"https://c.example", "https://c.example"}}},
       409,
       "conflict",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto reply = patch(c.id, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json()["error"], c.error) << reply.body;
    // Cases without a message check the status and the error word alone.
    if (c.message) {
      EXPECT_EQ(reply.json()["message"], *c.message);
    }
  }
  EXPECT_EQ(stored(team_), before);
  EXPECT_EQ(client_activities(), activities_before);
  // Its own name is no clash.
  EXPECT_EQ(patch(id, {{"name", "web-app"}}).status, 200);
}

TEST_F(ClientEndpointsTest, ConcurrentPartialUpdatesKeepEachOthersMembers) {
  // Two requests change different members of one client at the same time. If either wrote back the
  // whole client as it had read it before the other finished, one change would be lost.
  const std::string id = add_client("racer")["id"];
  {
    // Both changes are held at the client's row until this transaction ends.
    auto holder = app_.pool()->begin();
    ASSERT_TRUE(holder.has_value());
    // Takes the row lock in a transaction of the test's own, so neither update can finish before
    // the commit below and the two are sure to overlap.
    ASSERT_TRUE(holder->exec("SELECT id FROM clients WHERE id = $1 FOR UPDATE", *Uuid::parse(id))
                    .has_value());
    // Each thread changes one member and leaves the rest out. Both have to be started before the
    // wait below, which looks for two blocked sessions.
    std::thread rename([&] { EXPECT_EQ(patch(id, {{"name", "renamed"}}).status, 200); });
    std::thread disable([&] { EXPECT_EQ(patch(id, {{"enabled", false}}).status, 200); });
    // Wait until both requests wait on a lock (whether at their read or at their write).
    for (int i = 0; i < 500; ++i) {
      // Asks the server how many sessions of this database wait on a lock; "2" means both requests
      // have arrived. The loop tries up to 500 times with 10 ms between tries, so it gives up
      // after about five seconds.
      if (value("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                "AND datname = current_database()") == "2") {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Releases the row. The requests then go through one after the other, in either order, and the
    // expected result is the same for both orders.
    ASSERT_TRUE(holder->commit().has_value());
    rename.join();
    disable.join();
  }
  // The name comes from one request and the false from the other. The description is still null,
  // and the empty last part means no origins.
  EXPECT_EQ(stored(team_), "renamed|<null>|false|Backend|");
}

// --- delete -------------------------------------------------------------------------------------

TEST_F(ClientEndpointsTest, DeletionRemovesTheClientWithItsFleetRowsAndRevokesItOnce) {
  // The client to delete has an origin and two nodes; the other has one node and no origin and
  // must keep its row in each table.
  const std::string id = add_web_client("edge-web", {"https://a.example"})["id"];
  const std::string kept = add_client("kept")["id"];
  // Pairs of client id and node id. Two nodes for the deleted client show that several rows are
  // removed while the revocation is sent once.
  const std::vector<std::pair<std::string, std::string>> nodes = {
      {id, "n1"}, {id, "n2"}, {kept, "n3"}};
  // The pairs go into both tables, with a node_key made of client id, colon and node id. The relay
  // row needs the team as well.
  for (const auto& [client, node] : nodes) {
    app_.execute(fmt::format(
        "INSERT INTO edge_nodes (node_key, client_id, node_id) VALUES ('{0}:{1}', '{0}', '{1}')",
        client, node));
    app_.execute(
        fmt::format("INSERT INTO edge_relays (node_key, client_id, node_id, team_id) "
                    "VALUES ('{0}:{1}', '{0}', '{1}', {2})",
                    client, node, quoted(team_)));
  }

  auto reply = remove(id);
  ASSERT_EQ(reply.status, 204) << reply.body;
  EXPECT_EQ(reply.body, "");
  // Exactly one id, although the client had two nodes and two relays.
  EXPECT_EQ(revoked(), std::vector<std::string>{id});
  // The clients table is searched by id and the others by client_id, hence the choice of column.
  for (std::string_view table : {"clients", "client_web_origins", "edge_nodes", "edge_relays"}) {
    const std::string column = table == "clients" ? "id" : "client_id";
    EXPECT_EQ(value(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = '{}'", table, column, id)), "0")
        << table;
    EXPECT_EQ(value(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = '{}'", table, column, kept)),
              table == "client_web_origins" ? "0" : "1")  // the kept client has no origins
        << table;
  }
  EXPECT_EQ(value("SELECT activity_type || '|' || entity_id || '|' || actor_name || '|' || "
                  "description FROM activity_log WHERE activity_type = 'client_deleted'"),
            "client_deleted|" + id + "|admin|Deleted client 'edge-web'");
  // The name is recorded even though the client's row no longer exists, so a reader of the log can
  // still tell which client it was.
  EXPECT_EQ(json::parse(value("SELECT metadata::text FROM activity_log "
                              "WHERE activity_type = 'client_deleted'")),
            (json{{"client_id", id}, {"client_name", "edge-web"}, {"team_id", team_.to_string()}}));

  // Gone is gone: the same answer as for an id that never was, and nothing published.
  expect_error(remove(id), 404, "not_found", "Record not found for id " + id);
  const Uuid missing = Uuid::v4();
  expect_error(remove(missing.to_string()), 404, "not_found",
               "Record not found for id " + missing.to_string());
  EXPECT_EQ(remove("abc").status, 400);
  // The first revocation was taken from the channel above, so this covers the three refused
  // deletions.
  EXPECT_TRUE(revoked().empty());
  EXPECT_EQ(value("SELECT COUNT(*) FROM activity_log WHERE activity_type = 'client_deleted'"), "1");
}

TEST_F(ClientEndpointsTest, AFailedActivityRecordUndoesTheDeletionAndPublishesNothing) {
  // Has an origin and, from the next statement, a relay row, so the rollback can be checked beyond
  // the client's own row.
  const std::string id = add_web_client("stays", {"https://a.example"})["id"];
  app_.execute(
      fmt::format("INSERT INTO edge_relays (node_key, client_id, node_id, team_id) "
                  "VALUES ('{0}:r', '{0}', 'r', {1})",
                  id, quoted(team_)));
  // The trigger refuses client_deleted records alone. The deletion is valid in itself and fails
  // when its record is written, which must undo the removal of the client and of the rows that
  // belong to it.
  app_.execute(R"(
    CREATE FUNCTION refuse_client_deleted() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.activity_type = 'client_deleted' THEN RAISE EXCEPTION 'activity refused'; END IF;
      RETURN NEW;
    END $$;
    CREATE TRIGGER refuse_client_deleted BEFORE INSERT ON activity_log
      FOR EACH ROW EXECUTE FUNCTION refuse_client_deleted();)");

  auto reply = remove(id);
  expect_error(reply, 500, "internal", "Internal server error");
  // The text raised in the database must not reach the caller.
  EXPECT_EQ(reply.body.find("activity refused"), std::string::npos);
  // A revocation sent before the commit would be here, for a client that still exists.
  EXPECT_TRUE(revoked().empty());
  EXPECT_EQ(get(id).status, 200);
  EXPECT_EQ(value("SELECT COUNT(*) FROM client_web_origins WHERE client_id = '" + id + "'"), "1");
  EXPECT_EQ(value("SELECT COUNT(*) FROM edge_relays WHERE client_id = '" + id + "'"), "1");
}

// --- key rotation -------------------------------------------------------------------------------

TEST_F(ClientEndpointsTest, RotationShowsTheNewKeyOnceAndOnlyItMatches) {
  const json created = add_web_client("rotated", {"https://a.example"});
  const std::string id = created["id"];
  // Kept to show that the stored digest no longer matches it after the rotation.
  const std::string old_key = created["apiKey"];
  // Disabled first, so that a rotation which switched the client back on would be noticed.
  ASSERT_EQ(patch(id, {{"enabled", false}}).status, 200);

  // Built by hand to send a body, which the rotation ignores; the rotate helper sends none.
  auto reply = app_.request("POST", "/api/v1/clients/" + id + "/rotate-key", admin_,
                            json{{"ignored", true}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Besides creation, this is the other answer that includes the key.
  EXPECT_EQ(keys_in_order(reply.body), kClientKeys);
  const json body = reply.json();
  const std::string new_key = body["apiKey"];
  EXPECT_TRUE(is_api_key(body["apiKey"]));
  EXPECT_NE(new_key, old_key);
  EXPECT_EQ(body["enabled"], false);
  EXPECT_EQ(body["webOrigins"], json{"https://a.example"});
  // The new key's digest has replaced the old one. There is one digest per client, so the old key
  // stops matching at the same moment.
  EXPECT_EQ(digest_of(id), crypto::sha256_hex(new_key));
  EXPECT_NE(digest_of(id), crypto::sha256_hex(old_key));
  EXPECT_FALSE(get(id).json().contains("apiKey"));
  // A rotation ends no stream by itself.
  EXPECT_TRUE(revoked().empty());

  EXPECT_EQ(value("SELECT activity_type || '|' || entity_id || '|' || actor_name || '|' || "
                  "description FROM activity_log WHERE activity_type = 'client_key_rotated'"),
            "client_key_rotated|" + id + "|admin|Rotated the API key of client 'rotated'");
  // Whole equality again, so neither the old nor the new key can be part of the record.
  EXPECT_EQ(json::parse(value("SELECT metadata::text FROM activity_log "
                              "WHERE activity_type = 'client_key_rotated'")),
            (json{{"client_id", id}, {"client_name", "rotated"}, {"team_id", team_.to_string()}}));

  // Taken after the successful rotation, to show that the refused ones below leave the key as it
  // is.
  const std::string digest = digest_of(id);
  const Uuid missing = Uuid::v4();
  expect_error(rotate(missing.to_string()), 404, "not_found",
               "Record not found for id " + missing.to_string());
  expect_error(rotate("abc"), 400, "invalid_input", "invalid client id");
  EXPECT_EQ(digest_of(id), digest);
  EXPECT_EQ(value("SELECT COUNT(*) FROM activity_log WHERE activity_type = 'client_key_rotated'"),
            "1");
}

// --- who may write ------------------------------------------------------------------------------

TEST_F(ClientEndpointsTest, WritesAreRefusedToThoseOutsideTheTeam) {
  const json created = add_web_client("guarded", {"https://a.example"});
  const std::string id = created["id"];
  // Has the Team Admin role in the other team, which must not count for this one.
  const std::string outsider = member_token("otto", other_team_, true);
  const std::string team_admin = member_token("tess", team_, true);
  const std::string before = stored(team_);
  const std::string digest = digest_of(id);
  // Sent first by the refused callers and later by the team's admin, where it gives 201. So the
  // body is valid and the refusals are about the caller.
  const json new_client = {
      {"name", "new-one"}, {"environmentId", environment_.to_string()}, {"clientType", "BACKEND"}};

  // Runs the four writes twice, once as the outsider, expecting 403, and once without a token,
  // expecting 401.
  for (const std::optional<std::string>& token :
       {std::optional<std::string>(outsider), std::optional<std::string>()}) {
    const unsigned status = token ? 403 : 401;
    // A view into token, which lives until the end of the loop's body and so outlasts the
    // requests. The requests are made directly because the helpers would turn the missing token
    // into admin's.
    auto bearer = token ? std::optional<std::string_view>(*token) : std::nullopt;
    EXPECT_EQ(
        app_.request("POST", "/api/v1/teams/" + team_.to_string() + "/clients", bearer, new_client)
            .status,
        status);
    EXPECT_EQ(
        app_.request("PATCH", "/api/v1/clients/" + id, bearer, json{{"enabled", false}}).status,
        status);
    EXPECT_EQ(app_.request("POST", "/api/v1/clients/" + id + "/rotate-key", bearer).status, status);
    EXPECT_EQ(app_.request("DELETE", "/api/v1/clients/" + id, bearer).status, status);
  }
  EXPECT_EQ(stored(team_), before);
  // Checked apart from stored, which does not include the digest, so a rotation that went through
  // would not show there.
  EXPECT_EQ(digest_of(id), digest);
  EXPECT_TRUE(revoked().empty());

  // The same four writes, now by an admin of the team. The deletion is last, since the update and
  // the rotation need the client.
  EXPECT_EQ(create(team_, new_client, team_admin).status, 201);
  EXPECT_EQ(patch(id, {{"enabled", false}}, team_admin).status, 200);
  EXPECT_EQ(rotate(id, team_admin).status, 200);
  EXPECT_EQ(remove(id, team_admin).status, 204);
  // With DISTINCT, a single "tess" means that no selected record names another actor. The client
  // "guarded" was created by admin, so creations are picked by the description of "new-one" and
  // not by type. The doubled quotes are SQL's way to write one quote inside a text.
  EXPECT_EQ(value("SELECT string_agg(DISTINCT actor_name, ',') FROM activity_log "
                  "WHERE activity_type IN ('client_updated', 'client_key_rotated', "
                  "'client_deleted') OR description = 'Created client ''new-one'''"),
            "tess");
}

}  // namespace
}  // namespace quorvel::testing::clients_test
