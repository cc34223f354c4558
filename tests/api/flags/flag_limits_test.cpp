// The size bounds of a flag on every route that can make it larger: each list at its bound is
// written, one more is refused with 400 naming the bound and leaves every table as it was. A
// flag stored above a bound (written before the bounds) still reads, is rolled back to, and
// may be edited as long as the edit does not make it larger.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/targeting_fixture.hpp"
#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "database/flags/feature_snapshot.hpp"
#include "database/flags/feature_versions.hpp"
#include "database/transaction.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::flag_limits_test {
namespace {

using nlohmann::json;
using targeting_fixture::condition;
using team_member_fixture::quoted;

// Controls run v0, v1, ... without repeats, so a list of n holds n distinct variants.
// allocations() builds the same names, which lets the two lists refer to each other by control.
json variants(int count) {
  json list = json::array();
  for (int i = 0; i < count; ++i) {
    list.push_back({{"control", fmt::format("v{}", i)}, {"value", true}, {"valueType", "BOOLEAN"}});
  }
  return list;
}

// The conditions test the same thing and differ only in the last argument, i, so a list can reach
// its bound by length alone.
json conditions(int count) {
  json list = json::array();
  for (int i = 0; i < count; ++i) list.push_back(condition("country", "EQUALS", "NZ", i));
  return list;
}

// The first allocation carries the whole weight and the others 0, so the weights add up to 100 for
// a count of 1 as well as for 1001. A refusal then turns on the length of the list and not on its
// sum.
json allocations(int count) {
  json list = json::array();
  for (int i = 0; i < count; ++i) {
    list.push_back({{"variantControl", fmt::format("v{}", i)}, {"weight", i == 0 ? 100 : 0}});
  }
  return list;
}

// One condition per group by default keeps the group bound apart from the condition bound: 101
// groups carry 101 conditions, far below the 500 a stage may have.
json groups(int count, int conditions_each = 1) {
  json list = json::array();
  for (int i = 0; i < count; ++i) {
    list.push_back({{"logicOperator", "AND"}, {"conditions", conditions(conditions_each)}});
  }
  return list;
}

// Each criterion gets its own copy of `groups_each`, so conditions multiply: criteria(2, groups(1,
// 250)) holds 500 of them. Priorities are distinct, counting up from 0.
json criteria(int count, json groups_each = json::array()) {
  json list = json::array();
  for (int i = 0; i < count; ++i) list.push_back({{"priority", i}, {"ruleGroups", groups_each}});
  return list;
}

// GoogleTest builds a new fixture for each test, so the rows one test leaves above a bound do not
// reach the next through these members. Requests go through send(), while oversized targeting is
// put in place with SQL, which the bounds of the API do not touch.
class FlagLimitsTest : public ::testing::Test {
 protected:
  // The body may use flag_ and criterion_, because their default initializers have run by then.
  FlagLimitsTest() : admin_(app_.admin_token()) {
    reset_targeting();
    // Environments for a hundred more stages.
    app_.execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) SELECT gen_random_uuid(), "
        "'env-' || n, TRUE, {} FROM generate_series(1, 100) AS n",
        quoted(flag_.team)));
  }

  // `count` stages, the first in the flag's own environment, every other one under it.
  json stages_body(int count) {
    // False sorts before true, so `name <> 'Production'` puts Production first and the rest follow
    // by name. The hundred environments added by the constructor plus Production give the 101 that
    // a request one above the stage bound needs; `count` must not exceed the length of this list,
    // since the loop indexes it unchecked.
    const auto environments = json::parse(app_.scalar(fmt::format(
        "SELECT json_agg(id::text ORDER BY name <> 'Production', name) FROM environments "
        "WHERE team_id = {}",
        quoted(flag_.team))).value());
    json stages = json::array();
    json relationships = json::array();
    for (int i = 0; i < count; ++i) {
      stages.push_back({{"environmentId", environments[i]}, {"orderIndex", i}, {"position", "p"}});
      // Stages are referred to by their index in the list, as new ones have no id yet. For a count
      // of 3 the links are 0 to 1 and 0 to 2, a star and not a chain.
      if (i > 0) relationships.push_back({{"sourceId", 0}, {"targetId", i}});
    }
    return {{"stages", stages}, {"relationships", relationships}};
  }

  // Without a `variant_count` the body has no "variants" key at all, which is different from
  // sending an empty list: an update then leaves the stored variants alone.
  json flag_body(std::string key, int stage_count, std::optional<int> variant_count) {
    json body = stages_body(stage_count);
    body["key"] = std::move(key);
    body["featureType"] = "CONTEXTUAL";
    body["dependencies"] = json::array();
    if (variant_count) body["variants"] = variants(*variant_count);
    return body;
  }

  HttpReply send(std::string_view method, const std::string& path, const json& body) {
    return app_.request(method, "/api/v1" + path, admin_, body);
  }

  // Every row a flag write can leave, counted: a refusal must leave each count as it was.
  std::string footprint() {
    // The counts are joined into one string, so a single comparison covers nine tables and a
    // failed one prints them side by side. Activity whose type starts with "policy" is left out of
    // the count.
    return app_
        .scalar(
            "SELECT concat_ws(' ', (SELECT COUNT(*) FROM features), (SELECT COUNT(*) FROM "
            "features_pipeline_stages), (SELECT COUNT(*) FROM feature_variants), (SELECT "
            "COUNT(*) FROM feature_stage_criteria), (SELECT COUNT(*) FROM rule_groups), (SELECT "
            "COUNT(*) FROM rule_conditions), (SELECT COUNT(*) FROM variant_allocations), (SELECT "
            "COUNT(*) FROM feature_versions), (SELECT COUNT(*) FROM activity_log WHERE "
            "activity_type NOT LIKE 'policy%'))")
        .value_or("");
  }

  // The stage's one criterion, without groups or allocations.
  void reset_targeting() {
    // The criterion comes back under the same id, so paths and bodies that name criterion_ stay
    // valid after a reset. The DELETE has no condition and clears the criteria of other stages
    // too; groups and allocations are not named, so their removal rests on the schema dropping
    // them with their criterion.
    app_.execute(fmt::format(
        "DELETE FROM feature_stage_criteria; INSERT INTO feature_stage_criteria (id, stage_id, "
        "priority, variant_selection_mode) VALUES ({}, {}, 0, 'WEIGHTED_SPLIT')",
        quoted(criterion_), quoted(flag_.stage)));
  }

  // `count` groups of the criterion, each with `conditions_each` conditions, written straight
  // into the tables.
  void store_groups(int count, int conditions_each) {
    // The second INSERT takes the new ids from RETURNING, since a statement in PostgreSQL does not
    // see rows its own WITH clause inserted. Joining them with the series gives count times
    // conditions_each rows: 6 and 100 make 600. The value is stored as JSON, hence the inner
    // quotes.
    app_.execute(fmt::format(
        "WITH g AS (INSERT INTO rule_groups (criteria_id, logic_operator) SELECT {}, 'AND' FROM "
        "generate_series(1, {}) RETURNING id) INSERT INTO rule_conditions (group_id, "
        "context_key, operator, value, order_index) SELECT g.id, 'country', 'EQUALS', '\"NZ\"', "
        "n FROM g, generate_series(1, {}) AS n",
        quoted(criterion_), count, conditions_each));
  }

  // Without an id this is the collection that new groups are posted to, with one the path of a
  // single group to edit.
  std::string group_path(std::string_view group = "") {
    return "/rule-groups" + (group.empty() ? std::string() : "/" + std::string(group));
  }
  json new_group(int condition_count) {
    return {{"criteriaId", criterion_.to_string()},
            {"logicOperator", "AND"},
            {"conditions", conditions(condition_count)}};
  }

  // The order of these members matters: admin_ and flag_ are made from app_, so app_ must be
  // declared before them, and it is destroyed after them.
  TestApp app_;
  std::string admin_;
  targeting_fixture::TargetedFlag flag_ = targeting_fixture::add_targeted_flag(app_);
  Uuid criterion_ = Uuid::v4();
};

