// What deleting or changing one flag would meet, over HTTP: the delete blockers (every reason in
// its fixed order, the facts behind each, the same list the delete itself refuses with) and the
// dependency impact of a change (the team's graph graded by action). Both look the flag up
// before the caller's access: a malformed id is 400, an id of no flag 404, whoever asks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::feature_impact_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::quoted;

// Seeds flags, dependencies, stages, code references and approvals straight into the database,
// then reads the two views over HTTP and compares their JSON with what those rows should yield.
// One application, two teams and three user tokens are built once for the suite and shared by the
// tests through static pointers, so the helpers work only after the suite setup has run. No test
// removes its rows, which is why each uses flag keys and environment names of its own. Writing by
// SQL also lets a test store states such as a dependency cycle or a link between teams.
class FeatureImpactTest : public ::testing::Test {
 protected:
  // The order matters: the application comes first, and both teams must exist before tokens are
  // made for their members. The outsider holds the Team Admin role, but in the other team, so a
  // refusal of that token shows that a role elsewhere gives no access here.
  static void SetUpTestSuite() {
    app_ = new TestApp();
    team_ = new Uuid(team_member_fixture::add_team(*app_, "Payments"));
    other_team_ = new Uuid(team_member_fixture::add_team(*app_, "Search"));
    admin_ = new std::string(app_->admin_token());
    member_ = new std::string(team_member_fixture::member_token(*app_, "dev", *team_, false));
    outsider_ =
        new std::string(team_member_fixture::member_token(*app_, "stranger", *other_team_, true));
  }
  // Frees in the reverse order of creation, with the application last.
  static void TearDownTestSuite() {
    delete outsider_;
    delete member_;
    delete admin_;
    delete other_team_;
    delete team_;
    delete app_;
  }

  // A null `team` means the suite's main team; the pointer is needed because that team is not
  // known until setup has run. The key goes into the SQL text as it is, so it must not contain a
  // single quote.
  static Uuid add_flag(std::string_view key, std::string_view lifecycle = "active",
                       const Uuid* team = nullptr, bool active = true) {
    const Uuid flag = Uuid::v4();
    app_->execute(fmt::format(
        "INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage, active) "
        "VALUES ({}, '{}', 'Simple', {}, '{}', {})",
        quoted(flag), key, quoted(team ? *team : *team_), lifecycle, active));
    return flag;
  }

  // The dependent comes first: `depends(a, b)` stores "a needs b", which makes a a dependent of b
  // and b a dependency of a. Swapping the two arguments turns every expectation around.
  static void depends(const Uuid& dependent, const Uuid& dependency) {
    app_->execute(
        fmt::format("INSERT INTO feature_dependencies (feature_id, depends_on_id) VALUES ({}, {})",
                    quoted(dependent), quoted(dependency)));
  }

