// The secrets of a Jira integration and its deletion over HTTP through the whole chain: a
// rotated inbound secret shown once and kept only as its hash, a native webhook secret sealed
// for its own integration and never shown again, its removal, the activity records of each
// (which never carry a secret), the refusals of each endpoint with nothing changed, and a
// deletion that takes the rules, events and write-back jobs along and leaves the shadow user
// disabled.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "crypto/hash.hpp"
#include "crypto/secret_box.hpp"
#include "logic/integrations/jira/jira_signature.hpp"
#include "rest/routes.hpp"
#include "support/api_server.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::jira_secrets_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::ordered_keys;

// Checks length and alphabet: 43 characters from letters, digits, '-' and '_'. The '=' of padded
// Base64 fails. The cast is needed because isalnum is undefined for a negative char other than
// EOF.
bool is_url_safe_token(const std::string& secret) {
  return secret.size() == 43 && std::ranges::all_of(secret, [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
         });
}

// The other Base64 alphabet, with '+' and '/' and with padding to a multiple of four. An empty
// text would pass, so the caller also checks the exact length.
bool is_standard_base64(const std::string& text) {
  return text.size() % 4 == 0 && std::ranges::all_of(text, [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/' ||
                  c == '=';
         });
}

// The tail brings its own slash, and without one the path names the integration itself. The id is
// put in as it stands, so that malformed ones such as "abc" reach the server.
std::string path_of(std::string_view id, std::string_view tail = {}) {
  return fmt::format("/api/v1/jira-integrations/{}{}", id, tail);
}

// Helpers over one application, shared by the suites with and without a server key.
struct Jira {
  // Held by reference, so a Jira can be made for a single call and must not outlive the
  // application.
  TestApp& app;

  std::string value(const std::string& sql) { return app.scalar(sql).value_or("<null>"); }
  // The cast to text lets hashes, sealed secrets and timestamps share one helper. A NULL column
  // comes back as "<null>". The column name becomes part of the SQL, so it has to be a literal
  // from the test.
  std::string column(std::string_view id, std::string_view name) {
    return value(fmt::format("SELECT {}::text FROM jira_integrations WHERE id = '{}'", name, id));
  }
  // The integration's activity records of one type, oldest first, as
  // [{actor_id, actor_name, description, metadata}].
  json activities(std::string_view id, std::string_view type) {
    // json_agg over no rows is NULL, which would arrive here as "<null>" and fail to parse. The
    // coalesce makes it an empty array, so a test can ask for its size.
    return json::parse(value(fmt::format(
        "SELECT coalesce(json_agg(json_build_object('actor_id', actor_id, 'actor_name', "
        "actor_name, 'description', description, 'metadata', metadata, 'entity_type', "
        "entity_type) ORDER BY created_at, id), '[]') FROM activity_log "
        "WHERE entity_id = '{}' AND activity_type = '{}'",
        id, type)));
  }
  // Every activity record of the integration as text: no secret may show in any of them.
  std::string all_activity_text(std::string_view id) {
    // There is no filter by type, so the record of the creation is searched along with those of
    // later actions.
    return value(fmt::format(
        "SELECT coalesce(string_agg(description || metadata::text, ' '), '') FROM activity_log "
        "WHERE entity_id = '{}'",
        id));
  }
  // Records of integration actions (the access policy writes records of its own).
  std::string activity_count() {
    // Counted over all integrations and not for one id, so a record written under the wrong id
    // would be noticed too.
    return value(
        "SELECT count(*) FROM activity_log WHERE entity_type = 'jira_integration' AND "
        "activity_type NOT LIKE 'policy_%'");
  }

