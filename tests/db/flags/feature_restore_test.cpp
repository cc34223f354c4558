// Restoring a flag from a version snapshot: configuration comes back under the snapshot's ids,
// live state (kill switch, override, the status of surviving stages) stays, surviving stages
// keep what hangs on them, and every refusal happens before anything is written.
#include <gtest/gtest.h>

#include "database/flags/feature_restore.hpp"
#include "database/flags/feature_snapshot.hpp"
#include "database/transaction.hpp"
#include "db/feature_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_restore_test {
namespace {

using db::Feature;
using json::Json;

// Each test starts from a committed team, one Contextual flag and three environments that hold no
// stages yet. The helpers each open a transaction of their own from the pool, so what one of them
// leaves uncommitted is not there for the next to see.
class FeatureRestoreTest : public testing::FeatureDatabaseTest {
 protected:
  // Builds the image the way a version would hold it. No commit follows, because reading the flag
  // needs none.
  Json snapshot_of(const Uuid& flag) {
    auto tx = pool_->begin().value();
    return db::build_feature_config_snapshot(tx, flag).value();
  }

  // Runs one restore in its own transaction and hands the result back either way, so that a test
  // can read the restored flag or the error. The snapshot is taken by value: callers pass an
  // edited copy and keep theirs.
  Result<Feature> restore(const Uuid& flag, Json snapshot, bool confirmed = false) {
    auto tx = pool_->begin().value();
    auto restored = db::restore_feature_from_snapshot(tx, flag, std::move(snapshot), confirmed);
    if (restored) {
      // The tests check the tables through other transactions, so a successful restore has to be
      // committed before they look.
      EXPECT_TRUE(tx.commit());
    }
    return restored;
  }

  // Compares the flag's whole image before and after the refused call, so a changed field, stage,
  // variant or criterion would show. Kind and text must match exactly. An ASSERT needs a void
  // function and leaves just this helper, so the calling test runs on after a failure here.
  void expect_refused(const Uuid& flag, Json snapshot, ErrorKind kind, std::string_view text,
                      bool confirmed = false) {
    const Json before = snapshot_of(flag);
    auto restored = restore(flag, std::move(snapshot), confirmed);
    // The checks below read the error, which is there only when the restore failed.
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().kind(), kind);
    EXPECT_EQ(restored.error().text(), text);
    EXPECT_EQ(snapshot_of(flag), before);
  }

  // Members are initialised in the order of declaration: the team must stay first, since the flag
  // and the environments are created with its id.
  Uuid team_ = add_team("payments");
  Uuid flag_ = add_feature(team_, "checkout", "active", "Contextual");
  Uuid env_a_ = add_environment(team_, "Alpha");
  Uuid env_b_ = add_environment(team_, "Beta");
  Uuid env_c_ = add_environment(team_, "Gamma");
};

// Gives the flag one or more of each kind of configuration, takes the image, damages it all and
// restores. The stage row itself is left alone, so the criterion returns to a stage that still
// exists.
TEST_F(FeatureRestoreTest, ConfigurationComesBackUnderTheSnapshotsIds) {
  const Uuid stage = add_stage(flag_, env_a_, 0);
  add_variant(flag_, "on", "1", "number");
  add_variant(flag_, "off", "0", "number");
  const Uuid criterion = add_criterion(stage, 3, "on", "SPECIFIC_VARIANT");
  add_allocation(criterion, "off", 40);
  const Uuid group = add_rule_group(criterion, "OR");
  // The condition added next names this context by its key. Its value is a JSON string, so the
  // quotes belong to it and appear again when the column is read as text.
  add_context(team_, "beta-users", {"u1"});
  add_condition(group, "user", "IN", "\"beta-users\"", 0);
  const Uuid dependency = add_feature(team_, "base");
  add_dependency(flag_, dependency);
  run("UPDATE features SET description = 'v1', owner = 'ann', tags = ARRAY['t1'] WHERE id = $1",
      flag_);
  // Taken after the whole setup and kept const, as the last image is compared with it.
  const Json v1 = snapshot_of(flag_);
  // An allocation in a snapshot is a control and a weight without an id, so its old id is noted
  // here to compare later.
  const std::string old_allocation =
      scalar("SELECT id::text FROM variant_allocations WHERE criteria_id = $1", criterion);

  // Change everything, then go back.
  run("DELETE FROM feature_stage_criteria WHERE stage_id = $1", stage);
  run("DELETE FROM feature_variants WHERE feature_id = $1", flag_);
  run("DELETE FROM feature_dependencies WHERE feature_id = $1", flag_);
  add_variant(flag_, "other");
  // The key changes too: restoring has to rename the flag back, not just refill its optional
  // fields.
  run("UPDATE features SET key = 'renamed', description = NULL, owner = 'bob', tags = '{}' "
      "WHERE id = $1",
      flag_);

  auto restored = restore(flag_, v1);
  ASSERT_TRUE(restored) << restored.error().debug();
  EXPECT_EQ(restored->key, "checkout");
  EXPECT_EQ(restored->description, "v1");
  EXPECT_EQ(restored->owner, "ann");
  EXPECT_EQ(restored->tags, std::vector<std::string>{"t1"});
  ASSERT_EQ(restored->dependencies.size(), 1u);
  EXPECT_EQ(restored->dependencies[0].depends_on_id, dependency);
  // What the restore returns must equal a fresh read, so a result put together before the last
  // write would fail here.
  EXPECT_EQ(*restored, features_.get_feature(flag_).value());
  // The same image again, the IN condition with its context key.
  EXPECT_EQ(snapshot_of(flag_), v1);
  // Looking the condition up by the old group id shows that the group came back under that id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_conditions WHERE group_id = $1", group), 1);
  EXPECT_EQ(scalar("SELECT value::text FROM rule_conditions WHERE group_id = $1", group),
            "\"beta-users\"");
  // Allocations are the exception to returning ids: the row is created anew, which the equal
  // images above cannot show.
  EXPECT_NE(scalar("SELECT id::text FROM variant_allocations WHERE criteria_id = $1", criterion),
            old_allocation);
}

