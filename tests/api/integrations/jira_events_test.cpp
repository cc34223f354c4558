// The event log of a Jira integration over HTTP: pages newest first with their bounds (defaults,
// clamps, past the end), every item's keys in order, the rows the webhook leaves for a body that
// is not JSON, for a delivery that changes no status and for a run of the rules, stored values
// that no longer read, the refusals, and who may read it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/integrations/jira_suite_fixture.hpp"
#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::jira_events_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::quoted;

// Creates integrations over HTTP, fills their event log either through the webhook or by direct
// inserts, and reads it back through the events route. Direct inserts give exact times, ids and
// odd stored values; real deliveries show what the webhook itself writes. The server, team and
// tokens are shared by the suite, so each test adds an integration under its own name and looks at
// that one's events. Replies are parsed twice where key order matters, because the ordinary JSON
// type does not keep it.
const std::vector<std::string> kItemKeys{
    "id",      "integrationId",       "receivedAt",      "issueKey", "jiraStatus", "jiraActor",
    "results", "unknownEnvironments", "unknownFeatures", "ignored",  "error"};

// The member names of every item of a page, in the order written.
std::vector<std::vector<std::string>> item_keys(std::string_view text) {
  // The ordered type keeps members as they were written. The plain json type sorts them by name,
  // which would hide a change of order.
  const auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::vector<std::string>> all;
  for (const auto& item : parsed.at("items")) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : item.items()) keys.push_back(key);
    all.push_back(std::move(keys));
  }
  return all;
}

