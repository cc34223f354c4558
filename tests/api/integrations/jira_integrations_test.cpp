// The Jira integration endpoints over HTTP through the whole chain: the one view of an
// integration and its key order, the reads by id and by team with their refusals, creation with
// every field's rule in order and nothing stored on a refusal, base URLs that would carry
// credentials, a query or a fragment, the activity record of a creation, and secrets that never
// show in an answer or a record.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/integrations/jira_suite_fixture.hpp"
#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "crypto/hash.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::jira_integrations_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::ordered_keys;
using team_member_fixture::quoted;

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

const std::vector<std::string> kViewKeys = {"id",
                                            "teamId",
                                            "name",
                                            "jiraBaseUrl",
                                            "environmentField",
                                            "environmentAliases",
                                            "jiraApprovedEnvironmentIds",
                                            "featureKeyField",
                                            "actorUserId",
                                            "enabled",
                                            "writeback",
                                            "hasNativeWebhookSecret",
                                            "createdAt",
                                            "updatedAt"};
const std::vector<std::string> kWritebackKeys = {"enabled",     "comments",     "remoteLink",
                                                 "authKind",    "accountEmail", "hasCredential",
                                                 "pausedReason"};

class JiraIntegrationsTest : public jira_suite_fixture::JiraSuiteTest {
 protected:
  static void SetUpTestSuite() {
    open_suite();
    production_ = new Uuid(add_environment(*team_, "production"));
    staging_ = new Uuid(add_environment(*team_, "staging"));
    foreign_ = new Uuid(add_environment(*other_team_, "search-production"));
  }

  static Uuid add_environment(const Uuid& team, std::string_view name) {
    return team_member_fixture::add_environment(*app_, team, name);
  }

  HttpReply create(const Uuid& team, const json& body, const std::string& token) {
    return create_at(team.to_string(), body, token);
  }
  HttpReply create_at(std::string_view team, const json& body, const std::string& token) {
    return app_->request("POST", fmt::format("/api/v1/teams/{}/jira-integrations", team), token,
                         body);
  }
  HttpReply get(std::string_view id, const std::string& token) {
    return app_->request("GET", fmt::format("/api/v1/jira-integrations/{}", id), token);
  }
  HttpReply list(std::string_view team, const std::string& token) {
    return app_->request("GET", fmt::format("/api/v1/teams/{}/jira-integrations", team), token);
  }

  // An integration made through the endpoint by the administrator; its answer.
  json add_integration(const Uuid& team, json body) {
    auto reply = create(team, body, tokens_->admin);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json();
  }

  std::string value(const std::string& sql) { return app_->scalar(sql).value_or("<null>"); }
  // Integrations, shadow users and creation records: what a refused creation must not add to.
  std::string stored_counts() {
    return value(
        "SELECT (SELECT count(*) FROM jira_integrations) || '/' || "
        "(SELECT count(*) FROM users WHERE username LIKE 'jira-integration-%') || '/' || "
        "(SELECT count(*) FROM activity_log WHERE activity_type = 'jira_integration_created')");
  }
};

TEST_F(JiraIntegrationsTest, AMinimalCreationAnswersTheViewAndTheSecretOnce) {
  const Uuid team = team_member_fixture::add_team(*app_, "Minimal");
  auto reply =
      create(team, {{"name", "Minimal Jira"}, {"environmentField", "labels"}}, tokens_->admin);
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(ordered_keys(reply.body), (std::vector<std::string>{"integration", "secret"}));
  EXPECT_EQ(ordered_keys(reply.body, "integration"), kViewKeys);
  const auto answer = reply.json();
  const auto& view = answer["integration"];
  EXPECT_EQ(view["teamId"], team.to_string());
  EXPECT_EQ(view["name"], "Minimal Jira");
  EXPECT_EQ(view["jiraBaseUrl"], nullptr);
  EXPECT_EQ(view["environmentField"], "labels");
  EXPECT_EQ(view["environmentAliases"], json::object());
  EXPECT_EQ(view["jiraApprovedEnvironmentIds"], json::array());
  EXPECT_EQ(view["featureKeyField"], nullptr);
  EXPECT_EQ(view["enabled"], true);
  EXPECT_EQ(view["hasNativeWebhookSecret"], false);
  EXPECT_EQ(view["writeback"], (json{{"enabled", false},
                                     {"comments", true},
                                     {"remoteLink", true},
                                     {"authKind", nullptr},
                                     {"accountEmail", nullptr},
                                     {"hasCredential", false},
                                     {"pausedReason", nullptr}}));
  EXPECT_TRUE(view["createdAt"].get<std::string>().ends_with("Z")) << view["createdAt"];

  const std::string secret = answer["secret"];
  EXPECT_EQ(secret.size(), 43u);
  EXPECT_TRUE(std::ranges::all_of(secret, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
  })) << secret;
  const std::string id = view["id"];
  EXPECT_EQ(value(fmt::format("SELECT secret_hash FROM jira_integrations WHERE id = '{}'", id)),
            crypto::sha256_hex(secret));
  // The shadow user is the integration's own and cannot sign in.
  EXPECT_EQ(value(fmt::format("SELECT username || '/' || enabled FROM users WHERE id = '{}'",
                              view["actorUserId"].get<std::string>())),
            "jira-integration-" + id + "/true");

  // A read shows the same view, and never the secret again.
  auto read = get(id, tokens_->admin);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json(), view);
  EXPECT_EQ(read.body.find(secret), std::string::npos);
}

