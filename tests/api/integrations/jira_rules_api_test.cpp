// The status rules of a Jira integration over HTTP: the list in run order with its key order,
// the replace of the whole list with fresh ids and positions, every rule check with its text and
// the first fault winning, nothing written on a refusal, environments of the integration's own
// team only, the activity record of a replace, who may call, and unknown or malformed ids.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/integrations/jira_suite_fixture.hpp"
#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::jira_rules_api_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;

// nlohmann::json sorts members; the answer's own order is read from the text.
std::vector<std::string> item_keys(std::string_view text) {
  // ordered_json keeps members in the order of the text, so a changed key order shows up here. The
  // first item is taken as the sample, and at(0) throws on an empty list, which fails the test
  // that asked.
  const auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.at("items").at(0).items()) keys.push_back(key);
  return keys;
}

// `times` counts copies of the text, not bytes: repeated("é", 101) is 101 characters in 202 bytes,
// which tells a limit on characters from a limit on bytes.
std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Sets the two required members and leaves out environmentIds and enabled, which the first test
// shows coming back as null and true.
json rule(std::string_view status, std::string_view action) {
  return json{{"jiraStatus", status}, {"action", action}};
}

// The application, teams and environments are shared by the whole suite, so each test makes
// integrations of its own and reads rows by their id. Counts that span integrations are compared
// with a count taken earlier in the same test.
class JiraRulesApiTest : public jira_suite_fixture::JiraSuiteTest {
 protected:
  // open_suite() comes before the rest, which dereferences app_, team_ and other_team_.
  static void SetUpTestSuite() {
    open_suite();
    production_ = new Uuid(team_member_fixture::add_environment(*app_, *team_, "production"));
    staging_ = new Uuid(team_member_fixture::add_environment(*app_, *team_, "staging"));
    // A real environment of the other team. With it a test can tell an id that does not exist from
    // one that exists but may not be named by an integration of team_.
    foreign_ = new Uuid(team_member_fixture::add_environment(*app_, *other_team_, "search-prod"));
  }

  // An integration of `team` made through its endpoint; its id.
  std::string add_integration(const Uuid& team, std::string_view name) {
    auto reply =
        app_->request("POST", fmt::format("/api/v1/teams/{}/jira-integrations", team.to_string()),
                      tokens_->admin, json{{"name", name}, {"environmentField", "labels"}});
    // ASSERT_EQ cannot be used in a function that returns a value, so a failed creation is noted
    // here and the run still goes on to read the id.
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json()["integration"]["id"];
  }

  HttpReply list(std::string_view id, const std::string& token) {
    return app_->request("GET", fmt::format("/api/v1/jira-integrations/{}/rules", id), token);
  }
  HttpReply replace(std::string_view id, const json& body, const std::string& token) {
    return app_->request("PUT", fmt::format("/api/v1/jira-integrations/{}/rules", id), token, body);
  }
  HttpReply replace_rules(std::string_view id, const std::vector<json>& rules) {
    // The explicit json(rules) turns the vector into an array, so an empty vector is sent as
    // "rules": [] and not as a missing or null member.
    return replace(id, json{{"rules", json(rules)}}, tokens_->admin);
  }
  // The rules as one answer shows them, after a replace that must succeed.
  json stored_through_replace(std::string_view id, const std::vector<json>& rules) {
    auto reply = replace_rules(id, rules);
    EXPECT_EQ(reply.status, 200) << reply.body;
    // These are the items of the PUT answer. A test that wants to know what was stored compares
    // them with list() or reads the table.
    return reply.json()["items"];
  }