// With an empty member the keys of the outermost object are listed, otherwise those of the named
// object inside it. A name that is absent makes at() throw, which fails the test.
std::vector<std::string> top_keys(std::string_view text, std::string_view member = {}) {
  auto parsed = nlohmann::ordered_json::parse(text);
  const auto& object = member.empty() ? parsed : parsed.at(std::string(member));
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// What a test needs to act as Jira: the id goes into the webhook's path and the secret into its
// header. Both come from the reply to the creation.
struct Integration {
  std::string id;
  std::string secret;
};

class JiraEventsTest : public jira_suite_fixture::JiraSuiteTest {
 protected:
  // open_suite has to come first, since the next line already dereferences app_ and team_. This
  // runs once for the suite, so the production environment is shared by its tests too.
  static void SetUpTestSuite() {
    open_suite();
    production_ = new Uuid(team_member_fixture::add_environment(*app_, *team_, "production"));
  }

  // The status is checked with EXPECT because gtest's ASSERT macros return without a value and
  // cannot be used in a function that returns one. After a failed creation the conversions below
  // throw instead.
  Integration add_integration(std::string_view name) {
    auto reply =
        app_->request("POST", fmt::format("/api/v1/teams/{}/jira-integrations", team_->to_string()),
                      tokens_->admin, json{{"name", name}, {"environmentField", "labels"}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    const auto answer = reply.json();
    return Integration{answer["integration"]["id"], answer["secret"]};
  }

  // The query is appended as it stands and so brings its own question mark. Leaving out the token
  // means the administrator, not an anonymous caller; a request without a token has to go through
  // app_ directly.
  HttpReply list(std::string_view id, std::string_view query = {},
                 std::optional<std::string> token = std::nullopt) {
    const std::string& bearer = token ? *token : tokens_->admin;
    return app_->request("GET", fmt::format("/api/v1/jira-integrations/{}/events{}", id, query),
                         bearer);
  }
  json page(std::string_view id, std::string_view query = {}) {
    auto reply = list(id, query);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  // The delivery authenticates by the integration's secret header and sends no bearer token. The
  // body is passed as raw text so that a test can send something that is not JSON.
  HttpReply deliver(const Integration& integration, std::string_view body) {
    return app_->client().request(
        "POST", fmt::format("/api/v1/integrations/jira/{}/events", integration.id),
        {{"X-Quorvel-Jira-Secret", integration.secret}}, body);
  }

  // `count` rows of the integration, the first received `count` seconds ago, one a second
  // after another, each naming its number in its issue key.
  void add_rows(const Integration& integration, int count) {
    // With a count of 230, n = 1 gives ROW-230 received one second ago and n = 230 gives ROW-1
    // received 230 seconds ago. now() is fixed within a statement, so the gaps are exact and the
    // listing order is certain.
    app_->execute(
        fmt::format("INSERT INTO jira_integration_events (integration_id, received_at, issue_key) "
                    "SELECT '{}', now() - make_interval(secs => n), 'ROW-' || ({} + 1 - n) "
                    "FROM generate_series(1, {}) AS n",
                    integration.id, count, count));
  }

  // A missing issueKey reads as empty text, but a null one cannot become a string and throws, so
  // this suits rows that have a key.
  std::vector<std::string> issue_keys(const json& answer) {
    std::vector<std::string> keys;
    for (const auto& item : answer["items"]) keys.push_back(item.value("issueKey", ""));
    return keys;
  }
};

// --- Paging ------------------------------------------------------------------------------------

TEST_F(JiraEventsTest, PagesRunNewestFirstWithinTheirBounds) {
  const auto integration = add_integration("Paged");
  // 230 rows are more than the largest page of 200, so a page of 200 proves the clamp and not just
  // the end of the log.
  add_rows(integration, 230);
  struct Case {
    std::string query;
    std::int64_t offset;
    std::int64_t limit;
    std::size_t items;
    std::string first;  // issue key of the first item; empty when none
  };
  // Limits outside 1 to 200 are pulled to the nearer bound and a negative offset becomes 0; the
  // meta shows the values used, not those sent. At offset 225 five of the 230 rows remain,
  // starting at ROW-5. The largest 64-bit offset must give an empty page, so adding the limit to
  // it must not overflow into an error.
  const std::vector<Case> cases{
      {"", 0, 50, 50, "ROW-230"},
      {"?limit=0", 0, 1, 1, "ROW-230"},
      {"?limit=-3", 0, 1, 1, "ROW-230"},
      {"?limit=1000", 0, 200, 200, "ROW-230"},
      {"?limit=200", 0, 200, 200, "ROW-230"},
      {"?offset=-5&limit=2", 0, 2, 2, "ROW-230"},
      {"?offset=10&limit=5", 10, 5, 5, "ROW-220"},
      {"?offset=225", 225, 50, 5, "ROW-5"},
      {"?offset=230", 230, 50, 0, ""},
      {"?offset=9223372036854775807", 9223372036854775807, 50, 0, ""},
      {"?offset=3&other=ignored", 3, 50, 50, "ROW-227"},
  };
  for (const auto& c : cases) {
    const auto answer = page(integration.id, c.query);
    EXPECT_EQ(answer["meta"], (json{{"offset", c.offset}, {"limit", c.limit}, {"total", 230}}))
        << c.query;
    // ASSERT stops the test here on a wrong size, so that the first item is not read from a page
    // that lacks it.
    ASSERT_EQ(answer["items"].size(), c.items) << c.query;
    if (c.items > 0) {
      EXPECT_EQ(answer["items"][0]["issueKey"], c.first) << c.query;
    }
  }
  // Each item one second older than the one before it.
  const auto keys = issue_keys(page(integration.id, "?limit=4"));
  EXPECT_EQ(keys, (std::vector<std::string>{"ROW-230", "ROW-229", "ROW-228", "ROW-227"}));
}

TEST_F(JiraEventsTest, RowsReceivedTogetherAreListedByIdDescending) {
  const auto integration = add_integration("Ties");
  // The rows are inserted in neither order. NEW-1 has the middle id and the latest time, so its
  // first place shows that time outranks the id; the id decides only between the two rows of equal
  // time.
  app_->execute(fmt::format(
      "INSERT INTO jira_integration_events (id, integration_id, received_at, issue_key) VALUES "
      "('00000000-0000-4000-8000-000000000001', '{0}', '2026-12-01T00:00:00Z', 'LOW-1'), "
      "('ffffffff-0000-4000-8000-000000000001', '{0}', '2026-12-01T00:00:00Z', 'HIGH-1'), "
      "('80000000-0000-4000-8000-000000000001', '{0}', '2026-12-02T00:00:00Z', 'NEW-1')",
      integration.id));
  EXPECT_EQ(issue_keys(page(integration.id)),
            (std::vector<std::string>{"NEW-1", "HIGH-1", "LOW-1"}));
}

TEST_F(JiraEventsTest, AnIntegrationWithoutEventsListsNone) {
  const auto integration = add_integration("Silent");
  auto reply = list(integration.id);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(top_keys(reply.body), (std::vector<std::string>{"items", "meta"}));
  EXPECT_EQ(top_keys(reply.body, "meta"), (std::vector<std::string>{"offset", "limit", "total"}));
  // Even an empty log reports the default limit of 50, and items is an empty array, not null.
  EXPECT_EQ(reply.json(), (json{{"items", json::array()},
                                {"meta", {{"offset", 0}, {"limit", 50}, {"total", 0}}}}));
}

// --- Items -------------------------------------------------------------------------------------

TEST_F(JiraEventsTest, TheWebhooksRowsListAsTheyWereStored) {
  const auto integration = add_integration("Listed");
  // This rule, the flag, its stage in production and the link to PAY-9 belong together: the
  // delivery's status Done meets the rule, its issue key leads to the flag and its label names the
  // environment. Without one of them the run below would not give the single result expected.
  app_->execute(fmt::format(
      "INSERT INTO jira_status_rules (id, integration_id, jira_status, action, enabled, position) "
      "VALUES (gen_random_uuid(), '{}', 'Done', 'request', TRUE, 0)",
      integration.id));
  const Uuid flag = Uuid::v4();
  app_->execute(
      fmt::format("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
                  "VALUES ({}, 'listed-flag', 'Simple', {}, 'active')",
                  quoted(flag), quoted(*team_)));
  app_->execute(fmt::format(
      "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
      "position, status, enabled) VALUES (gen_random_uuid(), {}, {}, 0, 'pos-0', "
      "'NOT_DEPLOYED', FALSE)",
      quoted(flag), quoted(*production_)));
  app_->execute(
      fmt::format("INSERT INTO feature_external_links (feature_id, system, external_key) "
                  "VALUES ({}, 'jira', 'PAY-9')",
                  quoted(flag)));

  // The refusal answers 400 and yet leaves a row, which is the last of the three items because it
  // came first.
  auto not_json = deliver(integration, "{oops");
  ASSERT_EQ(not_json.status, 400) << not_json.body;
  // An event about a comment is accepted with 200 but runs no rule. Its issue, status and user are
  // stored all the same, which the checks on the second item rely on.
  auto ignored = deliver(
      integration, json{{"webhookEvent", "comment_created"},
                        {"user", {{"accountId", "5b10"}}},
                        {"issue", {{"key", "PAY-9"}, {"fields", {{"status", {{"name", "Open"}}}}}}}}
                       .dump());
  ASSERT_EQ(ignored.status, 200) << ignored.body;
  // The body is kept in a variable so that the repeat sends exactly the same text. It names no
  // user, and "moon" is a label that matches no environment.
  const json run_body{
      {"key", "PAY-9"},
      {"fields", {{"status", {{"name", "Done"}}}, {"labels", {"production", "moon"}}}}};
  auto run = deliver(integration, run_body.dump());
  ASSERT_EQ(run.status, 200) << run.body;
  // A repeat leaves no row, so it is not listed.
  ASSERT_EQ(deliver(integration, run_body.dump()).json()["duplicate"], true);

  auto reply = list(integration.id);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The parentheses build three copies of the key list, one for each row. An item leaves out no
  // key, even when its value is null.
  EXPECT_EQ(item_keys(reply.body), (std::vector<std::vector<std::string>>(3, kItemKeys)));
  const auto answer = reply.json();
  EXPECT_EQ(answer["meta"]["total"], 3);
  const auto& items = answer["items"];
  ASSERT_EQ(items.size(), 3u);

  const auto& ran = items[0];
  // The id the webhook answered with is the id of the row, so a sender can find its delivery in
  // the log.
  EXPECT_EQ(ran["id"], run.json()["eventId"]);
  EXPECT_EQ(ran["integrationId"], integration.id);
  EXPECT_EQ(ran["issueKey"], "PAY-9");
  EXPECT_EQ(ran["jiraStatus"], "Done");
  // A readable body without a user gives an object with two nulls. A plain null is kept for the
  // body that could not be read, as the third item shows.
  EXPECT_EQ(ran["jiraActor"], (json{{"accountId", nullptr}, {"displayName", nullptr}}));
  // The results the webhook answered with are stored and listed unchanged.
  EXPECT_EQ(ran["results"], run.json()["results"]);
  ASSERT_EQ(ran["results"].size(), 1u);
  EXPECT_EQ(ran["results"][0]["featureKey"], "listed-flag");
  EXPECT_EQ(ran["unknownEnvironments"], json::array({"moon"}));
  EXPECT_EQ(ran["unknownFeatures"], json::array());
  EXPECT_EQ(ran["ignored"], nullptr);
  EXPECT_EQ(ran["error"], nullptr);
  // The stored hash of a delivery is not part of the answer.
  EXPECT_FALSE(ran.contains("deliveryHash"));

  const auto& skipped = items[1];
  EXPECT_EQ(skipped["id"], ignored.json()["eventId"]);
  // A skipped delivery gives its reason under ignored and leaves error null. The refused one is
  // the reverse, so the two can be told apart.
  EXPECT_EQ(skipped["ignored"], "no status change");
  EXPECT_EQ(skipped["error"], nullptr);
  EXPECT_EQ(skipped["jiraStatus"], "Open");
  EXPECT_EQ(skipped["jiraActor"], (json{{"accountId", "5b10"}, {"displayName", nullptr}}));
  EXPECT_EQ(skipped["results"], json::array());

  const auto& refused = items[2];
  EXPECT_EQ(refused["issueKey"], nullptr);
  EXPECT_EQ(refused["jiraStatus"], nullptr);
  EXPECT_EQ(refused["jiraActor"], nullptr);
  EXPECT_EQ(refused["results"], json::array());
  EXPECT_EQ(refused["unknownEnvironments"], json::array());
  EXPECT_EQ(refused["ignored"], nullptr);
  // The log repeats the message the sender received, so both sides see the same text.
  EXPECT_EQ(refused["error"], not_json.json()["message"]);
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("body is not JSON: "));

  // Received times as the API writes timestamps: UTC with a Z.
  for (const auto& item : items) {
    // The shortest form, such as 2026-12-01T00:00:00Z, has 20 characters with the T at index 10.
    // The size is tested first so that the index is in range.
    const std::string at = item["receivedAt"];
    EXPECT_TRUE(at.size() >= 20 && at.back() == 'Z' && at[10] == 'T') << at;
  }
}

TEST_F(JiraEventsTest, StoredValuesThatNoLongerReadShowAsNothing) {
  const auto integration = add_integration("Odd values");
  struct Case {
    std::string actor;    // SQL value of jira_actor
    std::string results;  // SQL value of results
    json shown_actor;
    json shown_results;
  };
  // An actor reads either as an array of two values or as an object, where a missing key becomes
  // null and an unknown one is ignored. A single value, a number for accountId or a bare string
  // shows as null. Results that are not a list of complete entries show as an empty list, so one
  // odd row does not fail the page.
  const std::vector<Case> cases{
      {"'[\"5b10\", \"Ada\"]'", "'[]'", json{{"accountId", "5b10"}, {"displayName", "Ada"}},
       json::array()},
      {"'[\"5b10\", null]'", "'[]'", json{{"accountId", "5b10"}, {"displayName", nullptr}},
       json::array()},
      {"'{\"displayName\": \"Ada\", \"extra\": 1}'", "'[]'",
       json{{"accountId", nullptr}, {"displayName", "Ada"}}, json::array()},
      {"'[\"only one\"]'", "'{\"outcome\": \"applied\"}'", nullptr, json::array()},
      {"'{\"accountId\": 7}'", "'[{\"featureKey\": \"x\"}]'", nullptr, json::array()},
      {"'\"5b10\"'", "'\"[]\"'", nullptr, json::array()},
      {"NULL", "'[1, 2]'", nullptr, json::array()},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Row i is received i + 1 seconds ago, so ODD-1 is the newest and the listing comes back in
    // the order of the cases. The two values are spliced in as SQL, which lets NULL stand without
    // quotes.
    app_->execute(fmt::format(
        "INSERT INTO jira_integration_events (integration_id, received_at, issue_key, "
        "jira_actor, results) VALUES ('{}', now() - make_interval(secs => {}), 'ODD-{}', "
        "{}::jsonb, {}::jsonb)",
        integration.id, i + 1, i + 1, cases[i].actor, cases[i].results));
  }
  // The items are copied out, because page returns a temporary; a reference into it would dangle
  // after this line.
  const auto items = page(integration.id)["items"];
  // Unreadable rows are still listed and counted: they lose the value, not their place.
  ASSERT_EQ(items.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(items[i]["issueKey"], fmt::format("ODD-{}", i + 1));
    EXPECT_EQ(items[i]["jiraActor"], cases[i].shown_actor) << cases[i].actor;
    EXPECT_EQ(items[i]["results"], cases[i].shown_results) << cases[i].results;
  }
}

TEST_F(JiraEventsTest, ASwitchedOffIntegrationKeepsItsLog) {
  const auto integration = add_integration("Switched off");
  add_rows(integration, 3);
  // The switch is made directly in the table, so this test depends only on the reading route.
  app_->execute(
      fmt::format("UPDATE jira_integrations SET enabled = FALSE WHERE id = '{}'", integration.id));
  EXPECT_EQ(page(integration.id)["meta"]["total"], 3);
}

// --- Refusals ----------------------------------------------------------------------------------

TEST_F(JiraEventsTest, IdsAndQueriesAreChecked) {
  const auto integration = add_integration("Checked");
  add_rows(integration, 2);
  // Any UUID form names the integration.
  std::string upper = integration.id;
  // Upper case and the form without hyphens are the two other spellings tried. Each must find the
  // same two rows, so the id is compared as a UUID and not as text.
  std::ranges::transform(upper, upper.begin(), [](char c) { return std::toupper(c); });
  std::string simple;
  std::ranges::copy_if(integration.id, std::back_inserter(simple), [](char c) { return c != '-'; });
  for (const auto& spelled : {upper, simple}) {
    EXPECT_EQ(page(spelled)["meta"]["total"], 2) << spelled;
  }

  // A well-formed id that names nothing is a 404, whereas text that is no UUID is a 400.
  const std::string unknown = "c5e3a2f4-6d7f-4a81-8c9d-1e2f3a4b5c6d";
  expect_error(list(unknown), 404, "not_found", "Jira integration " + unknown + " not found");
  expect_error(list("not-a-uuid"), 400, "invalid_input", "invalid integration id");
  // A number outside the bounds is clamped, but a value that does not read as a 64-bit integer is
  // refused. 99999999999999999999 has twenty digits and does not fit, and a repeated limit is
  // refused although both values are fine by themselves.
  for (const auto* query :
       {"?offset=abc", "?limit=1.5", "?limit=99999999999999999999", "?limit=2&limit=3"}) {
    auto reply = list(integration.id, query);
    EXPECT_EQ(reply.status, 400) << query << ": " << reply.body;
    EXPECT_EQ(reply.json().value("error", ""), "invalid_input") << query;
  }
}

TEST_F(JiraEventsTest, OnlyThoseWhoManageTheIntegrationReadIt) {
  const auto integration = add_integration("Guarded");
  add_rows(integration, 1);
  struct Caller {
    std::string name;
    std::optional<std::string> token;
    unsigned status;
  };
  // Both refused callers hold valid tokens: one lacks the role in this team, the other has the
  // role in a different team. That is why they get 403, while the request without a token below
  // gets 401.
  const std::vector<Caller> callers{
      {"administrator", tokens_->admin, 200},
      {"Team Admin of the team", tokens_->team_admin, 200},
      {"member without Team Admin", tokens_->member, 403},
      {"Team Admin of another team", tokens_->outsider, 403},
  };
  for (const auto& caller : callers) {
    auto reply = list(integration.id, {}, caller.token);
    EXPECT_EQ(reply.status, caller.status) << caller.name << ": " << reply.body;
    if (caller.status == 200) {
      EXPECT_EQ(reply.json()["meta"]["total"], 1) << caller.name;
    }
  }
  // The list helper would fall back to the administrator's token, so the anonymous request is made
  // by hand.
  auto anonymous =
      app_->request("GET", fmt::format("/api/v1/jira-integrations/{}/events", integration.id));
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
}

}  // namespace
}  // namespace quorvel::testing::jira_events_test
