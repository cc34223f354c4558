// Jira's deliveries to an integration over HTTP through the whole chain: both body forms Jira
// sends, the secret in either header and the native signature over the exact body bytes, the
// one refusal that writes nothing, the rate limits of proven and of failed deliveries, the bodies
// refused with their rows, deliveries that change no status, the delivery hash, repeats (one
// after another and all at once: the rules run once), a failed rule run that a retry runs again,
// the comment job that reports the outcome, and the answer's shape.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <latch>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "crypto/hash.hpp"
#include "logic/integrations/jira/jira_inbound.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::jira_webhook_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::ordered_keys;
using team_member_fixture::quoted;

// Expected alike for an unknown id, a disabled integration and a wrong secret, so the message
// gives a caller no hint which of them it met. A change of the server's wording has to be made
// here too.
constexpr std::string_view kRefusal = "unknown integration or wrong secret";

// The id goes into the path as given, neither parsed nor escaped, which lets tests send a UUID
// without dashes or a text that is no UUID.
std::string events_path(std::string_view id) {
  return fmt::format("/api/v1/integrations/jira/{}/events", id);
}

// The member names of the answer's first result, in the order written.
std::vector<std::string> result_keys(std::string_view text) {
  // ordered_json keeps members as they were written, while the plain json type sorts them by name
  // and would hide a changed order. at() throws when the results are missing or empty, so check
  // their size before calling this.
  const auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.at("results").at(0).items()) keys.push_back(key);
  return keys;
}

// Two lower-case digits per byte, high half first: 0xA7 gives digits[10] and digits[7], so "a7".
std::string hex(const crypto::HmacSha256& bytes) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  // Unsigned, so that the shift gives an index from 0 to 15 for bytes of 0x80 and above as well.
  for (unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
  }
  return out;
}

// Builds the X-Hub-Signature value: "sha256=" and 64 hex digits. The parameters run body first,
// secret second, while hmac_sha256 takes the key first; both are string views, so swapping them
// would compile and merely give a wrong signature.
std::string signature(std::string_view body, std::string_view secret) {
  return "sha256=" + hex(crypto::hmac_sha256(secret, body).value());
}

// An Automation body: the issue itself.
json automation_issue(std::string_view key, std::string_view status, json labels,
                      std::string_view updated = "2026-12-19T10:00:00.000+0000") {
  // The update time is part of the delivery hash. Because it has a fixed default, two calls with
  // the same key, status and labels build the same delivery; pass another time where a test needs
  // a second, distinct one.
  return json{
      {"key", key},
      {"fields",
       {{"status", {{"name", status}}}, {"labels", std::move(labels)}, {"updated", updated}}}};
}

// A native webhook whose changelog moves the issue to `status`.
json webhook_transition(std::string_view key, std::string_view status, json labels,
                        json changelog_id) {
  // The fields keep the old status "To Do" while the changelog's toString carries the new one, so
  // a test can tell which of the two the server read. The changelog id is taken as json, so that
  // it can be sent as a number or as text.
  return json{
      {"webhookEvent", "jira:issue_updated"},
      {"user", {{"accountId", "5b10ac8d"}, {"displayName", "Ada Lovelace"}}},
      {"issue",
       {{"key", key},
        {"fields", {{"status", {{"name", "To Do"}}}, {"labels", std::move(labels)}}}}},
      {"changelog",
       {{"id", std::move(changelog_id)},
        {"items",
         json::array({{{"field", "status"}, {"fromString", "To Do"}, {"toString", status}}})}}}};
}

// A native webhook that reports no status change.
json webhook_comment(std::string_view key, std::string_view changelog_id) {
  // The status in the fields is "Done" but the list of changes is empty. Such a delivery is
  // accepted and stored without running rules, which makes it the cheap body for the tests of
  // proofs and limits: they need no rules and no flags.
  return json{{"webhookEvent", "comment_created"},
              {"issue", {{"key", key}, {"fields", {{"status", {{"name", "Done"}}}}}}},
              {"changelog", {{"id", changelog_id}, {"items", json::array()}}}};
}

// What the tests keep from the answer to a creation. The secret is in clear, ready for a header,
// and shadow_user is the account under whose id the integration's changes appear in activity_log.
struct Integration {
  std::string id;
  std::string secret;
  std::string shadow_user;
};

// One application for the suites below; each test makes its own integrations and flags.
class JiraWebhookTest : public ::testing::Test {
 protected:
  // Runs once for the suite, in order of need: the team needs the application, the environments
  // need the team. The database lives on from test to test, so tests must use integration names,
  // flag keys and issue keys of their own; a flag left linked to a reused issue could add results
  // to another test's run.
  static void SetUpTestSuite() {
    app_ = new TestApp();
    team_ = new Uuid(team_member_fixture::add_team(*app_, "Payments"));
    production_ = new Uuid(team_member_fixture::add_environment(*app_, *team_, "production"));
    staging_ = new Uuid(team_member_fixture::add_environment(*app_, *team_, "staging"));
    admin_ = new std::string(app_->admin_token());
  }
  // Runs in reverse order of the set-up, with the application last.
  static void TearDownTestSuite() {
    delete admin_;
    delete staging_;
    delete production_;
    delete team_;
    delete app_;
  }

  // When the query gives no value, the text "<null>" stands in, so a failed comparison prints
  // something readable. For json_value the same text is no JSON: the parse throws and ends the
  // test there instead of handing on an empty document.
  std::string value(const std::string& sql) { return app_->scalar(sql).value_or("<null>"); }
  json json_value(const std::string& sql) { return json::parse(value(sql)); }

  // Creates the integration over the API as admin. The members of `extra` are merged over the
  // defaults and win on the same name, so {"enabled", false} adds a member and an
  // "environmentField" would replace "labels". The check is an EXPECT because gtest's ASSERT
  // macros cannot be used in a function that returns a value.
  Integration add_integration(std::string_view name, json extra = json::object()) {
    json body{{"name", name}, {"environmentField", "labels"}};
    body.update(extra);
    auto reply =
        app_->request("POST", fmt::format("/api/v1/teams/{}/jira-integrations", team_->to_string()),
                      *admin_, body);
    EXPECT_EQ(reply.status, 201) << reply.body;
    const auto answer = reply.json();
    return Integration{answer["integration"]["id"], answer["secret"],
                       answer["integration"]["actorUserId"]};
  }

  // The order of the rules counts: results come back in it, and the comment test reads results[1]
  // as the second rule's. In a call such as {{{"jiraStatus", "Done"}, {"action", "request"}}} the
  // outer braces are the vector, the next pair one rule, the inner ones its members.
  void set_rules(const Integration& integration, const std::vector<json>& rules) {
    auto reply =
        app_->request("PUT", fmt::format("/api/v1/jira-integrations/{}/rules", integration.id),
                      *admin_, json{{"rules", json(rules)}});
    EXPECT_EQ(reply.status, 200) << reply.body;
  }

  // Asks the server for the key that signs native webhooks. It is separate from
  // integration.secret, which goes on working beside it: the test of proofs uses both on one
  // integration. Fetch it once per test and sign with that value.
  std::string native_secret(const Integration& integration) {
    auto reply = app_->request(
        "POST", fmt::format("/api/v1/jira-integrations/{}/native-webhook-secret", integration.id),
        *admin_);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["secret"];
  }