  // An absent value becomes the text "<null>", so a NULL column can be compared and printed like
  // other results.
  std::string value(const std::string& sql) { return app_->scalar(sql).value_or("<null>"); }
  // Every stored rule of the integration with its columns, and the number of replace records
  // of it: what a refused request must leave as it was.
  std::string stored_state(std::string_view id) {
    // Gives one text such as "<id>|Kept|deploy|t|0#1": the rules, then the number of records.
    // concat_ws skips NULL, so a rule without environments has one part less. The coalesce is
    // needed because string_agg over no rows is NULL, which would turn the whole text into NULL
    // and hide the count. Rule ids are included, so writing equal rules again also counts as a
    // change.
    return value(fmt::format(
        "SELECT coalesce((SELECT string_agg(concat_ws('|', id, jira_status, action, "
        "environment_ids, enabled, position), ';' ORDER BY position, id) FROM jira_status_rules "
        "WHERE integration_id = '{0}'), '') || '#' || (SELECT count(*) FROM activity_log WHERE "
        "activity_type = 'jira_integration_rules_replaced' AND entity_id = '{0}')",
        id));
  }
};

TEST_F(JiraRulesApiTest, AReplaceStoresTheListInItsOrderAndTheListShowsIt) {
  const std::string id = add_integration(*team_, "Stored");
  const std::string production = production_->to_string();
  const std::string staging = staging_->to_string();
  // The production id in capitals. The request sends it with spaces around it and then again in
  // its usual spelling, to show that ids are compared as UUIDs and not as text.
  std::string shouted = production;
  std::ranges::transform(shouted, shouted.begin(), [](char c) { return std::toupper(c); });

  // The first rule sends three environments, staging, the padded capitals and production, and has
  // to come back with two: staging, production. The padding and capitals go, the repeat is dropped
  // and the order stays. Its unknown member is ignored.
  auto reply =
      replace(id,
              {{"rules",
                {{{"jiraStatus", "  Zeta done "},
                  {"action", "deploy"},
                  {"environmentIds", {staging, "  " + shouted + " ", production}},
                  {"enabled", false},
                  {"somethingElse", 1}},
                 {{"jiraStatus", "Alpha"}, {"action", "request"}, {"environmentIds", nullptr}},
                 {{"jiraStatus", "Alpha"}, {"action", "approve"}, {"enabled", nullptr}},
                 // A rule may also come as the array of its values.
                 json::array({"In review", "rollback", json::array({production})})}}},
              tokens_->admin);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(item_keys(reply.body),
            (std::vector<std::string>{"id", "jiraStatus", "action", "environmentIds", "enabled",
                                      "position"}));
  auto items = reply.json()["items"];
  ASSERT_EQ(items.size(), 4u) << reply.body;
  struct Expected {
    std::string status, action;
    json environments;
    bool enabled;
  };
  // Left out and null mean the same. The second rule sends environmentIds as null and the third
  // omits it, and both come back null; enabled comes back true where it was null and where it was
  // missing. json::array is spelled out for the single environment because a brace list of one
  // value can be taken as that value instead of an array.
  const std::vector<Expected> expected = {
      {"Zeta done", "deploy", {staging, production}, false},
      {"Alpha", "request", nullptr, true},
      {"Alpha", "approve", nullptr, true},
      {"In review", "rollback", json::array({production}), true},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(items[i]["jiraStatus"], expected[i].status) << i;
    EXPECT_EQ(items[i]["action"], expected[i].action) << i;
    EXPECT_EQ(items[i]["environmentIds"], expected[i].environments) << i;
    EXPECT_EQ(items[i]["enabled"], expected[i].enabled) << i;
    // The position is the place in the sent list, counted from 0. Nothing is sorted by status, so
    // "Zeta done" stays ahead of "Alpha".
    EXPECT_EQ(items[i]["position"], i) << i;
    EXPECT_TRUE(Uuid::parse(items[i]["id"].get<std::string>()).has_value()) << items[i];
  }
  // The second and third rules named no environments. The column must hold SQL NULL for both, not
  // an empty array, which the API refuses as input.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM jira_status_rules WHERE integration_id = '{}' "
                              "AND environment_ids IS NULL",
                              id)),
            "2");

  // The list shows the same, disabled rules included, and nothing of another integration.
  const std::string other = add_integration(*team_, "Stored elsewhere");
  stored_through_replace(other, {rule("Alpha", "deploy")});
  auto listed = list(id, tokens_->admin);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.header("content-type").value_or(""), "application/json");
  // The whole answers are compared, ids included, so the PUT must answer with the rows it stored
  // and not with an echo of the request. json equality ignores member order, which is why the keys
  // are compared apart.
  EXPECT_EQ(listed.json(), reply.json());
  EXPECT_EQ(item_keys(listed.body), item_keys(reply.body));
}