  // The environment belongs to the main team. Its name matters, because the active-stages blocker
  // lists environments by name.
  static Uuid add_environment(std::string_view name) {
    const Uuid id = Uuid::v4();
    app_->execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) VALUES ({}, '{}', TRUE, {})",
        quoted(id), name, quoted(*team_)));
    return id;
  }

  // `order` fills both the order index and the position label, so 1 gives index 1 and 'p1'. Use a
  // different order for each stage of a flag.
  static void add_stage(const Uuid& flag, const Uuid& environment, int order,
                        std::string_view status) {
    app_->execute(fmt::format(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status) VALUES (gen_random_uuid(), {}, {}, {}, 'p{}', '{}')",
        quoted(flag), quoted(environment), order, order, status));
  }

  // A code-reference repository of `team` with its default branch and one other branch.
  struct Repository {
    // Each new Repository draws two fresh ids here, before any row exists; the insert then uses
    // these same ids, so nothing has to be read back.
    Uuid main_branch = Uuid::v4();
    Uuid feature_branch = Uuid::v4();
  };
  // The default branch is marked only by its name: 'main' in the repository row matches the branch
  // called 'main'. The repository's own id is not returned, since references hang on a branch.
  static Repository add_repository(const Uuid& team, std::string_view name) {
    Repository repo;
    const Uuid id = Uuid::v4();
    app_->execute(
        fmt::format("INSERT INTO code_ref_repositories (id, team_id, name, default_branch) "
                    "VALUES ({}, {}, '{}', 'main')",
                    quoted(id), quoted(team), name));
    app_->execute(fmt::format(
        "INSERT INTO code_ref_branches (id, repository_id, name, commit_sha, scanner_version) "
        "VALUES ({}, {}, 'main', 'abc', '1'), ({}, {}, 'feature', 'def', '1')",
        quoted(repo.main_branch), quoted(id), quoted(repo.feature_branch), quoted(id)));
    return repo;
  }
  // One reference on `branch`, naming the flag by id, or only by key when `id` is null.
  static void add_reference(const Uuid& branch, const Uuid* id, std::string_view key) {
    // A null `id` must become the bare SQL word NULL, not a quoted string. The key is written in
    // both cases.
    app_->execute(fmt::format(
        "INSERT INTO code_references (branch_id, feature_id, feature_key, path, line, kind) "
        "VALUES ({}, {}, '{}', 'src/app.ts', 1, 'sdk_call')",
        quoted(branch), id ? quoted(*id) : "NULL", key));
  }

  // Takes the id as text rather than as a Uuid, so that malformed and unusually written ids can be
  // sent too.
  static HttpReply blockers(std::string_view id, const std::string& token) {
    return app_->request("GET", fmt::format("/api/v1/features/{}/delete-blockers", id), token);
  }
  // `query` is appended as given and must bring its own question mark; when empty, no action is
  // sent.
  static HttpReply impact(std::string_view id, const std::string& token,
                          std::string_view query = "") {
    return app_->request("GET", fmt::format("/api/v1/features/{}/dependency-impact{}", id, query),
                         token);
  }
  // A system client of `team` and its token.
  static std::string client_token(const Uuid& team, std::string_view name) {
    // The expiry lies far ahead so that the token stays valid whenever the suite runs. The status
    // check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    auto reply =
        app_->request("POST", "/api/v1/teams/" + team.to_string() + "/system-clients", *admin_,
                      json{{"name", name}, {"expiresAt", "2999-01-01T00:00:00Z"}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json().value("token", "");
  }

  // Results are compared as text, so a count of one is "1"; a missing value becomes "<null>",
  // which no count can equal.
  static std::string value(const std::string& sql) { return app_->scalar(sql).value_or("<null>"); }

  static TestApp* app_;
  static Uuid* team_;
  static Uuid* other_team_;
  static std::string* admin_;
  static std::string* member_;
  static std::string* outsider_;
};

TestApp* FeatureImpactTest::app_ = nullptr;
Uuid* FeatureImpactTest::team_ = nullptr;
Uuid* FeatureImpactTest::other_team_ = nullptr;
std::string* FeatureImpactTest::admin_ = nullptr;
std::string* FeatureImpactTest::member_ = nullptr;
std::string* FeatureImpactTest::outsider_ = nullptr;

TEST_F(FeatureImpactTest, BothViewsRefuseMalformedAndUnknownIdsBeforeAccess) {
  const Uuid flag = add_flag("guarded");
  const Uuid unknown = Uuid::v4();
  for (const auto* path : {"delete-blockers", "dependency-impact"}) {
    SCOPED_TRACE(path);
    auto get = [&](std::string_view id, const std::string& token) {
      return app_->request("GET", fmt::format("/api/v1/features/{}/{}", id, path), token);
    };
    // The outsider would be refused access to the flag, but the id decides first.
    expect_error(get("not-a-uuid", *outsider_), 400, "invalid_input", "invalid feature id");
    const auto missing = get(unknown.to_string(), *outsider_);
    EXPECT_EQ(missing.status, 404) << missing.body;
    const auto denied = get(flag.to_string(), *outsider_);
    expect_error(denied, 403, "forbidden", "team_membership_required");
    EXPECT_EQ(denied.json()["code"], "policy_denied");
    // The flag exists here, yet without a token the answer is 401 and not the outsider's 403.
    EXPECT_EQ(
        app_->request("GET", fmt::format("/api/v1/features/{}/{}", flag.to_string(), path)).status,
        401);
    // The team's members and the administrator of no team read it.
    EXPECT_EQ(get(flag.to_string(), *member_).status, 200);
    EXPECT_EQ(get(flag.to_string(), *admin_).status, 200);
  }
  // The two views word the same 404 differently: one names the id, the other does not.
  expect_error(blockers(unknown.to_string(), *member_), 404, "not_found",
               "Record not found for id " + unknown.to_string());
  expect_error(impact(unknown.to_string(), *member_), 404, "not_found", "Feature not found");
  // Upper case and braces are ids too.
  std::string upper = flag.to_string();
  // The cast to unsigned char is required, as std::toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(blockers("{" + upper + "}", *member_).status, 200);
}

TEST_F(FeatureImpactTest, AnIdleArchivedFlagHasNoBlockers) {
  const Uuid flag = add_flag("retired", "archived");
  // Neither of these two statuses counts as an active stage, so having stages is not in itself a
  // blocker.
  add_stage(flag, add_environment("idle-dev"), 0, "NOT_DEPLOYED");
  add_stage(flag, add_environment("idle-prod"), 1, "ROLLBACKED");
  auto reply = blockers(flag.to_string(), *member_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"blockers":[],"codeScanned":false})");
}

