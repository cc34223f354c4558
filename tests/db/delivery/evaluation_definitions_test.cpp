// Loading a flag for evaluation against the real schema: the whole dependency closure (diamonds
// read once, cycles ended, other teams' flags never read), each flag's stages, criteria and
// variants converted into the definitions, contexts expanded as the feature store expands them,
// and the failures that name their step.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "database/delivery/evaluation_definitions.hpp"
#include "db/feature_fixture.hpp"
#include "evaluation/model.hpp"
#include "logic/delivery/evaluation_definitions.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::evaluation_definitions_test {
namespace {

using evaluation::FlagDefinition;
using logic::EvaluationLoadStep;

class EvaluationDefinitionsTest : public testing::FeatureDatabaseTest {
 protected:
  Uuid team_ = add_team("evaluation team");
  Uuid other_team_ = add_team("other team");
  Uuid prod_ = add_environment(team_, "prod");
  Uuid staging_ = add_environment(team_, "staging");

  logic::LoadedEvaluationFlag load(std::string_view key) {
    auto loaded = logic::load_evaluation_definitions(*pool_, team_, key);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().message());
    EXPECT_TRUE(loaded && loaded->has_value()) << key;
    if (!loaded || !*loaded) return {};
    return std::move(**loaded);
  }

  static std::vector<Uuid> sorted(std::vector<Uuid> ids) {
    std::ranges::sort(ids);
    return ids;
  }

  static std::vector<Uuid> ids_of(const evaluation::FlagDefinitions& definitions) {
    std::vector<Uuid> ids;
    for (const auto& [id, definition] : definitions) {
      EXPECT_EQ(definition.id, id.to_string());
      ids.push_back(id);
    }
    return sorted(std::move(ids));
  }

  // A dependency edge to an id that no flag has, as a concurrent deletion could leave behind
  // (the foreign key is not enforced for this one statement).
  void add_dangling_dependency(const Uuid& feature, const Uuid& missing) {
    run(
        fmt::format("SET session_replication_role = replica; "
                    "INSERT INTO feature_dependencies (feature_id, depends_on_id) "
                    "VALUES ('{}', '{}'); RESET session_replication_role",
                    feature.to_string(), missing.to_string()));
  }
};