TEST_F(JiraRulesApiTest, EachReplaceSwapsTheWholeListWithFreshIds) {
  const std::string id = add_integration(*team_, "Swapped");
  // "Done" appears twice on purpose: the same status under two actions is not a repeat.
  const std::vector<json> rules = {rule("Done", "deploy"), rule("Done", "approve"),
                                   rule("Open", "request")};
  const auto first = stored_through_replace(id, rules);
  // The same list is sent a second time, so that a replace which recognised equal rules and kept
  // their rows would be caught by the ids.
  const auto second = stored_through_replace(id, rules);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 3u);
  // Rules are matched by place. An id read before a replace no longer names a rule after it, even
  // when the rule itself did not change.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(first[i]["id"], second[i]["id"]) << i;
    EXPECT_EQ(second[i]["position"], i);
  }

  // A shorter list leaves nothing of the longer one behind; positions start at 0 again.
  const auto shorter = stored_through_replace(id, {rule("Open", "request"), rule("New", "deploy")});
  ASSERT_EQ(shorter.size(), 2u);
  EXPECT_EQ(shorter[0]["jiraStatus"], "Open");
  EXPECT_EQ(shorter[1]["jiraStatus"], "New");
  EXPECT_EQ(shorter[1]["position"], 1);
  EXPECT_EQ(list(id, tokens_->admin).json()["items"], shorter);
  // Counted in the table itself, so leftover rows that the endpoint did not show would still be
  // found: three rules were stored before, two remain.
  EXPECT_EQ(
      value(fmt::format("SELECT count(*) FROM jira_status_rules WHERE integration_id = '{}'", id)),
      "2");

  // An empty list removes every rule.
  EXPECT_EQ(stored_through_replace(id, {}), json::array());
  // An integration without rules answers an empty array, neither null nor a 404.
  EXPECT_EQ(list(id, tokens_->admin).json(), (json{{"items", json::array()}}));
}

