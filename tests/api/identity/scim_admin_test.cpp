// The administration of SCIM provisioning over HTTP: tokens issued once and stored as digests,
// their limits and revocation, the status of a provider, its groups and the alerts about
// refused deactivations, with their texts, codes, member order and nulls, and that a refusal
// writes nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/uuid.hpp"
#include "crypto/hash.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::scim_admin_test {
namespace {

using nlohmann::json;

// Both members are compared in full, so a change of wording in the API breaks the tests. The raw
// body is printed with each failure, as the parsed values alone seldom tell what happened.
void expect_error(const HttpReply& reply, unsigned status, std::string_view error,
                  std::string_view message) {
  EXPECT_EQ(reply.status, status) << reply.body;
  const auto body = reply.json();
  EXPECT_EQ(body["error"], error) << reply.body;
  EXPECT_EQ(body["message"], message) << reply.body;
}

// The answer with its members in the order they were sent.
nlohmann::ordered_json in_order(const HttpReply& reply) {
  // Plain json sorts its members by name; ordered_json keeps them as they stand in the text, which
  // checks of the order need.
  return nlohmann::ordered_json::parse(reply.body);
}

// Gives the names in the order of the text when fed from in_order. Comparing the whole list also
// catches a member too many or too few.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, _] : object.items()) keys.push_back(key);
  return keys;
}

// Each test gets an application of its own and a token of its administrator, so limits and log
// entries do not carry over between tests.
class ScimAdminTest : public ::testing::Test {
 protected:
  // The options let a derived fixture change the configuration before the application is built.
  // The administrator's token is fetched in the body, since it needs app_ to be there.
  explicit ScimAdminTest(TestAppOptions options = {}) : app_(std::move(options)) {
    admin_ = app_.admin_token();
  }

  // A NULL result becomes the text "<null>", so a comparison fails with a readable message where
  // value() on an empty optional would throw.
  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }

  // Written straight to the table, so a provider exists without any use of its own endpoints. The
  // slug goes into the SQL unescaped and must not contain a quote.
  std::string add_provider(const std::string& slug) {
    const std::string id = Uuid::v4().to_string();
    app_.execute("INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id) "
                 "VALUES ('" + id + "', '" + slug + "', '" + slug +
                 "', 'https://idp.example.com', 'client')");
    return id;
  }

  // Takes the id unchecked, which lets tests build paths with something that is not a UUID.
  static std::string tokens_of(const std::string& provider) {
    return "/api/v1/sso/providers/" + provider + "/scim-tokens";
  }

  HttpReply create(const std::string& provider, const json& body) {
    return app_.request("POST", tokens_of(provider), admin_, body);
  }

  // Sends the text untouched, so a test can post broken JSON or a wrong type. It has to set the
  // content type itself.
  HttpReply post_raw(const std::string& target, const std::string& body) {
    auto headers = bearer_header(admin_);
    headers.emplace_back("Content-Type", "application/json");
    return app_.client().request("POST", target, headers, body);
  }

  // What the token table and the activity log hold, to compare before and after a refusal.
  std::string state() {
    // Joins the number of tokens, their ids with any revocation time, and the number of SCIM log
    // entries; an empty database gives "0//0". Both COALESCE calls matter: one NULL, from no rows
    // or from a token that is not revoked, would otherwise swallow the text it is joined to.
    return value("SELECT (SELECT count(*) FROM scim_tokens) || '/' || (SELECT "
                 "COALESCE(string_agg(id::text || COALESCE(revoked_at::text, ''), ','), '') "
                 "FROM scim_tokens) || '/' || (SELECT count(*) FROM activity_log WHERE "
                 "activity_type LIKE 'scim%')");
  }

  TestApp app_;
  std::string admin_;
};