TEST_F(JiraIntegrationsTest, TheViewShowsEveryStoredSettingButNoSecret) {
  const Uuid team = team_member_fixture::add_team(*app_, "Viewed");
  const Uuid production = add_environment(team, "prod-env");
  const Uuid qa = add_environment(team, "qa-env");
  auto created = add_integration(
      team, {{"name", "Viewed"},
             {"environmentField", "customfield_10042"},
             {"jiraBaseUrl", "https://jira.example.com/base"},
             {"featureKeyField", "summary"},
             {"environmentAliases",
              {{"prod", production.to_string()},
               {"Production", production.to_string()},
               {"QA", qa.to_string()}}},
             {"jiraApprovedEnvironmentIds", {qa.to_string(), production.to_string()}}});
  const std::string id = created["integration"]["id"];
  const std::string secret = created["secret"];
  // Write-back and the native webhook secret as their own endpoints would leave them.
  app_->execute(fmt::format(
      "UPDATE jira_integrations SET writeback_enabled = TRUE, writeback_comments = FALSE, "
      "jira_auth_kind = 'cloud_basic', jira_account_email = 'bot@example.com', "
      "jira_credential_enc = 'c2VhbGVkLWNyZWRlbnRpYWw=', writeback_paused_reason = 'Jira "
      "answered 401', native_webhook_secret_enc = 'c2VhbGVkLXdlYmhvb2s=' WHERE id = '{}'",
      id));

  auto reply = get(id, tokens_->admin);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(ordered_keys(reply.body), kViewKeys);
  EXPECT_EQ(ordered_keys(reply.body, "writeback"), kWritebackKeys);
  // Upper-case letters sort before lower-case ones; keys keep their case.
  EXPECT_EQ(ordered_keys(reply.body, "environmentAliases"),
            (std::vector<std::string>{"Production", "QA", "prod"}));
  const auto view = reply.json();
  EXPECT_EQ(view["jiraBaseUrl"], "https://jira.example.com/base");
  EXPECT_EQ(view["featureKeyField"], "summary");
  EXPECT_EQ(view["environmentAliases"]["QA"], qa.to_string());
  EXPECT_EQ(view["jiraApprovedEnvironmentIds"], (json{qa.to_string(), production.to_string()}));
  EXPECT_EQ(view["hasNativeWebhookSecret"], true);
  EXPECT_EQ(view["writeback"], (json{{"enabled", true},
                                     {"comments", false},
                                     {"remoteLink", true},
                                     {"authKind", "cloud_basic"},
                                     {"accountEmail", "bot@example.com"},
                                     {"hasCredential", true},
                                     {"pausedReason", "Jira answered 401"}}));
  const auto hash =
      value(fmt::format("SELECT secret_hash FROM jira_integrations WHERE id = '{}'", id));
  auto listed = list(team.to_string(), tokens_->admin);
  for (const auto& body : {reply.body, listed.body}) {
    for (const auto& hidden : {secret, hash, std::string("c2VhbGVkLWNyZWRlbnRpYWw="),
                               std::string("c2VhbGVkLXdlYmhvb2s=")}) {
      EXPECT_EQ(body.find(hidden), std::string::npos) << hidden;
    }
  }
}