TEST_F(JiraRulesApiTest, EachRuleFaultRefusesWithItsTextAndWritesNothing) {
  const std::string id = add_integration(*team_, "Refused");
  // One rule is stored first so that a refused replace has something to lose. Had the old rows
  // been deleted before the checks and not restored, stored_state would differ.
  stored_through_replace(id, {rule("Kept", "deploy")});
  const std::string production = production_->to_string();
  const std::string foreign = foreign_->to_string();
  const std::string status_rule =
      "jiraStatus must be 1 to 100 characters without control characters";
  const std::string action_rule = "action must be one of request, approve, deploy, rollback";
  const std::string empty_rule =
      "environmentIds must not be empty; omit it to match every environment";
  // The id is quoted as the caller sent it, spaces included: " prod " appears in the message
  // untrimmed.
  const auto not_ours = [](std::string_view text) {
    return fmt::format("environmentIds: '{}' is not an environment of this team", text);
  };
  // An empty vector is sent as [], a member that is present but empty. That is refused, while a
  // missing or null member is accepted and stands for every environment.
  const auto with_environments = [](std::string_view status,
                                    const std::vector<std::string>& environments) {
    return json{
        {"jiraStatus", status}, {"action", "deploy"}, {"environmentIds", json(environments)}};
  };
  struct Case {
    std::string what;
    std::vector<json> rules;
    std::string message;
  };
  // The rows run through the checks of one rule in their order: status, action, environments,
  // repeat. A repeat is found on the trimmed, lower-cased status, and the message names that form:
  // "Done" and " done " are reported as 'done'. In "In\x7FProgress" the escape ends at P because P
  // is no hex digit; a letter from a to f there would become part of the escape.
  const std::vector<Case> cases = {
      {"empty status", {rule("", "deploy")}, status_rule},
      {"status of spaces", {rule(" \t ", "deploy")}, status_rule},
      {"status of 101 characters", {rule(std::string(101, 's'), "deploy")}, status_rule},
      // Characters, not bytes: 101 two-byte letters.
      {"status of 101 letters é", {rule(repeated("é", 101), "deploy")}, status_rule},
      {"tab inside", {rule("In\tProgress", "deploy")}, status_rule},
      {"U+0085 inside", {rule("In\u0085Progress", "deploy")}, status_rule},
      {"DEL inside", {rule("In\x7FProgress", "deploy")}, status_rule},
      {"action in capitals", {rule("Done", "Deploy")}, action_rule},
      {"action with a space", {rule("Done", " deploy")}, action_rule},
      {"empty action", {rule("Done", "")}, action_rule},
      {"other word", {rule("Done", "undo")}, action_rule},
      {"empty environment list", {with_environments("Done", {})}, empty_rule},
      {"environment of another team",
       {with_environments("Done", {production, foreign})},
       not_ours(foreign)},
      {"no UUID, quoted as sent", {with_environments("Done", {" prod "})}, not_ours(" prod ")},
      {"same status and action ignoring case and spaces",
       {rule("Done", "deploy"), rule(" done ", "deploy")},
       "more than one 'deploy' rule for status 'done'"},
      {"full Unicode lower-casing",
       {rule("ÉTÉ", "approve"), rule("été", "approve")},
       "more than one 'approve' rule for status 'été'"},
      // Several faults: the first rule's fault, then the first check of a rule.
      {"earlier rule first", {rule("Done", "nope"), rule("", "deploy")}, action_rule},
      {"status before action", {rule("", "nope")}, status_rule},
      {"action before environments",
       {{{"jiraStatus", "Done"}, {"action", "nope"}, {"environmentIds", json::array()}}},
       action_rule},
      {"environments before the repeat",
       {rule("Done", "deploy"), with_environments("Done", {foreign})},
       not_ours(foreign)},
      {"a good rule does not save a later bad one",
       {rule("Done", "deploy"), rule("Open", "Request")},
       action_rule},
  };
  // Taken once for the whole loop, since no case may change anything. A refusal that did write
  // would show in its own case and then in the ones after it.
  const auto before = stored_state(id);
  for (const auto& c : cases) {
    expect_error(replace_rules(id, c.rules), 400, "invalid_input", c.message);
    EXPECT_EQ(stored_state(id), before) << c.what;
  }
}

TEST_F(JiraRulesApiTest, OfTwoConcurrentReplacesOneWholeListRemains) {
  const std::string id = add_integration(*team_, "Raced");
  stored_through_replace(id, {rule("Old", "deploy")});
  // Both lists hold ("Done", "deploy"), so two replaces that saw each other's rows could report a
  // repeat or store it twice. They differ in length and in the other statuses, so a mixture can be
  // told from either list.
  const std::vector<json> first = {rule("Done", "deploy"), rule("Open", "request")};
  const std::vector<json> second = {rule("Done", "deploy"), rule("Review", "approve"),
                                    rule("Closed", "rollback")};
  // Keeps the order of the answer, so the comparison covers the run order as well as the set of
  // rules.
  const auto statuses_of = [](const json& items) {
    std::vector<std::string> statuses;
    for (const auto& item : items) statuses.push_back(item["jiraStatus"]);
    return statuses;
  };
  // How the two requests interleave depends on timing, and a single round could pass by luck.
  for (int round = 0; round < 10; ++round) {
    // launch::async gives each request a thread of its own. The default policy may put a call off
    // until get(), and the two would then run one after the other.
    auto a = std::async(std::launch::async, [&] { return replace_rules(id, first); });
    auto b = std::async(std::launch::async, [&] { return replace_rules(id, second); });
    const auto ra = a.get();
    const auto rb = b.get();
    EXPECT_EQ(ra.status, 200) << ra.body;
    EXPECT_EQ(rb.status, 200) << rb.body;
    // Never a mixture of the two lists, nor a repeat refused because the other one held it.
    const auto statuses = statuses_of(list(id, tokens_->admin).json()["items"]);
    // Either list is right, because the client cannot know which replace committed last. Both
    // requests answer 200 all the same.
    EXPECT_TRUE(statuses == (std::vector<std::string>{"Done", "Open"}) ||
                statuses == (std::vector<std::string>{"Done", "Review", "Closed"}))
        << round << ": " << fmt::format("{}", fmt::join(statuses, ", "));
  }
}