TEST_F(EvaluationDefinitionsTest, TheClosureIsReadWholeAndEachFlagOnce) {
  // A diamond below `a` with a cycle back to it, a flag above it, a lone flag, a cycle of two,
  // and edges to another team's flags and to no flag at all.
  const Uuid a = add_feature(team_, "a");
  const Uuid b = add_feature(team_, "b");
  const Uuid c = add_feature(team_, "c");
  const Uuid d = add_feature(team_, "d");
  const Uuid unrelated = add_feature(team_, "unrelated");
  const Uuid lone = add_feature(team_, "lone");
  const Uuid x = add_feature(team_, "x");
  const Uuid y = add_feature(team_, "y");
  const Uuid crosses = add_feature(team_, "crosses");
  const Uuid dangles = add_feature(team_, "dangles");
  // Reached only through another team's flag: never part of a closure.
  const Uuid behind_foreign = add_feature(team_, "behind-foreign");
  const Uuid other_a = add_feature(other_team_, "a");
  const Uuid foreign = add_feature(other_team_, "foreign");
  const Uuid foreign_below = add_feature(other_team_, "foreign-below");
  add_dependency(a, b);
  add_dependency(a, c);
  add_dependency(b, d);
  add_dependency(c, d);
  add_dependency(d, a);
  add_dependency(unrelated, a);
  add_dependency(x, y);
  add_dependency(y, x);
  add_dependency(crosses, foreign);
  add_dependency(foreign, foreign_below);
  add_dependency(foreign, behind_foreign);
  add_dependency(other_a, foreign);
  const Uuid vanished = Uuid::v4();
  add_dangling_dependency(dangles, vanished);
  add_dependency(dangles, lone);

  const auto loaded = load("a");
  EXPECT_EQ(loaded.id, a);
  EXPECT_EQ(loaded.key, "a");
  EXPECT_EQ(ids_of(loaded.definitions), sorted({a, b, c, d}));
  EXPECT_EQ(loaded.definitions.at(a).dependency_ids, sorted({b, c}));
  EXPECT_EQ(loaded.definitions.at(b).dependency_ids, std::vector<Uuid>{d});
  EXPECT_EQ(loaded.definitions.at(d).dependency_ids, std::vector<Uuid>{a});
  // From the middle of the graph the closure is another one; a flag without edges is alone.
  EXPECT_EQ(ids_of(load("d").definitions), sorted({a, b, c, d}));
  const auto alone = load("lone");
  EXPECT_EQ(ids_of(alone.definitions), std::vector<Uuid>{lone});
  EXPECT_TRUE(alone.definitions.at(lone).dependency_ids.empty());

  // The closure's rows as the store reads them, on one borrowed connection, under each plan
  // the server may pick for the prepared statement: one for the values of each run, one for
  // any values, and whichever it settles on after many runs. Each case is the requested flag
  // (first), its whole closure, and the first dependency that is no flag of the team.
  struct Case {
    std::string key;
    std::optional<Uuid> first;  // none: the team has no flag with the key
    std::vector<Uuid> flags;
    std::optional<Uuid> missing;
  };
  const std::vector<Case> cases = {
      {"a", a, {a, b, c, d}, std::nullopt},
      {"d", d, {a, b, c, d}, std::nullopt},
      {"unrelated", unrelated, {a, b, c, d, unrelated}, std::nullopt},
      {"lone", lone, {lone}, std::nullopt},
      {"x", x, {x, y}, std::nullopt},
      {"crosses", crosses, {crosses}, foreign},
      {"dangles", dangles, {dangles, lone}, vanished},
      {"behind-foreign", behind_foreign, {behind_foreign}, std::nullopt},
      {"foreign", std::nullopt, {}, std::nullopt},
  };
  auto connection = pool_->acquire();
  ASSERT_TRUE(connection.has_value());
  for (const std::string mode : {"force_custom_plan", "force_generic_plan", "auto"}) {
    ASSERT_TRUE(connection->exec("SELECT set_config('plan_cache_mode', $1, false)", mode));
    // Past the runs after which the server may settle on one plan for any values.
    for (int round = 0; round < 3; ++round) {
      for (const auto& c : cases) {
        SCOPED_TRACE(mode + ", round " + std::to_string(round) + ": " + c.key);
        auto closure = db::load_evaluation_closure(*connection, team_, c.key);
        ASSERT_TRUE(closure.has_value()) << closure.error().debug();
        ASSERT_EQ(closure->has_value(), c.first.has_value());
        if (!c.first) continue;
        const auto& flags = (*closure)->flags;
        ASSERT_FALSE(flags.empty());
        EXPECT_EQ(flags.front().id, *c.first);
        std::vector<Uuid> ids;
        for (const auto& flag : flags) ids.push_back(flag.id);
        EXPECT_EQ(sorted(ids), sorted(c.flags));
        EXPECT_EQ((*closure)->missing_dependency, c.missing);
      }
    }
  }
}

TEST_F(EvaluationDefinitionsTest, TheKeyMatchesExactlyWithinTheTeam) {
  add_feature(team_, "Checkout");
  add_feature(other_team_, "payments");
  for (const std::string_view key : {"checkout", "CHECKOUT", "payments", " Checkout", ""}) {
    SCOPED_TRACE(key);
    auto loaded = logic::load_evaluation_definitions(*pool_, team_, key);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_FALSE(loaded->has_value());
  }
  EXPECT_EQ(load("Checkout").key, "Checkout");
}

