// Finding the owning team of a resource against the real schema: one row of every kind under
// each of two teams, so that a query joining the wrong way answers the other team and fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/access/authorization.hpp"
#include "support/migrated_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::team_resolver_test {
namespace {

using logic::ResourceKind;
using logic::ResourceTeamResolver;

// The ids of one resource of each kind, all owned by `team`.
struct Resources {
  // The expected answer for each of the other ids in this struct.
  Uuid team;
  Uuid environment;
  Uuid feature;
  Uuid stage;
  Uuid criteria;
  Uuid rule_group;
  Uuid canary_gate;
  Uuid pipeline;
  Uuid context;
  Uuid client;
  Uuid approval_policy;
  Uuid approval_request;
  Uuid freeze_window;
  Uuid scheduled_change;
  Uuid system_client;
  Uuid system_client_token;
  Uuid jira_integration;
};

// SetUp() connects, adds one user and seeds two teams with the same set of rows. The tests then
// ask for the team by kind and id through fetch_team_id(), or by request path through
// ResourceTeamResolver, and compare the answer with the team of the same Resources. GoogleTest
// builds a new fixture object for each test, so the ids differ from test to test.
class TeamResolverTest : public ::testing::Test {
 protected:
  // The user comes before the seeds because approval requests and Jira integrations refer to it. A
  // fatal failure in here, also one inside run(), keeps the test body from running.
  void SetUp() override {
    auto pool = db::Pool::connect(db_.url());
    ASSERT_TRUE(pool) << pool.error().debug();
    pool_ = *pool;
    user_ = Uuid::v4();
    run("INSERT INTO users (id, username, password_hash, first_name, last_name, email) "
        "VALUES ($1, 'owner', 'x', 'A', 'B', 'owner@example.com')",
        user_);
    first_ = seed("first");
    second_ = seed("second");
  }

  // Returns void because ASSERT_TRUE needs that. A failed statement therefore ends only this
  // helper, and the caller goes on to its next line with the failure already recorded.
  template <class... Args>
  void run(std::string_view sql, const Args&... args) {
    auto outcome = pool_->exec(sql, args...);
    ASSERT_TRUE(outcome) << sql << ": " << outcome.error().debug();
  }