// Each write route with a list at its bound, then one longer. Routes that take the stored
// targeting into account are seeded first.
TEST_F(FlagLimitsTest, EveryWriteRouteTakesItsBoundAndRefusesOneMoreWritingNothing) {
  const std::string team_flags = "/teams/" + flag_.team.to_string() + "/features";
  const std::string flag = "/features/" + flag_.feature.to_string();
  const std::string stage_criteria = "/stages/" + flag_.stage.to_string() + "/criteria";
  const std::string criterion_allocations =
      "/criteria/" + criterion_.to_string() + "/variant-allocations";
  struct Case {
    std::string name;
    // Called with the same n as `body`; left empty where the request alone carries the whole list.
    std::function<void(int)> seed;  // the stored targeting a request of n meets
    std::string method, path;
    std::function<json(int)> body;
    int bound;
    std::string message;  // of the refusal of bound + 1
  };
  // A seeded case splits n between stored rows and the request. For groups, n = 101 stores 100 and
  // posts 1; for conditions, n = 501 stores 200 and posts 301. Keys of new flags contain n, so the
  // four creating requests (1000, 1001, 100, 101) do not clash on a key.
  const std::vector<Case> cases = {
      {"variants of a new flag", {}, "POST", team_flags,
       [&](int n) { return flag_body(fmt::format("new-{}", n), 1, n); }, 1000,
       "A flag may have at most 1000 variants, got 1001"},
      {"stages of a new flag", {}, "POST", team_flags,
       [&](int n) { return flag_body(fmt::format("new-{}", n), n, std::nullopt); }, 100,
       "A flag may have at most 100 stages, got 101"},
      {"variants of an update", {}, "PATCH", flag,
       [&](int n) { return flag_body("checkout", 1, n); }, 1000,
       "A flag may have at most 1000 variants, got 1001"},
      {"stages of an update", {}, "PATCH", flag,
       [&](int n) { return flag_body("checkout", n, std::nullopt); }, 100,
       "A flag may have at most 100 stages, got 101"},
      {"criteria of a stage", {}, "PUT", stage_criteria, [](int n) { return criteria(n); }, 100,
       "A stage may have at most 100 criteria, got 101"},
      {"rule groups of a replaced criterion", {}, "PUT", stage_criteria,
       [](int n) { return criteria(1, groups(n)); }, 100,
       "A criterion may have at most 100 rule groups, got 101"},
      {"conditions of a replaced stage", {}, "PUT", stage_criteria,
       [](int n) {
         // The conditions are spread over two criteria to show that the bound belongs to the
         // stage. For n = 501 both start with 250, then the first is given 501 - 250 = 251.
         json list = criteria(2, groups(1, n / 2));
         list[0]["ruleGroups"][0]["conditions"] = conditions(n - n / 2);
         return list;
       },
       500, "A stage may have at most 500 conditions, got 501"},
      {"allocations of a replaced criterion", {}, "PUT", stage_criteria,
       [](int n) { return json::array({{{"variantAllocations", allocations(n)}}}); }, 1000,
       "A criterion may have at most 1000 variant allocations, got 1001"},
      {"allocations of a criterion", {}, "PUT", criterion_allocations,
       [](int n) { return json{{"allocations", allocations(n)}}; }, 1000,
       "A criterion may have at most 1000 variant allocations, got 1001"},
      {"rule groups of a criterion", [&](int n) { store_groups(n - 1, 1); }, "POST", group_path(),
       [&](int) { return new_group(1); }, 100,
       "A criterion may have at most 100 rule groups, got 101"},
      {"conditions of a new group", [&](int) { store_groups(1, 200); }, "POST", group_path(),
       [&](int n) { return new_group(n - 200); }, 500,
       "A stage may have at most 500 conditions, got 501"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_targeting();
    // An empty std::function throws when called, so cases without a seed are skipped here.
    if (c.seed) c.seed(c.bound);
    const auto at_bound = send(c.method, c.path, c.body(c.bound));
    EXPECT_LT(at_bound.status, 300u) << at_bound.body.substr(0, 300);
    // The request at the bound has stored its list, so the targeting is cleared before seeding
    // again; otherwise 100 seeded groups would land on top of the 100 already there.
    reset_targeting();
    if (c.seed) c.seed(c.bound + 1);
    // Taken after the seed, so that only what the refused request writes could change it.
    const auto before = footprint();
    targeting_fixture::expect_refusal(send(c.method, c.path, c.body(c.bound + 1)), 400,
                                      c.message);
    EXPECT_EQ(footprint(), before);
  }
}

TEST_F(FlagLimitsTest, AGroupEditIsRefusedOnlyWhenItAddsConditionsBeyondTheStageBound) {
  // 600 conditions stored before the bounds: 6 groups of 100.
  store_groups(6, 100);
  // Any of the six will do, as each holds 100 conditions.
  const auto group =
      app_.scalar("SELECT id::text FROM rule_groups ORDER BY created_at LIMIT 1").value();
  const auto before = footprint();
  // The edit replaces the group's 100 conditions with 101, so the stage would go from 600 to 500 +
  // 101 = 601.
  targeting_fixture::expect_refusal(
      send("PATCH", group_path(group), {{"conditions", conditions(101)}}), 400,
      "A stage may have at most 500 conditions, got 601");
  EXPECT_EQ(footprint(), before);

  // Editing without adding passes, and so does shrinking while the stage stays above.
  for (const int size : {100, 40}) {
    SCOPED_TRACE(size);
    // Size 100 leaves the stage at 600, and 40 takes it to 540, still above 500. The order counts:
    // after 40, going back to 100 would be growth above the bound.
    const auto reply = send("PATCH", group_path(group), {{"conditions", conditions(size)}});
    EXPECT_EQ(reply.status, 200u) << reply.body.substr(0, 300);
  }
  // An edit that sends no conditions passes too while the stage holds 540.
  EXPECT_EQ(send("PATCH", group_path(group), {{"logicOperator", "OR"}}).status, 200u);
  // Back under the bound (300 in the other groups), the group may grow up to it again.
  app_.execute(fmt::format(
      "DELETE FROM rule_groups WHERE id IN (SELECT id FROM rule_groups WHERE id <> '{}' LIMIT 2)",
      group));
  // Three other groups remain with 300 conditions, so 300 + 200 meets the bound exactly, and the
  // 201 tried next would make 501.
  EXPECT_EQ(send("PATCH", group_path(group), {{"conditions", conditions(200)}}).status, 200u);
  targeting_fixture::expect_refusal(
      send("PATCH", group_path(group), {{"conditions", conditions(201)}}), 400,
      "A stage may have at most 500 conditions, got 501");
}

TEST_F(FlagLimitsTest, AFlagStoredAboveTheBoundsReadsAndIsRolledBackTo) {
  // Written with SQL because the API would refuse 1500 variants.
  app_.execute(fmt::format(
      "UPDATE features SET feature_type = 'Contextual' WHERE id = {};"
      "INSERT INTO feature_variants (feature_id, control, value, value_type) SELECT {}, 'v' || "
      "n, 'true', 'boolean' FROM generate_series(1, 1500) AS n",
      quoted(flag_.feature), quoted(flag_.feature)));
  store_groups(6, 100);
  Uuid large_version;
  {
    // The snapshot is built after the 1500 variants and 600 conditions are in place, so the
    // version contains both. The transaction must commit before the requests below, or the
    // rollback could not see the version.
    auto tx = app_.pool()->begin();
    ASSERT_TRUE(tx.has_value());
    auto snapshot = db::build_feature_config_snapshot(*tx, flag_.feature);
    ASSERT_TRUE(snapshot.has_value());
    large_version = db::record_feature_version(*tx, flag_.feature, *snapshot, json::array(),
                                               std::nullopt, std::nullopt, "update")
                        ->id;
    ASSERT_TRUE(tx->commit().has_value());
  }
  const std::string flag = "/features/" + flag_.feature.to_string();
  // An update that leaves the variants alone is not refused for them.
  auto body = flag_body("checkout", 1, std::nullopt);
  // Names the stored stage by id, so the update refers to that stage.
  body["stages"][0]["id"] = flag_.stage.to_string();
  ASSERT_EQ(send("PATCH", flag, body).status, 200u);
  // Going from 1500 variants to 2 makes the rollback a real growth, one that an ordinary edit
  // would be refused.
  const auto shrunk = send("PATCH", flag, flag_body("checkout", 1, 2));
  ASSERT_EQ(shrunk.status, 200u) << shrunk.body.substr(0, 300);

  const auto rolled_back = send(
      "POST", flag + "/versions/" + large_version.to_string() + "/rollback", json::object());
  ASSERT_EQ(rolled_back.status, 200u) << rolled_back.body.substr(0, 300);
  EXPECT_EQ(rolled_back.json()["variants"].size(), 1500u);
  // Counts the whole table, so 600 shows both that the conditions are back and that no second copy
  // was left behind.
  EXPECT_EQ(app_.scalar("SELECT COUNT(*) FROM rule_conditions"), "600");

  const auto history = app_.request("GET", "/api/v1" + flag + "/versions", admin_);
  ASSERT_EQ(history.status, 200u);
  const auto items = history.json()["items"];
  // Four versions: the large one recorded directly, the two updates and the rollback. The newest
  // comes first, so items[0] is the rollback.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["source"], "rollback");
  EXPECT_EQ(items[0]["snapshot"]["variants"].size(), 1500u);
  const auto stage_criteria =
      app_.request("GET", "/api/v1/stages/" + flag_.stage.to_string() + "/criteria", admin_);
  ASSERT_EQ(stage_criteria.status, 200u);
  // The stage is read under its original id, which still has its six groups after the rollback.
  EXPECT_EQ(stage_criteria.json()[0]["ruleGroups"].size(), 6u);
}

}  // namespace
}  // namespace quorvel::testing::flag_limits_test
