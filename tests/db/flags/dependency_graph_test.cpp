// The dependency checks: team membership, self-dependencies, cycles (also along a very long
// chain), the depth of chains, two transactions that each add half of a cycle, and the boolean
// rule for new dependencies.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "db/feature_fixture.hpp"
#include "logic/flags/dependency_graph.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::dependency_graph_test {
namespace {

using logic::validate_boolean_dependencies;
using logic::validate_dependency_graph;

class DependencyGraphTest : public testing::FeatureDatabaseTest {
 protected:
  // The graph check in a transaction of its own, rolled back afterwards.
  Result<void> check_graph(std::string_view key, const std::vector<Uuid>& dependencies,
                           const Uuid& feature) {
    auto tx = pool_->begin();
    EXPECT_TRUE(tx) << tx.error().debug();
    return validate_dependency_graph(*tx, key, dependencies, team_, feature);
  }

  Result<void> check_boolean(const std::vector<Uuid>& existing,
                             const std::vector<Uuid>& dependencies) {
    return validate_boolean_dependencies(*pool_, "dependent", existing, dependencies);
  }

  static std::string refusal(const Result<void>& outcome) {
    if (outcome) return "<passed>";
    EXPECT_EQ(outcome.error().kind(), ErrorKind::InvalidInput);
    return outcome.error().text();
  }