// Three stages cover the three cases: one in both the snapshot and the table, one only in the
// snapshot, one only in the table.
TEST_F(FeatureRestoreTest, LiveStateStaysAndSurvivingStagesKeepWhatHangsOnThem) {
  const Uuid kept = add_stage(flag_, env_a_, 0);
  const Uuid removed = add_stage(flag_, env_b_, 1);
  const Json v1 = snapshot_of(flag_);

  // Since v1: the kept stage was deployed and got a context; the other stage left; a new stage
  // came; the kill switch and an override were switched on.
  const Uuid context = add_context(team_, "staff", {"a"});
  // v1 was taken before this link, so the link can survive only if the restore leaves it alone;
  // nothing in the snapshot could bring it back.
  link_context(kept, context);
  run("UPDATE features_pipeline_stages SET status = 'DEPLOYED', enabled = true WHERE id = $1",
      kept);
  run("DELETE FROM features_pipeline_stages WHERE id = $1", removed);
  const Uuid added = add_stage(flag_, env_c_, 2);
  // The stage to be dropped has a context as well, so its removal must work with a link hanging on
  // it.
  link_context(added, context);
  // The switched-on state of the kill switch is kill_switch_enabled = false with an activation
  // time, which is why false is expected after the restore.
  run("UPDATE features SET kill_switch_enabled = false, active = false, "
      "kill_switch_activated_at = now(), emergency_override_reason = 'incident' WHERE id = $1",
      flag_);
  // The snapshot says DEPLOYED for the stage it brings back: it still starts not deployed.
  Json snapshot = v1;
  // Both stages of the copy are changed. The kept one already has these values in its row, so the
  // removed one is the case that tells snapshot and live state apart.
  for (auto& stage : snapshot["stages"]) {
    stage["status"] = "DEPLOYED";
    stage["enabled"] = true;
  }

  auto restored = restore(flag_, snapshot);
  ASSERT_TRUE(restored) << restored.error().debug();
  EXPECT_FALSE(restored->kill_switch_enabled);
  EXPECT_FALSE(restored->active);
  EXPECT_TRUE(restored->kill_switch_activated_at.has_value());
  EXPECT_EQ(restored->emergency_override_reason, "incident");
  // Joining with || turns the boolean into text, so a single string checks both columns.
  EXPECT_EQ(
      scalar("SELECT status || '/' || enabled FROM features_pipeline_stages WHERE id = $1", kept),
      "DEPLOYED/true");
  EXPECT_EQ(scalar("SELECT status || '/' || enabled FROM features_pipeline_stages WHERE id = $1",
                   removed),
            "NOT_DEPLOYED/false");
  EXPECT_EQ(count("SELECT COUNT(*) FROM features_pipeline_stages WHERE id = $1", added), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_stage_contexts WHERE stage_id = $1", kept), 1);
}

// Restores a parent and child from nothing, then restores the same flag to no stages at all.
TEST_F(FeatureRestoreTest, StagesComeBackInAnyOrderAndCanBeEmpty) {
  const Uuid parent = add_stage(flag_, env_a_, 0);
  const Uuid child = add_stage(flag_, env_b_, 1, "NOT_DEPLOYED", false, parent);
  Json snapshot = snapshot_of(flag_);
  std::swap(snapshot["stages"][0], snapshot["stages"][1]);  // the child before its parent
  // With both rows gone both must be inserted, and plain list order would insert the child while
  // its parent id does not exist yet.
  run("DELETE FROM features_pipeline_stages WHERE feature_id = $1", flag_);
  ASSERT_TRUE(restore(flag_, snapshot));
  EXPECT_EQ(
      scalar("SELECT parent_stage_id::text FROM features_pipeline_stages WHERE id = $1", child),
      parent.to_string());

  // An empty list is a valid configuration, not a missing one: the two stages just restored are
  // not deployed, so they may go.
  snapshot["stages"] = Json::array();
  ASSERT_TRUE(restore(flag_, snapshot));
  EXPECT_EQ(count("SELECT COUNT(*) FROM features_pipeline_stages WHERE feature_id = $1", flag_), 0);
}

TEST_F(FeatureRestoreTest, VariantValueTypesAreReadIgnoringCase) {
  Json snapshot = snapshot_of(flag_);
  // The list is written by hand because the flag has no variants. NUMBER is accepted and stored as
  // the lower-case number.
  snapshot["variants"] = Json::array(
      {Json{{"control", "n"}, {"value", 5}, {"valueType", "NUMBER"}, {"description", nullptr}}});
  ASSERT_TRUE(restore(flag_, snapshot));
  EXPECT_EQ(scalar("SELECT value_type::text FROM feature_variants WHERE feature_id = $1", flag_),
            "number");

  // Folding the case does not make an unknown type valid. The message carries the folded form,
  // text, and not the spelling in the snapshot.
  snapshot["variants"][0]["valueType"] = "Text";
  expect_refused(flag_, snapshot, ErrorKind::InvalidInput,
                 "Invalid snapshot variant value type: text");
}

// Each case edits its own copy of a good snapshot, so one fault at a time decides the refusal.
TEST_F(FeatureRestoreTest, RefusalsBeforeAnythingIsWritten) {
  const Json snapshot = snapshot_of(flag_);

  // The other flag is in the same team, so it is the flag id that fails to match.
  expect_refused(add_feature(team_, "another"), snapshot, ErrorKind::InvalidInput,
                 "Snapshot does not belong to this feature");
  Json unreadable = snapshot;
  unreadable["feature"].erase("key");
  expect_refused(flag_, unreadable, ErrorKind::InvalidInput,
                 "Invalid feature snapshot: missing field `key`");

  // A key another flag of the team holds in another letter case.
  add_feature(team_, "Taken");
  // Taken and taken collide although the spelling differs, and the message quotes the snapshot's
  // spelling.
  Json renamed = snapshot;
  renamed["feature"]["key"] = "taken";
  expect_refused(flag_, renamed, ErrorKind::RecordAlreadyExists,
                 "Feature with key 'taken' already exists");

  // A live stage the snapshot leaves out or moves elsewhere.
  const Uuid live = add_stage(flag_, env_a_, 0, "DEPLOYED", true);
  // A stage with a rollback requested counts as live too, not just a deployed one.
  add_stage(flag_, env_b_, 1, "ROLLBACK_REQUESTED");
  // Stages are listed by order index, so 0 is Alpha and 1 is Beta. Erasing 1 leaves Beta out, and
  // entry 0 is then moved to Gamma.
  Json moved = snapshot_of(flag_);
  moved["stages"].erase(1);
  moved["stages"][0]["environmentId"] = env_c_.to_string();
  // Called directly because this error also lists environments. They are the ones where the live
  // stages are now, Alpha and Beta, not the target Gamma.
  auto refused = restore(flag_, moved);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::LiveStageChange);
  EXPECT_EQ(refused.error().environments(), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM features_pipeline_stages WHERE id = $1", live), 1);
}

// Two flags depend on this one, but the archived dependent is not counted, hence the 1 in the
// message.
TEST_F(FeatureRestoreTest, AnArchivedSnapshotNeedsConfirmationWhileTheFlagIsInUse) {
  add_dependency(add_feature(team_, "dependent"), flag_);
  add_dependency(add_feature(team_, "archived-dependent", "archived"), flag_);
  Json archived = snapshot_of(flag_);
  archived["feature"]["lifecycleStage"] = "archived";
  expect_refused(flag_, archived, ErrorKind::InvalidInput,
                 "Archive confirmation required: 1 active dependent feature(s)");

  // Deployed and deployment requested both count as active, which gives the 2 in the next message.
  add_stage(flag_, env_a_, 0, "DEPLOYED", true);
  add_stage(flag_, env_b_, 1, "DEPLOYMENT_REQUESTED");
  // A new image is needed: the earlier one lacks these stages, and leaving out a live stage is a
  // refusal of its own.
  Json with_stages = snapshot_of(flag_);
  with_stages["feature"]["lifecycleStage"] = "archived";
  expect_refused(flag_, with_stages, ErrorKind::InvalidInput,
                 "Archive confirmation required: 1 active dependent feature(s), "
                 "2 active rollout stage(s)");

  // The same snapshot that was just refused passes once confirmed.
  auto confirmed = restore(flag_, with_stages, true);
  ASSERT_TRUE(confirmed) << confirmed.error().debug();
  EXPECT_EQ(confirmed->lifecycle_stage, "archived");
  // Back to active: nothing is counted, whatever the confirmation says.
  Json active = with_stages;
  // The dependent and both stages are still there, and the restore runs unconfirmed: only a
  // snapshot that archives the flag asks for confirmation.
  active["feature"]["lifecycleStage"] = "active";
  EXPECT_TRUE(restore(flag_, active));
}

}  // namespace
}  // namespace quorvel::feature_restore_test