TEST_F(JiraIntegrationsTest, ReadsRefuseBadIdsAndNameUnknownOnesInLowerCase) {
  expect_error(get("not-a-uuid", tokens_->admin), 400, "invalid_input", "invalid integration id");
  expect_error(list("not-a-uuid", tokens_->admin), 400, "invalid_input", "invalid team id");
  const std::string unknown = "a3c1e0f2-4b5d-4e6f-8a7b-9c0d1e2f3a4b";
  std::string upper = unknown;
  std::ranges::transform(upper, upper.begin(), [](char c) { return std::toupper(c); });
  std::string simple = unknown;
  std::erase(simple, '-');
  for (const auto& spelled : {unknown, upper, simple, "{" + unknown + "}"}) {
    expect_error(get(spelled, tokens_->admin), 404, "not_found",
                 "Jira integration " + unknown + " not found");
  }
  // A team without integrations, or no team at all, lists none.
  for (const auto& team : {team_member_fixture::add_team(*app_, "Empty").to_string(), unknown}) {
    auto reply = list(team, tokens_->admin);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), (json{{"items", json::array()}}));
  }
}

TEST_F(JiraIntegrationsTest, ATeamsIntegrationsAreListedByName) {
  const Uuid team = team_member_fixture::add_team(*app_, "Listed");
  const auto beta = add_integration(team, {{"name", "beta"}, {"environmentField", "labels"}});
  const auto alpha = add_integration(team, {{"name", "Alpha"}, {"environmentField", "labels"}});
  add_integration(*other_team_, {{"name", "Elsewhere"}, {"environmentField", "labels"}});
  auto reply = list(team.to_string(), tokens_->admin);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(keys_of(reply.json()), std::vector<std::string>{"items"});
  EXPECT_EQ(reply.json()["items"], (json{alpha["integration"], beta["integration"]}));
}

TEST_F(JiraIntegrationsTest, OnlyAdministratorsAndTheTeamsTeamAdminsReachThem) {
  const auto created =
      add_integration(*team_, {{"name", "Guarded"}, {"environmentField", "labels"}});
  const std::string id = created["integration"]["id"];
  struct Caller {
    std::string name;
    std::string token;
    unsigned status;  // of the reads; a creation answers 201 where they answer 200
  };
  const std::vector<Caller> callers = {
      {"team admin of the team", tokens_->team_admin, 200},
      {"member without Team Admin", tokens_->member, 403},
      {"Team Admin of another team", tokens_->outsider, 403},
      {"nobody", "", 401},
  };
  for (const auto& caller : callers) {
    const auto token = caller.token.empty() ? std::optional<std::string_view>()
                                            : std::optional<std::string_view>(caller.token);
    EXPECT_EQ(app_->request("GET", "/api/v1/jira-integrations/" + id, token).status, caller.status)
        << caller.name;
    EXPECT_EQ(
        app_->request("GET", "/api/v1/teams/" + team_->to_string() + "/jira-integrations", token)
            .status,
        caller.status)
        << caller.name;
    const auto before = stored_counts();
    const auto made =
        app_->request("POST", "/api/v1/teams/" + team_->to_string() + "/jira-integrations", token,
                      json{{"name", "By " + caller.name}, {"environmentField", "labels"}});
    EXPECT_EQ(made.status, caller.status == 200 ? 201u : caller.status) << caller.name;
    if (made.status != 201) {
      EXPECT_EQ(stored_counts(), before) << caller.name;
    }
  }
}