TEST_F(EvaluationDefinitionsTest, FlagsStagesCriteriaAndVariantsBecomeDefinitions) {
  const Uuid flag = add_feature(team_, "checkout", "active", "Contextual");
  const Uuid simple = add_feature(team_, "simple");
  const Uuid off = add_feature(team_, "off");
  const Uuid killed = add_feature(team_, "killed");
  add_dependency(flag, simple);
  add_dependency(flag, off);
  add_dependency(flag, killed);
  run("UPDATE features SET active = FALSE WHERE id = $1", off);
  run("UPDATE features SET kill_switch_enabled = FALSE WHERE id = $1", killed);
  add_variant(flag, "treatment", R"({"b": [1, 2], "a": null})", "json");
  add_variant(flag, "control", R"("blue")", "string");
  add_variant(simple, "ignored");

  const Uuid prod_stage = add_stage(flag, prod_, 0, "DEPLOYED", true);
  add_stage(flag, staging_, 1);
  const Uuid killed_stage = add_stage(killed, prod_, 0, "DEPLOYED", true);
  const Uuid split = add_criterion(prod_stage, 5);
  add_allocation(split, "treatment", 60);
  add_allocation(split, "control", 40);
  const Uuid chosen = add_criterion(prod_stage, 1, "control", "SPECIFIC_VARIANT");
  const Uuid group = add_rule_group(chosen, "OR");
  add_condition(group, "plan", "EQUALS", R"("pro")", 2);
  add_condition(group, "version", "SEMVER_LESS_THAN", R"("2.0.0")", 1);
  add_rule_group(chosen, "AND");
  add_criterion(killed_stage, 0);

  auto loaded = load("checkout");
  ASSERT_EQ(loaded.definitions.size(), 4u);

  const FlagDefinition& root = loaded.definitions.at(flag);
  EXPECT_EQ(root.key, "checkout");
  EXPECT_EQ(root.feature_type, db::FeatureType::Contextual);
  EXPECT_TRUE(root.enabled);
  EXPECT_TRUE(root.is_on);
  ASSERT_EQ(root.variants.size(), 2u);
  EXPECT_EQ(root.variants[0].control, "control");
  EXPECT_EQ(root.variants[0].value, "blue");
  EXPECT_EQ(root.variants[1].control, "treatment");
  EXPECT_EQ(root.variants[1].value, nlohmann::json::parse(R"({"a": null, "b": [1, 2]})"));

  ASSERT_EQ(root.stages.size(), 2u);
  const auto prod_at = root.stages[0].environment_id == prod_.to_string() ? 0u : 1u;
  const auto& prod = root.stages[prod_at];
  const auto& staging = root.stages[1 - prod_at];
  EXPECT_EQ(prod.environment_id, prod_.to_string());
  EXPECT_TRUE(prod.enabled);
  EXPECT_EQ(staging.environment_id, staging_.to_string());
  EXPECT_FALSE(staging.enabled);
  EXPECT_TRUE(staging.criteria.empty());

  // By priority: the specific variant first, then the split.
  ASSERT_EQ(prod.criteria.size(), 2u);
  const auto& first = prod.criteria[0];
  EXPECT_EQ(first.priority, 1);
  EXPECT_EQ(first.variant_selection_mode, db::VariantSelectionMode::SpecificVariant);
  EXPECT_EQ(first.selected_variant_control, "control");
  EXPECT_TRUE(first.allocations.empty());
  ASSERT_EQ(first.rule_groups.size(), 2u);
  const auto& with_conditions =
      first.rule_groups[0].conditions.empty() ? first.rule_groups[1] : first.rule_groups[0];
  EXPECT_EQ(with_conditions.logic_operator, db::LogicOperator::Or);
  ASSERT_EQ(with_conditions.conditions.size(), 2u);
  EXPECT_EQ(with_conditions.conditions[0].context_key, "version");
  EXPECT_EQ(with_conditions.conditions[0].op, db::RuleOperator::SemverLessThan);
  EXPECT_EQ(with_conditions.conditions[0].value, "2.0.0");
  EXPECT_EQ(with_conditions.conditions[1].context_key, "plan");
  EXPECT_EQ(with_conditions.conditions[1].op, db::RuleOperator::Equals);

  const auto& second = prod.criteria[1];
  EXPECT_EQ(second.priority, 5);
  EXPECT_EQ(second.variant_selection_mode, db::VariantSelectionMode::WeightedSplit);
  EXPECT_FALSE(second.selected_variant_control.has_value());
  ASSERT_EQ(second.allocations.size(), 2u);
  EXPECT_EQ(second.allocations[0].variant_control, "control");
  EXPECT_EQ(second.allocations[0].weight, 40);
  EXPECT_EQ(second.allocations[1].variant_control, "treatment");
  EXPECT_EQ(second.allocations[1].weight, 60);
  EXPECT_TRUE(second.rule_groups.empty());

  // A simple flag carries no variants, whatever rows it has; a flag that is switched off or
  // whose kill switch is on is not on, and its stages are there all the same.
  const FlagDefinition& simple_definition = loaded.definitions.at(simple);
  EXPECT_EQ(simple_definition.feature_type, db::FeatureType::Simple);
  EXPECT_TRUE(simple_definition.variants.empty());
  EXPECT_TRUE(simple_definition.is_on);
  const FlagDefinition& off_definition = loaded.definitions.at(off);
  EXPECT_FALSE(off_definition.enabled);
  EXPECT_FALSE(off_definition.is_on);
  const FlagDefinition& killed_definition = loaded.definitions.at(killed);
  EXPECT_TRUE(killed_definition.enabled);
  EXPECT_FALSE(killed_definition.is_on);
  ASSERT_EQ(killed_definition.stages.size(), 1u);
  EXPECT_EQ(killed_definition.stages[0].criteria.size(), 1u);
}