  // Sets both switches straight in the table. A comment job needs both of them on, so they are
  // separate parameters and a test can turn off one at a time. fmt prints a bool as true or false,
  // which SQL reads as its own literals.
  void write_back_comments(const Integration& integration, bool enabled, bool comments) {
    app_->execute(
        fmt::format("UPDATE jira_integrations SET writeback_enabled = {}, writeback_comments = {} "
                    "WHERE id = '{}'",
                    enabled, comments, integration.id));
  }

  // A flag of the team linked to `issue`, with a stage in each environment given.
  Uuid add_linked_flag(std::string_view key, std::string_view issue,
                       const std::map<Uuid, std::string>& stages) {
    // Writes the rows directly, skipping the API. The id is made here because the stages and the
    // link written after the feature refer to it.
    const Uuid feature = Uuid::v4();
    app_->execute(
        fmt::format("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
                    "VALUES ({}, '{}', 'Simple', {}, 'active')",
                    quoted(feature), key, quoted(*team_)));
    int order = 0;
    // The map is walked in the order of the environment ids, not in the order of the caller's
    // braces, so which stage gets order_index 0 changes from run to run. Tests should look stages
    // up by environment and not rely on their position.
    for (const auto& [environment, status] : stages) {
      app_->execute(fmt::format(
          "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
          "position, status, enabled) VALUES (gen_random_uuid(), {}, {}, {}, 'pos-{}', '{}', "
          "FALSE)",
          quoted(feature), quoted(environment), order, order, status));
      ++order;
    }
    // This row is what ties the flag to a delivery. The issue key must be in its clean form, as
    // "PAY-101", since that is the form the server brings an incoming key to.
    app_->execute(
        fmt::format("INSERT INTO feature_external_links (feature_id, system, external_key) "
                    "VALUES ({}, 'jira', '{}')",
                    quoted(feature), issue));
    return feature;
  }

  // Reads the stage from the database, independent of what the answer claims. It expects one stage
  // per flag and environment, which add_linked_flag gives because a map holds each environment
  // once.
  std::string stage_status(const Uuid& feature, const Uuid& environment) {
    return value(
        fmt::format("SELECT status FROM features_pipeline_stages WHERE feature_id = {} AND "
                    "environment_id = {}",
                    quoted(feature), quoted(environment)));
  }

  // Sends the body byte for byte, which the signature tests depend on, and adds no proof of its
  // own: a call without headers is an unproven delivery. `headers` is a copy, so the content type
  // added here does not reach the caller's list.
  HttpReply deliver(const Integration& integration, std::string_view body, Headers headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return app_->client().request("POST", events_path(integration.id), headers, body);
  }
  // The short form for tests that are not about proofs: it serialises the body and sends the right
  // secret. Tests with a body already in text form pass headers as well, and so reach the overload
  // above.
  HttpReply deliver(const Integration& integration, const json& body) {
    return deliver(integration, body.dump(), {{"X-Quorvel-Jira-Secret", integration.secret}});
  }

  // The count stays text, as the database returns it; compare it with "1" or pass it through
  // std::stoi before reckoning with it.
  std::string event_count(const Integration& integration) {
    return value(
        fmt::format("SELECT count(*) FROM jira_integration_events WHERE integration_id = '{}'",
                    integration.id));
  }
  // For tests that take no event id from the answer, such as those of refused bodies. The id in
  // the ordering merely settles a tie between equal times, so call this right after the delivery
  // it is meant for.
  json newest_row(const Integration& integration) {
    return json_value(fmt::format(
        "SELECT row_to_json(e) FROM jira_integration_events e WHERE integration_id = '{}' "
        "ORDER BY received_at DESC, id DESC LIMIT 1",
        integration.id));
  }
  // One stored event row as JSON (column names as keys).
  json event_row(std::string_view event_id) {
    // row_to_json nests JSON columns as JSON, so stored results compare directly with those of the
    // answer, and turns SQL NULL into JSON null, hence the comparisons with nullptr. An id without
    // a row makes the parse throw.
    return json_value(fmt::format(
        "SELECT row_to_json(e) FROM jira_integration_events e WHERE id = '{}'", event_id));
  }
  // The integration's write-back jobs, oldest first.
  json jobs(const Integration& integration) {
    // json_agg over no rows gives NULL, not an empty array. The coalesce turns that into '[]', so
    // tests can compare with json::array() or ask for the size when nothing was queued.
    return json_value(fmt::format(
        "SELECT coalesce(json_agg(json_build_object('issue_key', issue_key, 'feature_id', "
        "feature_id, 'kind', kind, 'payload', payload, 'dedupe_key', dedupe_key, 'status', "
        "status) ORDER BY created_at, id), '[]') FROM jira_outbound_jobs "
        "WHERE integration_id = '{}'",
        integration.id));
  }
  // Records written in the integration's shadow user's name: one per change made.
  std::string changes_made(const Integration& integration) {
    // Tests compare this count before and after a delivery: an equal count shows that a repeat
    // changed nothing, which the stage's status alone could not show if a second run set the same
    // value again.
    return value(fmt::format("SELECT count(*) FROM activity_log WHERE actor_id = '{}'",
                             integration.shadow_user));
  }

  static TestApp* app_;
  static Uuid* team_;
  static Uuid* production_;
  static Uuid* staging_;
  static std::string* admin_;
};

// The members are declared in the class without `inline`, so each needs this one definition
// outside it.
TestApp* JiraWebhookTest::app_ = nullptr;
Uuid* JiraWebhookTest::team_ = nullptr;
Uuid* JiraWebhookTest::production_ = nullptr;
Uuid* JiraWebhookTest::staging_ = nullptr;
std::string* JiraWebhookTest::admin_ = nullptr;

// --- Both body forms ---------------------------------------------------------------------------