// Every reason at once, each from the facts that make it, in the fixed order; the delete names
// exactly the same list and keeps the flag.
TEST_F(FeatureImpactTest, EveryBlockerInItsOrderAndTheDeleteNamesTheSame) {
  const Uuid flag = add_flag("busy", "deprecated");
  // The stage order puts busy-prod before busy-dev, while the expected list has busy-dev first:
  // environments are reported by name. busy-qa is rolled back and stays out.
  add_stage(flag, add_environment("busy-prod"), 0, "DEPLOYED");
  add_stage(flag, add_environment("busy-dev"), 1, "DEPLOYMENT_REQUESTED");
  add_stage(flag, add_environment("busy-qa"), 2, "ROLLBACKED");

  const auto first = add_repository(*team_, "web");
  const auto second = add_repository(*team_, "api");
  const auto foreign = add_repository(*other_team_, "elsewhere");
  // Of the six references three count: two on the default branch of "web" (one by id, one by key
  // alone) and one on that of "api", hence count 3 in 2 repositories.
  add_reference(first.main_branch, &flag, "busy");
  add_reference(first.main_branch, nullptr, "busy");  // by key only
  add_reference(second.main_branch, &flag, "busy");
  add_reference(first.main_branch, nullptr, "Busy");   // another key
  add_reference(first.feature_branch, &flag, "busy");  // not a default branch
  add_reference(foreign.main_branch, &flag, "busy");   // another team's repository

  // Bulk evaluations are subtracted: 10 - 4 = 6 today, 3 - 0 = 3 six days ago and 7 - 7 = 0 five
  // days ago, together 9. The window is today and the six days before it, so the 100 of seven days
  // ago is left out; counting it would give 109.
  app_->execute(
      fmt::format("INSERT INTO feature_evaluation_daily (feature_id, day, count, bulk_count, "
                  "last_evaluated_at) VALUES ({0}, current_date, 10, 4, now()), "
                  "({0}, current_date - 6, 3, 0, now()), ({0}, current_date - 5, 7, 7, now()), "
                  "({0}, current_date - 7, 100, 0, now())",
                  quoted(flag)));

  // zeta is inserted before alpha, so the expected alphabetical list cannot come from insertion
  // order.
  depends(add_flag("zeta", "archived"), flag);  // archived dependents block too
  depends(add_flag("alpha"), flag);

  const Uuid policy = Uuid::v4();
  // The doubled braces are fmt's escape for a literal pair, which here makes an empty array of
  // approver roles.
  app_->execute(fmt::format(
      "INSERT INTO approval_policies (id, team_id, name, applies_to, approver_role_ids) "
      "VALUES ({}, {}, 'busy changes', 'all', '{{}}')",
      quoted(policy), quoted(*team_)));
  const std::string requester = value("SELECT id::text FROM users WHERE username = 'dev'");
  // Two requests are pending and one is approved; only the pending ones block, so the count is 2.
  // The numbered placeholders let the three rows share one policy, flag and requester.
  app_->execute(fmt::format(
      "INSERT INTO approval_requests (policy_id, feature_id, change_type, change_payload, "
      "requested_by, status) VALUES ({0}, {1}, 'stage', '{{}}', '{2}', 'pending'), "
      "({0}, {1}, 'stage', '{{}}', '{2}', 'pending'), "
      "({0}, {1}, 'stage', '{{}}', '{2}', 'approved')",
      quoted(policy), quoted(flag), requester));

  auto reply = blockers(flag.to_string(), *member_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json expected = json::array({
      {{"kind", "not_archived"}},
      {{"kind", "active_stages"}, {"environments", {"busy-dev", "busy-prod"}}},
      {{"kind", "code_references"}, {"count", 3}, {"repositories", 2}},
      {{"kind", "recent_evaluations"}, {"count", 9}, {"days", 7}},
      {{"kind", "dependents"}, {"keys", {"alpha", "zeta"}}},
      {{"kind", "pending_approvals"}, {"count", 2}},
  });
  // This equality checks the order of the blockers, because arrays compare by position, but not
  // the order of keys inside them: nlohmann's default json keeps object keys sorted. The raw body
  // is examined below for that reason.
  EXPECT_EQ(reply.json()["blockers"], expected);
  EXPECT_EQ(reply.json()["codeScanned"], true);
  // Keys in the documented order, the kind first in every blocker.
  EXPECT_EQ(reply.body.find("{\"blockers\":[{\"kind\""), 0u) << reply.body;

  // The administrator asks, so the refusal is a 409 about the flag's state and not a 403 about
  // rights.
  auto refused = app_->request("DELETE", "/api/v1/features/" + flag.to_string(), *admin_);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.json()["details"]["blockers"], expected);
  EXPECT_EQ(value("SELECT count(*) FROM features WHERE id = " + quoted(flag)), "1");
}