  // A minimal row of every kind under a new team.
  Resources seed(const std::string& name) {
    // Rows go in from parent to child, since later ones refer to the ids of earlier ones. Some
    // carry team_id themselves. Others reach the team only through a parent, such as rule group to
    // criteria to stage to feature to team.
    Resources r{};
    // A field added to Resources has to be listed here too, or it keeps its initial value, the
    // same for both teams.
    for (Uuid* id : {&r.team, &r.environment, &r.feature, &r.stage, &r.criteria, &r.rule_group,
                     &r.canary_gate, &r.pipeline, &r.context, &r.client, &r.approval_policy,
                     &r.approval_request, &r.freeze_window, &r.scheduled_change, &r.system_client,
                     &r.system_client_token, &r.jira_integration}) {
      *id = Uuid::v4();
    }
    // The name is the only text that differs by argument. Keys and names further down, such as
    // 'flag' and 'prod', repeat in both teams, so only the id tells their rows apart.
    run("INSERT INTO teams (id, name, description) VALUES ($1, $2, 'd')", r.team, name);
    run("INSERT INTO environments (id, name, active, team_id) VALUES ($1, 'prod', TRUE, $2)",
        r.environment, r.team);
    run("INSERT INTO features (id, key, feature_type, team_id) VALUES ($1, 'flag', 'Simple', $2)",
        r.feature, r.team);
    // No team_id is given here: the feature and the environment both lead to the same team.
    run("INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position) VALUES ($1, $2, $3, 0, 'first')",
        r.stage, r.feature, r.environment);
    run("INSERT INTO feature_stage_criteria (id, stage_id) VALUES ($1, $2)", r.criteria, r.stage);
    run("INSERT INTO rule_groups (id, criteria_id, logic_operator) VALUES ($1, $2, 'AND')",
        r.rule_group, r.criteria);
    run("INSERT INTO rollout_canary_gates (id, stage_id, feature_id, environment_id, metric_key, "
        "baseline_variant, canary_variant, direction, threshold_pct, min_sample_size, "
        "window_minutes) VALUES ($1, $2, $3, $4, 'm', 'off', 'on', 'HIGHER_IS_BETTER', 1, 10, 5)",
        r.canary_gate, r.stage, r.feature, r.environment);
    run("INSERT INTO pipelines (id, name, active, team_id) VALUES ($1, 'p', TRUE, $2)", r.pipeline,
        r.team);
    run("INSERT INTO contexts (id, team_id, key) VALUES ($1, $2, 'ctx')", r.context, r.team);
    // The hash is a fresh random text, so the clients of the two teams never share one.
    run("INSERT INTO clients (id, team_id, name, client_type, api_key_hash, environment_id) "
        "VALUES ($1, $2, 'c', 'Backend', $3, $4)",
        r.client, r.team, Uuid::v4().to_string(), r.environment);
    run("INSERT INTO approval_policies (id, team_id, name, applies_to, approver_role_ids) "
        "VALUES ($1, $2, 'policy', 'all', '{}')",
        r.approval_policy, r.team);
    // The request is tied to its team through both its policy and its feature. The requester is
    // the same user for both teams and so says nothing about the owner.
    run("INSERT INTO approval_requests (id, policy_id, feature_id, change_type, change_payload, "
        "requested_by) VALUES ($1, $2, $3, 'stage_change', '{}', $4)",
        r.approval_request, r.approval_policy, r.feature, user_);
    run("INSERT INTO change_freeze_windows (id, team_id, name, starts_at, ends_at, "
        "environment_id) VALUES ($1, $2, 'freeze', now(), now() + interval '1 hour', $3)",
        r.freeze_window, r.team, r.environment);
    run("INSERT INTO scheduled_feature_changes (id, team_id, feature_id, action, reason, "
        "scheduled_at) VALUES ($1, $2, $3, 'ENABLE_FEATURE', 'r', now() + interval '1 day')",
        r.scheduled_change, r.team, r.feature);
    run("INSERT INTO system_clients (id, team_id, name, expires_at) "
        "VALUES ($1, $2, 'ci', now() + interval '1 day')",
        r.system_client, r.team);
    // A token leads to its team only through its system client.
    run("INSERT INTO system_client_tokens (id, system_client_id, token_hash, expires_at) "
        "VALUES ($1, $2, $3, now() + interval '1 day')",
        r.system_client_token, r.system_client, Uuid::v4().to_string());
    // The acting user is shared by both teams, so a query that went through it could not tell them
    // apart.
    run("INSERT INTO jira_integrations (id, team_id, name, secret_hash, environment_field, "
        "actor_user_id) VALUES ($1, $2, 'jira', 'h', 'customfield_1', $3)",
        r.jira_integration, r.team, user_);
    return r;
  }

