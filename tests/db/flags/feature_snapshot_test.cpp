// The snapshot builder against the real schema: its sorted, complete image, and its equality
// across transactions and after a trip through the JSONB column of a version row.
#include <gtest/gtest.h>

#include <algorithm>

#include "database/flags/feature_snapshot.hpp"
#include "database/flags/feature_versions.hpp"
#include "database/transaction.hpp"
#include "db/feature_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_snapshot_test {
namespace {

using db::FeatureVersionRow;
using json::Json;

// Separates building from recording, so that a test can compare an image built now with one read
// from a version row. The flag starts bare, without stages, variants or dependencies.
class FeatureSnapshotTest : public testing::FeatureDatabaseTest {
 protected:
  // Each call opens its own transaction, so comparing two calls compares images across
  // transactions.
  Json snapshot_of(const Uuid& flag) {
    auto tx = pool_->begin().value();
    auto built = db::build_feature_config_snapshot(tx, flag);
    EXPECT_TRUE(built) << built.error().debug();
    return built.value_or(Json());
  }

  // Stores the given image as it is, without building it again, and commits so that the version
  // can be read back by its id. The returned row supplies that id.
  FeatureVersionRow record(const Uuid& flag, const Json& snapshot) {
    auto tx = pool_->begin().value();
    auto row = db::record_feature_version(tx, flag, snapshot, Json::array(), std::nullopt,
                                          std::nullopt, "update");
    EXPECT_TRUE(row) << row.error().debug();
    EXPECT_TRUE(tx.commit());
    return row.value_or(FeatureVersionRow{});
  }

