// The snapshot reader over what the builder writes into a version row: every column of a fully
// configured flag reads back as the typed value the tables hold, and the rule groups the
// database holds are found in it, while one added after the snapshot is a server fault.
#include <gtest/gtest.h>

#include "database/flags/feature_snapshot.hpp"
#include "database/flags/feature_versions.hpp"
#include "database/transaction.hpp"
#include "db/feature_fixture.hpp"
#include "logic/targeting/targeting_activity.hpp"
#include "rest/targeting/snapshot_rule_group.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_snapshot_stored_read_test {
namespace {

using json::Json;

// Takes a flag through the whole stored path: build the image, record it as a version row, commit,
// and read that row back. Tests create their own flags, since just the team is shared.
class FeatureSnapshotStoredReadTest : public testing::FeatureDatabaseTest {
 protected:
  // The snapshot as a version row stores it and a rollback reads it back.
  Json stored_snapshot(const Uuid& flag) {
    // Building and recording share one transaction. The checks are EXPECT because an ASSERT cannot
    // be used in a function that returns a value; value_or keeps the call going with an empty Json
    // when the build failed.
    auto tx = pool_->begin().value();
    auto built = db::build_feature_config_snapshot(tx, flag);
    EXPECT_TRUE(built) << built.error().debug();
    auto row = db::record_feature_version(tx, flag, built.value_or(Json()), Json::array(),
                                          std::nullopt, std::nullopt, "update");
    EXPECT_TRUE(row) << row.error().debug();
    // The read below does not go through this transaction, so the row must be committed first.
    EXPECT_TRUE(tx.commit());
    // Returns the snapshot from the stored row and not the one built above, so callers test what
    // the column gives back.
    return features_.get_feature_version(flag, row->id).value().snapshot;
  }