TEST_F(JiraIntegrationsTest, EachFieldsRuleRefusesWithItsTextAndStoresNothing) {
  const std::string production = production_->to_string();
  const std::string foreign = foreign_->to_string();
  const json base = {{"name", "Refused"}, {"environmentField", "labels"}};
  struct Case {
    std::string what;
    json changes;
    std::string message;
  };
  const std::string field_rule =
      " must be 'labels', a custom field id such as 'customfield_10042' or a system field name "
      "made of a-z and _";
  const std::vector<Case> cases = {
      {"blank name", {{"name", "   "}}, "name must be 1 to 100 characters"},
      {"long name", {{"name", std::string(101, 'n')}}, "name must be 1 to 100 characters"},
      {"long url",
       {{"jiraBaseUrl", "https://jira.example.com/" + std::string(2048, 'a')}},
       "url must be at most 2048 characters"},
      {"no url", {{"jiraBaseUrl", "jira example"}}, "url must be a valid URL"},
      {"ftp url", {{"jiraBaseUrl", "ftp://jira.example.com"}}, "url must be an http or https URL"},
      {"upper-case field", {{"environmentField", "Labels"}}, "environmentField" + field_rule},
      {"empty field", {{"environmentField", ""}}, "environmentField" + field_rule},
      {"bare custom field",
       {{"environmentField", "customfield_"}},
       "environmentField" + field_rule},
      {"spaced field", {{"environmentField", "fix versions"}}, "environmentField" + field_rule},
      {"bad feature key field",
       {{"featureKeyField", "customfield_1x"}},
       "featureKeyField" + field_rule},
      {"blank alias key",
       {{"environmentAliases", {{" ", production}}}},
       "environmentAliases keys must be 1 to 100 characters"},
      {"alias repeated ignoring case",
       {{"environmentAliases", {{"Prod", production}, {"prod ", production}}}},
       "environmentAliases has 'prod' more than once (keys are compared ignoring case)"},
      {"alias of another team",
       {{"environmentAliases", {{"Prod", foreign}}}},
       "environmentAliases: '" + foreign + "' is not an environment of this team"},
      {"approved id of another team",
       {{"jiraApprovedEnvironmentIds", {production, foreign}}},
       "jiraApprovedEnvironmentIds: '" + foreign + "' is not an environment of this team"},
      {"approved id that is no UUID",
       {{"jiraApprovedEnvironmentIds", {" nope "}}},
       "jiraApprovedEnvironmentIds: ' nope ' is not an environment of this team"},
      // Several faults: the first in the rules' order is reported.
      {"name before field",
       {{"name", ""}, {"environmentField", "Bad"}},
       "name must be 1 to 100 characters"},
      {"url before field",
       {{"jiraBaseUrl", "ftp://x"}, {"environmentField", "Bad"}},
       "url must be an http or https URL"},
      {"link rules before the base URL's components",
       {{"jiraBaseUrl", "ftp://admin@x"}},
       "url must be an http or https URL"},
      {"base URL's components before field",
       {{"jiraBaseUrl", "https://admin@x"}, {"environmentField", "Bad"}},
       "Jira base URL must not contain credentials, a query or a fragment"},
      {"feature key field before aliases",
       {{"featureKeyField", "Bad"}, {"environmentAliases", {{"x", foreign}}}},
       "featureKeyField" + field_rule},
      {"aliases before approved ids",
       {{"environmentAliases", {{"x", foreign}}}, {"jiraApprovedEnvironmentIds", {"nope"}}},
       "environmentAliases: '" + foreign + "' is not an environment of this team"},
  };
  const auto before = stored_counts();
  for (const auto& c : cases) {
    json body = base;
    body.update(c.changes);
    expect_error(create(*team_, body, tokens_->admin), 400, "invalid_input", c.message);
    EXPECT_EQ(stored_counts(), before) << c.what;
  }
}

TEST_F(JiraIntegrationsTest, BaseUrlsWithCredentialsQueryOrFragmentAreRefused) {
  constexpr std::string_view kRefused =
      "Jira base URL must not contain credentials, a query or a fragment";
  const std::vector<std::string> refused = {
      "https://admin@jira.example.com",    "https://admin:hunter2@jira.example.com",
      "https://:hunter2@jira.example.com", "https://jira.example.com/?token=abc",
      "https://jira.example.com/#section", "https://jira.example.com/?",
      "https://jira.example.com#",
  };
  const auto before = stored_counts();
  for (const auto& url : refused) {
    expect_error(
        create(*team_, {{"name", "Url"}, {"environmentField", "labels"}, {"jiraBaseUrl", url}},
               tokens_->admin),
        400, "invalid_input", kRefused);
    EXPECT_EQ(stored_counts(), before) << url;
  }
  // http is a link like https; blank is none.
  struct Accepted {
    std::string sent;
    json stored;
  };
  const std::vector<Accepted> accepted = {
      {"http://jira.internal:8080/jira", "http://jira.internal:8080/jira"},
      {"  https://Jira.Example.com/x%3Fy  ", "https://Jira.Example.com/x%3Fy"},
      {"   ", nullptr},
  };
  int n = 0;
  for (const auto& a : accepted) {
    auto reply = create(*team_,
                        {{"name", "Accepted url " + std::to_string(++n)},
                         {"environmentField", "labels"},
                         {"jiraBaseUrl", a.sent}},
                        tokens_->admin);
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(reply.json()["integration"]["jiraBaseUrl"], a.stored) << a.sent;
  }
}