TEST_F(ScimAdminTest, ACreatedTokenIsShownOnceAndOnlyItsDigestIsStored) {
  const std::string provider = add_provider("corp");
  // The spaces around the name must be trimmed before it is stored, answered and logged.
  auto reply = create(provider, json{{"name", "  Okta  "}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  const auto created = reply.json();
  EXPECT_EQ(keys_of(in_order(reply)), (std::vector<std::string>{"id", "name", "token", "tokenPrefix",
                                                        "createdAt", "expiresAt"}));
  EXPECT_EQ(created["name"], "Okta");
  EXPECT_TRUE(created["expiresAt"].is_null());
  // This answer is the one place the full token appears; the checks below derive from it what the
  // table and the list may hold.
  const std::string token = created["token"];
  ASSERT_EQ(token.size(), 50u);
  EXPECT_TRUE(token.starts_with("qvscim_"));
  // After the seven characters of "qvscim_" come 43 from an alphabet that needs no escaping in a
  // URL; npos means that no other character was found.
  EXPECT_EQ(token.substr(7).find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The stored prefix is "qvscim_" and the first six characters after it, enough to tell tokens
  // apart in a list.
  EXPECT_EQ(created["tokenPrefix"], token.substr(0, 13));
  EXPECT_TRUE(created["createdAt"].get<std::string>().ends_with("+00:00"));

  const std::string id = created["id"];
  // One row joined into one text checks the digest, the prefix, the trimmed name and the creator
  // together. The digest covers the whole token, prefix included.
  EXPECT_EQ(value("SELECT token_hash || '/' || token_prefix || '/' || name || '/' || "
                  "(created_by = (SELECT id FROM users WHERE username = 'admin'))::text FROM "
                  "scim_tokens WHERE id = '" + id + "'"),
            crypto::sha256_hex(token) + "/" + token.substr(0, 13) + "/Okta/true");
  // Looks for the part after "qvscim_" in the stored hash and in whole log rows cast to text. An
  // underscore in it matches any character in LIKE, which can only widen the search, so a count of
  // 0 still holds.
  EXPECT_EQ(value("SELECT count(*) FROM scim_tokens t, activity_log a WHERE t.token_hash LIKE "
                  "'%" + token.substr(7) + "%' OR a::text LIKE '%" + token.substr(7) + "%'"),
            "0");
  // The metadata is compared as jsonb, where the order of keys does not matter but a missing or
  // extra key makes the result false.
  EXPECT_EQ(value("SELECT entity_type || '|' || entity_id || '|' || actor_name || '|' || "
                  "description || '|' || (metadata = jsonb_build_object('provider_id', '" +
                  provider + "', 'token_id', '" + id +
                  "', 'name', 'Okta'))::text FROM activity_log WHERE activity_type = "
                  "'scim_token_created'"),
            "sso_provider|" + provider + "|admin|SCIM token 'Okta' created|true");

  // The list never shows the secret.
  auto listed = app_.request("GET", tokens_of(provider), admin_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json().size(), 1u);
  const auto entry = listed.json()[0];
  // There is no "token" member here; the times of last use and revocation come in its place.
  EXPECT_EQ(keys_of(in_order(listed)[0]), (std::vector<std::string>{"id", "name", "tokenPrefix", "createdAt",
                                                      "expiresAt", "lastUsedAt", "revokedAt"}));
  EXPECT_EQ(entry["createdAt"], created["createdAt"]);
  EXPECT_TRUE(entry["lastUsedAt"].is_null());
  EXPECT_TRUE(entry["revokedAt"].is_null());
  // The search starts at character 13, because the first 13 are the prefix and rightly appear in
  // the list.
  EXPECT_EQ(listed.body.find(token.substr(13)), std::string::npos);

  // A given expiry is answered in UTC.
  auto expiring = create(provider, json{{"name", "rotating"}, {"expiresAt", "2099-01-02T03:04:05+02:00"}});
  ASSERT_EQ(expiring.status, 201) << expiring.body;
  // 03:04:05 at two hours ahead of UTC is 01:04:05 in UTC; the instant stays the same and only its
  // notation changes.
  EXPECT_EQ(expiring.json()["expiresAt"], "2099-01-02T01:04:05+00:00");
}

TEST_F(ScimAdminTest, NamesAndExpiriesAreCheckedAndARefusalWritesNothing) {
  const std::string provider = add_provider("corp");
  const std::string before = state();
  struct Case {
    std::string name;
    json body;
    std::string message;
  };
  // Each letter takes two bytes in UTF-8, so this is 101 characters in 202 bytes. Dropping the
  // first two bytes further down removes one whole letter and leaves 100 characters in 200 bytes,
  // which a limit counted in bytes would refuse.
  std::string hundred_and_one;
  for (int i = 0; i < 101; ++i) hundred_and_one += "é";
  // A name of spaces fails like an empty one because it is trimmed before its length is checked.
  const std::vector<Case> cases = {
      {"only spaces", {{"name", "   "}}, "token name must have 1 to 100 characters"},
      {"empty", {{"name", ""}}, "token name must have 1 to 100 characters"},
      {"101 letters", {{"name", hundred_and_one}}, "token name must have 1 to 100 characters"},
      {"past expiry",
       {{"name", "t"}, {"expiresAt", "2001-01-01T00:00:00Z"}},
       "expiresAt must be in the future"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(create(provider, c.body), 400, "invalid_input", c.message);
    // Checked after each case, so the failure names the refusal that wrote something.
    EXPECT_EQ(state(), before);
  }
  // Bodies that do not decode are refused before anything is looked up.
  for (const std::string body :
       {"{}", R"({"name": 5})", R"({"name": null})", R"({"name": "t", "expiresAt": "tomorrow"})",
        R"({"name": "t", "expiresAt": 5})", R"(["t"])", "not json"}) {
    // The list covers a missing name, wrong types, a null name, dates that do not parse, an array
    // that decodes by position but holds no object, and text that is no JSON.
    SCOPED_TRACE(body);
    auto reply = post_raw(tokens_of("not-a-uuid"), body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.json()["error"], "invalid_input");
  }
  EXPECT_EQ(state(), before);

  // The limit counts characters: 100 two-byte letters are a name; null is no expiry.
  auto hundred = create(provider, json{{"name", hundred_and_one.substr(2)}, {"expiresAt", nullptr}});
  ASSERT_EQ(hundred.status, 201) << hundred.body;
  EXPECT_TRUE(hundred.json()["expiresAt"].is_null());
}

TEST_F(ScimAdminTest, TheChecksOfACreationComeInTheirOrder) {
  const std::string provider = add_provider("corp");
  // A valid UUID without a row: it passes the check of the form and fails at the lookup, so it
  // gives 404 where "not-a-uuid" gives 400.
  const std::string missing = Uuid::v4().to_string();
  expect_error(create("not-a-uuid", json{{"name", "t"}}), 400, "invalid_input",
               "invalid provider id");
  expect_error(create(missing, json{{"name", "t"}}), 404, "not_found",
               "Record not found for id " + missing);
  // The name is checked before the provider is looked up.
  expect_error(create(missing, json{{"name", " "}}), 400, "invalid_input",
               "token name must have 1 to 100 characters");

  // Revoked and expired tokens do not count towards the two.
  ASSERT_EQ(create(provider, json{{"name", "first"}}).status, 201);
  // Every step keeps the count of active tokens at two or below. With "first" active, "revoked"
  // makes two and its revocation one; "expired" makes two and its passing one; "second" makes two
  // again, so only "third" is over the limit.
  const std::string revoked = create(provider, json{{"name", "revoked"}}).json()["id"];
  ASSERT_EQ(app_.request("DELETE", tokens_of(provider) + "/" + revoked, admin_).status, 204);
  ASSERT_EQ(create(provider, json{{"name", "expired"}}).status, 201);
  // The expiry is set in the table because the endpoint accepts no time in the past.
  app_.execute("UPDATE scim_tokens SET expires_at = now() - interval '1 second' WHERE name = "
               "'expired'");
  ASSERT_EQ(create(provider, json{{"name", "second"}}).status, 201);
  const std::string before = state();
  expect_error(create(provider, json{{"name", "third"}}), 409, "scim_token_limit",
               "A provider can have at most two active SCIM tokens");
  EXPECT_EQ(state(), before);

  // Without a local administrator who can sign in with a password that comes first.
  app_.execute("UPDATE users SET admin_source = 'sso' WHERE username = 'admin'");
  // The provider still has two active tokens, so both refusals apply here; the answer shows which
  // check runs first.
  expect_error(create(provider, json{{"name", "third"}}), 409, "scim_requires_local_admin",
               "Creating a SCIM token requires an enabled local admin with a password "
               "(break-glass admin)");
  EXPECT_EQ(state(), before);
}

TEST_F(ScimAdminTest, RevokingAnswersOnceAndKeepsTheTokenListed) {
  const std::string provider = add_provider("corp");
  // Exists so that a valid token can be addressed through a provider it does not belong to.
  const std::string other = add_provider("other");
  const std::string id = create(provider, json{{"name", "t"}}).json()["id"];
  const std::string target = tokens_of(provider) + "/" + id;

  expect_error(app_.request("DELETE", tokens_of("nope") + "/" + id, admin_), 400, "invalid_input",
               "invalid provider id");
  expect_error(app_.request("DELETE", tokens_of(provider) + "/nope", admin_), 400,
               "invalid_input", "invalid token id");
  // The token exists, but under the other provider, and the answer is the same as for an unknown
  // id. It also must not be revoked by this call, or the proper revocation below would fail.
  expect_error(app_.request("DELETE", tokens_of(other) + "/" + id, admin_), 404, "not_found",
               "Record not found for id " + id);

  auto revoked = app_.request("DELETE", target, admin_);
  EXPECT_EQ(revoked.status, 204) << revoked.body;
  EXPECT_TRUE(revoked.body.empty());
  // The description names the token by its id, and the metadata holds no name, unlike the entry
  // for a creation. The entity is the provider, not the token.
  EXPECT_EQ(value("SELECT description || '|' || entity_id || '|' || actor_name || '|' || "
                  "(metadata = jsonb_build_object('provider_id', '" + provider + "', 'token_id', '" +
                  id + "'))::text FROM activity_log WHERE activity_type = 'scim_token_revoked'"),
            "SCIM token " + id + " revoked|" + provider + "|admin|true");
  // state() contains the time of revocation, so the comparison after the second attempt also
  // proves that this time was not moved.
  const std::string before = state();
  expect_error(app_.request("DELETE", target, admin_), 404, "not_found",
               "Record not found for id " + id);
  EXPECT_EQ(state(), before);

  auto listed = app_.request("GET", tokens_of(provider), admin_).json();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0]["revokedAt"].is_string());
  const std::string missing = Uuid::v4().to_string();
  expect_error(app_.request("GET", tokens_of(missing), admin_), 404, "not_found",
               "Record not found for id " + missing);
  expect_error(app_.request("GET", tokens_of("x"), admin_), 400, "invalid_input",
               "invalid provider id");
  // A provider without tokens gives an empty list; only an unknown one gives 404.
  EXPECT_EQ(app_.request("GET", tokens_of(other), admin_).body, "[]");
}

// The limit must hold when two requests check it at the same moment. With one token active there
// is room for one more, so one caller gets 201 and the other 409.
TEST_F(ScimAdminTest, TwoConcurrentCreationsBesideOneActiveTokenYieldOneTokenMore) {
  const std::string provider = add_provider("corp");
  ASSERT_EQ(create(provider, json{{"name", "existing"}}).status, 201);
  // Repeated because the two requests may happen to run one after the other, in which case a round
  // proves little.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Sized before the threads start: each writes its own element, so they need no lock and the
    // vector never grows under them.
    std::vector<unsigned> statuses(2);
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value, as the loop changes i while the thread may not have read
      // it yet.
      callers.emplace_back([&, i] {
        statuses[i] = create(provider, json{{"name", "racer" + std::to_string(i)}}).status;
      });
    }
    for (auto& caller : callers) caller.join();
    // Either caller may win; sorting makes the comparison independent of which one did.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<unsigned>{201, 409}));
    EXPECT_EQ(value("SELECT count(*) FROM scim_tokens WHERE revoked_at IS NULL"), "2");
    // Back to one active token for the next round.
    app_.execute("UPDATE scim_tokens SET revoked_at = now() WHERE name LIKE 'racer%'");
  }
}