  // An integration created through the endpoint; its answer.
  json create(const Uuid& team, const std::string& token, std::string_view name) {
    // Returns the whole answer, because the inbound secret stands beside the integration in it and
    // later reads do not give it.
    auto reply =
        app.request("POST", fmt::format("/api/v1/teams/{}/jira-integrations", team.to_string()),
                    token, json{{"name", name}, {"environmentField", "labels"}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json();
  }
};

// The standard members every integration record carries.
json standard_metadata(const json& view) {
  // Turns the camelCase members of an answer into the snake_case of the records. The tests compare
  // the result for equality, so for actions that record nothing else it also proves that no
  // further member is there.
  return {{"integration_id", view["id"]},
          {"team_id", view["teamId"]},
          {"name", view["name"]},
          {"actor_user_id", view["actorUserId"]}};
}

// One application, two teams and four tokens serve the whole suite. Each test creates integrations
// of its own under names it does not share, and reads columns and records by their id.
class JiraSecretsTest : public ::testing::Test {
 protected:
  // The application comes first and the teams before the tokens, since each step uses what the one
  // before it made.
  static void SetUpTestSuite() {
    app_ = new TestApp();
    team_ = new Uuid(team_member_fixture::add_team(*app_, "Checkout"));
    other_team_ = new Uuid(team_member_fixture::add_team(*app_, "Catalogue"));
    admin_ = new std::string(app_->admin_token());
    // The flag after the team makes the user a Team Admin: true for "lead" and "stranger", false
    // for "dev".
    team_admin_ = new std::string(team_member_fixture::member_token(*app_, "lead", *team_, true));
    // "dev" belongs to the team and holds the approver role, so a 403 for this user shows that
    // neither is enough to touch the secrets.
    member_ = new std::string(team_member_fixture::member_token(
        *app_, "dev", *team_, false, {team_member_fixture::kApproverRole}));
    outsider_ =
        new std::string(team_member_fixture::member_token(*app_, "stranger", *other_team_, true));
  }
  static void TearDownTestSuite() {
    // Deleted in the reverse order of creation, the application last.
    delete outsider_;
    delete member_;
    delete team_admin_;
    delete admin_;
    delete other_team_;
    delete team_;
    delete app_;
  }

  Jira jira() { return Jira{*app_}; }
  json create(std::string_view name) { return jira().create(*team_, *admin_, name); }
  HttpReply call(std::string_view method, std::string_view id, std::string_view tail,
                 const std::string& token) {
    return app_->request(method, path_of(id, tail), token);
  }
  HttpReply rotate(std::string_view id, const std::string& token) {
    return call("POST", id, "/rotate-secret", token);
  }
  HttpReply generate(std::string_view id, const std::string& token) {
    return call("POST", id, "/native-webhook-secret", token);
  }
  HttpReply remove(std::string_view id, const std::string& token) {
    return call("DELETE", id, "/native-webhook-secret", token);
  }
  // Reads the sealed column afresh and opens it with the test key. The record id used as
  // associated data is a parameter of its own, so a test can try a wrong one; nullopt means that
  // the text did not open.
  std::optional<std::string> open_native(std::string_view id, const Uuid& associated) {
    const auto key = crypto::parse_encryption_key(kTestEncryptionKey);
    auto opened = crypto::open(*key, jira().column(id, "native_webhook_secret_enc"),
                               crypto::record_id_associated_data(associated));
    if (!opened) return std::nullopt;
    return *opened;
  }

  // Pointers, because the values are made in SetUpTestSuite and freed in TearDownTestSuite.
  // Objects here would be built during static initialisation, before the suite starts.
  static TestApp* app_;
  static Uuid* team_;
  static Uuid* other_team_;
  static std::string* admin_;
  static std::string* team_admin_;
  static std::string* member_;
  static std::string* outsider_;
};

TestApp* JiraSecretsTest::app_ = nullptr;
Uuid* JiraSecretsTest::team_ = nullptr;
Uuid* JiraSecretsTest::other_team_ = nullptr;
std::string* JiraSecretsTest::admin_ = nullptr;
std::string* JiraSecretsTest::team_admin_ = nullptr;
std::string* JiraSecretsTest::member_ = nullptr;
std::string* JiraSecretsTest::outsider_ = nullptr;

TEST_F(JiraSecretsTest, RotationShowsANewSecretOnceAndKeepsOnlyItsHash) {
  const auto created = create("Rotated");
  const std::string id = created["integration"]["id"];
  const std::string old_secret = created["secret"];
  // A native secret is stored first so that the view after the rotation can show it is still
  // there.
  ASSERT_EQ(generate(id, *admin_).status, 200);
  // Read before the rotation, to prove further down that the rotation moved it forward.
  const auto before = jira().column(id, "updated_at");

  auto reply = rotate(id, *team_admin_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The order of the members is part of the answer, which is why it is read from the text.
  EXPECT_EQ(ordered_keys(reply.body), (std::vector<std::string>{"integration", "secret"}));
  const auto answer = reply.json();
  const std::string secret = answer["secret"];
  EXPECT_TRUE(is_url_safe_token(secret)) << secret;
  EXPECT_NE(secret, old_secret);

  // The hash check now passes for the new secret only: the old one stopped at the commit.
  const auto stored_hash = jira().column(id, "secret_hash");
  // The column is the hex SHA-256 of the secret as it is shown. The secret cannot be read back
  // from it, so this answer is the one chance to copy it.
  EXPECT_EQ(stored_hash, crypto::sha256_hex(secret));
  EXPECT_NE(stored_hash, crypto::sha256_hex(old_secret));
  // No column holds the secret in clear.
  EXPECT_EQ(jira().value(fmt::format("SELECT count(*) FROM jira_integrations AS row WHERE "
                                     "row_to_json(row)::text LIKE '%{}%'",
                                     secret)),
            "0");

  // The answer is the view of the rotated row: later updatedAt, native secret untouched.
  const auto& view = answer["integration"];
  EXPECT_EQ(view["id"], id);
  EXPECT_EQ(view["hasNativeWebhookSecret"], true);
  EXPECT_GT(jira().column(id, "updated_at"), before);
  auto read = app_->request("GET", path_of(id), *admin_);
  ASSERT_EQ(read.status, 200) << read.body;
  // Equal as a whole, updatedAt included, so the rotation must answer with the row as it is after
  // the update.
  EXPECT_EQ(read.json(), view);
  EXPECT_EQ(read.body.find(secret), std::string::npos);

  const auto records = jira().activities(id, "jira_integration_secret_rotated");
  ASSERT_EQ(records.size(), 1u) << records;
  EXPECT_EQ(records[0]["description"], "Rotated the secret of Jira integration 'Rotated'");
  EXPECT_EQ(records[0]["entity_type"], "jira_integration");
  EXPECT_EQ(records[0]["actor_name"], "lead");
  // Equality with the four standard members leaves no room for the secret, its hash or any other
  // extra.
  EXPECT_EQ(records[0]["metadata"], standard_metadata(view));
  const auto texts = jira().all_activity_text(id);
  EXPECT_EQ(texts.find(secret), std::string::npos);
  // The old secret was shown at creation, and the record of that creation is part of the searched
  // text, so it is covered as well.
  EXPECT_EQ(texts.find(old_secret), std::string::npos);
}

TEST_F(JiraSecretsTest, ConsecutiveRotationsLeaveOnlyTheLastSecret) {
  const std::string id = create("Twice rotated")["integration"]["id"];
  auto first = rotate(id, *admin_);
  auto second = rotate(id, *admin_);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string first_secret = first.json()["secret"];
  const std::string second_secret = second.json()["secret"];
  EXPECT_NE(first_secret, second_secret);
  // The hash column holds one value, so the second rotation overwrites the first and there is no
  // period in which both secrets pass the hash check.
  EXPECT_EQ(jira().column(id, "secret_hash"), crypto::sha256_hex(second_secret));
  EXPECT_EQ(jira().activities(id, "jira_integration_secret_rotated").size(), 2u);
}

TEST_F(JiraSecretsTest, TheNativeSecretIsSealedForItsOwnIntegrationAndShownOnce) {
  const auto created = create("Signed");
  const std::string id = created["integration"]["id"];
  const Uuid uuid = *Uuid::parse(id);

  auto reply = generate(id, *team_admin_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(ordered_keys(reply.body), std::vector<std::string>{"secret"});
  const std::string secret = reply.json()["secret"];
  EXPECT_TRUE(is_url_safe_token(secret)) << secret;

  // 12 nonce bytes, 43 sealed and 16 of tag: 96 characters of padded Base64, with no prefix.
  const auto stored = jira().column(id, "native_webhook_secret_enc");
  // The sum is 12 + 43 + 16 = 71 bytes. Base64 turns each started group of three into four
  // characters: 24 groups, 96 characters, the last of them a '='.
  EXPECT_EQ(stored.size(), 96u) << stored;
  EXPECT_TRUE(is_standard_base64(stored)) << stored;
  EXPECT_FALSE(stored.starts_with("aes:"));
  // The secret must not stand in the column as plain text. That the sealed text really holds it is
  // shown by opening it on the next line.
  EXPECT_EQ(stored.find(secret), std::string::npos);
  EXPECT_EQ(open_native(id, uuid), secret);
  // Sealed for this integration: under another record's id it does not open.
  EXPECT_EQ(open_native(id, *team_), std::nullopt);
  // The inbound secret is not touched.
  EXPECT_EQ(jira().column(id, "secret_hash"),
            crypto::sha256_hex(created["secret"].get<std::string>()));

  auto read = app_->request("GET", path_of(id), *admin_);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json()["hasNativeWebhookSecret"], true);
  EXPECT_EQ(read.body.find(secret), std::string::npos);
  // The sealed form stays out of the answer too; the view gives just a flag.
  EXPECT_EQ(read.body.find(stored), std::string::npos);

  const auto records = jira().activities(id, "jira_integration_updated");
  ASSERT_EQ(records.size(), 1u) << records;
  EXPECT_EQ(records[0]["description"],
            "Set the native webhook secret of Jira integration 'Signed'");
  EXPECT_EQ(records[0]["actor_name"], "lead");
  // The view is taken after the generation, but the members used for the record do not change with
  // it.
  auto metadata = standard_metadata(read.json());
  // The rest of the record lists the settings as they were then and names the changed field
  // without its value. update() merges these members into the four standard ones, and the record
  // has to equal the union.
  metadata.update(json{{"jira_base_url", nullptr},
                       {"environment_field", "labels"},
                       {"environment_aliases", json::object()},
                       {"jira_approved_environment_ids", json::array()},
                       {"feature_key_field", nullptr},
                       {"enabled", true},
                       {"changed_fields", {"native_webhook_secret"}},
                       {"has_native_webhook_secret", true}});
  EXPECT_EQ(records[0]["metadata"], metadata);
  const auto texts = jira().all_activity_text(id);
  EXPECT_EQ(texts.find(secret), std::string::npos);
  EXPECT_EQ(texts.find(stored), std::string::npos);
}

TEST_F(JiraSecretsTest, ASecondGenerationReplacesTheFirstSecret) {
  const std::string id = create("Regenerated")["integration"]["id"];
  auto first = generate(id, *admin_);
  auto second = generate(id, *admin_);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string first_secret = first.json()["secret"];
  const std::string second_secret = second.json()["secret"];
  EXPECT_NE(first_secret, second_secret);
  // Opens what is stored now. The column holds one sealed text, so the first secret is gone after
  // the second generation.
  EXPECT_EQ(open_native(id, *Uuid::parse(id)), second_secret);
  EXPECT_EQ(jira().activities(id, "jira_integration_updated").size(), 2u);
}

// The secret shown is the one the inbound check opens: a delivery Jira signs with it is proven,
// one signed with the secret it replaced is not.
TEST_F(JiraSecretsTest, AGeneratedSecretSignsDeliveriesTheInboundCheckAccepts) {
  const std::string id = create("Verified")["integration"]["id"];
  auto first = generate(id, *admin_);
  auto second = generate(id, *admin_);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  // Loaded through the application's own store, as the inbound check needs the integration as an
  // object. The result has two levels: the outer one fails if the read failed, the inner one is
  // empty if there is no such row.
  auto stored = app_->state().jira_integrations->get_integration(*Uuid::parse(id));
  ASSERT_TRUE(stored && *stored);
  const std::string body = R"({"webhookEvent":"jira:issue_updated","issue":{"key":"OPS-7"}})";
  const auto proven = [&](const json& answer) {
    // The key of the MAC is the secret as the text that was shown, not decoded from Base64 first.
    // The MAC covers the same bytes of the body that the check receives.
    const auto mac = crypto::hmac_sha256(answer["secret"].get<std::string>(), body);
    // Joins the bytes as two hex digits each, so 32 bytes give 64 characters after "sha256=". The
    // 02 matters: the byte 10 must come out as "0a", not "a".
    const std::string signature = "sha256=" + fmt::format("{:02x}", fmt::join(*mac, ""));
    const logic::JiraInboundHead head{.hub_signature = signature};
    return logic::verify_native_signature(head, **stored, body, app_->state().encryption_key.get());
  };
  EXPECT_TRUE(proven(second.json()));
  // Body, stored row and key are the same in both calls and only the secret differs, so this
  // refusal is due to the replaced secret alone.
  EXPECT_FALSE(proven(first.json()));
}

TEST_F(JiraSecretsTest, RemovalClearsTheSecretAndIsRecordedAlsoWhenNoneWasStored) {
  // The second round removes a secret that was not set. It must end the same way, with a 204, a
  // new updated_at and a record.
  for (const bool had_secret : {true, false}) {
    SCOPED_TRACE(had_secret ? "with a secret" : "without a secret");
    const auto created = create(had_secret ? "Unsigned after" : "Never signed");
    const std::string id = created["integration"]["id"];
    if (had_secret) {
      ASSERT_EQ(generate(id, *admin_).status, 200);
    }
    const auto hash = jira().column(id, "secret_hash");
    const auto before = jira().column(id, "updated_at");
    // Generating a secret writes a record of this same type, so there is already one in the round
    // with a secret and none in the other. After the removal the totals are 2 and 1.
    const auto earlier = jira().activities(id, "jira_integration_updated").size();

    auto reply = remove(id, *team_admin_);
    EXPECT_EQ(reply.status, 204) << reply.body;
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(jira().column(id, "native_webhook_secret_enc"), "<null>");
    EXPECT_GT(jira().column(id, "updated_at"), before);
    // The inbound secret keeps working.
    EXPECT_EQ(jira().column(id, "secret_hash"), hash);
    EXPECT_EQ(app_->request("GET", path_of(id), *admin_).json()["hasNativeWebhookSecret"], false);

    const auto records = jira().activities(id, "jira_integration_updated");
    ASSERT_EQ(records.size(), earlier + 1) << records;
    // Records come oldest first, so the last one is the removal.
    const auto& record = records.back();
    EXPECT_EQ(record["description"], "Removed the native webhook secret of Jira integration '" +
                                         created["integration"]["name"].get<std::string>() + "'");
    // The field is named as changed in both rounds, even where there was nothing to remove.
    EXPECT_EQ(record["metadata"]["changed_fields"], json{"native_webhook_secret"});
    EXPECT_EQ(record["metadata"]["has_native_webhook_secret"], false);
    EXPECT_EQ(record["metadata"]["integration_id"], id);
    EXPECT_EQ(record["metadata"]["enabled"], true);
  }
}

TEST_F(JiraSecretsTest, EachEndpointRefusesBadIdsUnknownIntegrationsAndStrangers) {
  const auto created = create("Guarded secrets");
  const std::string id = created["integration"]["id"];
  // The native secret has to exist for the snapshot to work: in SQL a NULL joined with || makes
  // the whole text NULL, which would read "<null>" before and after and hide changes to the hash.
  ASSERT_EQ(generate(id, *admin_).status, 200);
  const std::string unknown = Uuid::v4().to_string();
  // Joins both secrets, the time of the last change and the number of records, so one comparison
  // shows that a refusal neither wrote to the row nor left a record.
  auto snapshot = [&] {
    return jira().value(fmt::format(
               "SELECT secret_hash || '/' || native_webhook_secret_enc || '/' || updated_at "
               "FROM jira_integrations WHERE id = '{}'",
               id)) +
           "/" + jira().activity_count();
  };
  struct Endpoint {
    std::string method;
    std::string tail;
  };
  // The empty tail is the deletion of the integration itself. The refused deletions must leave the
  // row in place.
  const std::vector<Endpoint> endpoints = {{"POST", "/rotate-secret"},
                                           {"POST", "/native-webhook-secret"},
                                           {"DELETE", "/native-webhook-secret"},
                                           {"DELETE", ""}};
  for (const auto& endpoint : endpoints) {
    SCOPED_TRACE(endpoint.method + " " + endpoint.tail);
    const auto before = snapshot();
    expect_error(call(endpoint.method, "abc", endpoint.tail, *admin_), 400, "invalid_input",
                 "invalid integration id");
    // The administrator may reach the endpoint, so this 404 is about the id and not about rights.
    expect_error(call(endpoint.method, unknown, endpoint.tail, *admin_), 404, "not_found",
                 "Jira integration " + unknown + " not found");
    EXPECT_EQ(call(endpoint.method, id, endpoint.tail, *outsider_).status, 403);
    EXPECT_EQ(app_->request(endpoint.method, path_of(id, endpoint.tail)).status, 401);
    EXPECT_EQ(call(endpoint.method, id, endpoint.tail, *member_).status, 403);
    EXPECT_EQ(snapshot(), before);
  }
  // The forms of one id the path accepts.
  auto braced = rotate("{" + id + "}", *admin_);
  // The id in braces names the same integration. The 200 also shows that the integration outlived
  // the refused deletions above.
  EXPECT_EQ(braced.status, 200) << braced.body;
}

TEST_F(JiraSecretsTest, DeletionTakesRulesEventsAndJobsAndDisablesTheShadowUser) {
  const auto created = create("Retired");
  const auto& view = created["integration"];
  const std::string id = view["id"];
  // Noted before the deletion, because the row that links the integration to this user will be
  // gone afterwards.
  const std::string shadow = view["actorUserId"];
  app_->execute(
      fmt::format("INSERT INTO jira_status_rules (integration_id, jira_status, action) VALUES "
                  "('{0}', 'Done', 'deploy'), ('{0}', 'In Review', 'request')",
                  id));
  app_->execute(fmt::format(
      "INSERT INTO jira_integration_events (integration_id, issue_key) VALUES ('{0}', 'OPS-1'), "
      "('{0}', 'OPS-2')",
      id));
  // One job each in pending, sent and dead, to show that the deletion takes finished and failed
  // jobs along as well as the waiting one. The integration's id in the dedupe keys keeps them
  // apart from those of other tests.
  app_->execute(fmt::format(
      "INSERT INTO jira_outbound_jobs (integration_id, issue_key, kind, dedupe_key, status) "
      "VALUES ('{0}', 'OPS-1', 'comment', '{0}-a', 'pending'), "
      "('{0}', 'OPS-1', 'comment', '{0}-b', 'sent'), "
      "('{0}', 'OPS-2', 'remote_link', '{0}-c', 'dead')",
      id));
  // A neighbour of the same team keeps everything.
  const auto neighbour = create("Neighbour");
  const std::string neighbour_id = neighbour["integration"]["id"];
  app_->execute(
      fmt::format("INSERT INTO jira_status_rules (integration_id, jira_status, action) VALUES "
                  "('{}', 'Done', 'deploy')",
                  neighbour_id));
  // Read before the deletion, to be compared as a whole with the same records after it.
  const auto creation_record = jira().activities(id, "jira_integration_created");

  auto reply = call("DELETE", id, "", *team_admin_);
  EXPECT_EQ(reply.status, 204) << reply.body;
  EXPECT_EQ(reply.body, "");

  // Four counts in one text: integration, rules, events, jobs.
  const auto left = jira().value(fmt::format(
      "SELECT (SELECT count(*) FROM jira_integrations WHERE id = '{0}') || '/' || "
      "(SELECT count(*) FROM jira_status_rules WHERE integration_id = '{0}') || '/' || "
      "(SELECT count(*) FROM jira_integration_events WHERE integration_id = '{0}') || '/' || "
      "(SELECT count(*) FROM jira_outbound_jobs WHERE integration_id = '{0}')",
      id));
  EXPECT_EQ(left, "0/0/0/0");
  // The neighbour's single rule proves that the deletion goes by integration and not by team.
  EXPECT_EQ(
      jira().value(fmt::format("SELECT count(*) FROM jira_status_rules WHERE integration_id = '{}'",
                               neighbour_id)),
      "1");
  // The shadow user stays, disabled, and the records that name it are as they were.
  EXPECT_EQ(jira().value(fmt::format("SELECT username || '/' || enabled FROM users WHERE id = '{}'",
                                     shadow)),
            "jira-integration-" + id + "/false");
  EXPECT_EQ(jira().activities(id, "jira_integration_created"), creation_record);

  const auto records = jira().activities(id, "jira_integration_deleted");
  ASSERT_EQ(records.size(), 1u) << records;
  EXPECT_EQ(records[0]["description"], "Deleted Jira integration 'Retired'");
  EXPECT_EQ(records[0]["entity_type"], "jira_integration");
  EXPECT_EQ(records[0]["actor_name"], "lead");
  // The record equals the view from the creation, so it still says which integration it was after
  // the row is gone.
  EXPECT_EQ(records[0]["metadata"], standard_metadata(view));

  // The id names nothing any more: reads, a second deletion and the secret endpoints are 404.
  const std::string gone = "Jira integration " + id + " not found";
  expect_error(app_->request("GET", path_of(id), *admin_), 404, "not_found", gone);
  expect_error(call("DELETE", id, "", *admin_), 404, "not_found", gone);
  expect_error(rotate(id, *admin_), 404, "not_found", gone);
  // Still one record: the second deletion found nothing and must not be recorded as if it had
  // deleted something.
  EXPECT_EQ(jira().activities(id, "jira_integration_deleted").size(), 1u);
}

TEST_F(JiraSecretsTest, OfTwoConcurrentDeletionsOneDeletesAndTheOtherFindsNothing) {
  const std::string id = create("Raced")["integration"]["id"];
  // Returns the status alone, since that is all the two attempts are compared by.
  auto attempt = [&] { return call("DELETE", id, "", *admin_).status; };
  auto first = std::async(std::launch::async, attempt);
  auto second = std::async(std::launch::async, attempt);
  std::vector<unsigned> statuses = {first.get(), second.get()};
  // Either thread may win, so the statuses are sorted first: 404 and 204 in that order become 204
  // and 404.
  std::ranges::sort(statuses);
  EXPECT_EQ(statuses, (std::vector<unsigned>{204, 404}));
  EXPECT_EQ(jira().activities(id, "jira_integration_deleted").size(), 1u);
}

TEST_F(JiraSecretsTest, OfTwoConcurrentRotationsTheLastCommittedSecretStays) {
  const std::string id = create("Rotated together")["integration"]["id"];
  auto attempt = [&] { return rotate(id, *admin_); };
  auto first = std::async(std::launch::async, attempt);
  auto second = std::async(std::launch::async, attempt);
  const auto one = first.get();
  const auto other = second.get();
  ASSERT_EQ(one.status, 200) << one.body;
  ASSERT_EQ(other.status, 200) << other.body;
  const std::string one_secret = one.json()["secret"];
  const std::string other_secret = other.json()["secret"];
  EXPECT_NE(one_secret, other_secret);
  const auto stored = jira().column(id, "secret_hash");
  // The client cannot tell which rotation committed last, so the hash of either secret is right. A
  // hash of neither would mean that both callers hold a secret that does not work.
  EXPECT_TRUE(stored == crypto::sha256_hex(one_secret) ||
              stored == crypto::sha256_hex(other_secret))
      << stored;
  // Both rotations took effect in turn, so both are recorded, also the one whose secret was
  // replaced at once.
  EXPECT_EQ(jira().activities(id, "jira_integration_secret_rotated").size(), 2u);
}

// The suite's application served a second time as a server without the encryption key would
// serve it. (The whole process cannot run without the key: start-up needs it for the JWT signing
// secret.)
class KeylessServer {
 public:
  // Takes its settings from the running application, but gets its own copy of the state, in which
  // the key is missing.
  explicit KeylessServer(TestApp& app)
      : server_(rest::app_settings(app.state()).value(), state_of(app)) {}

  HttpReply request(std::string_view method, std::string_view target, std::string_view token) {
    return server_.client().request(method, target, bearer_header(token), "");
  }

 private:
  // Works on a copy, so clearing the key does not take it from the suite's application, which
  // later tests still need. The key is cleared before the state is handed out as const.
  static std::shared_ptr<const app::AppState> state_of(TestApp& app) {
    auto state = std::make_shared<app::AppState>(app.state());
    state->encryption_key = nullptr;
    return state;
  }

  ApiServer server_;
};

// Without a server key no native webhook secret can be stored; the rest needs no key.
TEST_F(JiraSecretsTest, WithoutAKeyGenerationIsRefusedBeforeAnythingIsReadOrWritten) {
  // Both servers work on the same data: the integration is made through the suite's application
  // and then changed through this one.
  KeylessServer keyless(*app_);
  const std::string id = create("Keyless")["integration"]["id"];
  const auto before = jira().column(id, "updated_at") + "/" + jira().activity_count();

  // One id exists and the other does not, yet both get the same 400. An unknown id would be a 404
  // if the integration were looked up first, so the key is checked before that.
  for (const auto& target : {id, Uuid::v4().to_string()}) {
    SCOPED_TRACE(target);
    expect_error(keyless.request("POST", path_of(target, "/native-webhook-secret"), *admin_), 400,
                 "encryption_key_missing",
                 "QUORVEL_ENCRYPTION_KEY must be set to store this secret");
  }
  EXPECT_EQ(jira().column(id, "native_webhook_secret_enc"), "<null>");
  // The same time of change and the same number of records as before: the two refusals neither
  // touched the row nor left a record.
  EXPECT_EQ(jira().column(id, "updated_at") + "/" + jira().activity_count(), before);

  // Removing a secret only clears the column and a rotation stores a hash, so neither has anything
  // to seal and both succeed without the key.
  EXPECT_EQ(keyless.request("DELETE", path_of(id, "/native-webhook-secret"), *admin_).status, 204);
  EXPECT_EQ(keyless.request("POST", path_of(id, "/rotate-secret"), *admin_).status, 200);
}

}  // namespace
}  // namespace quorvel::testing::jira_secrets_test