TEST_F(EvaluationDefinitionsTest, InConditionsNamingATeamContextHoldItsValues) {
  const Uuid flag = add_feature(team_, "targeted");
  const Uuid stage = add_stage(flag, prod_, 0, "DEPLOYED", true);
  const Uuid group = add_rule_group(add_criterion(stage, 0));
  add_context(team_, "beta-users", {"zoe", "ann"});
  add_context(team_, "empty-context");
  add_context(other_team_, "partners", {"acme"});

  struct Case {
    std::string key;
    std::string op;
    std::string stored;
    nlohmann::json loaded;
  };
  const std::vector<Case> cases = {
      {"context", "IN", R"("beta-users")", {"ann", "zoe"}},
      {"not a context", "IN", R"("gold")", "gold"},
      {"context without entries", "IN", R"("empty-context")", "empty-context"},
      {"another team's context", "IN", R"("partners")", "partners"},
      {"other operator", "NOT_IN", R"("beta-users")", "beta-users"},
      {"list value", "IN", R"(["beta-users"])", {"beta-users"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    add_condition(group, cases[i].key, cases[i].op, cases[i].stored, static_cast<int>(i));
  }

  const auto loaded = load("targeted");
  const auto& conditions =
      loaded.definitions.at(flag).stages.at(0).criteria.at(0).rule_groups.at(0).conditions;
  ASSERT_EQ(conditions.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].key);
    EXPECT_EQ(conditions[i].context_key, cases[i].key);
    EXPECT_EQ(conditions[i].value, cases[i].loaded);
  }
}

TEST_F(EvaluationDefinitionsTest, ADependencyThatIsNoFlagOfTheTeamFailsTheLoad) {
  const Uuid flag = add_feature(team_, "gated");
  const Uuid middle = add_feature(team_, "middle");
  add_dependency(flag, middle);

  const Uuid vanished = Uuid::v4();
  add_dangling_dependency(middle, vanished);
  auto loaded = logic::load_evaluation_definitions(*pool_, team_, "gated");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().step, EvaluationLoadStep::Dependency);
  EXPECT_EQ(loaded.error().error, ServiceError::not_found(vanished));
  EXPECT_EQ(loaded.error().message(),
            "Failed to load dependency: " + ServiceError::not_found(vanished).message());

  // Edges across teams are never written by the server; one that exists is not followed.
  run("DELETE FROM feature_dependencies WHERE depends_on_id = $1", vanished);
  const Uuid foreign = add_feature(other_team_, "foreign");
  add_dependency(middle, foreign);
  loaded = logic::load_evaluation_definitions(*pool_, team_, "gated");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().step, EvaluationLoadStep::Dependency);
  EXPECT_EQ(loaded.error().error, ServiceError::not_found(foreign));
}

// The reads of one flag are planned once per connection: after the few runs in which the
// server plans for the values at hand, each of them settles on its plan for any values, also
// for lists shorter than that plan expects.
TEST_F(EvaluationDefinitionsTest, TheReadsOfOneFlagSettleOnOnePlanPerConnection) {
  const Uuid flag = add_feature(team_, "targeted");
  const Uuid stage = add_stage(flag, prod_, 0, "DEPLOYED", true);
  const Uuid criterion = add_criterion(stage, 0);
  add_allocation(criterion, "on", 100);
  add_condition(add_rule_group(criterion), "user", "IN", R"("beta-users")", 0);
  add_context(team_, "beta-users", {"ann"});

  auto connection = pool_->acquire();
  ASSERT_TRUE(connection.has_value());
  const std::vector<Uuid> named = {flag};
  const std::vector<Uuid> stages = {stage};
  for (int run = 0; run < 10; ++run) {
    ASSERT_TRUE(db::load_evaluation_closure(*connection, team_, "targeted"));
    ASSERT_TRUE(db::load_named_evaluation_flags(*connection, team_, named));
    ASSERT_TRUE(db::load_evaluation_criteria(*connection, team_, stages));
  }
  auto plans = connection->exec(
      "SELECT name, generic_plans, custom_plans FROM pg_prepared_statements ORDER BY name");
  ASSERT_TRUE(plans.has_value()) << plans.error().debug();
  std::vector<std::string> names;
  for (const auto& row : *plans) {
    names.push_back(row[0].as<std::string>());
    SCOPED_TRACE(names.back());
    EXPECT_GT(row[1].as<int>(), 0);
    EXPECT_LE(row[2].as<int>(), 5);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"allocations_of_criteria", "criteria_trees_of_stages",
                                             "evaluation_closure", "named_context_values",
                                             "named_evaluation_flags"}));
}

}  // namespace
}  // namespace quorvel::evaluation_definitions_test