TEST_F(JiraIntegrationsTest, ValuesAreStoredTrimmedAndWithoutRepeats) {
  const std::string production = production_->to_string();
  const std::string staging = staging_->to_string();
  auto reply = create(*team_,
                      {{"name", "  Trimmed  "},
                       {"environmentField", "  labels "},
                       {"featureKeyField", "   "},
                       {"environmentAliases", {{" Production ", " " + production + " "}}},
                       {"jiraApprovedEnvironmentIds", {staging, " " + production, staging}},
                       {"enabled", nullptr},
                       {"somethingElse", 5}},
                      tokens_->admin);
  ASSERT_EQ(reply.status, 201) << reply.body;
  const auto view = reply.json()["integration"];
  EXPECT_EQ(view["name"], "Trimmed");
  EXPECT_EQ(view["environmentField"], "labels");
  EXPECT_EQ(view["featureKeyField"], nullptr);
  EXPECT_EQ(view["environmentAliases"], (json{{"Production", production}}));
  EXPECT_EQ(view["jiraApprovedEnvironmentIds"], (json{staging, production}));
  EXPECT_EQ(view["enabled"], true);
  EXPECT_EQ(value(fmt::format("SELECT jira_approved_environment_ids::text FROM jira_integrations "
                              "WHERE id = '{}'",
                              view["id"].get<std::string>())),
            "{" + staging + "," + production + "}");

  // Switched off from the start, and the body as an array of its values.
  auto off = create(
      *team_,
      json::array({"Off", nullptr, "customfield_1", json::object(), json::array(), nullptr, false}),
      tokens_->admin);
  ASSERT_EQ(off.status, 201) << off.body;
  EXPECT_EQ(off.json()["integration"]["enabled"], false);
  EXPECT_EQ(off.json()["integration"]["environmentField"], "customfield_1");
}

TEST_F(JiraIntegrationsTest, BodiesThatDoNotDecodeAreRefusedBeforeAnyCheck) {
  const auto before = stored_counts();
  struct Case {
    json body;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{{"environmentField", "labels"}}, "missing field `name`"},
      {{{"name", "No field"}}, "missing field `environmentField`"},
      {{{"name", "Null aliases"}, {"environmentField", "labels"}, {"environmentAliases", nullptr}},
       "invalid type: unit value, expected a map"},
      {{{"name", "Null ids"},
        {"environmentField", "labels"},
        {"jiraApprovedEnvironmentIds", nullptr}},
       "invalid type: unit value, expected a sequence"},
      {{{"name", "Number alias"},
        {"environmentField", "labels"},
        {"environmentAliases", {{"a", 1}}}},
       "invalid type: integer `1`, expected a string"},
      {{{"name", "Text enabled"}, {"environmentField", "labels"}, {"enabled", "yes"}},
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    auto reply = create(*team_, c.body, tokens_->admin);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_NE(reply.json()["message"].get<std::string>().find(c.reason), std::string::npos)
        << reply.body;
    EXPECT_EQ(stored_counts(), before) << c.body;
  }
}

TEST_F(JiraIntegrationsTest, OnlyTheAliasesMayRepeatAKey) {
  const auto send = [&](const std::string& body) {
    return app_->client().request(
        "POST", "/api/v1/teams/" + team_->to_string() + "/jira-integrations",
        {{"Authorization", "Bearer " + tokens_->admin}, {"Content-Type", "application/json"}},
        body);
  };
  // An alias sent twice keeps its last value, as a map read from the object does.
  auto reply = send(fmt::format(R"({{"name":"Repeated alias","environmentField":"labels",)"
                                R"("environmentAliases":{{"Prod":"{}","Prod":"{}"}}}})",
                                foreign_->to_string(), production_->to_string()));
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.json()["integration"]["environmentAliases"],
            (json{{"Prod", production_->to_string()}}));

  // Anywhere else a repeated key is refused, and nothing is stored.
  const auto before = stored_counts();
  auto repeated = send(R"({"name":"First","name":"Second","environmentField":"labels"})");
  EXPECT_EQ(repeated.status, 400) << repeated.body;
  EXPECT_NE(repeated.body.find("duplicate field `name`"), std::string::npos) << repeated.body;
  EXPECT_EQ(stored_counts(), before);
}