TEST_F(JiraRulesApiTest, AReplaceOfAnIntegrationDeletedMeanwhileIsNotFound) {
  const std::string id = add_integration(*team_, "Vanishing");
  // Counted over every integration, because other tests of the suite write records of this type
  // too. Only the difference at the end matters.
  const auto records_before = value(
      "SELECT count(*) FROM activity_log WHERE activity_type = "
      "'jira_integration_rules_replaced'");
  // The replace reads the integration, still there to it, then waits on the deletion's row lock.
  auto deleter = app_->pool()->begin();
  ASSERT_TRUE(deleter);
  // Until the commit other transactions still see the row, so the first look-up of the replace
  // succeeds. A statement that wants to lock the row has to wait for this transaction to end.
  ASSERT_TRUE(deleter->exec("DELETE FROM jira_integrations WHERE id = $1", *Uuid::parse(id)));
  auto replaced =
      std::async(std::launch::async, [&] { return replace_rules(id, {rule("Done", "deploy")}); });
  // Waits until the replace is held up by the lock, with up to 500 pauses of 10 ms, about five
  // seconds. Committing sooner could let the replace find the row gone at its first look-up, which
  // is the simpler case of an unknown id.
  for (int i = 0; i < 500; ++i) {
    // The pattern has to fit the text of the waiting statement, so a change to that SQL must be
    // carried over here. This query contains the pattern too but is not waiting on a lock, so it
    // does not count itself.
    if (value("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
              "query LIKE '%FROM jira_integrations WHERE id%'") == "1") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The commit releases the lock. The waiting statement then finds no row, and the answer must be
  // the same 404 as for an id that never existed.
  ASSERT_TRUE(deleter->commit());
  expect_error(replaced.get(), 404, "not_found", "Jira integration " + id + " not found");
  EXPECT_EQ(value("SELECT count(*) FROM activity_log WHERE activity_type = "
                  "'jira_integration_rules_replaced'"),
            records_before);
}

TEST_F(JiraRulesApiTest, TheEdgesOfEachRuleAreAccepted) {
  const std::string id = add_integration(*team_, "Edges");
  // 100 letters in 200 bytes, accepted as the longest status. One letter more is refused in the
  // test of the faults.
  const std::string hundred = repeated("é", 100);
  // The first status is sent with 104 characters and stored with 100, so the limit applies after
  // trimming. "Done" in its three spellings appears under four different actions, and none of
  // these is a repeat, because a repeat needs the same action as well.
  const auto items = stored_through_replace(
      id, {rule("  " + std::string(100, 's') + "  ", "deploy"), rule(hundred, "deploy"),
           rule("Done", "deploy"), rule("DONE", "approve"), rule("Done", "request"),
           rule("done", "rollback"), rule("In Progress", "deploy")});
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0]["jiraStatus"], std::string(100, 's'));
  EXPECT_EQ(items[1]["jiraStatus"], hundred);
  // The case of a status is kept.
  EXPECT_EQ(items[3]["jiraStatus"], "DONE");
  EXPECT_EQ(items[5]["jiraStatus"], "done");
}