  // Declared before the pool, so it is destroyed after the fixture has let go of its pool pointer.
  testing::MigratedDatabase db_;
  std::shared_ptr<db::Pool> pool_;
  Uuid user_;
  Resources first_;
  Resources second_;
};

// Pairs a kind with a pointer to the matching field, so one table serves both teams: owner->*id
// reads that field from whichever Resources is at hand.
struct KindCase {
  ResourceKind kind;
  Uuid Resources::*id;
};

// Every kind whose team is read from a row of its own.
const std::vector<KindCase> kOwnedKinds = {
    {ResourceKind::Client, &Resources::client},
    {ResourceKind::Context, &Resources::context},
    {ResourceKind::Environment, &Resources::environment},
    {ResourceKind::Pipeline, &Resources::pipeline},
    {ResourceKind::Feature, &Resources::feature},
    {ResourceKind::Stage, &Resources::stage},
    {ResourceKind::Criteria, &Resources::criteria},
    {ResourceKind::RuleGroup, &Resources::rule_group},
    {ResourceKind::CanaryGate, &Resources::canary_gate},
    {ResourceKind::ApprovalPolicy, &Resources::approval_policy},
    {ResourceKind::FreezeWindow, &Resources::freeze_window},
    {ResourceKind::ScheduledChange, &Resources::scheduled_change},
};

// Twelve kinds are each asked for the first team's row, the second team's row and an id that is in
// no table.
TEST_F(TeamResolverTest, FetchTeamIdFindsTheOwnerOfEveryKindAndNothingForUnknownIds) {
  for (const auto& [kind, id] : kOwnedKinds) {
    SCOPED_TRACE(std::string(logic::label(kind)));
    // Both owners are tried because a query that ignored the id could still hit the right team
    // once by chance.
    for (const Resources* owner : {&first_, &second_}) {
      auto team = logic::fetch_team_id(*pool_, kind, owner->*id);
      ASSERT_TRUE(team) << team.error().debug();
      EXPECT_EQ(*team, owner->team);
    }
    // The result has two layers. An unknown id is a successful lookup holding no team, which
    // callers must keep apart from a failed query.
    auto unknown = logic::fetch_team_id(*pool_, kind, Uuid::v4());
    ASSERT_TRUE(unknown) << unknown.error().debug();
    EXPECT_EQ(*unknown, std::nullopt);
  }
}

// An empty answer from fetch_team_id() does not prove that the row is missing: for these kinds it
// comes back even for an id that exists. The resolver test below does find the team for each of
// them.
TEST_F(TeamResolverTest, FetchTeamIdGivesNoTeamForKindsWithoutAnOwnerQuery) {
  // Real ids of rows that do have a team: these kinds are still not looked up.
  const std::vector<KindCase> cases = {
      {ResourceKind::Team, &Resources::team},
      {ResourceKind::SystemClient, &Resources::system_client},
      {ResourceKind::SystemClientToken, &Resources::system_client_token},
      {ResourceKind::JiraIntegration, &Resources::jira_integration},
      {ResourceKind::ApprovalRequest, &Resources::approval_request},
  };
  for (const auto& [kind, id] : cases) {
    SCOPED_TRACE(std::string(logic::label(kind)));
    // One team is enough here, since the expected answer is empty whoever owns the row.
    auto team = logic::fetch_team_id(*pool_, kind, first_.*id);
    ASSERT_TRUE(team) << team.error().debug();
    EXPECT_EQ(*team, std::nullopt);
  }
}

// Losing the feature also cuts off what hangs below it. Stage and rule group reach the team
// through the feature, so their old ids must give an empty answer and not an error.
TEST_F(TeamResolverTest, FetchTeamIdOfADeletedFeatureAndItsRowsGivesNoTeam) {
  run("DELETE FROM features WHERE id = $1", first_.feature);
  for (const auto& [kind, id] :
       std::vector<KindCase>{{ResourceKind::Feature, &Resources::feature},
                             {ResourceKind::Stage, &Resources::stage},
                             {ResourceKind::RuleGroup, &Resources::rule_group}}) {
    SCOPED_TRACE(std::string(logic::label(kind)));
    auto team = logic::fetch_team_id(*pool_, kind, first_.*id);
    ASSERT_TRUE(team) << team.error().debug();
    EXPECT_EQ(*team, std::nullopt);
  }
}

// fetch_team_id() takes a pool or an open transaction. A caller that has just inserted a resource
// must pass its transaction to have the owner found before the commit.
TEST_F(TeamResolverTest, FetchTeamIdReadsInsideTheCallersTransaction) {
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  // The key 'new' differs from the seeded 'ctx' in the same team.
  const Uuid context = Uuid::v4();
  ASSERT_TRUE(tx->exec("INSERT INTO contexts (id, team_id, key) VALUES ($1, $2, 'new')", context,
                       second_.team));

  auto inside = logic::fetch_team_id(*tx, ResourceKind::Context, context);
  ASSERT_TRUE(inside) << inside.error().debug();
  EXPECT_EQ(*inside, second_.team);

  // The pool runs this on another connection while the transaction is still open, and PostgreSQL
  // does not show uncommitted rows there. The same id therefore gives no team.
  auto outside = logic::fetch_team_id(*pool_, ResourceKind::Context, context);
  ASSERT_TRUE(outside) << outside.error().debug();
  EXPECT_EQ(*outside, std::nullopt);
}

// A broken query must not look like a resource without a team, so both ways of asking have to pass
// the error on.
TEST_F(TeamResolverTest, AFailedQueryIsADatabaseError) {
  // CASCADE also removes constraints in other tables that refer to this one, which would otherwise
  // block the drop.
  run("DROP TABLE rule_groups CASCADE");
  auto team = logic::fetch_team_id(*pool_, ResourceKind::RuleGroup, first_.rule_group);
  ASSERT_FALSE(team);
  EXPECT_EQ(team.error().kind(), ErrorKind::DatabaseError);

  run("DROP TABLE jira_integrations CASCADE");
  ResourceTeamResolver resolver(pool_);
  // This kind is checked by path because fetch_team_id() runs no owner query for it and would
  // answer with no team.
  auto resolved = resolver.resolve_resource_team("/api/v1/jira-integrations/" +
                                                 first_.jira_integration.to_string());
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().kind(), ErrorKind::DatabaseError);
}

// The tested path is prefix, id and suffix joined, for example "/api/v1/clients/" + id +
// "/rotate-key".
struct PathCase {
  std::string prefix;  // the path up to the id
  Uuid Resources::*id;
  std::string suffix;
};