TEST_F(FeatureImpactTest, OnlyTheTeamsOwnSystemClientReadsBlockers) {
  const Uuid flag = add_flag("robot-read", "archived");
  const auto own = client_token(*team_, "own-bot");
  const auto foreign = client_token(*other_team_, "foreign-bot");
  const auto allowed = blockers(flag.to_string(), own);
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  // Another team's client is stopped by the guard before the handler runs.
  const auto denied = blockers(flag.to_string(), foreign);
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(denied.json()["code"], "system_client_scope_violation");
}

// A chain within the team (tail -> middle -> base) and a dependency on another team's flag.
TEST_F(FeatureImpactTest, ImpactGradesTheTeamsGraphByAction) {
  const Uuid base = add_flag("base");
  // Deprecated and inactive on purpose, so that `lifecycleStage` and `enabled` in the answer
  // differ from the helper's defaults.
  const Uuid middle = add_flag("middle", "deprecated", nullptr, false);
  const Uuid tail = add_flag("tail", "archived");
  depends(middle, base);
  depends(tail, middle);

  auto reply = impact(base.to_string(), *member_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  json body = reply.json();
  EXPECT_EQ(body["featureId"], base.to_string());
  // Without a query the action falls back to "update", under which one direct dependent gives
  // medium severity.
  EXPECT_EQ(body["action"], "update");
  EXPECT_EQ(body["severity"], "medium");
  EXPECT_EQ(body["summary"], "medium risk for base: 0 direct dependencies, 1 direct dependents");
  EXPECT_EQ(body["directDependents"],
            json::array({{{"id", middle.to_string()},
                          {"key", "middle"},
                          {"lifecycleStage", "deprecated"},
                          {"enabled", false},
                          {"reason", "This feature depends on target flag"},
                          {"severity", "medium"}}}));
  // tail reaches base only through middle. It is listed as transitive and is not counted in the
  // summary, which speaks of 1 direct dependent.
  ASSERT_EQ(body["transitiveDependents"].size(), 1u);
  EXPECT_EQ(body["transitiveDependents"][0]["key"], "tail");
  EXPECT_EQ(body["transitiveDependents"][0]["lifecycleStage"], "archived");
  EXPECT_EQ(body["requiresConfirmation"], false);
  EXPECT_EQ(body["warnings"], json::array({"1 direct dependent feature(s) may be impacted"}));

  // Only an exact disruptive action makes the dependent a high risk; others are echoed.
  struct Case {
    std::string query;
    std::string action;
    std::string severity;
  };
  // Matching is case-sensitive, so "Archive" stays medium. An empty action is echoed as empty and
  // not replaced by "update", and the unknown parameter `other` is ignored.
  for (const auto& [query, action, severity] :
       std::vector<Case>{{"?action=archive", "archive", "high"},
                         {"?action=emergency-disable&other=1", "emergency-disable", "high"},
                         {"?action=rollback", "rollback", "high"},
                         {"?action=Archive", "Archive", "medium"},
                         {"?action=", "", "medium"}}) {
    SCOPED_TRACE(query);
    reply = impact(base.to_string(), *member_, query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    body = reply.json();
    EXPECT_EQ(body["action"], action);
    EXPECT_EQ(body["severity"], severity);
    EXPECT_EQ(body["directDependents"][0]["severity"], severity);
    EXPECT_EQ(body["requiresConfirmation"], severity == "high");
  }
  // A repeated parameter is an error; neither the first nor the last value wins.
  expect_error(impact(base.to_string(), *member_, "?action=archive&action=update"), 400,
               "invalid_input", "Failed to deserialize query string: duplicate field `action`");

  // The other team's flag is a missing reference, whatever the action.
  const Uuid foreign = add_flag("foreign", "active", other_team_);
  depends(tail, foreign);
  reply = impact(tail.to_string(), *admin_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  body = reply.json();
  // A missing reference is reported by id. It is also left out of `directDependencies`, so the
  // summary counts 1 dependency although tail has two rows.
  EXPECT_EQ(body["missingDependencies"], json::array({foreign.to_string()}));
  ASSERT_EQ(body["directDependencies"].size(), 1u);
  EXPECT_EQ(body["directDependencies"][0]["key"], "middle");
  EXPECT_EQ(body["directDependencies"][0]["reason"], "Feature depends on this flag");
  // High although no action was sent: the missing reference alone raises the severity, since tail
  // has no dependents.
  EXPECT_EQ(body["severity"], "high");
  EXPECT_EQ(body["requiresConfirmation"], true);
  EXPECT_EQ(body["warnings"], json::array({"Missing dependency references detected"}));
  EXPECT_EQ(body["summary"], "high risk for tail: 1 direct dependencies, 0 direct dependents");
}

// Stored cycles are reported (the store refuses to make them, but older rows may hold one).
TEST_F(FeatureImpactTest, ImpactReportsAStoredCycleThroughTheFlag) {
  const Uuid ping = add_flag("ping");
  const Uuid pong = add_flag("pong");
  depends(ping, pong);
  depends(pong, ping);
  auto reply = impact(ping.to_string(), *member_);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json body = reply.json();
  ASSERT_EQ(body["cycles"].size(), 1u);
  const auto cycle = body["cycles"][0].get<std::vector<std::string>>();
  // The path is closed by repeating its start, so two flags give three entries, such as ping,
  // pong, ping. The checks accept either flag as the start.
  ASSERT_EQ(cycle.size(), 3u);
  EXPECT_EQ(cycle.front(), cycle.back());
  EXPECT_EQ(std::set<std::string>(cycle.begin(), cycle.end()),
            (std::set<std::string>{"ping", "pong"}));
  EXPECT_EQ(body["severity"], "high");
  EXPECT_EQ(body["warnings"], json::array({"1 direct dependent feature(s) may be impacted",
                                           "Dependency cycle detected"}));
  // pong is already a direct dependent and the next step leads back to ping itself, so nothing is
  // left to list as transitive.
  EXPECT_TRUE(body["transitiveDependents"].empty());
}

}  // namespace
}  // namespace quorvel::testing::feature_impact_test