TEST_F(JiraRulesApiTest, OnlyEnvironmentsOfTheIntegrationsOwnTeamAreTaken) {
  // An integration of the other team: its environment is taken, this team's is not, whoever
  // asks.
  const std::string id = add_integration(*other_team_, "Search Jira");
  const auto items =
      stored_through_replace(id, {{{"jiraStatus", "Done"},
                                   {"action", "deploy"},
                                   {"environmentIds", json::array({foreign_->to_string()})}}});
  EXPECT_EQ(items[0]["environmentIds"], json::array({foreign_->to_string()}));
  // Holds the rule stored just above, so the refusal that follows has to leave that rule and its
  // record count alone.
  const auto before = stored_state(id);
  expect_error(
      replace_rules(id, {{{"jiraStatus", "Done"},
                          {"action", "deploy"},
                          {"environmentIds", json::array({production_->to_string()})}}}),
      400, "invalid_input",
      "environmentIds: '" + production_->to_string() + "' is not an environment of this team");
  EXPECT_EQ(stored_state(id), before);

  // A team without environments has none to name.
  const Uuid bare = team_member_fixture::add_team(*app_, "Bare");
  const std::string bare_id = add_integration(bare, "Bare Jira");
  expect_error(
      replace_rules(bare_id, {{{"jiraStatus", "Done"},
                               {"action", "deploy"},
                               {"environmentIds", json::array({foreign_->to_string()})}}}),
      400, "invalid_input",
      "environmentIds: '" + foreign_->to_string() + "' is not an environment of this team");
  // A rule that names no environment is still accepted in a team that has none.
  EXPECT_EQ(stored_through_replace(bare_id, {rule("Done", "deploy")}).size(), 1u);
}

TEST_F(JiraRulesApiTest, BodiesThatDoNotDecodeAreRefusedBeforeAnyCheck) {
  const std::string id = add_integration(*team_, "Undecoded");
  stored_through_replace(id, {rule("Kept", "deploy")});
  // `reason` is a part of the expected message, not the whole of it.
  struct Case {
    std::string body;
    std::string reason;
  };
  // The bodies are raw text because a json value cannot hold the same key twice. A null for
  // `rules` is refused, while a null for environmentIds or enabled is accepted. A rule may be an
  // object or an array of values, but the number 5 is neither.
  const std::vector<Case> cases = {
      {R"({})", "missing field `rules`"},
      {R"({"rules":null})", "invalid type: unit value, expected a sequence"},
      {R"({"rules":{"jiraStatus":"Done"}})", "invalid type: map, expected a sequence"},
      {R"({"rules":[{"action":"deploy"}]})", "missing field `jiraStatus`"},
      {R"({"rules":[{"jiraStatus":"Done"}]})", "missing field `action`"},
      {R"({"rules":[5]})", "invalid type: integer `5`, expected struct JiraStatusRuleRequest"},
      {R"("rules")",
       R"(invalid type: string "rules", expected struct ReplaceJiraStatusRulesRequest)"},
      {R"({"rules":[{"jiraStatus":1,"action":"deploy"}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"rules":[{"jiraStatus":"Done","action":"deploy","environmentIds":"all"}]})",
       R"(invalid type: string "all", expected a sequence)"},
      {R"({"rules":[{"jiraStatus":"Done","action":"deploy","environmentIds":[1]}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"rules":[{"jiraStatus":"Done","action":"deploy","enabled":"yes"}]})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"rules":[{"jiraStatus":"Done","jiraStatus":"Open","action":"deploy"}]})",
       "duplicate field `jiraStatus`"},
      {R"({"rules":[],"rules":[]})", "duplicate field `rules`"},
      // Keys are camelCase only.
      {R"({"rules":[{"jira_status":"Done","action":"deploy"}]})", "missing field `jiraStatus`"},
  };
  const auto before = stored_state(id);
  for (const auto& c : cases) {
    // The text goes through the plain client, so the token and content type are set by hand; the
    // usual helper takes a json value and would lose the repeated keys.
    auto reply = app_->client().request(
        "PUT", "/api/v1/jira-integrations/" + id + "/rules",
        {{"Authorization", "Bearer " + tokens_->admin}, {"Content-Type", "application/json"}},
        c.body);
    EXPECT_EQ(reply.status, 400) << c.body << " -> " << reply.body;
    EXPECT_EQ(reply.json()["error"], "invalid_input") << reply.body;
    // Looks for the reason inside the message, so that text around it, such as where in the body
    // the fault lies, does not matter here.
    EXPECT_NE(reply.json()["message"].get<std::string>().find(c.reason), std::string::npos)
        << c.body << " -> " << reply.body;
    EXPECT_EQ(stored_state(id), before) << c.body;
  }
}