  Uuid team_ = add_team("payments");
  Uuid other_team_ = add_team("search");
};

TEST_F(DependencyGraphTest, MembershipAndSelfDependency) {
  const Uuid flag = add_feature(team_, "checkout");
  const Uuid sibling = add_feature(team_, "cart");
  const Uuid archived = add_feature(team_, "legacy", "archived");
  const Uuid foreign = add_feature(other_team_, "search");
  const Uuid nowhere = Uuid::v4();

  EXPECT_EQ(refusal(check_graph("checkout", {flag}, flag)),
            "Feature 'checkout' cannot depend on itself");
  const std::string foreign_text = fmt::format(
      "Dependency '{}' is not part of team '{}' for feature 'checkout'", foreign.to_string(),
      team_.to_string());
  EXPECT_EQ(refusal(check_graph("checkout", {foreign}, flag)), foreign_text);
  // The first failing entry decides.
  EXPECT_EQ(refusal(check_graph("checkout", {foreign, flag}, flag)), foreign_text);
  EXPECT_EQ(refusal(check_graph("checkout", {nowhere}, flag)),
            fmt::format("Dependency '{}' is not part of team '{}' for feature 'checkout'",
                        nowhere.to_string(), team_.to_string()));
  EXPECT_TRUE(check_graph("checkout", {sibling, archived, sibling}, flag));
  EXPECT_TRUE(check_graph("checkout", {}, flag));
}

TEST_F(DependencyGraphTest, CyclesAreNamedByKeyAndStartWhereTheyClose) {
  const Uuid a = add_feature(team_, "a");
  const Uuid b = add_feature(team_, "b");
  const Uuid c = add_feature(team_, "c");
  add_dependency(a, b);
  add_dependency(b, c);

  const std::string refused = refusal(check_graph("c", {a}, c));
  EXPECT_TRUE(refused == "Dependency cycle detected: a -> b -> c -> a" ||
              refused == "Dependency cycle detected: b -> c -> a -> b" ||
              refused == "Dependency cycle detected: c -> a -> b -> c")
      << refused;
  // The list being checked replaces the stored one: dropping b -> c breaks nothing.
  EXPECT_TRUE(check_graph("b", {}, b));

  // A flag being created stands under a fresh id and is named by its requested key.
  const Uuid fresh = Uuid::v4();
  add_dependency(c, a);  // now a -> b -> c -> a is stored
  const std::string stored_cycle = refusal(check_graph("new-flag", {}, fresh));
  EXPECT_TRUE(stored_cycle.starts_with("Dependency cycle detected: ")) << stored_cycle;
}

TEST_F(DependencyGraphTest, ChainOfTenThousandFlags) {
  run("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
      "SELECT gen_random_uuid(), 'f' || lpad(i::text, 5, '0'), 'Simple', $1, 'active' "
      "FROM generate_series(0, 9999) AS i",
      team_);
  run("INSERT INTO feature_dependencies (feature_id, depends_on_id) "
      "SELECT a.id, b.id FROM features a JOIN features b "
      "ON b.team_id = a.team_id AND b.key = 'f' || lpad((substr(a.key, 2)::int + 1)::text, 5, '0') "
      "WHERE a.team_id = $1",
      team_);
  const Uuid first = Uuid::parse(scalar("SELECT id FROM features WHERE key = 'f00000'")).value();
  const Uuid last = Uuid::parse(scalar("SELECT id FROM features WHERE key = 'f09999'")).value();

  // Closing the chain makes a cycle through every flag.
  const std::string refused = refusal(check_graph("f09999", {first}, last));
  ASSERT_TRUE(refused.starts_with("Dependency cycle detected: ")) << refused.substr(0, 200);
  EXPECT_EQ(std::count(refused.begin(), refused.end(), '>'), 10000);
  // Extending it makes no cycle, only a chain far too deep.
  EXPECT_EQ(refusal(check_graph("f10000", {first}, Uuid::v4())),
            "Dependency chain too deep for feature 'f10000': 10000 levels, at most 32 allowed");
}

TEST_F(DependencyGraphTest, ADependencyMayNotMakeAChainDeeperThanTheLimit) {
  static_assert(logic::kMaxDependencyDepth == 32);
  // Two stored chains of 17 flags (16 links each): top0 -> ... -> bottom0, top1 -> ... -> bottom1.
  std::vector<std::vector<Uuid>> chains(2);
  for (int chain = 0; chain < 2; ++chain) {
    for (int n = 0; n < 17; ++n) {
      chains[chain].push_back(add_feature(team_, fmt::format("c{}-{:02}", chain, n)));
      if (n > 0) add_dependency(chains[chain][n - 1], chains[chain][n]);
    }
  }
  const Uuid& top0 = chains[0].front();
  const Uuid& bottom0 = chains[0].back();
  const Uuid& top1 = chains[1].front();
  const Uuid& second1 = chains[1][1];
  const Uuid spare = add_feature(team_, "spare");
  auto too_deep = [](std::string_view key, int levels) {
    return fmt::format("Dependency chain too deep for feature '{}': {} levels, at most 32 allowed",
                       key, levels);
  };

  // Joining the chains counts the links above the changed flag and below it: bottom0 -> top1
  // makes 16 + 1 + 16 = 33; bottom0 -> second1 makes 32, the limit.
  EXPECT_EQ(refusal(check_graph("c0-16", {spare, top1}, bottom0)), too_deep("c0-16", 33));
  EXPECT_TRUE(check_graph("c0-16", {second1}, bottom0));
  // A new flag above a chain: 1 + 16 links.
  EXPECT_TRUE(check_graph("new-flag", {top0}, Uuid::v4()));

  // Stored deeper than the limit already (as older writes could): bottom0 -> top1 -> ... makes
  // 33 links. The flags keep their other changes; a new dependency that deepens nothing new
  // through them is still refused, and one that keeps the flag's chain within the limit passes.
  add_dependency(bottom0, top1);
  EXPECT_TRUE(check_graph("c0-16", {top1}, bottom0));
  EXPECT_TRUE(check_graph("c0-16", {}, bottom0));
  EXPECT_TRUE(check_graph("c0-08", {chains[0][9]}, chains[0][8]));
  EXPECT_EQ(refusal(check_graph("c0-08", {chains[0][9], spare}, chains[0][8])),
            too_deep("c0-08", 33));
  EXPECT_TRUE(check_graph("spare", {second1}, spare));
  EXPECT_EQ(refusal(check_graph("spare", {top0}, spare)), too_deep("spare", 34));
}

TEST_F(DependencyGraphTest, ConcurrentHalvesOfACycleCannotBothPass) {
  const Uuid a = add_feature(team_, "a");
  const Uuid b = add_feature(team_, "b");

  auto first = pool_->begin();
  ASSERT_TRUE(first);
  ASSERT_TRUE(validate_dependency_graph(*first, "a", {b}, team_, a));
  ASSERT_TRUE(first->exec("INSERT INTO feature_dependencies (feature_id, depends_on_id) "
                          "VALUES ($1, $2)",
                          a, b));

  // The second check must wait for the first transaction, and then see its edge.
  auto second = std::async(std::launch::async, [&] {
    auto tx = pool_->begin();
    if (!tx) return Result<void>(fail(tx.error()));
    return validate_dependency_graph(*tx, "b", {a}, team_, b);
  });
  bool waiting = false;
  for (int attempt = 0; attempt < 500 && !waiting; ++attempt) {
    waiting = count("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted") > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(waiting);
  ASSERT_TRUE(first->commit());

  const auto outcome = second.get();
  const std::string refused = refusal(outcome);
  EXPECT_TRUE(refused == "Dependency cycle detected: a -> b -> a" ||
              refused == "Dependency cycle detected: b -> a -> b")
      << refused;
}

TEST_F(DependencyGraphTest, OtherTeamsDoNotWaitForTheLock) {
  const Uuid a = add_feature(team_, "a");
  const Uuid x = add_feature(other_team_, "x");
  auto holder = pool_->begin();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(validate_dependency_graph(*holder, "a", {}, team_, a));
  auto other = pool_->begin();
  ASSERT_TRUE(other);
  // Would block forever (and hang the test) if teams shared a lock.
  EXPECT_TRUE(validate_dependency_graph(*other, "x", {}, other_team_, x));
}

TEST_F(DependencyGraphTest, NewDependenciesMustServeBooleans) {
  const Uuid simple = add_feature(team_, "simple", "active", "Simple");
  add_variant(simple, "label", R"("text")", "string");
  const Uuid contextual = add_feature(team_, "colour", "active", "Contextual");
  add_variant(contextual, "on", "true", "boolean");
  add_variant(contextual, "blue", R"("blue")", "string");
  add_variant(contextual, "count", "3", "number");
  const Uuid boolean_only = add_feature(team_, "gate", "active", "Contextual");
  add_variant(boolean_only, "on", "true");
  add_variant(boolean_only, "off", "false");
  const Uuid bare = add_feature(team_, "bare", "active", "Contextual");

  EXPECT_TRUE(check_boolean({}, {simple, boolean_only, bare}));
  EXPECT_EQ(refusal(check_boolean({}, {simple, contextual})),
            "Feature 'dependent' cannot depend on 'colour': it is a non-boolean flag (variant "
            "'blue' serves \"blue\"). A dependency passes only when it evaluates to true, so "
            "features can only depend on boolean flags");
  // Accepted before, accepted again.
  EXPECT_TRUE(check_boolean({contextual}, {contextual, simple}));
  EXPECT_TRUE(check_boolean({}, {}));
}

class RolloutCheckTest : public DependencyGraphTest {
 protected:
  std::string rollout(const Uuid& feature) {
    return refusal(logic::check_dependency_rollout(features_, feature, prod_));
  }

  Uuid prod_ = add_environment(team_, "prod");
  Uuid staging_ = add_environment(team_, "staging");
};

TEST_F(RolloutCheckTest, EveryDependencyDownTheChainMustBeLiveInTheEnvironment) {
  const Uuid app = add_feature(team_, "app");
  const Uuid api = add_feature(team_, "api");
  const Uuid db_flag = add_feature(team_, "db");
  add_dependency(app, api);
  add_dependency(api, db_flag);
  add_stage(api, prod_, 0, "DEPLOYED", true);

  EXPECT_EQ(rollout(app), fmt::format("Rollout blocked: 'api' depends on 'db' which has no stage "
                                      "in environment '{}'",
                                      prod_.to_string()));
  const Uuid db_staging = add_stage(db_flag, staging_, 0, "DEPLOYED", true);
  (void)db_staging;
  const Uuid db_prod = add_stage(db_flag, prod_, 1, "DEPLOYMENT_APPROVED", false);
  EXPECT_EQ(rollout(app), fmt::format("Rollout blocked: 'api' depends on 'db' which is not "
                                      "deployed in environment '{}' (status "
                                      "'DEPLOYMENT_APPROVED')",
                                      prod_.to_string()));
  // Serving decides, not the status word.
  run("UPDATE features_pipeline_stages SET enabled = true, status = 'ROLLBACK_REQUESTED' "
      "WHERE id = $1",
      db_prod);
  EXPECT_EQ(rollout(app), "<passed>");

  run("UPDATE features SET kill_switch_enabled = false WHERE id = $1", db_flag);
  EXPECT_EQ(rollout(app), "Rollout blocked: 'api' depends on 'db' which is disabled");
  run("UPDATE features SET kill_switch_enabled = true, active = false WHERE id = $1", db_flag);
  EXPECT_EQ(rollout(app), "Rollout blocked: 'api' depends on 'db' which is disabled");
}

TEST_F(RolloutCheckTest, OnlyCyclesTheFlagReachesBlockIt) {
  const Uuid app = add_feature(team_, "app");
  const Uuid a = add_feature(team_, "a");
  const Uuid b = add_feature(team_, "b");
  add_dependency(a, b);
  add_dependency(b, a);
  // A cycle elsewhere in the team is not this flag's rollout problem.
  EXPECT_EQ(rollout(app), "<passed>");

  add_dependency(app, a);
  const std::string refused = rollout(app);
  EXPECT_TRUE(refused == "Rollout blocked due to dependency cycle: a -> b -> a" ||
              refused == "Rollout blocked due to dependency cycle: b -> a -> b")
      << refused;
}

TEST_F(RolloutCheckTest, DependencyOnAnotherTeamsFlagIsMissing) {
  const Uuid app = add_feature(team_, "app");
  const Uuid foreign = add_feature(other_team_, "foreign");
  add_dependency(app, foreign);
  EXPECT_EQ(rollout(app), fmt::format("Rollout blocked: 'app' depends on missing feature '{}'",
                                      foreign.to_string()));
  const auto missing = logic::check_dependency_rollout(features_, Uuid::v4(), prod_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace quorvel::dependency_graph_test