// The cases also vary the shape of the path: nothing after the id, a bare trailing slash, a
// further segment, and one path without the leading slash. None of these may change the team that
// is found.
TEST_F(TeamResolverTest, ResolveResourceTeamFindsTheOwnerOfEveryPathKind) {
  const std::vector<PathCase> cases = {
      {"/api/v1/features/", &Resources::feature, ""},
      {"/api/v1/features/", &Resources::feature, "/versions"},
      {"/api/v1/stages/", &Resources::stage, "/criteria"},
      {"/api/v1/approval-requests/", &Resources::approval_request, "/approve"},
      {"/api/v1/pipelines/", &Resources::pipeline, ""},
      {"/api/v1/environments/", &Resources::environment, "/"},
      {"/api/v1/contexts/", &Resources::context, ""},
      {"/api/v1/clients/", &Resources::client, "/rotate-key"},
      {"/api/v1/system-clients/", &Resources::system_client, "/tokens"},
      {"/api/v1/system-client-tokens/", &Resources::system_client_token, ""},
      {"/api/v1/jira-integrations/", &Resources::jira_integration, "/test"},
      {"api/v1/teams/", &Resources::team, "/system-clients"},
  };
  ResourceTeamResolver resolver(pool_);
  for (const auto& [prefix, id, suffix] : cases) {
    // As with fetch_team_id(), each path is tried for both teams, so an answer that ignores the id
    // fails for one of them.
    for (const Resources* owner : {&first_, &second_}) {
      const std::string path = prefix + (owner->*id).to_string() + suffix;
      SCOPED_TRACE(path);
      auto team = resolver.resolve_resource_team(path);
      ASSERT_TRUE(team) << team.error().debug();
      EXPECT_EQ(*team, owner->team);
    }
    // A well-formed id that belongs to no row must resolve without an error.
    const std::string unknown = prefix + Uuid::v4().to_string() + suffix;
    SCOPED_TRACE(unknown);
    auto team = resolver.resolve_resource_team(unknown);
    ASSERT_TRUE(team) << team.error().debug();
    // Only the teams case has this prefix, written without a leading slash, so the comparison
    // picks out exactly that entry.
    if (prefix == "api/v1/teams/") {
      // The team of a teams path is its own id, whether or not such a team exists.
      EXPECT_TRUE(team->has_value());
    } else {
      EXPECT_EQ(*team, std::nullopt);
    }
  }
}

// A team returned for such a path is no proof that the team exists. The id here was never
// inserted, yet it comes back as the answer, so a caller that needs a real team has to check for
// it separately.
TEST_F(TeamResolverTest, ResolveResourceTeamTakesATeamIdWithoutLookingItUp) {
  const Uuid nobody = Uuid::v4();
  ResourceTeamResolver resolver(pool_);
  auto team =
      resolver.resolve_resource_team("/api/v1/teams/" + nobody.to_string() + "/jira-integrations");
  ASSERT_TRUE(team) << team.error().debug();
  EXPECT_EQ(*team, nobody);
}

// An id that does not parse is the request's fault, so the kind is InvalidInput and not
// DatabaseError, and the text says whether a team id or a resource id was bad. The last path
// carries SQL that would drop the teams table if it were pasted into a query.
TEST_F(TeamResolverTest, ResolveResourceTeamRefusesAMalformedId) {
  ResourceTeamResolver resolver(pool_);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/v1/teams/not-a-uuid/system-clients", "invalid team id in request path: "},
      {"/api/v1/clients/not-a-uuid", "invalid resource id in request path: "},
      {"/api/v1/system-clients/'; DROP TABLE teams; --/tokens",
       "invalid resource id in request path: "},
  };
  for (const auto& [path, start] : cases) {
    SCOPED_TRACE(path);
    auto team = resolver.resolve_resource_team(path);
    ASSERT_FALSE(team);
    EXPECT_EQ(team.error().kind(), ErrorKind::InvalidInput);
    EXPECT_TRUE(team.error().text().starts_with(start)) << team.error().text();
    // The text must be longer than the fixed start, which shows that a reason follows it.
    EXPECT_GT(team.error().text().size(), start.size()) << "the parser's reason is missing";
  }
  // Nothing was run: the teams are all still there.
  auto teams = pool_->exec("SELECT count(*) FROM teams");
  ASSERT_TRUE(teams);
  // The two teams are the ones seeded in SetUp().
  EXPECT_EQ((*teams)[0][0].as<int>(), 2);
}

}  // namespace
}  // namespace quorvel::team_resolver_test