TEST_F(JiraRulesApiTest, AReplaceIsRecordedWithTheStoredRules) {
  const std::string id = add_integration(*team_, "Recorded");
  const auto items =
      stored_through_replace(id, {{{"jiraStatus", " Done "},
                                   {"action", "deploy"},
                                   {"environmentIds", json::array({production_->to_string()})},
                                   {"enabled", false}},
                                  rule("Open", "request")});
  // A second replace by the team's Team Admin, with the same rules: its record names the new
  // ids and the lead.
  auto reply = replace(id,
                       {{"rules",
                         {{{"jiraStatus", " Done "},
                           {"action", "deploy"},
                           {"environmentIds", json::array({production_->to_string()})},
                           {"enabled", false}},
                          rule("Open", "request")}}},
                       tokens_->team_admin);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto stored = reply.json()["items"];
  // The integration has a user of its own, which the metadata names. It is not the caller:
  // actor_id of the record names the person who sent the request.
  const auto actor =
      value(fmt::format("SELECT actor_user_id::text FROM jira_integrations WHERE id = '{}'", id));
  // Oldest first, so rows[0] belongs to the administrator's replace and rows[1] to the lead's.
  const auto rows = json::parse(value(fmt::format(
      "SELECT json_agg(a ORDER BY a.created_at, a.id)::text FROM (SELECT id, entity_type, "
      "actor_id, actor_name, description, metadata, created_at FROM activity_log WHERE "
      "activity_type = 'jira_integration_rules_replaced' AND entity_id = '{}') a",
      id)));
  ASSERT_EQ(rows.size(), 2u) << rows;
  const auto& row = rows[1];
  EXPECT_EQ(row["entity_type"], "jira_integration");
  EXPECT_EQ(row["actor_name"], "lead");
  EXPECT_EQ(row["actor_id"], value("SELECT id::text FROM users WHERE username = 'lead'"));
  EXPECT_EQ(row["description"], "Set 2 status rule(s) of Jira integration 'Recorded'");
  // The record spells members in snake_case where the HTTP answer uses camelCase. It holds the
  // rules as stored: " Done " was sent and "Done" is recorded, with the ids from the answer.
  const json expected_rules = {
      {{"id", stored[0]["id"]},
       {"integration_id", id},
       {"jira_status", "Done"},
       {"action", "deploy"},
       {"environment_ids", json::array({production_->to_string()})},
       {"enabled", false},
       {"position", 0}},
      {{"id", stored[1]["id"]},
       {"integration_id", id},
       {"jira_status", "Open"},
       {"action", "request"},
       {"environment_ids", nullptr},
       {"enabled", true},
       {"position", 1}},
  };
  // The whole object is compared, so a member added to the record fails here as well as one that
  // is missing.
  EXPECT_EQ(row["metadata"], (json{{"integration_id", id},
                                   {"team_id", team_->to_string()},
                                   {"name", "Recorded"},
                                   {"actor_user_id", actor},
                                   {"rules", expected_rules}}));
  // Each record names the ids of its own replace.
  EXPECT_EQ(rows[0]["metadata"]["rules"][0]["id"], items[0]["id"]);
  EXPECT_NE(items[0]["id"], stored[0]["id"]);

  // Emptying the list is recorded too.
  stored_through_replace(id, {});
  // The newest record is picked by time. A record without the rules member would make the whole
  // concatenation NULL and read as "<null>", so the trailing [] proves that an empty list was
  // written.
  EXPECT_EQ(value(fmt::format("SELECT description || ' ' || (metadata->'rules')::text FROM "
                              "activity_log WHERE activity_type = "
                              "'jira_integration_rules_replaced' AND entity_id = '{}' ORDER BY "
                              "created_at DESC, id DESC LIMIT 1",
                              id)),
            "Set 0 status rule(s) of Jira integration 'Recorded' []");
}