TEST_F(JiraWebhookTest, AnAutomationIssueRunsTheRulesAndAnswersItsStoredRow) {
  // The rule says "done", the delivery " Done ", the key comes as " pay-101 " and the label as
  // "Production". The test passes only if spaces around key and status are cut and case is ignored
  // in matching, for the rule and for the environment.
  const auto integration = add_integration("Automation");
  set_rules(integration, {{{"jiraStatus", "done"}, {"action", "request"}}});
  const Uuid flag = add_linked_flag("automation-flag", "PAY-101", {{*production_, "NOT_DEPLOYED"}});

  const json body = automation_issue(" pay-101 ", " Done ", {"Production"});
  auto reply = deliver(integration, body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
  // There is no "ignored" member here: it is written for ignored deliveries alone, and then stands
  // just before "duplicate".
  EXPECT_EQ(ordered_keys(reply.body),
            (std::vector<std::string>{"eventId", "results", "unknownEnvironments",
                                      "unknownFeatures", "duplicate"}));
  const auto answer = reply.json();
  EXPECT_EQ(answer["duplicate"], false);
  EXPECT_EQ(answer["unknownEnvironments"], json::array());
  EXPECT_EQ(answer["unknownFeatures"], json::array());
  ASSERT_EQ(answer["results"].size(), 1u) << reply.body;
  const auto& result = answer["results"][0];
  EXPECT_EQ(result_keys(reply.body),
            (std::vector<std::string>{"featureId", "featureKey", "environmentId", "environment",
                                      "ruleId", "ruleStatus", "action", "outcome", "from", "to",
                                      "reason", "approvalRequestId"}));
  EXPECT_EQ(result["featureId"], flag.to_string());
  EXPECT_EQ(result["featureKey"], "automation-flag");
  EXPECT_EQ(result["environmentId"], production_->to_string());
  EXPECT_EQ(result["environment"], "production");
  EXPECT_EQ(result["ruleStatus"], "done");
  EXPECT_EQ(result["action"], "request");
  EXPECT_EQ(result["outcome"], "applied");
  EXPECT_EQ(result["from"], "NOT_DEPLOYED");
  // The new status is not spelled out; the answer must agree with the database, and the next line
  // makes sure that the stage moved at all.
  EXPECT_EQ(result["to"], stage_status(flag, *production_));
  EXPECT_NE(stage_status(flag, *production_), "NOT_DEPLOYED");

  // The row as stored, and the answer made from it.
  const auto row = event_row(answer["eventId"].get<std::string>());
  EXPECT_EQ(row["integration_id"], integration.id);
  EXPECT_EQ(row["issue_key"], "PAY-101");
  EXPECT_EQ(row["jira_status"], "Done");
  // An Automation body names no user. The actor is then stored as an object with two null members,
  // not as null, so readers of the column find the same shape either way.
  EXPECT_EQ(row["jira_actor"], (json{{"accountId", nullptr}, {"displayName", nullptr}}));
  // The hash is built from the cleaned key and status, "PAY-101" and "Done". Had the server hashed
  // the raw texts, a repeat with other spacing would count as a new delivery.
  EXPECT_EQ(row["delivery_hash"], logic::delivery_hash("PAY-101", "Done", {"Production"},
                                                       "2026-12-19T10:00:00.000+0000"));
  EXPECT_EQ(row["results"], answer["results"]);
  EXPECT_EQ(row["ignored"], nullptr);
  EXPECT_EQ(row["error"], nullptr);
  EXPECT_EQ(event_count(integration), "1");
  // Parsing the id and printing it again must give the same text, which shows that the answer uses
  // the standard spelling of a UUID.
  EXPECT_EQ(Uuid::parse(answer["eventId"].get<std::string>())->to_string(), answer["eventId"]);
}

TEST_F(JiraWebhookTest, AWrappedIssueNamesItsUser) {
  // No rules are set, so the empty results are expected and the test is about the actor alone. The
  // user has a "key" but no "accountId": the key takes its place, and the display name loses its
  // outer spaces.
  const auto integration = add_integration("Wrapped");
  const json body{{"issue", automation_issue("PAY-102", "Done", json::array())},
                  {"user", {{"key", "jdoe"}, {"displayName", " John Doe "}}}};
  auto reply = deliver(integration, body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto row = event_row(reply.json()["eventId"].get<std::string>());
  EXPECT_EQ(row["jira_actor"], (json{{"accountId", "jdoe"}, {"displayName", "John Doe"}}));
  EXPECT_EQ(row["jira_status"], "Done");
  EXPECT_EQ(row["results"], json::array());
}

TEST_F(JiraWebhookTest, ANativeWebhookIsProvenByItsSignatureOverTheExactBytes) {
  const auto integration = add_integration("Native");
  set_rules(integration, {{{"jiraStatus", "In Review"}, {"action", "request"}}});
  const Uuid flag = add_linked_flag("native-flag", "PAY-103", {{*staging_, "NOT_DEPLOYED"}});
  // Needed for the signature; the secret from the creation is not the signing key.
  const std::string secret = native_secret(integration);

  // White space Jira may send, which a parse and re-serialisation would lose.
  const std::string body =
      webhook_transition("PAY-103", "In Review", {"staging"}, 10042).dump(2) + "\n";
  // Signed over other bytes of the same document: refused, nothing stored.
  const std::string reserialised = json::parse(body).dump();
  // Guards the test itself: if both texts were equal, the signature below would be valid and its
  // refusal could not be expected.
  ASSERT_NE(reserialised, body);
  auto refused = deliver(integration, body, {{"X-Hub-Signature", signature(reserialised, secret)}});
  expect_error(refused, 401, "unauthorized", kRefusal);
  EXPECT_EQ(event_count(integration), "0");

  // The same body as in the refused attempt, now signed over its own bytes. That it is accepted
  // shows the refusal was about the signature and not about the body.
  auto reply = deliver(integration, body, {{"X-Hub-Signature", signature(body, secret)}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto answer = reply.json();
  ASSERT_EQ(answer["results"].size(), 1u) << reply.body;
  EXPECT_EQ(answer["results"][0]["featureId"], flag.to_string());
  EXPECT_EQ(answer["results"][0]["outcome"], "applied");
  const auto row = event_row(answer["eventId"].get<std::string>());
  // The changelog's new status, not the fields' old one; the webhook's user.
  EXPECT_EQ(row["jira_status"], "In Review");
  EXPECT_EQ(row["jira_actor"], (json{{"accountId", "5b10ac8d"}, {"displayName", "Ada Lovelace"}}));
  // A native webhook puts its changelog id where an Automation body has its update time. The id
  // was sent as the number 10042 and enters the hash as the text "10042".
  EXPECT_EQ(row["delivery_hash"],
            logic::delivery_hash("PAY-103", "In Review", {"staging"}, "10042"));
}

// --- Authentication ----------------------------------------------------------------------------

TEST_F(JiraWebhookTest, EitherProofAloneAuthenticates) {
  const auto integration = add_integration("Proofs");
  const std::string native = native_secret(integration);
  const std::string& secret = integration.secret;
  // A case cannot hold a finished signature, because the body it must cover is made in the loop.
  // The header name "sig" marks the place, and the loop replaces it with a real X-Hub-Signature.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;  // {"sig", ""}: a valid signature
    unsigned status;
  };
  // Together the cases fix how proofs combine. A value that starts with exactly "Bearer " is taken
  // as the secret and the secret header is not consulted, even if the bearer value is wrong.
  // Another scheme, or "bearer" in lower case, leaves the choice to the secret header. The
  // signature counts on its own: a valid one outweighs a wrong secret, and a wrong one does not
  // spoil a right secret.
  const std::vector<Case> cases{
      {"bearer", {{"Authorization", "Bearer " + secret}}, 200},
      {"bearer with a wrong signature",
       {{"Authorization", "Bearer " + secret},
        {"X-Hub-Signature", "sha256=" + std::string(64, '0')}},
       200},
      {"secret header padded", {{"X-Quorvel-Jira-Secret", " \t" + secret + "\t "}}, 200},
      {"basic scheme falls back to the secret header",
       {{"Authorization", "Basic dXNlcjpwYXNz"}, {"X-Quorvel-Jira-Secret", secret}},
       200},
      {"lower-case scheme is no bearer value",
       {{"Authorization", "bearer " + secret}, {"X-Quorvel-Jira-Secret", secret}},
       200},
      {"wrong bearer hides a right secret header",
       {{"Authorization", "Bearer wrong"}, {"X-Quorvel-Jira-Secret", secret}},
       401},
      {"wrong bearer with a valid signature",
       {{"Authorization", "Bearer wrong"}, {"sig", ""}},
       200},
      {"signature alone", {{"sig", ""}}, 200},
      {"wrong secret header", {{"X-Quorvel-Jira-Secret", secret + "x"}}, 401},
      {"lower-case bearer alone", {{"Authorization", "bearer " + secret}}, 401},
      {"no proof at all", {}, 401},
  };
  int sent = 0;
  for (const auto& c : cases) {
    // A different delivery each time, so that none repeats another.
    const std::string body = webhook_comment("PAY-110", fmt::format("c-{}", ++sent)).dump();
    Headers headers;
    for (const auto& [name, value] : c.headers) {
      if (name == "sig") {
        headers.emplace_back("X-Hub-Signature", signature(body, native));
      } else {
        headers.emplace_back(name, value);
      }
    }
    // Earlier cases have left rows, so each case is judged by the difference: one row more when
    // accepted, none when refused.
    const auto before = event_count(integration);
    auto reply = deliver(integration, body, headers);
    if (c.status == 200) {
      EXPECT_EQ(reply.status, 200) << c.name << ": " << reply.body;
      EXPECT_EQ(std::stoi(event_count(integration)), std::stoi(before) + 1) << c.name;
    } else {
      expect_error(reply, 401, "unauthorized", kRefusal);
      EXPECT_EQ(event_count(integration), before) << c.name;
    }
  }
}

TEST_F(JiraWebhookTest, EveryRefusalIsTheSame401AndWritesNothing) {
  const auto integration = add_integration("Refusals");
  // It keeps a valid secret of its own, so its refusal can only come from being switched off. The
  // same secret serves below as a real secret offered to the wrong integration.
  const auto disabled = add_integration("Disabled", {{"enabled", false}});
  const std::string body = automation_issue("PAY-120", "Done", json::array()).dump();
  // Counted over the whole table, since a row written for an unknown id would not show in a count
  // for either integration. This works because the tests of one process run one after another.
  const auto rows_before = value("SELECT count(*) FROM jira_integration_events");

  struct Case {
    std::string name;
    std::string id;
    std::string secret;
  };
  const std::vector<Case> cases{
      {"unknown integration", Uuid::v4().to_string(), integration.secret},
      {"disabled integration with its own secret", disabled.id, disabled.secret},
      {"another integration's secret", integration.id, disabled.secret},
      {"wrong secret", integration.id, "not-the-secret"},
  };
  // Holds the first case's body, against which the others are compared as whole texts; a member
  // added for one kind of refusal would fail here even with the same message.
  std::optional<std::string> first_body;
  for (const auto& c : cases) {
    auto reply = app_->client().request("POST", events_path(c.id),
                                        {{"X-Quorvel-Jira-Secret", c.secret}}, body);
    expect_error(reply, 401, "unauthorized", kRefusal);
    // A Retry-After header would mark the reply as a matter of limits and so set this case apart
    // from the others.
    EXPECT_EQ(reply.header("retry-after"), std::nullopt) << c.name;
    // Not even the body tells the cases apart.
    if (!first_body) first_body = reply.body;
    EXPECT_EQ(reply.body, *first_body) << c.name;
  }
  // An id that is no UUID does not name the public path at all: the frame refuses it as any
  // request without a token.
  auto malformed = app_->client().request("POST", events_path("not-a-uuid"),
                                          {{"X-Quorvel-Jira-Secret", integration.secret}}, body);
  EXPECT_EQ(malformed.status, 401) << malformed.body;
  EXPECT_EQ(value("SELECT count(*) FROM jira_integration_events"), rows_before);
}

TEST_F(JiraWebhookTest, AnyUuidFormOfTheIdNamesTheIntegration) {
  const auto integration = add_integration("Spelled");
  // The id without dashes and in capitals: "ab12-cd34" would become "AB12CD34". The count at the
  // end uses the usual spelling, which shows that the row was stored under the same integration.
  std::string simple;
  for (char c : integration.id) {
    // std::toupper is undefined for negative values, hence the cast to unsigned char before the
    // call.
    if (c != '-') simple += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  auto reply = app_->client().request("POST", events_path(simple),
                                      {{"X-Quorvel-Jira-Secret", integration.secret}},
                                      webhook_comment("PAY-121", "1").dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(event_count(integration), "1");
}

// --- Bodies that are no Jira event -------------------------------------------------------------

TEST_F(JiraWebhookTest, RefusedBodiesAreAnswered400AndStoredWithTheirError) {
  // The integration has a rule for "Done", and several bodies name that status, so those bodies
  // are refused for their own fault and not for want of a rule.
  const auto integration = add_integration("Bodies");
  set_rules(integration, {{{"jiraStatus", "Done"}, {"action", "request"}}});
  struct Case {
    std::string name;
    std::string body;
    std::string message;  // a prefix where the JSON reader words the rest
    bool prefix_only = false;
  };
  // The bodies go from unreadable to almost right. A key given twice is refused outright, because
  // otherwise it would depend on the reader whether PAY-1 or PAY-2 was meant. A status of two
  // spaces is empty once trimmed and so counts as missing.
  const std::vector<Case> cases{
      {"empty body", "", "body is not JSON: ", true},
      {"truncated JSON", R"({"key": "PAY-1", )", "body is not JSON: ", true},
      {"a key given twice", R"({"key": "PAY-1", "key": "PAY-2", "fields": {}})",
       "body is not JSON: duplicate field `key`"},
      {"an empty array", "[]", "body is not a Jira webhook or issue"},
      {"a string", R"("PAY-1")", "body is not a Jira webhook or issue"},
      {"a webhook without an issue", R"({"webhookEvent": "jira:issue_updated"})",
       "body is not a Jira webhook or issue"},
      {"a one-letter project", R"({"key": "P-1", "fields": {"status": {"name": "Done"}}})",
       "issue key is missing or invalid"},
      {"a key that is no string", R"({"key": 7, "fields": {"status": {"name": "Done"}}})",
       "issue key is missing or invalid"},
      {"no status", R"({"key": "PAY-1", "fields": {"status": {"name": "  "}}})",
       "issue has no fields.status.name"},
      // The store cannot keep a NUL character; the delivery is refused whole, not half stored.
      {"a NUL character in the status",
       R"({"key": "PAY-1", "fields": {"status": {"name": "Do\u0000ne"}}})",
       "fields.status.name: NUL characters are not allowed"},
  };
  for (const auto& c : cases) {
    auto reply = deliver(integration, c.body, {{"X-Quorvel-Jira-Secret", integration.secret}});
    EXPECT_EQ(reply.status, 400) << c.name << ": " << reply.body;
    const auto answer = reply.json();
    EXPECT_EQ(answer["error"], "invalid_input") << c.name;
    const std::string message = answer.value("message", "");
    // The text after the prefix is the JSON reader's own, so it is not compared, but it must be
    // there: a message that ends at the colon fails.
    if (c.prefix_only) {
      EXPECT_TRUE(message.starts_with(c.message) && message.size() > c.message.size())
          << c.name << ": " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.name;
    }
    // One row per refused body, with the answer's text as its error and nothing else.
    const auto row = newest_row(integration);
    EXPECT_EQ(row["error"], message) << c.name;
    EXPECT_EQ(row["issue_key"], nullptr) << c.name;
    EXPECT_EQ(row["jira_status"], nullptr) << c.name;
    EXPECT_EQ(row["jira_actor"], nullptr) << c.name;
    EXPECT_EQ(row["delivery_hash"], nullptr) << c.name;
    EXPECT_EQ(row["results"], json::array()) << c.name;
    EXPECT_EQ(row["unknown_environments"], json::array()) << c.name;
    EXPECT_EQ(row["ignored"], nullptr) << c.name;
  }
  // One row for each of the ten cases. Refused bodies carry no delivery hash, so none of them can
  // be taken for a repeat of another.
  EXPECT_EQ(event_count(integration), std::to_string(cases.size()));
}

// --- Deliveries that change no status ----------------------------------------------------------

TEST_F(JiraWebhookTest, ADeliveryWithoutAStatusChangeIsStoredAsIgnored) {
  const auto integration = add_integration("Ignored");
  // The comment body names the status "Done", which this rule matches, and the flag is linked to
  // its issue. If the stage still stays put, that is because nothing moved in Jira and not because
  // no rule or flag fitted.
  set_rules(integration, {{{"jiraStatus", "Done"}, {"action", "request"}}});
  const Uuid flag = add_linked_flag("ignored-flag", "PAY-130", {{*production_, "NOT_DEPLOYED"}});

  auto reply = deliver(integration, webhook_comment("PAY-130", "55"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(ordered_keys(reply.body),
            (std::vector<std::string>{"eventId", "results", "unknownEnvironments",
                                      "unknownFeatures", "ignored", "duplicate"}));
  const auto answer = reply.json();
  EXPECT_EQ(answer["ignored"], "no status change");
  EXPECT_EQ(answer["results"], json::array());
  EXPECT_EQ(answer["duplicate"], false);
  EXPECT_EQ(stage_status(flag, *production_), "NOT_DEPLOYED");
  const auto row = event_row(answer["eventId"].get<std::string>());
  EXPECT_EQ(row["ignored"], "no status change");
  EXPECT_EQ(row["jira_status"], "Done");  // the fields' status, though nothing moved
  EXPECT_EQ(row["delivery_hash"], nullptr);
  EXPECT_EQ(row["error"], nullptr);

  // Without a hash nothing repeats it: the same delivery is stored again, still not acted on.
  auto again = deliver(integration, webhook_comment("PAY-130", "55"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["duplicate"], false);
  EXPECT_NE(again.json()["eventId"], answer["eventId"]);
  EXPECT_EQ(event_count(integration), "2");
  // Checked after both deliveries, so it covers the second one, which was stored as new and might
  // otherwise have run the rules.
  EXPECT_EQ(changes_made(integration), "0");
}

// --- Repeats -----------------------------------------------------------------------------------

TEST_F(JiraWebhookTest, ARepeatedDeliveryAnswersTheFirstRowAndRunsNothing) {
  const auto integration = add_integration("Repeats");
  set_rules(integration, {{{"jiraStatus", "Done"}, {"action", "request"}}});
  const Uuid flag = add_linked_flag("repeat-flag", "PAY-140",
                                    {{*production_, "NOT_DEPLOYED"}, {*staging_, "NOT_DEPLOYED"}});

  auto first =
      deliver(integration, webhook_transition("PAY-140", "Done", {"production", "staging"}, 900));
  ASSERT_EQ(first.status, 200) << first.body;
  // One result per environment, so both labels were acted on before the repeat is tried.
  ASSERT_EQ(first.json()["results"].size(), 2u) << first.body;
  const auto changes = changes_made(integration);

  // The same change, its environment values in the other order and its changelog id as text.
  auto second =
      deliver(integration, webhook_transition("PAY-140", "Done", {"staging", "production"}, "900"));
  ASSERT_EQ(second.status, 200) << second.body;
  // A copy that can be changed: with the flag set back to false, all the rest, event id and
  // results included, must equal the first answer. This catches a repeat that answers with results
  // computed anew.
  auto repeated = second.json();
  EXPECT_EQ(repeated["duplicate"], true);
  repeated["duplicate"] = false;
  EXPECT_EQ(repeated, first.json());
  EXPECT_EQ(ordered_keys(second.body), ordered_keys(first.body));
  EXPECT_EQ(event_count(integration), "1");
  // The count was taken after the first run; equal now, it shows that the repeat ran no rule.
  EXPECT_EQ(changes_made(integration), changes);

  // Another changelog id is another delivery.
  auto other =
      deliver(integration, webhook_transition("PAY-140", "Done", {"production", "staging"}, 901));
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(other.json()["duplicate"], false);
  EXPECT_EQ(event_count(integration), "2");

  // Past the window the first delivery runs again.
  app_->execute(
      fmt::format("UPDATE jira_integration_events SET received_at = now() - interval '601 seconds' "
                  "WHERE integration_id = '{}'",
                  integration.id));
  // Moving received_at back spares the test a wait. The update aged the rows of both changelog
  // ids, so no recent row is left that could answer this delivery.
  auto late =
      deliver(integration, webhook_transition("PAY-140", "Done", {"production", "staging"}, 900));
  ASSERT_EQ(late.status, 200) << late.body;
  EXPECT_EQ(late.json()["duplicate"], false);
  EXPECT_NE(late.json()["eventId"], first.json()["eventId"]);
  // The late run adds a row and leaves the older two in place, so the history of deliveries is
  // kept.
  EXPECT_EQ(event_count(integration), "3");
  (void)flag;
}

TEST_F(JiraWebhookTest, IdenticalDeliveriesArrivingTogetherRunTheRulesOnce) {
  const auto integration = add_integration("Together");
  set_rules(integration, {{{"jiraStatus", "Done"}, {"action", "request"}}});
  // Whether requests really overlap is up to the scheduler, so one round could pass by luck. Each
  // round has its own issue, PAY-150 to PAY-153, and its own flag; with a shared issue, the first
  // round's row would answer all later rounds as repeats.
  constexpr int kRounds = 4;
  constexpr int kDeliveries = 10;
  for (int round = 0; round < kRounds; ++round) {
    const std::string issue = fmt::format("PAY-15{}", round);
    const Uuid flag = add_linked_flag(fmt::format("together-flag-{}", round), issue,
                                      {{*production_, "NOT_DEPLOYED"}});
    const std::string body = webhook_transition(issue, "Done", {"production"}, 777).dump();
    const auto changes_before = changes_made(integration);

    // Every connection open before any delivery is sent, then all sent at once.
    std::vector<HttpClient> clients;
    // The vector is filled completely before a thread takes a reference into it, since a later
    // push_back could move the clients. The health request makes each client connect now, so that
    // connecting does not spread out the deliveries.
    for (int i = 0; i < kDeliveries; ++i) {
      clients.push_back(app_->client());
      ASSERT_EQ(clients.back().get("/api/v1/health").status, 200);
    }
    // The count must equal the number of tasks: with fewer arrivals than the latch expects, those
    // waiting would never go on.
    std::latch start(kDeliveries);
    std::vector<std::future<HttpReply>> replies;
    for (auto& client : clients) {
      // std::launch::async gives each task its own thread. A deferred task would start only in
      // get(), then wait at the latch for others not yet started, and the test would hang.
      // Capturing by reference holds here because `client` refers to an element of the vector, and
      // the futures, declared last, wait for their threads before the latch and the clients go.
      replies.push_back(std::async(std::launch::async, [&] {
        start.arrive_and_wait();
        return client.request("POST", events_path(integration.id),
                              {{"X-Quorvel-Jira-Secret", integration.secret}}, body);
      }));
    }
    // Replies are collected in the order of sending, and any of them may be the one that ran the
    // rules. The first one read sets the event id, whether or not it is a duplicate, and the
    // others must name the same row.
    int first_deliveries = 0;
    std::optional<json> event_id;
    for (auto& pending : replies) {
      const auto reply = pending.get();
      ASSERT_EQ(reply.status, 200) << reply.body;
      const auto answer = reply.json();
      if (answer["duplicate"] == false) ++first_deliveries;
      if (!event_id) event_id = answer["eventId"];
      EXPECT_EQ(answer["eventId"], *event_id) << "round " << round;
    }
    EXPECT_EQ(first_deliveries, 1) << "round " << round;
    // Each round leaves exactly one row, so after round 0 there is 1 and after round 3 there are
    // 4.
    EXPECT_EQ(event_count(integration), std::to_string(round + 1)) << "round " << round;

    // One run changed the stage: its result is the one stored, and no second run left a
    // result or a record of its own.
    const auto row = event_row(event_id->get<std::string>());
    ASSERT_EQ(row["results"].size(), 1u) << row.dump();
    EXPECT_EQ(row["results"][0]["outcome"], "applied");
    EXPECT_EQ(row["results"][0]["from"], "NOT_DEPLOYED");
    EXPECT_EQ(row["results"][0]["to"], stage_status(flag, *production_));
    // Taken before one more, later delivery of the same body, which must be a duplicate and leave
    // the count as it is.
    const auto single_run = changes_made(integration);
    EXPECT_NE(single_run, changes_before);
    auto after = deliver(integration, body, {{"X-Quorvel-Jira-Secret", integration.secret}});
    EXPECT_EQ(after.json()["duplicate"], true);
    EXPECT_EQ(changes_made(integration), single_run);
  }
}

// --- A failed rule run -------------------------------------------------------------------------

TEST_F(JiraWebhookTest, AFailedRuleRunIsStoredWithItsErrorAndRunsAgainWhenRetried) {
  const auto integration = add_integration("Failing");
  set_rules(integration, {{{"jiraStatus", "Done"}, {"action", "request"}}});
  const Uuid flag = add_linked_flag("failing-flag", "PAY-160", {{*production_, "NOT_DEPLOYED"}});
  // Comments are switched on so that the lack of a job after the failure means something: a failed
  // run reports nothing to Jira, while the retry below queues its one job.
  write_back_comments(integration, true, true);
  const std::string body = automation_issue("PAY-160", "Done", {"production"}).dump();

  // The links cannot be read while their table is away.
  app_->execute("ALTER TABLE feature_external_links RENAME TO feature_external_links_away");
  // In place before the delivery, so that the error logged while it is handled is captured.
  LogCapture logs;
  auto failed = deliver(integration, body, {{"X-Quorvel-Jira-Secret", integration.secret}});
  // Put back before the first check. A failed ASSERT leaves the test at once, and with the table
  // still away the later tests of the suite would fail too.
  app_->execute("ALTER TABLE feature_external_links_away RENAME TO feature_external_links");
  expect_error(failed, 500, "internal", "event processing failed");
  // The caller gets a general message. The table's name in the answer would mean that the
  // database's own error text had been passed through.
  EXPECT_EQ(failed.body.find("feature_external_links"), std::string::npos) << failed.body;
  const auto rows = json_value(fmt::format(
      "SELECT json_agg(row_to_json(e)) FROM jira_integration_events e WHERE integration_id = "
      "'{}'",
      integration.id));
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  const auto& row = rows[0];
  EXPECT_EQ(row["error"], "Database error occurred");
  // The failed row does keep its hash, so the hash alone cannot decide what is a repeat: a row
  // with an error must not answer for the delivery.
  EXPECT_EQ(row["delivery_hash"], logic::delivery_hash("PAY-160", "Done", {"production"},
                                                       "2026-12-19T10:00:00.000+0000"));
  EXPECT_EQ(row["issue_key"], "PAY-160");
  EXPECT_EQ(row["results"], json::array());
  EXPECT_TRUE(logs.contains(spdlog::level::err,
                            fmt::format("Jira integration {}: event processing failed: Database "
                                        "error occurred",
                                        integration.id)));
  EXPECT_EQ(jobs(integration), json::array());
  EXPECT_EQ(stage_status(flag, *production_), "NOT_DEPLOYED");

  // Jira's retry is no duplicate of the failed row.
  auto retried = deliver(integration, body, {{"X-Quorvel-Jira-Secret", integration.secret}});
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(retried.json()["duplicate"], false);
  EXPECT_EQ(retried.json()["results"][0]["outcome"], "applied");
  // The failed row stays beside the one of the successful retry, so the failure can still be
  // looked up.
  EXPECT_EQ(event_count(integration), "2");
  EXPECT_EQ(jobs(integration).size(), 1u);
}

TEST_F(JiraWebhookTest, RulesThatCannotBeReadLeaveNoRowForTheRetryToRepeat) {
  const auto integration = add_integration("Unreadable rules");
  set_rules(integration, {{{"jiraStatus", "Done"}, {"action", "request"}}});
  const Uuid flag =
      add_linked_flag("unread-rules-flag", "PAY-162", {{*production_, "NOT_DEPLOYED"}});
  const std::string body = automation_issue("PAY-162", "Done", {"production"}).dump();

  app_->execute("ALTER TABLE jira_status_rules RENAME TO jira_status_rules_away");
  auto failed = deliver(integration, body, {{"X-Quorvel-Jira-Secret", integration.secret}});
  // The table returns before any check, so a failing expectation cannot leave the other tests
  // without rules.
  app_->execute("ALTER TABLE jira_status_rules_away RENAME TO jira_status_rules");
  expect_error(failed, 500, "internal", "Internal server error");
  EXPECT_EQ(failed.body.find("jira_status_rules"), std::string::npos) << failed.body;
  // Here the failure left nothing behind, unlike the unreadable links, which left a row with an
  // error. Reading the rules must therefore either come before the row is stored or take the row
  // away with it when it fails.
  EXPECT_EQ(event_count(integration), "0");
  EXPECT_EQ(stage_status(flag, *production_), "NOT_DEPLOYED");

  // A row left behind would answer the retry as a duplicate, and the rules would never run.
  auto retried = deliver(integration, body, {{"X-Quorvel-Jira-Secret", integration.secret}});
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(retried.json()["duplicate"], false);
  ASSERT_EQ(retried.json()["results"].size(), 1u) << retried.body;
  EXPECT_EQ(retried.json()["results"][0]["outcome"], "applied");
  EXPECT_NE(stage_status(flag, *production_), "NOT_DEPLOYED");
  EXPECT_EQ(event_count(integration), "1");
}

TEST_F(JiraWebhookTest, ARunWhoseOutcomeCannotBeWrittenIsNotRunAgainByTheRetry) {
  const auto integration = add_integration("Unrecorded");
  set_rules(integration, {{{"jiraStatus", "Done"}, {"action", "request"}}});
  const Uuid flag = add_linked_flag("unrecorded-flag", "PAY-165", {{*production_, "NOT_DEPLOYED"}});
  const std::string body = automation_issue("PAY-165", "Done", {"production"}).dump();

  // The store refuses every change to a stored event while the trigger is in place.
  app_->execute(
      "CREATE FUNCTION refuse_event_update() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'event rows are read-only'; END $$");
  // The trigger fires on UPDATE alone. Storing the new row still works and so do the rules; what
  // fails is writing the outcome into that row, which is the very moment the test needs.
  app_->execute(
      "CREATE TRIGGER refuse_event_update BEFORE UPDATE ON jira_integration_events "
      "FOR EACH ROW EXECUTE FUNCTION refuse_event_update()");
  auto failed = deliver(integration, body, {{"X-Quorvel-Jira-Secret", integration.secret}});
  // The trigger goes first because PostgreSQL will not drop a function that a trigger still uses.
  // Both go before the checks, since other tests update event rows as well.
  app_->execute("DROP TRIGGER refuse_event_update ON jira_integration_events");
  app_->execute("DROP FUNCTION refuse_event_update()");
  expect_error(failed, 500, "internal", "Internal server error");
  EXPECT_EQ(failed.body.find("read-only"), std::string::npos) << failed.body;
  // The rules ran before the failed write: the stage moved, and the row stored ahead of them
  // stands for the delivery.
  const auto moved_to = stage_status(flag, *production_);
  EXPECT_NE(moved_to, "NOT_DEPLOYED");
  // Counted after the failed delivery, when the rules have already run once. The retry must leave
  // this number and the stage as they are.
  const auto changes = changes_made(integration);
  ASSERT_EQ(event_count(integration), "1");

  // Jira retries: the delivery is known, so nothing runs twice.
  auto retried = deliver(integration, body, {{"X-Quorvel-Jira-Secret", integration.secret}});
  ASSERT_EQ(retried.status, 200) << retried.body;
  // The difference from a failed run is what the row says: there an error was stored and the retry
  // ran again, here none could be written, so the row counts as the delivery's first handling.
  // Running again could apply a change twice.
  EXPECT_EQ(retried.json()["duplicate"], true);
  EXPECT_EQ(changes_made(integration), changes);
  EXPECT_EQ(stage_status(flag, *production_), moved_to);
  EXPECT_EQ(event_count(integration), "1");
}

// --- The comment job ---------------------------------------------------------------------------

TEST_F(JiraWebhookTest, WriteBackCommentsQueueOneJobThatReportsTheRun) {
  const auto integration = add_integration("Commented", {{"featureKeyField", "customfield_10043"}});
  // Two rules for one status, so one flag in one environment gives two results, in the order of
  // the rules: the request is applied, the approval refused.
  set_rules(integration, {{{"jiraStatus", "Done"}, {"action", "request"}},
                          {{"jiraStatus", "Done"}, {"action", "approve"}}});
  add_linked_flag("commented-flag", "PAY-170", {{*production_, "NOT_DEPLOYED"}});
  write_back_comments(integration, true, true);

  // "moon" is no environment of the team and "ghost-flag", in the custom field the integration was
  // told to read, no flag. Neither stops the run; both are reported next to the results for the
  // linked flag.
  json body = automation_issue("PAY-170", "Done", {"production", "moon"});
  body["fields"]["customfield_10043"] = json::array({"ghost-flag"});
  auto reply = deliver(integration, body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto answer = reply.json();
  ASSERT_EQ(answer["results"].size(), 2u) << reply.body;
  EXPECT_EQ(answer["unknownEnvironments"], json::array({"moon"}));
  EXPECT_EQ(answer["unknownFeatures"], json::array({"ghost-flag"}));

  const auto queued = jobs(integration);
  ASSERT_EQ(queued.size(), 1u) << queued.dump();
  const auto& job = queued[0];
  EXPECT_EQ(job["kind"], "comment");
  EXPECT_EQ(job["issue_key"], "PAY-170");
  // The comment speaks for the whole delivery, which may touch several flags, so the job names no
  // single one.
  EXPECT_EQ(job["feature_id"], nullptr);
  EXPECT_EQ(job["status"], "pending");
  // The key is derived from the event, which ties the job to one stored delivery: a second job for
  // the same event would carry the same key.
  EXPECT_EQ(job["dedupe_key"], "event:" + answer["eventId"].get<std::string>());
  // The second rule is refused: the environment does not take Jira's word as approval.
  EXPECT_EQ(answer["results"][1]["outcome"], "refused");
  // The lines are compared in full and in order: the status as a heading, one line per result,
  // then the unknown environments and the unknown flags. A change in wording is a change in what
  // people read in Jira.
  EXPECT_EQ(
      job["payload"],
      (json{{"lines",
             {"Quorvel: Jira status 'Done'", "commented-flag \u00b7 production: request applied",
              "commented-flag \u00b7 production: approve refused: environment not approved "
              "by Jira",
              "Unknown environment values: moon", "Unknown features: ghost-flag"}}}));

  // The repeat queues nothing more.
  auto repeated = deliver(integration, body);
  EXPECT_EQ(repeated.json()["duplicate"], true);
  EXPECT_EQ(jobs(integration).size(), 1u);
}

TEST_F(JiraWebhookTest, NoCommentJobWithoutWriteBackCommentsOrAnythingToReport) {
  struct Case {
    std::string name;
    bool writeback;
    bool comments;
    json labels;
    bool linked;
    std::size_t jobs;
  };
  // The first two cases have something to report and turn off one switch each. In the third the
  // environment is known but no flag is linked, so there are neither results nor unknown names. In
  // the fourth an unknown environment is enough for a job even without a result.
  const std::vector<Case> cases{
      {"write-back off", false, true, {"production"}, true, 0},
      {"comments off", true, false, {"production"}, true, 0},
      {"nothing to report", true, true, {"production"}, false, 0},
      {"only an unknown environment", true, true, {"moon"}, false, 1},
      {"results to report", true, true, {"production"}, true, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The number goes up here, before the other names are built, so one case uses the same number
    // throughout: "Quiet 1", PAY-181 and quiet-flag-1.
    const auto integration = add_integration(fmt::format("Quiet {}", ++n));
    set_rules(integration, {{{"jiraStatus", "Done"}, {"action", "request"}}});
    const std::string issue = fmt::format("PAY-18{}", n);
    if (c.linked) {
      add_linked_flag(fmt::format("quiet-flag-{}", n), issue, {{*production_, "NOT_DEPLOYED"}});
    }
    write_back_comments(integration, c.writeback, c.comments);
    auto reply = deliver(integration, automation_issue(issue, "Done", c.labels));
    ASSERT_EQ(reply.status, 200) << c.name << ": " << reply.body;
    EXPECT_EQ(jobs(integration).size(), c.jobs) << c.name;
  }
}

// --- The rate limit ----------------------------------------------------------------------------

// An application of its own, with two deliveries a minute per integration, so that the shared
// bucket of unknown integrations starts full too.
class JiraWebhookLimitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A burst of 2 lets two deliveries through at once, and a refill of one a minute is too slow
    // to matter within a test. Raising either value breaks the tests that expect the third
    // delivery to be refused.
    app_ = new TestApp(TestAppOptions{.configure = [](config::Config& config) {
      config.jira.inbound_per_minute = 1;
      config.jira.inbound_burst = 2;
    }});
    team_ = new Uuid(team_member_fixture::add_team(*app_, "Limits"));
    admin_ = new std::string(app_->admin_token());
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete team_;
    delete app_;
  }

  // Unlike the other suite's helper, this one takes the enabled state directly, because the limits
  // of a switched-off integration are tested as well.
  Integration add_integration(std::string_view name, bool enabled = true) {
    auto reply = app_->request(
        "POST", fmt::format("/api/v1/teams/{}/jira-integrations", team_->to_string()), *admin_,
        json{{"name", name}, {"environmentField", "labels"}, {"enabled", enabled}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    const auto answer = reply.json();
    return Integration{answer["integration"]["id"], answer["secret"],
                       answer["integration"]["actorUserId"]};
  }
  // Id and secret are separate, so a test can pair any id with any secret. `ref` becomes the
  // changelog id and tells the deliveries apart; the body is a comment event, so an accepted one
  // is stored without running rules.
  HttpReply deliver(std::string_view id, std::string_view secret, std::string_view ref) {
    return app_->client().request("POST", events_path(id),
                                  {{"X-Quorvel-Jira-Secret", std::string(secret)}},
                                  webhook_comment("LIM-1", ref).dump());
  }
  // Counts the rows of all integrations, so it also notices one written for an unknown id.
  std::string rows() {
    return app_->scalar("SELECT count(*) FROM jira_integration_events").value_or("");
  }

  // Returns nothing, so ASSERT_TRUE can stop it before an absent header is read. Retry-After must
  // be a whole number of seconds, at least 1: a 0 would invite the sender to come back at once.
  static void expect_limited(const HttpReply& reply) {
    expect_error(reply, 429, "rate_limited", "Too many requests");
    const auto retry_after = reply.header("retry-after");
    ASSERT_TRUE(retry_after.has_value()) << reply.body;
    EXPECT_GE(std::stoi(*retry_after), 1) << *retry_after;
  }

  static TestApp* app_;
  static Uuid* team_;
  static std::string* admin_;
};

TestApp* JiraWebhookLimitTest::app_ = nullptr;
Uuid* JiraWebhookLimitTest::team_ = nullptr;
std::string* JiraWebhookLimitTest::admin_ = nullptr;

TEST_F(JiraWebhookLimitTest, TheIntegrationsLimitIsSpentByTheDeliveriesThatProveThemselves) {
  const auto integration = add_integration("Busy");
  // The failed attempt comes first on purpose. If it were charged to the integration, its two
  // units would be down to one and delivery "3" would be refused; as it is, "2" and "3" use them
  // up and "4" meets the limit.
  expect_error(deliver(integration.id, "wrong", "1"), 401, "unauthorized", kRefusal);
  ASSERT_EQ(deliver(integration.id, integration.secret, "2").status, 200);
  ASSERT_EQ(deliver(integration.id, integration.secret, "3").status, 200);
  const auto stored = rows();
  // Over the quota the right secret is refused; a wrong one gets the one refusal as before.
  expect_limited(deliver(integration.id, integration.secret, "4"));
  // The proof is judged before the quota is reported, so a sender without the secret cannot learn
  // that the integration exists and is busy.
  expect_error(deliver(integration.id, "wrong", "5"), 401, "unauthorized", kRefusal);
  EXPECT_EQ(rows(), stored);
  // Other integrations keep their own quota.
  const auto quiet = add_integration("Quiet");
  EXPECT_EQ(deliver(quiet.id, quiet.secret, "6").status, 200);
}

TEST_F(JiraWebhookLimitTest, UnknownAndDisabledIntegrationsShareOneBucket) {
  const auto disabled = add_integration("Off", false);
  const auto stored = rows();
  // The shared bucket holds ten.
  for (int i = 0; i < 10; ++i) {
    // Even rounds use the disabled integration and odd ones a fresh unknown id, five of each. With
    // separate buckets neither kind would have come near ten, so the refusals that follow show
    // that they share one. Another test in this suite that sends to unknown ids would take from
    // the same ten.
    const auto id = i % 2 == 0 ? disabled.id : Uuid::v4().to_string();
    expect_error(deliver(id, disabled.secret, std::to_string(i)), 401, "unauthorized", kRefusal);
  }
  expect_limited(deliver(disabled.id, disabled.secret, "10"));
  expect_limited(deliver(Uuid::v4().to_string(), "any", "11"));
  // Neither the plain refusals nor the limited ones stored a row.
  EXPECT_EQ(rows(), stored);

  // A switched-off integration never spent its own bucket: switched on, its quota is whole.
  app_->execute(
      fmt::format("UPDATE jira_integrations SET enabled = TRUE WHERE id = '{}'", disabled.id));
  // The quota of two is untouched: "12" and "13" pass and "14" is limited. Now that the
  // integration is enabled, the exhausted shared bucket no longer applies to it.
  EXPECT_EQ(deliver(disabled.id, disabled.secret, "12").status, 200);
  EXPECT_EQ(deliver(disabled.id, disabled.secret, "13").status, 200);
  expect_limited(deliver(disabled.id, disabled.secret, "14"));
}

// A suite (and so an application) of its own: its sender spends its quota of failures.
class JiraWebhookSenderLimitTest : public JiraWebhookLimitTest {};

// The inherited set-up runs again for this suite and starts a fresh application. The static
// pointers are those of the parent class, which works because gtest finishes one suite, tear-down
// included, before it starts the next.
TEST_F(JiraWebhookSenderLimitTest, WrongSecretsSpendTheSendersQuotaNeverTheIntegrations) {
  const auto integration = add_integration("Guessed");
  const auto stored = rows();
  // A sender that keeps failing is held up in the end, long after the integration's own two
  // deliveries would have been spent.
  int failures = 0;
  std::optional<HttpReply> limited;
  // The bound of 200 makes a missing limit end in a failed check instead of an endless loop.
  for (int i = 0; i < 200 && !limited; ++i) {
    auto reply = deliver(integration.id, "wrong", std::to_string(i));
    if (reply.status == 429) {
      limited = std::move(reply);
    } else {
      expect_error(reply, 401, "unauthorized", kRefusal);
      // Counts the plain refusals before the first 429; that last reply is not included.
      ++failures;
    }
  }
  ASSERT_TRUE(limited.has_value()) << "200 wrong secrets, none refused for their number";
  expect_limited(*limited);
  // A lower bound, not the exact quota. It shows that the limit met here is not the integration's
  // own, which would have run out after two.
  EXPECT_GE(failures, 30);
  EXPECT_EQ(rows(), stored);

  // The integration's quota is whole for the deliveries that prove themselves, even from the
  // address that failed.
  EXPECT_EQ(deliver(integration.id, integration.secret, "a").status, 200);
  // With the delivery before it, this spends the integration's two units, and the next one is
  // limited by the integration's quota. None of the wrong secrets above was charged to it.
  EXPECT_EQ(deliver(integration.id, integration.secret, "b").status, 200);
  expect_limited(deliver(integration.id, integration.secret, "c"));
}

}  // namespace
}  // namespace quorvel::testing::jira_webhook_test
