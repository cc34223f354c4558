// The update of a Jira integration over HTTP through the whole chain: only carried keys change,
// each by its rule and in its order with nothing written on a refusal; a base URL never carries
// credentials, a query or a fragment; a move to another Jira site drops the credential, switches
// write-back off and gives up the waiting jobs, while a move on the same site does nothing of
// the kind; switching off gives up the waiting jobs too; the record lists the carried columns;
// who may call; and a write-back change racing a move to an insecure site.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/integrations/jira_writeback_fixture.hpp"

namespace quorvel::testing::jira_integration_update_test {
namespace {

using jira_writeback_fixture::integration_path;
using jira_writeback_fixture::VariantServer;
using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::ordered_keys;

// Creates integrations, patches them and compares four views of the outcome: the reply, the stored
// state, the queued jobs and the last activity record. The tests on refusals take a snapshot first
// and compare it after each request, which proves that a failed check leaves nothing half written.
// The tests on moves and switches set up credentials and jobs beforehand, because what a new base
// URL or a switch does to them depends on the earlier state. The last tests run two requests at
// once and accept either order, but not a mixed result.
class JiraIntegrationUpdateTest : public jira_writeback_fixture::JiraWritebackApiTest {
 protected:
  // The view without the time it was changed at.
  static json settled(json view) {
    // The view is taken by value, so erasing the key leaves the caller's copy whole.
    view.erase("updatedAt");
    return view;
  }
};

TEST_F(JiraIntegrationUpdateTest, AnEmptyBodyOnlyTouchesTheChangeTimeAndIsRecorded) {
  const auto created = create("Untouched");
  const std::string id = created["id"];
  auto reply = patch(id, json::object(), team_admin_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The reply to an update has the keys of a plain read in the same order, so a client can treat
  // the two alike.
  EXPECT_EQ(ordered_keys(reply.body),
            ordered_keys(app_->request("GET", integration_path(id), *admin_).body));
  const auto view = reply.json();
  EXPECT_EQ(settled(view), settled(created));
  // The times are compared as text, which works because timestamps written in one form sort by
  // time.
  EXPECT_GT(view["updatedAt"].get<std::string>(), created["updatedAt"].get<std::string>());

  const auto record = last_record(id);
  EXPECT_EQ(record["description"], "Updated Jira integration 'Untouched'");
  EXPECT_EQ(record["actor_name"], "lead");
  // An update that carries nothing is still recorded, with an empty list of changed fields.
  EXPECT_EQ(record["metadata"], created_record_metadata(view, {{"changed_fields", json::array()}}));
}

TEST_F(JiraIntegrationUpdateTest, CarriedKeysAreStoredTrimmedAndListedNullsKeep) {
  const std::string production = production_->to_string();
  const std::string staging = staging_->to_string();
  const std::string id = create_id("Settings");
  // Most values carry blanks to show that they are trimmed, the alias keys and the ids included.
  // Staging is sent twice, once with a leading blank, and must be stored once at its first place.
  // The key "unknown" is accepted and ignored.
  auto reply = patch(id, {{"name", "  Settings "},
                          {"jiraBaseUrl", " https://jira.example.com/jira "},
                          {"environmentField", " customfield_10042 "},
                          {"environmentAliases", {{" Production ", " " + production}}},
                          {"jiraApprovedEnvironmentIds", {staging, production, " " + staging}},
                          {"featureKeyField", " feature_key "},
                          {"enabled", false},
                          {"unknown", 1}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto view = reply.json();
  EXPECT_EQ(view["name"], "Settings");
  EXPECT_EQ(view["jiraBaseUrl"], "https://jira.example.com/jira");
  EXPECT_EQ(view["environmentField"], "customfield_10042");
  EXPECT_EQ(view["environmentAliases"], (json{{"Production", production}}));
  EXPECT_EQ(view["jiraApprovedEnvironmentIds"], (json{staging, production}));
  EXPECT_EQ(view["featureKeyField"], "feature_key");
  EXPECT_EQ(view["enabled"], false);
  // Reading the integration again must give the same view, so the reply shows what was stored and
  // not just what was sent.
  EXPECT_EQ(app_->request("GET", integration_path(id), *admin_).json(), view);
  // Every carried key is listed, the unchanged name too.
  const auto record = last_record(id);
  // The request's names are recorded as column names in this fixed order. The ignored key does not
  // appear among them.
  EXPECT_EQ(record["metadata"]["changed_fields"],
            (json{"name", "jira_base_url", "environment_field", "environment_aliases",
                  "jira_approved_environment_ids", "feature_key_field", "enabled"}));
  EXPECT_EQ(record["metadata"]["environment_aliases"], (json{{"Production", production}}));
  EXPECT_EQ(record["metadata"]["feature_key_field"], "feature_key");

  // Null keeps every value.
  auto nulls = patch(id, {{"name", nullptr},
                          {"jiraBaseUrl", nullptr},
                          {"environmentField", nullptr},
                          {"environmentAliases", nullptr},
                          {"jiraApprovedEnvironmentIds", nullptr},
                          {"featureKeyField", nullptr},
                          {"enabled", nullptr}});
  ASSERT_EQ(nulls.status, 200) << nulls.body;
  EXPECT_EQ(settled(nulls.json()), settled(view));
  // A null counts as not carried, so a request made of nulls is recorded like an empty body.
  EXPECT_EQ(last_record(id)["metadata"]["changed_fields"], json::array());

  // Blanks clear the base URL and the feature key field; empty map and list empty them. The
  // array form carries the values in the keys' order.
  auto cleared =
      patch(id, json::array({nullptr, "  ", nullptr, json::object(), json::array(), " "}));
  // The array has six values for seven keys; the missing last one, enabled, counts as not carried.
  // The nulls for the name and the environment field keep them, so four columns are listed below.
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  view = cleared.json();
  EXPECT_EQ(view["jiraBaseUrl"], nullptr);
  EXPECT_EQ(view["featureKeyField"], nullptr);
  EXPECT_EQ(view["environmentAliases"], json::object());
  EXPECT_EQ(view["jiraApprovedEnvironmentIds"], json::array());
  EXPECT_EQ(view["name"], "Settings");
  EXPECT_EQ(last_record(id)["metadata"]["changed_fields"],
            (json{"jira_base_url", "environment_aliases", "jira_approved_environment_ids",
                  "feature_key_field"}));
}

TEST_F(JiraIntegrationUpdateTest, EachRuleRefusesInItsOrderAndNothingIsWritten) {
  const std::string production = production_->to_string();
  const std::string foreign = foreign_->to_string();
  const std::string id = create_id("Refused");
  // This second integration holds the name that the conflict cases ask for.
  create_id("Taken");
  add_jobs(id);
  // The environment field and the feature key field share one rule, so the cases put the field's
  // own name in front of this text.
  const std::string field_rule =
      " must be 'labels', a custom field id such as 'customfield_10042' or a system field name "
      "made of a-z and _";
  const std::string components =
      "Jira base URL must not contain credentials, a query or a fragment";
  struct Case {
    std::string what;
    json body;
    unsigned status;
    std::string message;
  };
  // The long values lie past their limits: 101 characters for a name, and 25 + 2048 = 2073 for the
  // URL. "prod " is trimmed and compared without case, so it clashes with "Prod", and the message
  // quotes the later spelling. The cases with two faults fix the order: the name, the URL's form,
  // the fields, the aliases, the approved ids, and the clash of names after the rules.
  const std::vector<Case> cases = {
      {"blank name", {{"name", "  "}}, 400, "name must be 1 to 100 characters"},
      {"long name", {{"name", std::string(101, 'n')}}, 400, "name must be 1 to 100 characters"},
      {"long url",
       {{"jiraBaseUrl", "https://jira.example.com/" + std::string(2048, 'a')}},
       400,
       "url must be at most 2048 characters"},
      {"no url", {{"jiraBaseUrl", "jira example"}}, 400, "url must be a valid URL"},
      {"ftp url",
       {{"jiraBaseUrl", "ftp://jira.example.com"}},
       400,
       "url must be an http or https URL"},
      {"bad field", {{"environmentField", "Labels"}}, 400, "environmentField" + field_rule},
      {"blank field", {{"environmentField", " "}}, 400, "environmentField" + field_rule},
      {"blank alias",
       {{"environmentAliases", {{" ", production}}}},
       400,
       "environmentAliases keys must be 1 to 100 characters"},
      {"alias twice",
       {{"environmentAliases", {{"Prod", production}, {"prod ", production}}}},
       400,
       "environmentAliases has 'prod' more than once (keys are compared ignoring case)"},
      {"alias of another team",
       {{"environmentAliases", {{"Prod", foreign}}}},
       400,
       "environmentAliases: '" + foreign + "' is not an environment of this team"},
      {"approved id of another team",
       {{"jiraApprovedEnvironmentIds", {production, foreign}}},
       400,
       "jiraApprovedEnvironmentIds: '" + foreign + "' is not an environment of this team"},
      {"bad feature key field",
       {{"featureKeyField", "customfield_"}},
       400,
       "featureKeyField" + field_rule},
      // Whatever write-back does, a base URL carries no credentials, query or fragment.
      {"user in url", {{"jiraBaseUrl", "https://admin@jira.example.com"}}, 400, components},
      {"password in url", {{"jiraBaseUrl", "https://:pw@jira.example.com"}}, 400, components},
      {"query", {{"jiraBaseUrl", "https://jira.example.com/?token=1"}}, 400, components},
      {"bare fragment", {{"jiraBaseUrl", "https://jira.example.com#"}}, 400, components},
      {"taken name", {{"name", " Taken "}}, 409, "Jira integration 'Taken'"},
      // Several faults: the first in the request's order.
      {"name before url",
       {{"name", ""}, {"jiraBaseUrl", "ftp://x"}},
       400,
       "name must be 1 to 100 characters"},
      {"url before field",
       {{"jiraBaseUrl", "ftp://x"}, {"environmentField", "Bad"}},
       400,
       "url must be an http or https URL"},
      {"fields before the url's components",
       {{"jiraBaseUrl", "https://admin@x"}, {"featureKeyField", "Bad"}},
       400,
       "featureKeyField" + field_rule},
      {"aliases before approved ids",
       {{"jiraApprovedEnvironmentIds", {"nope"}}, {"environmentAliases", {{"x", foreign}}}},
       400,
       "environmentAliases: '" + foreign + "' is not an environment of this team"},
      {"rules before the name's clash",
       {{"name", "Taken"}, {"featureKeyField", "Bad"}},
       400,
       "featureKeyField" + field_rule},
  };
  // One snapshot serves the whole loop, since no case may write. A case that did would make the
  // later ones fail as well, so the first failure is the one to look at.
  const auto before = stored_state(id);
  for (const auto& c : cases) {
    // The taken name is a conflict with the stored data and gets 409; the other cases are faults
    // of the request itself and get 400.
    expect_error(patch(id, c.body), c.status, c.status == 409 ? "conflict" : "invalid_input",
                 c.message);
    EXPECT_EQ(stored_state(id), before) << c.what;
  }
}

TEST_F(JiraIntegrationUpdateTest, WhileWritebackIsOnTheBaseUrlStaysASecureSite) {
  const std::string id = create_id("Secure site");
  enable_writeback(id);
  add_jobs(id);
  struct Case {
    json url;
    std::string message;
  };
  // Empty or blank text would normally clear the base URL, but write-back needs one, so here it is
  // refused. A bare question mark counts as a query even with nothing after it.
  const std::vector<Case> cases = {
      {"", "jira base URL is required while write-back is enabled"},
      {"   ", "jira base URL is required while write-back is enabled"},
      {"http://jira.example.com", "jira base URL must be an https URL"},
      {"https://jira.example.com/?",
       "Jira base URL must not contain credentials, a query or a fragment"},
  };
  const auto before = stored_state(id);
  for (const auto& c : cases) {
    expect_error(patch(id, {{"jiraBaseUrl", c.url}}), 400, "invalid_input", c.message);
    EXPECT_EQ(stored_state(id), before) << c.url;
  }
  // A server that allows http sites takes it, as a move to another site.
  VariantServer insecure(*app_, jira_writeback_fixture::allow_insecure_http);
  auto moved = insecure.request("PATCH", integration_path(id), *admin_,
                                json{{"jiraBaseUrl", "http://jira.example.com"}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  // The change from https to http alone makes it another site, so the credential is gone although
  // the host is the same.
  EXPECT_EQ(moved.json()["writeback"]["hasCredential"], false);
}

TEST_F(JiraIntegrationUpdateTest, AMoveToAnotherSiteEndsWritebackThereAndGivesUpTheWaitingJobs) {
  struct Case {
    std::string what;
    // An empty optional is written as SQL NULL, for an integration that had no base URL.
    std::optional<std::string> stored;
    bool writeback_on;
    // Separate from writeback_on, because a credential outlives switching write-back off and must
    // be dropped on a move in that state too.
    bool credential;
    json sent;
    bool moved;
    std::string reason;  // of the pending job when moved
    json tail;           // of changed_fields after jira_base_url
  };
  // A site is its scheme, host and port together. Port 8443 or plain http is therefore a move,
  // while a path, letter case, the default port 443 and the punycode spelling of a host are not.
  // Clearing the URL or setting the first one counts as a move too. The reason on the job depends
  // on whether write-back was on.
  const std::vector<Case> cases = {
      {"on, other host",
       "https://jira.example.com",
       true,
       true,
       "https://jira.example.org",
       true,
       "write-back disabled",
       {"jira_credential", "writeback_enabled"}},
      {"off with a credential, other port",
       "https://jira.example.com",
       false,
       true,
       "https://jira.example.com:8443",
       true,
       "Jira host changed",
       {"jira_credential"}},
      {"off with a credential, http",
       "https://jira.example.com",
       false,
       true,
       "http://jira.example.com",
       true,
       "Jira host changed",
       {"jira_credential"}},
      {"no credential, other host", "https://jira.example.com", false, false,
       "https://other.example.com", true, "Jira host changed", json::array()},
      {"none before", std::nullopt, false, false, "https://jira.example.com", true,
       "Jira host changed", json::array()},
      {"cleared",
       "https://jira.example.com",
       false,
       true,
       "",
       true,
       "Jira host changed",
       {"jira_credential"}},
      {"on, same site by path, case and default port", "https://jira.example.com/a", true, true,
       "https://JIRA.Example.com:443/b", false, "", json::array()},
      {"off, same site by punycode", "https://bücher.example", false, true,
       "https://xn--bcher-kva.example/jira", false, "", json::array()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = create_id(fmt::format("Moved {}", ++n), "https://jira.example.com");
    if (c.credential) enable_writeback(id);
    // Enabling is what stores the credential, so the state "off with a credential" is reached by
    // switching on and then off again. This has to happen before the stored URL is replaced below.
    if (!c.writeback_on && c.credential) {
      ASSERT_EQ(
          put_writeback(id, {{"enabled", false}, {"comments", true}, {"remoteLink", true}}).status,
          200);
    }
    // The stored URL written straight into the row, and the sender's pause.
    app_->execute(fmt::format(
        "UPDATE jira_integrations SET jira_base_url = {}, writeback_paused_reason = 'paused' "
        "WHERE id = '{}'",
        c.stored ? "'" + *c.stored + "'" : std::string("NULL"), id));
    add_jobs(id);
    // A second integration with the same kinds of jobs shows that a move touches the jobs of its
    // own integration and no others.
    const std::string neighbour = create_id(fmt::format("Neighbour {}", n));
    add_jobs(neighbour);
    const auto before = app_->request("GET", integration_path(id), *admin_).json();
    // The stored column is kept to compare with later, so a move within the site is shown to leave
    // the credential exactly as it was and not merely present.
    const auto sealed = column(id, "jira_credential_enc");

    auto reply = patch(id, {{"jiraBaseUrl", c.sent}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto view = reply.json();
    const auto& writeback = view["writeback"];
    // Something is dropped only when the site changed and there was a credential. For "on, other
    // host" this is true, so both flags below must be false; for a change of path it is false and
    // they keep their earlier values.
    const bool dropped = c.moved && c.credential;
    EXPECT_EQ(writeback["hasCredential"], c.credential && !dropped);
    EXPECT_EQ(writeback["enabled"], c.writeback_on && !dropped);
    EXPECT_EQ(column(id, "jira_credential_enc"), dropped ? "<null>" : sealed);
    // What the administrator chose otherwise stays, the sender's pause included.
    for (const auto* key : {"comments", "remoteLink", "authKind", "accountEmail", "pausedReason"}) {
      EXPECT_EQ(writeback[key], before["writeback"][key]) << key;
    }
    // Only the pending job reacts. On a move it becomes dead with the case's reason, otherwise it
    // keeps its state and its "timeout"; the jobs already dead or sent stay as they were in either
    // case.
    EXPECT_EQ(jobs(id), c.moved ? "dead=dead/gone pending=dead/" + c.reason + " sent=sent/-"
                                : "dead=dead/gone pending=pending/timeout sent=sent/-");
    EXPECT_EQ(jobs(neighbour), "dead=dead/gone pending=pending/timeout sent=sent/-");
    // Braces around one string make an array with one element in this library, so the tail's names
    // can be appended to it.
    json changed = {"jira_base_url"};
    for (const auto& name : c.tail) changed.push_back(name);
    EXPECT_EQ(last_record(id)["metadata"]["changed_fields"], changed);
  }
}

TEST_F(JiraIntegrationUpdateTest, SwitchingOffGivesUpTheWaitingJobsAndSwitchingOnRevivesNone) {
  const std::string id = create_id("Switched");
  add_jobs(id);
  auto off = patch(id, {{"enabled", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json()["enabled"], false);
  // The waiting job is given up with a reason of its own, while the dead job keeps "gone" and the
  // sent one stays sent.
  EXPECT_EQ(jobs(id), "dead=dead/gone pending=dead/integration disabled sent=sent/-");

  // Already off: a job queued since stays; on again: the dead stay dead.
  add_pending_job(id, "later");
  // What gives up jobs is the change from on to off, not the value false in the request, so
  // repeating it must leave the job "later" pending.
  ASSERT_EQ(patch(id, {{"enabled", false}}).status, 200);
  ASSERT_EQ(patch(id, {{"enabled", true}}).status, 200);
  EXPECT_EQ(jobs(id),
            "dead=dead/gone later=pending/- pending=dead/integration disabled sent=sent/-");
  EXPECT_EQ(last_record(id)["metadata"]["changed_fields"], json{"enabled"});

  // Off together with a move: the move's reason is the one written.
  const std::string both = create_id("Off and moved");
  add_jobs(both);
  // Write-back was never enabled here, so the reason is the one for a changed host and not the one
  // for write-back disabled.
  ASSERT_EQ(patch(both, {{"enabled", false}, {"jiraBaseUrl", "https://jira.example.org"}}).status,
            200);
  EXPECT_EQ(jobs(both), "dead=dead/gone pending=dead/Jira host changed sent=sent/-");
}

TEST_F(JiraIntegrationUpdateTest, BadIdsUnknownIntegrationsBadBodiesAndStrangersAreRefused) {
  const std::string id = create_id("Guarded update");
  add_jobs(id);
  const std::string unknown = Uuid::v4().to_string();
  const auto before = stored_state(id);
  expect_error(patch("not-a-uuid", json::object()), 400, "invalid_input", "invalid integration id");
  // The body is valid, so the 404 can only come from the id.
  expect_error(patch(unknown, {{"name", "x"}}), 404, "not_found",
               "Jira integration " + unknown + " not found");
  // A well-formed id in another spelling names the same integration.
  const std::string upper = [&] {
    std::string text = id;
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
  }();
  const std::string unhyphenated = [&] {
    // The unknown id is sent without hyphens, but the message expected below has them: the id is
    // parsed and written again in its usual form.
    std::string text = unknown;
    std::erase(text, '-');
    return text;
  }();
  expect_error(patch(unhyphenated, json::object()), 404, "not_found",
               "Jira integration " + unknown + " not found");
  // A plain member and somebody from outside the team are both known callers and get 403; without
  // a token the answer is 401.
  EXPECT_EQ(patch(id, {{"name", "x"}}, member_).status, 403);
  EXPECT_EQ(patch(id, {{"name", "x"}}, outsider_).status, 403);
  EXPECT_EQ(app_->request("PATCH", integration_path(id), std::nullopt, json::object()).status, 401);
  struct Bad {
    json body;
    std::string reason;
  };
  // These bodies are well-formed JSON with a wrong type at some depth: a field, a value inside the
  // alias map, or text in place of a list. The reason is looked for within the message.
  const std::vector<Bad> bad = {
      {{{"name", 5}}, "invalid type: integer `5`, expected a string"},
      {{{"enabled", "no"}}, "invalid type: string \"no\", expected a boolean"},
      {{{"environmentAliases", {{"Prod", 1}}}}, "invalid type: integer `1`, expected a string"},
      {{{"jiraApprovedEnvironmentIds", "all"}}, "expected a sequence"},
  };
  for (const auto& b : bad) {
    auto reply = patch(id, b.body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_NE(reply.json()["message"].get<std::string>().find(b.reason), std::string::npos)
        << reply.body;
  }
  // The body is written as raw text because a json object cannot hold the same key twice.
  auto repeated = app_->client().request(
      "PATCH", integration_path(id),
      {{"Authorization", "Bearer " + *admin_}, {"Content-Type", "application/json"}},
      R"({"name":"One","name":"Two"})");
  EXPECT_EQ(repeated.status, 400) << repeated.body;
  EXPECT_NE(repeated.body.find("duplicate field `name`"), std::string::npos) << repeated.body;
  // This comparison covers the refusals above in one go. It has to stand before the next line,
  // whose empty update succeeds and moves the change time.
  EXPECT_EQ(stored_state(id), before);
  EXPECT_EQ(patch(upper, json::object()).status, 200);
}

TEST_F(JiraIntegrationUpdateTest, OfTwoConcurrentRenamesToOneNameOneIsRefused) {
  const std::string first = create_id("Rename one");
  const std::string second = create_id("Rename two");
  // The async policy forces a thread of its own. Under the default policy the call may be put off
  // until get, and the two renames would then run one after the other.
  auto one = std::async(std::launch::async, [&] {
    return patch(first, {{"name", "Renamed"}}).status;
  });
  auto two = std::async(std::launch::async, [&] {
    return patch(second, {{"name", "Renamed"}}).status;
  });
  // Either request may win, so the statuses are sorted before they are compared. Two 200s would
  // mean that both integrations had taken the name.
  std::vector<unsigned> statuses = {one.get(), two.get()};
  std::ranges::sort(statuses);
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 409}));
}

// The update and the write-back change each decide from the row they read: a write-back switched
// on against the old https site must not survive a move to an http site, nor may a move check
// the new site as if write-back were off while it is being switched on.
TEST_F(JiraIntegrationUpdateTest, WritebackIsNeverLeftOnWithAnInsecureSite) {
  // A complete request including the credential, so that if it is refused the cause is the site
  // and not a missing value.
  const json enable = {{"enabled", true},
                       {"comments", true},
                       {"remoteLink", true},
                       {"authKind", "dc_pat"},
                       {"credential", "pat-1"}};
  // How two threads interleave is left to chance, so the race is run twelve times, each with a
  // fresh integration that still has its first site.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const std::string id = create_id(fmt::format("Raced site {}", round));
    auto move = std::async(std::launch::async, [&] {
      return patch(id, {{"jiraBaseUrl", "http://jira.example.com"}}).status;
    });
    auto switch_on =
        std::async(std::launch::async, [&] { return put_writeback(id, enable).status; });
    const auto moved = move.get();
    const auto switched = switch_on.get();
    // One of the two orders: either the move or the switch is refused.
    EXPECT_NE(moved == 200, switched == 200) << moved << " / " << switched;
    // The row is read as well as the statuses: the expression is true, shown as "t", only if
    // write-back is on together with an http site. Either flag being false gives another text and
    // passes.
    EXPECT_NE(value(fmt::format(
                  "SELECT writeback_enabled AND jira_base_url LIKE 'http:%' FROM jira_integrations "
                  "WHERE id = '{}'",
                  id)),
              "t");
  }
}

}  // namespace
}  // namespace quorvel::testing::jira_integration_update_test