TEST_F(JiraRulesApiTest, OnlyAdministratorsAndTheTeamsTeamAdminsReachThem) {
  const std::string id = add_integration(*team_, "Guarded");
  stored_through_replace(id, {rule("Kept", "deploy")});
  struct Caller {
    std::string name;
    std::string token;
    unsigned status;
  };
  // 403 is for a known caller without the right, 401 for a request that carries no token. The
  // member belongs to the team, which alone is not enough, even for reading.
  const std::vector<Caller> callers = {
      {"administrator", tokens_->admin, 200},
      {"Team Admin of the team", tokens_->team_admin, 200},
      {"member without Team Admin", tokens_->member, 403},
      {"Team Admin of another team", tokens_->outsider, 403},
      {"nobody", "", 401},
  };
  for (const auto& caller : callers) {
    // An empty token is turned into no token at all, so the last caller tests a request without
    // credentials and not one with an empty value. Both branches are spelled as the same optional
    // type, as the conditional operator needs.
    const auto token = caller.token.empty() ? std::optional<std::string_view>()
                                            : std::optional<std::string_view>(caller.token);
    EXPECT_EQ(app_->request("GET", "/api/v1/jira-integrations/" + id + "/rules", token).status,
              caller.status)
        << caller.name;
    // Read again for each caller, because the permitted ones do change the list: after the
    // administrator it holds "By administrator" instead of "Kept".
    const auto before = stored_state(id);
    const auto replaced =
        app_->request("PUT", "/api/v1/jira-integrations/" + id + "/rules", token,
                      json{{"rules", json::array({rule("By " + caller.name, "deploy")})}});
    EXPECT_EQ(replaced.status, caller.status) << caller.name << ": " << replaced.body;
    if (caller.status != 200) {
      EXPECT_EQ(stored_state(id), before) << caller.name;
    } else {
      EXPECT_EQ(replaced.json()["items"][0]["jiraStatus"], "By " + caller.name);
    }
  }
}

TEST_F(JiraRulesApiTest, UnknownAndMalformedIdsAreRefused) {
  const std::string unknown = "c5e3a2f4-6d7f-4a81-8c9d-1e2f3a4b5c6d";
  std::string upper = unknown;
  std::ranges::transform(upper, upper.begin(), [](char c) { return std::toupper(c); });
  const auto records_before = value(
      "SELECT count(*) FROM activity_log WHERE activity_type = "
      "'jira_integration_rules_replaced'");
  // Both spellings name the same id, and the message gives it in lower case whichever was sent.
  for (const auto& spelled : {unknown, upper}) {
    expect_error(list(spelled, tokens_->admin), 404, "not_found",
                 "Jira integration " + unknown + " not found");
    expect_error(replace_rules(spelled, {rule("Done", "deploy")}), 404, "not_found",
                 "Jira integration " + unknown + " not found");
    // The integration is looked up before the rules are checked.
    expect_error(replace_rules(spelled, {rule("", "nope")}), 404, "not_found",
                 "Jira integration " + unknown + " not found");
  }
  // Text that is no UUID is a fault of the request, hence 400, while a well-formed id that names
  // nothing is 404.
  expect_error(list("abc", tokens_->admin), 400, "invalid_input", "invalid integration id");
  expect_error(replace_rules("abc", {rule("Done", "deploy")}), 400, "invalid_input",
               "invalid integration id");
  // The refused replaces must not leave rules behind under an id that has no integration.
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM jira_status_rules WHERE integration_id = '{}'",
                              unknown)),
            "0");
  EXPECT_EQ(value("SELECT count(*) FROM activity_log WHERE activity_type = "
                  "'jira_integration_rules_replaced'"),
            records_before);
}

}  // namespace
}  // namespace quorvel::testing::jira_rules_api_test