TEST_F(JiraIntegrationsTest, UnknownTeamsAndTakenNamesAreRefused) {
  const std::string unknown = "b4d2f1e3-5c6e-4f70-9b8c-0d1e2f3a4b5c";
  const auto before = stored_counts();
  // The team is looked at before any field.
  expect_error(create_at(unknown, {{"name", ""}, {"environmentField", "Bad"}}, tokens_->admin), 404,
               "not_found", "Team " + unknown + " not found");
  expect_error(
      create_at("not-a-team", {{"name", "x"}, {"environmentField", "labels"}}, tokens_->admin), 400,
      "invalid_input", "invalid team id");
  // The body is read before the path is looked at.
  expect_error(create_at("not-a-team", {{"environmentField", "labels"}}, tokens_->admin), 400,
               "invalid_input",
               "Failed to deserialize the JSON body into the target type: missing field `name`");
  EXPECT_EQ(stored_counts(), before);

  add_integration(*team_, {{"name", "Taken"}, {"environmentField", "labels"}});
  const auto after_first = stored_counts();
  expect_error(
      create(*team_, {{"name", "  Taken "}, {"environmentField", "labels"}}, tokens_->admin), 409,
      "conflict", "Jira integration 'Taken'");
  EXPECT_EQ(stored_counts(), after_first);
  // The same name in another team is another integration.
  EXPECT_EQ(
      create(*other_team_, {{"name", "Taken"}, {"environmentField", "labels"}}, tokens_->admin)
          .status,
      201);
}

TEST_F(JiraIntegrationsTest, OfTwoConcurrentCreationsWithOneNameOneIsRefused) {
  const Uuid team = team_member_fixture::add_team(*app_, "Raced");
  const auto before = stored_counts();
  const auto attempt = [&] {
    return create(team, {{"name", "Raced"}, {"environmentField", "labels"}}, tokens_->admin);
  };
  auto first = std::async(std::launch::async, attempt);
  auto second = std::async(std::launch::async, attempt);
  std::vector<unsigned> statuses = {first.get().status, second.get().status};
  std::ranges::sort(statuses);
  EXPECT_EQ(statuses, (std::vector<unsigned>{201, 409}));
  EXPECT_EQ(
      value(fmt::format("SELECT count(*) FROM jira_integrations WHERE team_id = {}", quoted(team))),
      "1");
  // The refused one left no shadow user behind.
  EXPECT_EQ(value("SELECT count(*) FROM users WHERE username LIKE 'jira-integration-%'"),
            value("SELECT count(*) FROM jira_integrations"));
  EXPECT_NE(stored_counts(), before);
}

TEST_F(JiraIntegrationsTest, ACreationIsRecordedWithTheSettingsButNoSecret) {
  const std::string production = production_->to_string();
  auto reply = create(*team_,
                      {{"name", "Recorded"},
                       {"environmentField", "labels"},
                       {"jiraBaseUrl", "https://jira.example.com"},
                       {"featureKeyField", "customfield_5"},
                       {"environmentAliases", {{"Prod", production}}},
                       {"jiraApprovedEnvironmentIds", {production}}},
                      tokens_->team_admin);
  ASSERT_EQ(reply.status, 201) << reply.body;
  const auto answer = reply.json();
  const auto& view = answer["integration"];
  const std::string id = view["id"];
  const auto row = json::parse(value(fmt::format(
      "SELECT row_to_json(a)::text FROM (SELECT entity_type, actor_id, actor_name, description, "
      "metadata FROM activity_log WHERE activity_type = 'jira_integration_created' AND "
      "entity_id = '{}') a",
      id)));
  EXPECT_EQ(row["entity_type"], "jira_integration");
  EXPECT_EQ(row["actor_name"], "lead");
  EXPECT_EQ(row["actor_id"], value("SELECT id::text FROM users WHERE username = 'lead'"));
  EXPECT_EQ(row["description"], "Created Jira integration 'Recorded'");
  EXPECT_EQ(row["metadata"], (json{{"integration_id", id},
                                   {"team_id", team_->to_string()},
                                   {"name", "Recorded"},
                                   {"actor_user_id", view["actorUserId"]},
                                   {"jira_base_url", "https://jira.example.com"},
                                   {"environment_field", "labels"},
                                   {"environment_aliases", {{"Prod", production}}},
                                   {"jira_approved_environment_ids", {production}},
                                   {"feature_key_field", "customfield_5"},
                                   {"enabled", true}}));
  const auto record = row.dump();
  EXPECT_EQ(record.find(answer["secret"].get<std::string>()), std::string::npos);
  EXPECT_EQ(record.find(value(
                fmt::format("SELECT secret_hash FROM jira_integrations WHERE id = '{}'", id))),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing::jira_integrations_test