  Uuid team_ = add_team("payments");
  Uuid flag_ = add_feature(team_, "checkout");
};

// Absent values must be present as empty lists or nulls, so that the shape of an image does not
// depend on how much of the flag is filled in.
TEST_F(FeatureSnapshotTest, ABareFlagGivesEmptyListsAndNullsForEveryAbsentValue) {
  const Json snapshot = snapshot_of(flag_);
  EXPECT_EQ(snapshot["schemaVersion"], 1);
  for (const char* list : {"dependencies", "stages", "variants", "criteria"}) {
    EXPECT_EQ(snapshot[list], Json::array()) << list;
  }
  const Json& feature = snapshot["feature"];
  // Counts the keys: a field added to or dropped from the builder fails here until the number is
  // adapted.
  EXPECT_EQ(feature.size(), 24u);
  EXPECT_EQ(feature["tags"], Json::array());
  // The key has to be there and hold null; leaving it out would not do.
  EXPECT_TRUE(feature.contains("description") && feature["description"].is_null());
  EXPECT_EQ(feature["featureType"], "Simple");
  EXPECT_EQ(feature["lifecycleStage"], "active");
  EXPECT_EQ(feature["id"], flag_.to_string());
  EXPECT_TRUE(feature["createdAt"].get<std::string>().ends_with("Z"));

  auto tx = pool_->begin().value();
  // A random id belongs to no flag, and the builder answers with an error instead of an empty
  // image.
  auto missing = db::build_feature_config_snapshot(tx, Uuid::v4());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

// Adds nearly everything out of order, so a list that merely kept the order of insertion would
// fail.
TEST_F(FeatureSnapshotTest, EveryListIsSortedAndConditionsKeepTheirStoredValues) {
  const Uuid flag = add_feature(team_, "tree", "archived", "Contextual");
  const Uuid env_a = add_environment(team_, "A");
  const Uuid env_b = add_environment(team_, "B");
  const Uuid env_c = add_environment(team_, "C");
  // Created with the order indexes 2, 0, 1 and expected as 0, 1, 2. Stage 0 has to exist before
  // stage 1 can name it as parent.
  const Uuid stage2 = add_stage(flag, env_a, 2);
  const Uuid stage0 = add_stage(flag, env_b, 0, "DEPLOYED", true);
  const Uuid stage1 = add_stage(flag, env_c, 1, "NOT_DEPLOYED", false, stage0);
  // The expected order is B, a, b: capitals sort first by byte value, where a language-aware
  // collation would put a before B.
  add_variant(flag, "b", "1", "number");
  add_variant(flag, "B", "null", "json");
  add_variant(flag, "a", "\"x\"", "string");
  const Uuid dep1 = add_feature(team_, "dep1");
  const Uuid dep2 = add_feature(team_, "dep2");
  add_dependency(flag, dep1);
  add_dependency(flag, dep2);
  add_context(team_, "beta-users", {"u1", "u2"});
  // Three stages with two criteria each make the six expected below. Priority 5 is added before 1,
  // and the condition with index 2 before the one with index 1.
  for (const Uuid& stage : {stage2, stage0, stage1}) {
    const Uuid late = add_criterion(stage, 5, "a");  // weighted, still naming a control
    add_criterion(stage, 1);
    add_allocation(late, "b", 30);
    add_allocation(late, "B", 20);
    const Uuid group = add_rule_group(late, "OR");
    add_condition(group, "user", "IN", "\"beta-users\"", 2);
    add_condition(group, "country", "EQUALS", "\"NZ\"", 1);
    // A second, empty group on the same criterion, so the list of groups has something to order.
    add_rule_group(late);
  }

  const Json snapshot = snapshot_of(flag);
  EXPECT_EQ(snapshot["feature"]["featureType"], "Contextual");
  EXPECT_EQ(snapshot["feature"]["lifecycleStage"], "archived");
  // The ids are generated, so the expected order cannot be written down and is computed by sorting
  // them.
  std::vector<Uuid> deps{dep1, dep2};
  std::sort(deps.begin(), deps.end());
  EXPECT_EQ(snapshot["dependencies"], Json::array({deps[0].to_string(), deps[1].to_string()}));

  const Json& stages = snapshot["stages"];
  ASSERT_EQ(stages.size(), 3u);
  EXPECT_EQ(stages[0]["id"], stage0.to_string());
  EXPECT_EQ(stages[0]["status"], "DEPLOYED");
  EXPECT_EQ(stages[1]["parentStageId"], stage0.to_string());
  EXPECT_EQ(stages[2]["orderIndex"], 2);

  const Json& variants = snapshot["variants"];
  ASSERT_EQ(variants.size(), 3u);
  EXPECT_EQ(variants[0]["control"], "B");
  EXPECT_TRUE(variants[0]["value"].is_null());
  EXPECT_EQ(variants[1]["control"], "a");
  EXPECT_EQ(variants[2]["valueType"], "number");

  const Json& criteria = snapshot["criteria"];
  ASSERT_EQ(criteria.size(), 6u);
  for (std::size_t i = 0; i + 1 < criteria.size(); ++i) {
    // The key is the stage id, then the priority. Ids are parsed so that they compare as Uuid
    // values, and the strict less-than also rules out a repeated pair.
    const auto key = [&](std::size_t at) {
      return std::pair{Uuid::parse(criteria[at]["stageId"].get<std::string>()).value(),
                       criteria[at]["priority"].get<int>()};
    };
    EXPECT_LT(key(i), key(i + 1));
  }
  // Whichever stage id sorts first, its criteria come as priority 1, then 5, so index 1 is a
  // weighted one.
  const Json& weighted = criteria[1];
  EXPECT_EQ(weighted["variantSelectionMode"], "WEIGHTED_SPLIT");
  EXPECT_EQ(weighted["selectedVariantControl"], "a");
  // Allocations follow the same byte order, so B with 20 comes before b with 30, although it was
  // added second.
  EXPECT_EQ(weighted["variantAllocations"][0]["variantControl"], "B");
  ASSERT_EQ(weighted["ruleGroups"].size(), 2u);
  // The two groups' place in the list is not known beforehand, so the one that has conditions is
  // picked.
  const Json& with_conditions = weighted["ruleGroups"][0]["conditions"].empty()
                                    ? weighted["ruleGroups"][1]
                                    : weighted["ruleGroups"][0];
  EXPECT_EQ(with_conditions["logicOperator"], "OR");
  // Index 1 is the country condition, which leaves the user condition at position 1.
  EXPECT_EQ(with_conditions["conditions"][0]["orderIndex"], 1);
  // The context's key, not its entries: a snapshot holds configuration.
  EXPECT_EQ(with_conditions["conditions"][1]["value"], "beta-users");
}

// An image has to be a stable value: built twice, stored and read, or parsed and written again, it
// stays equal.
TEST_F(FeatureSnapshotTest, SnapshotsOfAnUnchangedFlagAreEqualAlsoAfterTheJsonbColumn) {
  const Uuid env = add_environment(team_, "A");
  const Uuid stage = add_stage(flag_, env, 0);
  // JSONB does not keep the order of object keys, so z before a, nested, with a fraction among the
  // numbers, tests that equality does not hang on the text.
  add_variant(flag_, "on", R"({"nested": {"z": 1, "a": [1, 2.5, "x"]}})", "json");
  const Uuid criterion = add_criterion(stage, 0, "on", "SPECIFIC_VARIANT");
  add_condition(add_rule_group(criterion), "plan", "IN", R"(["pro", "team"])", 0);
  run("UPDATE features SET description = 'd', tags = ARRAY['x', 'a'], "
      "expires_at = '2031-02-03 04:05:06.123+00', deprecated_at = '2031-02-03 04:05:06.123456+00' "
      "WHERE id = $1",
      flag_);

  const Json first = snapshot_of(flag_);
  // Fractions are written as long as needed: .123 stays at three digits without added zeros, and
  // .123456 keeps all six.
  EXPECT_EQ(first["feature"]["expiresAt"], "2031-02-03T04:05:06.123Z");
  EXPECT_EQ(first["feature"]["deprecatedAt"], "2031-02-03T04:05:06.123456Z");
  EXPECT_EQ(snapshot_of(flag_), first);

  const FeatureVersionRow stored = record(flag_, first);
  const Json read_back = features_.get_feature_version(flag_, stored.id).value().snapshot;
  // Compares with the image from before the column, so a value changed by storage would show here
  // and not in the parse below.
  EXPECT_EQ(read_back, first);
  auto parsed = db::parse_feature_config_snapshot(read_back);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The typed records must lose nothing: an image field the parser dropped would be missing when
  // they are written out again.
  EXPECT_EQ(db::write_feature_config_snapshot(*parsed), first);
}

}  // namespace
}  // namespace quorvel::feature_snapshot_test