  Uuid team_ = add_team("payments");
};

// Fills the flag's columns with values that can be told apart, such as a different time in each
// timestamp, so that two fields swapped by the reader would fail.
TEST_F(FeatureSnapshotStoredReadTest, EveryStoredValueOfAFullyConfiguredFlagReadsBackTyped) {
  const Uuid flag = add_feature(team_, "checkout", "deprecated", "Contextual");
  const Uuid actor = add_user("ops");
  // The times have no fraction, half a second and six digits, so a reader that cut off fractions
  // would be noticed. Archive and deprecation times are both set whatever the lifecycle stage
  // says.
  run("UPDATE features SET description = 'pay', active = false, kill_switch_enabled = false, "
      "kill_switch_activated_at = '2030-01-02 03:04:05+00', "
      "rollback_scheduled_at = '2030-01-02 04:04:05.5+00', "
      "emergency_override_reason = 'outage', "
      "emergency_override_expires_at = '2030-01-03 00:00:00+00', "
      "emergency_override_actor_id = $2, "
      "emergency_override_applied_at = '2030-01-02 03:04:05.123456+00', owner = 'team-pay', "
      "purpose = 'release', reference_url = 'https://example.com/x', "
      "expires_at = '2031-01-01 00:00:00+00', cleanup_reason = 'done', tags = ARRAY['b', 'a'], "
      "archived_at = '2030-06-01 00:00:00+00', deprecated_at = '2030-05-01 00:00:00+00', "
      "deprecation_notice = 'use v2' WHERE id = $1",
      flag, actor);
  const Uuid dependency = add_feature(team_, "ledger");
  add_dependency(flag, dependency);
  // The root comes first because the child names its id as parent.
  const Uuid root = add_stage(flag, add_environment(team_, "dev"), 0, "DEPLOYED", true);
  const Uuid child =
      add_stage(flag, add_environment(team_, "prod"), 1, "NOT_DEPLOYED", false, root);
  // The value here is a JSON null, which is a value of the variant and not an absent one.
  add_variant(flag, "off", "null", "json");
  add_variant(flag, "on", R"({"limit": 5})", "json");
  // The negative priority checks that the sign survives. The criterion serves one specific variant
  // and still gets allocations below: the snapshot must keep both.
  const Uuid criterion = add_criterion(child, -3, "on", "SPECIFIC_VARIANT");
  add_allocation(criterion, "on", 60);
  add_allocation(criterion, "off", 40);
  const Uuid group = add_rule_group(criterion, "OR");
  const Uuid condition = add_condition(group, "plan", "NOT_IN", R"(["free", "trial"])", 4);
  // A group without conditions has to be in the snapshot too, or the lookup further down would
  // take it for a missing one.
  const Uuid empty_group = add_rule_group(criterion);

  // A failed parse ends the test here, before the result is dereferenced.
  auto read = db::parse_feature_config_snapshot(stored_snapshot(flag));
  ASSERT_TRUE(read) << read.error().message();
  const db::FeatureConfigSnapshot& snapshot = *read;
  EXPECT_EQ(snapshot.schema_version, 1);

  const db::FeatureSnapshotMetadata& f = snapshot.feature;
  EXPECT_EQ(f.id, flag);
  EXPECT_EQ(f.team_id, team_);
  EXPECT_EQ(f.key, "checkout");
  EXPECT_EQ(f.description, "pay");
  EXPECT_EQ(f.feature_type, "Contextual");
  // The active column of the table is read as enabled; it was set to false above, apart from the
  // kill switch.
  EXPECT_FALSE(f.enabled);
  EXPECT_FALSE(f.kill_switch_enabled);
  // The table got +00 and the expectation uses Z: both name the same instant, and the comparison
  // is between parsed times, not text.
  EXPECT_EQ(f.kill_switch_activated_at, parse_rfc3339("2030-01-02T03:04:05Z").value());
  EXPECT_EQ(f.rollback_scheduled_at, parse_rfc3339("2030-01-02T04:04:05.5Z").value());
  EXPECT_EQ(f.emergency_override_reason, "outage");
  EXPECT_EQ(f.emergency_override_expires_at, parse_rfc3339("2030-01-03T00:00:00Z").value());
  EXPECT_EQ(f.emergency_override_actor_id, actor);
  EXPECT_EQ(f.emergency_override_applied_at, parse_rfc3339("2030-01-02T03:04:05.123456Z").value());
  EXPECT_EQ(f.lifecycle_stage, "deprecated");
  EXPECT_EQ(f.owner, "team-pay");
  EXPECT_EQ(f.purpose, "release");
  EXPECT_EQ(f.reference_url, "https://example.com/x");
  EXPECT_EQ(f.expires_at, parse_rfc3339("2031-01-01T00:00:00Z").value());
  EXPECT_EQ(f.cleanup_reason, "done");
  // Tags keep the order in which they are stored, b before a, while the lists of rows come back
  // sorted.
  EXPECT_EQ(f.tags, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(f.archived_at, parse_rfc3339("2030-06-01T00:00:00Z").value());
  EXPECT_EQ(f.deprecated_at, parse_rfc3339("2030-05-01T00:00:00Z").value());
  EXPECT_EQ(f.deprecation_notice, "use v2");

  EXPECT_EQ(snapshot.dependencies, std::vector<Uuid>{dependency});
  // The size is asserted before indexing, so a short list ends the test instead of reading past
  // its end.
  ASSERT_EQ(snapshot.stages.size(), 2u);
  EXPECT_EQ(snapshot.stages[0].id, root);
  EXPECT_EQ(snapshot.stages[0].status, "DEPLOYED");
  EXPECT_TRUE(snapshot.stages[0].enabled);
  // A stage without a parent reads back as an empty optional, not as some zero id.
  EXPECT_FALSE(snapshot.stages[0].parent_stage_id);
  EXPECT_EQ(snapshot.stages[1].parent_stage_id, root);
  EXPECT_EQ(snapshot.stages[1].order_index, 1);
  EXPECT_EQ(snapshot.stages[1].position, "pos-1");

  ASSERT_EQ(snapshot.variants.size(), 2u);
  // Sorted by control, off comes before on, so index 0 is the variant holding the JSON null.
  EXPECT_TRUE(snapshot.variants[0].value.is_null());
  EXPECT_EQ(snapshot.variants[1].value, Json::parse(R"({"limit": 5})"));
  EXPECT_EQ(snapshot.variants[1].value_type, "json");
  // No description was given, and the stored null must not become an empty string.
  EXPECT_FALSE(snapshot.variants[1].description);

  ASSERT_EQ(snapshot.criteria.size(), 1u);
  const db::StageCriterionSnapshot& c = snapshot.criteria[0];
  EXPECT_EQ(c.id, criterion);
  EXPECT_EQ(c.stage_id, child);
  EXPECT_EQ(c.priority, -3);
  EXPECT_EQ(c.variant_selection_mode, "SPECIFIC_VARIANT");
  EXPECT_EQ(c.selected_variant_control, "on");
  // Added as on 60, then off 40, and read back sorted by control.
  EXPECT_EQ(c.variant_allocations,
            (std::vector<db::VariantAllocationSnapshot>{{"off", 40}, {"on", 60}}));

  // The lookup takes the group id alone, without naming the criterion that holds it. It gives null
  // for an unknown id, hence the check before the reads.
  const auto* found = logic::find_snapshot_rule_group(snapshot, group);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->logic_operator, "OR");
  ASSERT_EQ(found->conditions.size(), 1u);
  EXPECT_EQ(found->conditions[0].id, condition);
  EXPECT_EQ(found->conditions[0].op, "NOT_IN");
  EXPECT_EQ(found->conditions[0].value, Json::parse(R"(["free", "trial"])"));
  EXPECT_EQ(found->conditions[0].order_index, 4);
  // Found but empty differs from not found: the pointer is set and the list has no entries.
  const auto* empty = logic::find_snapshot_rule_group(snapshot, empty_group);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->conditions.empty());

  // Written again, the records give the stored image back.
  EXPECT_EQ(db::write_feature_config_snapshot(snapshot), stored_snapshot(flag));
}

// Takes the snapshot between two groups of the same criterion, so the criterion is in it but the
// later group is not.
TEST_F(FeatureSnapshotStoredReadTest, AGroupTheSnapshotDoesNotHoldIsAnInternalFault) {
  const Uuid flag = add_feature(team_, "search");
  // The nested calls run from the inside out: environment, stage, criterion.
  const Uuid criterion = add_criterion(add_stage(flag, add_environment(team_, "dev"), 0), 0);
  const Uuid kept = add_rule_group(criterion);
  // Must stay between the two groups: taken later it would hold both, and nothing would be
  // missing.
  const Json before = stored_snapshot(flag);
  const Uuid added_later = add_rule_group(criterion);

  auto snapshot = db::parse_feature_config_snapshot(before);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  // A group that was found gives a successful result, so true here means that there is no error.
  EXPECT_TRUE(rest::rule_group_missing_error(logic::find_snapshot_rule_group(*snapshot, kept)));
  auto missing =
      rest::rule_group_missing_error(logic::find_snapshot_rule_group(*snapshot, added_later));
  ASSERT_FALSE(missing);
  // The status is 500 and not a 404: the group does exist in the tables, so the fault lies with
  // the snapshot and not with the request.
  EXPECT_EQ(missing.error().status_code(), 500u);
  EXPECT_EQ(missing.error().message(), "Rule group missing from the flag snapshot");
}

}  // namespace
}  // namespace quorvel::feature_snapshot_stored_read_test