class ScimStatusTest : public ScimAdminTest {
 protected:
  ScimStatusTest()
      : ScimAdminTest({.configure = [](config::Config& config) {
          // The two trailing slashes must be dropped when the SCIM path is appended; otherwise the
          // base URL in the status would contain a run of slashes.
          config.public_base_url = "https://flags.example.com//";
        }}) {}
};

TEST_F(ScimAdminTest, TheStatusOfAProviderThatNeverCalledIsEmpty) {
  const std::string provider = add_provider("corp");
  auto reply = app_.request("GET", "/api/v1/sso/providers/" + provider + "/scim", admin_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Comparing the whole text fixes the order of the members, the nulls and the defaults at once.
  // The base URL is null because this fixture sets no public URL.
  EXPECT_EQ(reply.body,
            R"({"baseUrl":null,"tokens":[],"userCount":0,"groupCount":0,"lastRequestAt":null,)"
            R"("lastErrorAt":null,"lastError":null,"linkClaim":"email","linkAttribute":"email"})");
  const std::string missing = Uuid::v4().to_string();
  expect_error(app_.request("GET", "/api/v1/sso/providers/" + missing + "/scim", admin_), 404,
               "not_found", "Record not found for id " + missing);
  expect_error(app_.request("GET", "/api/v1/sso/providers/x/scim", admin_), 400, "invalid_input",
               "invalid provider id");
}

TEST_F(ScimStatusTest, TheStatusCountsLiveUsersAndShowsTheLastRequestAndError) {
  const std::string provider = add_provider("corp");
  app_.execute("UPDATE sso_providers SET scim_link_claim = 'preferred_username', "
               "scim_link_attribute = 'userName' WHERE id = '" + provider + "'");
  ASSERT_EQ(create(provider, json{{"name", "old"}}).status, 201);
  const std::string revoked = create(provider, json{{"name", "new"}}).json()["id"];
  // The two tokens are made moments apart. Moving "old" back by an hour gives them clearly
  // different times, so the order in the answer does not hang on the clock.
  app_.execute("UPDATE scim_tokens SET created_at = created_at - interval '1 hour' WHERE name = "
               "'old'");
  ASSERT_EQ(app_.request("DELETE", tokens_of(provider) + "/" + revoked, admin_).status, 204);
  // The CASE has no ELSE and so yields NULL for the two live users; only "deleted" gets a time of
  // deletion. Three rows therefore have to give a userCount of 2.
  for (const std::string name : {"live1", "live2", "deleted"}) {
    app_.create_user(name, "password-" + name);
    app_.execute("INSERT INTO scim_users (user_id, provider_id, user_name, deleted_at) SELECT id, "
                 "'" + provider + "', username, CASE WHEN username = 'deleted' THEN now() END "
                 "FROM users WHERE username = '" + name + "'");
  }
  app_.execute("INSERT INTO scim_groups (id, provider_id, display_name) VALUES "
               "(gen_random_uuid(), '" + provider + "', 'g')");
  // The values are given without column names and rely on the order of the table's columns:
  // provider, last request, last error, its text.
  app_.execute("INSERT INTO scim_provider_status VALUES ('" + provider +
               "', '2026-01-02 03:04:05+00', '2026-01-02 03:04:06.5+00', '409 uniqueness: "
               "userName is already taken')");

  auto reply = app_.request("GET", "/api/v1/sso/providers/" + provider + "/scim", admin_);
  const auto status = reply.json();
  EXPECT_EQ(keys_of(in_order(reply)),
            (std::vector<std::string>{"baseUrl", "tokens", "userCount", "groupCount",
                                      "lastRequestAt", "lastErrorAt", "lastError", "linkClaim",
                                      "linkAttribute"}));
  EXPECT_EQ(status["baseUrl"], "https://flags.example.com/api/v1/scim/v2");
  // Newest first, and the revoked token is listed with the active one.
  ASSERT_EQ(status["tokens"].size(), 2u);
  EXPECT_EQ(status["tokens"][0]["name"], "new");
  EXPECT_TRUE(status["tokens"][0]["revokedAt"].is_string());
  EXPECT_EQ(status["tokens"][1]["name"], "old");
  EXPECT_EQ(status["userCount"], 2);
  EXPECT_EQ(status["groupCount"], 1);
  EXPECT_EQ(status["lastRequestAt"], "2026-01-02T03:04:05+00:00");
  // A fraction is written with three digits, so 6.5 seconds become 06.500, while the whole seconds
  // of the last request carry no fraction.
  EXPECT_EQ(status["lastErrorAt"], "2026-01-02T03:04:06.500+00:00");
  EXPECT_EQ(status["lastError"], "409 uniqueness: userName is already taken");
  EXPECT_EQ(status["linkClaim"], "preferred_username");
  EXPECT_EQ(status["linkAttribute"], "userName");
}

TEST_F(ScimAdminTest, GroupsAreListedByNameThenIdUpToAThousand) {
  const std::string provider = add_provider("corp");
  // The numbers are padded to four digits so that the order by name equals the order by number.
  // Even ones get an external id, odd ones NULL.
  app_.execute("INSERT INTO scim_groups (id, provider_id, display_name, external_id) SELECT "
               "gen_random_uuid(), '" + provider + "', 'group ' || lpad(n::text, 4, '0'), "
               "CASE WHEN n % 2 = 0 THEN 'ext-' || n END FROM generate_series(1, 1001) n");
  // Both are named "a", which sorts before "group", and the higher id is inserted first, so the
  // expected order cannot come from the order of insertion. Together with the others there are now
  // 1003 groups.
  app_.execute("INSERT INTO scim_groups (id, provider_id, display_name) VALUES "
               "('00000000-0000-4000-8000-000000000002', '" + provider + "', 'a'), "
               "('00000000-0000-4000-8000-000000000001', '" + provider + "', 'a')");
  app_.create_user("member", "password-member");
  // Puts every user into the group ending in 2, that is the administrator and "member", hence the
  // memberCount of 2 below. The other "a" stays empty.
  app_.execute("INSERT INTO scim_group_members SELECT '00000000-0000-4000-8000-000000000002', id "
               "FROM users");
  auto reply = app_.request("GET", "/api/v1/sso/providers/" + provider + "/scim-groups", admin_);
  ASSERT_EQ(reply.status, 200);
  const auto groups = reply.json();
  // Three of the 1003 groups are cut off, and the answer is still a plain list.
  ASSERT_EQ(groups.size(), 1000u);
  EXPECT_EQ(in_order(reply)[0].dump(),
            R"({"id":"00000000-0000-4000-8000-000000000001","displayName":"a","externalId":null,"memberCount":0})");
  EXPECT_EQ(groups[1]["memberCount"], 2);
  EXPECT_EQ(groups[2]["displayName"], "group 0001");
  EXPECT_TRUE(groups[2]["externalId"].is_null());
  EXPECT_EQ(groups[3]["externalId"], "ext-2");
  // The two groups named "a" take the indexes 0 and 1, so index i holds group number i - 1: 999
  // gives 0998, and 3 gives 0002 with "ext-2".
  EXPECT_EQ(groups[999]["displayName"], "group 0998");
  const std::string other = add_provider("other");
  EXPECT_EQ(app_.request("GET", "/api/v1/sso/providers/" + other + "/scim-groups", admin_).body,
            "[]");
  const std::string missing = Uuid::v4().to_string();
  expect_error(app_.request("GET", "/api/v1/sso/providers/" + missing + "/scim-groups", admin_),
               404, "not_found", "Record not found for id " + missing);
}

TEST_F(ScimAdminTest, AlertsShowTheNewestRefusalOfTheWeekPerStillEnabledUser) {
  const std::string corp = add_provider("corp");
  const std::string gone = add_provider("gone");
  for (const std::string name : {"twice", "old", "disabled", "orphan"}) {
    app_.create_user(name, "password-" + name);
  }
  // Writes the log entry of a refused deactivation with a chosen age. The user is the entity and
  // the provider stands only in the JSON metadata, so the entry outlives the provider's deletion.
  auto block = [&](const std::string& user, const std::string& provider, const std::string& age) {
    app_.execute("INSERT INTO activity_log (activity_type, entity_type, entity_id, description, "
                 "metadata, created_at) SELECT 'scim_deactivation_blocked', 'user', id::text, "
                 "'blocked', jsonb_build_object('provider_id', '" + provider +
                 "'), now() - interval '" + age + "' FROM users WHERE username = '" + user + "'");
  };
  // Of these five entries two may remain: the older one of "twice" gives way to the newer, "old"
  // lies outside the seven days, and "disabled" is no longer enabled when the alerts are read.
  block("twice", corp, "3 days");
  block("twice", corp, "1 hour");
  block("old", corp, "8 days");
  block("disabled", corp, "2 hours");
  block("orphan", gone, "2 days");
  app_.execute("UPDATE users SET enabled = FALSE, disabled_by_admin = TRUE WHERE username = "
               "'disabled'");
  // Deleted after the entry was written, which leaves the alert of "orphan" with a provider that
  // can no longer be found.
  app_.execute("DELETE FROM sso_providers WHERE id = '" + gone + "'");

  auto reply = app_.request("GET", "/api/v1/sso/scim-alerts", admin_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto alerts = reply.json();
  ASSERT_EQ(alerts.size(), 2u) << reply.body;
  EXPECT_EQ(keys_of(in_order(reply)[0]),
            (std::vector<std::string>{"userId", "username", "blockedAt", "providerSlug"}));
  // The newest alert comes first. "twice" leads with its entry of one hour ago; by its entry of
  // three days ago it would stand behind "orphan" with two days.
  EXPECT_EQ(alerts[0]["username"], "twice");
  EXPECT_EQ(alerts[0]["providerSlug"], "corp");
  EXPECT_EQ(alerts[0]["userId"], value("SELECT id FROM users WHERE username = 'twice'"));
  EXPECT_EQ(alerts[1]["username"], "orphan");
  // The alert is kept without a slug, since the user is still enabled although the provider has
  // gone.
  EXPECT_TRUE(alerts[1]["providerSlug"].is_null());
}

TEST_F(ScimAdminTest, OnlyAdministratorsReachTheEndpoints) {
  const std::string provider = add_provider("corp");
  // Gives the DELETE call a real token to aim at, and state() something that a wrongly allowed
  // call would change.
  ASSERT_EQ(create(provider, json{{"name", "kept"}}).status, 201);
  const std::string token_id = value("SELECT id FROM scim_tokens");
  const std::string before = state();
  struct Call {
    std::string method;
    std::string target;
    std::string body;
  };
  // Some calls have a malformed id or an empty body that would earn an administrator a 400. A 403
  // for them shows that access is checked before the input.
  const std::vector<Call> calls = {
      {"GET", tokens_of(provider), ""},
      {"POST", tokens_of(provider), R"({"name": "t"})"},
      {"POST", tokens_of("not-a-uuid"), "{}"},
      {"DELETE", tokens_of(provider) + "/" + token_id, ""},
      {"DELETE", tokens_of("not-a-uuid") + "/x", ""},
      {"GET", "/api/v1/sso/providers/" + provider + "/scim", ""},
      {"GET", "/api/v1/sso/providers/not-a-uuid/scim-groups", ""},
      {"GET", "/api/v1/sso/scim-alerts", ""},
  };
  int n = 0;
  for (const auto& call : calls) {
    SCOPED_TRACE(call.method + " " + call.target);
    // A fresh user for each call, so the count of log entries below belongs to this call alone and
    // must be exactly 1.
    const std::string name = "plain" + std::to_string(n++);
    app_.create_user(name, "plain-password");
    auto headers = bearer_header(app_.token(name, "plain-password"));
    headers.emplace_back("Content-Type", "application/json");
    auto reply = app_.client().request(call.method, call.target, headers, call.body);
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_EQ(reply.json()["message"], "admin_access_required");
    // Each refusal is logged as "policy_deny". state() counts only activity types that begin with
    // "scim", so these entries do not disturb the final comparison.
    EXPECT_EQ(value("SELECT count(*) FROM activity_log a JOIN users u ON u.id = a.actor_id WHERE "
                    "u.username = '" + name +
                    "' AND activity_type = 'policy_deny' AND metadata->>'action' = 'manage_sso'"),
              "1");
    // Without a token the caller is unknown, which gives 401; the 403 above is for a known user
    // who lacks the right.
    EXPECT_EQ(app_.client().request(call.method, call.target, {}, call.body).status, 401);
  }
  EXPECT_EQ(state(), before);
}

}  // namespace
}  // namespace quorvel::testing::scim_admin_test
