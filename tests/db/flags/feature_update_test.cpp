// Flag update against the real schema: the flag row with its rules, the stage tree matched by
// id (reorders, moves, removed parents, new parents), dependencies and variants, and the bad
// updates that must leave the flag as it was.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "database/transaction.hpp"
#include "db/feature_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_update_test {
namespace {

using db::FeatureChanges;
using db::NewFeatureStage;
using db::NewFeatureVariant;
using json::Maybe;

// Each test starts from one team, three environments and one flag without stages, sends a change
// through the repository and reads the outcome back, often with plain SQL so that the stored row
// is checked and not just the answer.
class FeatureUpdateTest : public testing::FeatureDatabaseTest {
 protected:
  // Members are built in the order they are declared, so the team has to stay above the
  // environments and the flag that take its id.
  Uuid team_ = add_team("update team");
  Uuid dev_ = add_environment(team_, "dev");
  Uuid qa_ = add_environment(team_, "qa");
  Uuid prod_ = add_environment(team_, "prod");
  // The lower-case key matters: the key test below changes it to "CHANGING" to differ by case
  // alone.
  Uuid feature_ = add_feature(team_, "changing", "active", "Contextual");

  // The stored stage as an entry of a stage list (kept as it is unless changed).
  NewFeatureStage entry(const Uuid& stage) {
    // There are two layers to unwrap: whether the query worked, then whether it found a row.
    auto row = features_.get_stage(stage);
    EXPECT_TRUE(row && *row);
    const auto& s = **row;
    // The fields are filled by position, so this order must match the struct. The status is not
    // among them, which means an entry taken before a status change can still be sent after it.
    return NewFeatureStage{s.position, s.id, s.environment_id, s.parent_stage_id, s.order_index,
                           s.enabled};
  }

  // The default empty list does not mean "leave the stages alone": it removes them. A test whose
  // flag has stages must pass entry() for each one it wants to keep. Fields not set here stay
  // unset and leave their columns as they are.
  FeatureChanges changes(std::vector<NewFeatureStage> stages = {}) {
    FeatureChanges c;
    c.id = feature_;
    c.stages = std::move(stages);
    return c;
  }

  // A column name cannot be a bound parameter, so it is pasted into the query; pass literal names.
  // The answer is text: "t" for true, "NULL" for a null column and "<no row>" when the stage is
  // gone.
  std::string stage_column(const Uuid& stage, std::string_view name) {
    return scalar("SELECT " + std::string(name) +
                      " FROM features_pipeline_stages WHERE id = $1",
                  stage);
  }

  // This counts the stages of every flag in the database, so it fits tests that add stages to
  // feature_ alone.
  long stages() { return count("SELECT COUNT(*) FROM features_pipeline_stages"); }

  // Everything about the flag that a failed update must leave alone.
  std::string snapshot() {
    // json_agg over no rows gives NULL, and joining NULL to text makes the whole text NULL;
    // without COALESCE, different states of a flag without variants would compare equal. The ORDER
    // BY clauses keep the text stable between two calls. Criteria and contexts are not part of it.
    return scalar(
        "SELECT row_to_json(f)::text || "
        "COALESCE((SELECT json_agg(s ORDER BY s.id)::text FROM features_pipeline_stages s "
        "WHERE s.feature_id = f.id), '') || "
        "COALESCE((SELECT json_agg(v ORDER BY v.control)::text FROM feature_variants v "
        "WHERE v.feature_id = f.id), '') || "
        "COALESCE((SELECT json_agg(d ORDER BY d.depends_on_id)::text FROM feature_dependencies d "
        "WHERE d.feature_id = f.id), '') FROM features f WHERE f.id = $1",
        feature_);
  }
};

TEST_F(FeatureUpdateTest, ChangesTheColumnsGivenAndKeepsTheOthers) {
  // Description and tags are filled here and left out of the change below, so they show that an
  // unset field keeps its column. The purpose and expiry need a value first, or clearing them
  // would prove nothing.
  run("UPDATE features SET description = 'old', owner = 'team a', tags = ARRAY['x'], "
      "purpose = 'why', expires_at = '2030-01-01 00:00:00+00' WHERE id = $1",
      feature_);
  FeatureChanges c = changes();
  c.key = "renamed";
  c.feature_type = db::FeatureType::Simple;
  c.lifecycle_stage = "DRAFT";
  // An owner made of blanks ends up as no owner, while the reference URL on the next line keeps
  // its outer spaces.
  c.owner = Maybe<std::string>::of("  ");
  c.reference_url = Maybe<std::string>::of(" http://x ");
  // Maybe has three states: absent keeps the column, null clears it, and a value replaces it.
  c.purpose = Maybe<std::string>::null();
  c.expires_at = Maybe<Timestamp>::null();

  auto updated = features_.update_feature(c);
  ASSERT_TRUE(updated) << updated.error().debug();
  EXPECT_EQ(updated->key, "renamed");
  EXPECT_EQ(updated->feature_type, db::FeatureType::Simple);
  EXPECT_EQ(updated->lifecycle_stage, "draft");
  EXPECT_EQ(updated->description, "old");
  EXPECT_EQ(updated->tags, std::vector<std::string>{"x"});
  EXPECT_FALSE(updated->owner);
  EXPECT_EQ(updated->reference_url, " http://x ");
  EXPECT_FALSE(updated->purpose);
  EXPECT_FALSE(updated->expires_at);
  EXPECT_FALSE(updated->cleanup_reason);

  // The change is otherwise valid, so the unknown id is the one reason to fail, and the error
  // carries that id.
  const Uuid missing = Uuid::v4();
  FeatureChanges absent = changes();
  absent.id = missing;
  EXPECT_EQ(features_.update_feature(absent).error(), ServiceError::not_found(missing));
}

TEST_F(FeatureUpdateTest, KeysAreProbedIgnoringCaseButTheFlagsOwnKeyMayChangeCase) {
  add_feature(team_, "Taken");
  FeatureChanges clash = changes();
  clash.key = "TAKEN";
  // Taken before the refused call, so the later comparison would show any column that had been
  // written.
  const std::string before = snapshot();
  EXPECT_EQ(features_.update_feature(clash).error(),
            ServiceError::already_exists("Feature with key 'TAKEN' already exists"));
  EXPECT_EQ(snapshot(), before);

  FeatureChanges own = changes();
  // Ignoring case, this equals the stored "changing". The probe has to leave out the flag's own
  // row, or the change would clash with itself.
  own.key = "CHANGING";
  auto updated = features_.update_feature(own);
  ASSERT_TRUE(updated) << updated.error().debug();
  EXPECT_EQ(updated->key, "CHANGING");
}

TEST_F(FeatureUpdateTest, LifecycleTimestampsFollowTheNewWord) {
  FeatureChanges deprecate = changes();
  deprecate.lifecycle_stage = "Deprecated";
  auto deprecated = features_.update_feature(deprecate);
  ASSERT_TRUE(deprecated);
  ASSERT_TRUE(deprecated->deprecated_at);
  EXPECT_FALSE(deprecated->archived_at);

  // Sending the same stage again must not move the timestamp: it marks when the flag became
  // deprecated, not when it was last saved.
  auto again = features_.update_feature(deprecate);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->deprecated_at, deprecated->deprecated_at);

  FeatureChanges archive = changes();
  archive.lifecycle_stage = "archived";
  auto archived = features_.update_feature(archive);
  ASSERT_TRUE(archived);
  // Moving on to archived clears the earlier timestamp, so at most one of the two is set after
  // each step of this test.
  EXPECT_FALSE(archived->deprecated_at);
  ASSERT_TRUE(archived->archived_at);
  auto archived_again = features_.update_feature(archive);
  ASSERT_TRUE(archived_again);
  EXPECT_EQ(archived_again->archived_at, archived->archived_at);

  // Going back to active clears the archive time as well, leaving neither timestamp.
  FeatureChanges revive = changes();
  revive.lifecycle_stage = "active";
  auto revived = features_.update_feature(revive);
  ASSERT_TRUE(revived);
  EXPECT_FALSE(revived->archived_at);
  EXPECT_FALSE(revived->deprecated_at);
}

TEST_F(FeatureUpdateTest, ArchivingWithActiveDependentsNeedsConfirmation) {
  // The first argument is the flag that depends, the second the one depended on. Three flags point
  // at feature_, but the archived one does not count, which gives the 2 in the messages.
  add_dependency(add_feature(team_, "one"), feature_);
  add_dependency(add_feature(team_, "two"), feature_);
  add_dependency(add_feature(team_, "old", "archived"), feature_);
  // A rolled back stage is not an active rollout, so the first refusal mentions dependents alone.
  const Uuid stage = add_stage(feature_, dev_, 0, "ROLLBACKED");
  // The stage is listed so that the update keeps it. With an empty list it would be removed, and
  // the second half of the test would have no stage to count.
  const std::vector<NewFeatureStage> kept = {entry(stage)};

  FeatureChanges archive = changes(kept);
  archive.lifecycle_stage = "ARCHIVED";
  EXPECT_EQ(features_.update_feature(archive).error(),
            ServiceError::invalid_input("Archive requires confirmation because this feature has "
                                        "2 active dependent feature(s)"));
  EXPECT_EQ(scalar("SELECT lifecycle_stage FROM features WHERE id = $1", feature_), "active");

  // The stored status decides the count: the same change now meets 1 active stage as well as the 2
  // dependents, and the message grows by that part.
  run("UPDATE features_pipeline_stages SET status = 'DEPLOYED' WHERE id = $1", stage);
  EXPECT_EQ(features_.update_feature(archive).error(),
            ServiceError::invalid_input("Archive requires confirmation because this feature has "
                                        "2 active dependent feature(s) and 1 active rollout "
                                        "stage(s)"));

  // Nothing else in the change differs, so the confirmation alone lets it through, with the
  // dependents and the deployed stage still in place.
  archive.archive_confirmed = true;
  auto archived = features_.update_feature(archive);
  ASSERT_TRUE(archived) << archived.error().debug();
  EXPECT_TRUE(archived->archived_at);
}

TEST_F(FeatureUpdateTest, ArchivingAnIdleFlagNeedsNoConfirmation) {
  add_dependency(add_feature(team_, "old", "archived"), feature_);
  // Neither this stage nor the archived dependent counts as active. With 0 and 0 there is nothing
  // to confirm, though both lists have an entry.
  const Uuid stage = add_stage(feature_, dev_, 0, "NOT_DEPLOYED");
  FeatureChanges archive = changes({entry(stage)});
  archive.lifecycle_stage = "archived";
  EXPECT_TRUE(features_.update_feature(archive));
}

TEST_F(FeatureUpdateTest, FlagKindRule) {
  using Kind = std::optional<db::FlagKind>;
  using Source = std::optional<db::FlagKindSource>;
  // (stored kind, stored source, stored confidence, change, kind, source, confidence)
  struct Case {
    // The first three fields are written to the row before the update, the last three are expected
    // after it.
    Kind kind;
    Source source;
    std::optional<float> confidence;
    Maybe<db::FlagKind> change;
    Kind after_kind;
    Source after_source;
    std::optional<float> after_confidence;
  };
  const auto ops = db::FlagKind::Ops;
  const auto release = db::FlagKind::Release;
  const auto ai = db::FlagKindSource::Ai;
  const auto user = db::FlagKindSource::User;
  // Source and confidence change only when the kind really changes. Sending ops over ops keeps ai
  // and 0.75; sending release, or null over ops, makes the source user and drops the confidence.
  // Null over no kind is no change, so 0.5 stays. Both numbers are exact as floats, so they can be
  // compared for equality.
  const std::vector<Case> cases = {
      {ops, ai, 0.75f, Maybe<db::FlagKind>::absent(), ops, ai, 0.75f},
      {ops, ai, 0.75f, Maybe<db::FlagKind>::of(ops), ops, ai, 0.75f},
      {ops, ai, 0.75f, Maybe<db::FlagKind>::of(release), release, user, std::nullopt},
      {ops, ai, 0.75f, Maybe<db::FlagKind>::null(), std::nullopt, user, std::nullopt},
      {std::nullopt, std::nullopt, 0.5f, Maybe<db::FlagKind>::null(), std::nullopt,
       std::nullopt, 0.5f},
      {std::nullopt, std::nullopt, std::nullopt, Maybe<db::FlagKind>::of(ops), ops, user,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The cases share one flag, so the starting state is written directly each time and nothing
    // carries over from the case before.
    run("UPDATE features SET flag_kind = $2, flag_kind_source = $3, flag_kind_confidence = $4 "
        "WHERE id = $1",
        feature_, c.kind ? std::optional<std::string>(std::string(db_text(*c.kind))) : std::nullopt,
        c.source ? std::optional<std::string>(std::string(db_text(*c.source))) : std::nullopt,
        c.confidence);
    FeatureChanges change = changes();
    change.flag_kind = c.change;
    auto updated = features_.update_feature(change);
    ASSERT_TRUE(updated) << updated.error().debug();
    EXPECT_EQ(updated->flag_kind, c.after_kind);
    EXPECT_EQ(updated->flag_kind_source, c.after_source);
    EXPECT_EQ(updated->flag_kind_confidence, c.after_confidence);
  }
}

TEST_F(FeatureUpdateTest, KeptStagesKeepTheirStateAndWhatHangsOnThem) {
  const Uuid stage = add_stage(feature_, dev_, 0, "DEPLOYED", true);
  // The criterion and the context link belong to the stage's row. They are how the test tells a
  // row updated in place from one deleted and inserted again under the same id.
  add_criterion(stage, 0);
  link_context(stage, add_context(team_, "ctx"));
  NewFeatureStage moved = entry(stage);
  moved.environment_id = qa_;
  moved.order_index = 4;
  moved.position = "later";
  // Sent to show that it is ignored for a kept stage: the environment, order and position are
  // taken over, but the stored status and enabled flag stay.
  moved.enabled = false;

  ASSERT_TRUE(features_.update_feature(changes({moved})));
  EXPECT_EQ(stage_column(stage, "environment_id"), qa_.to_string());
  EXPECT_EQ(stage_column(stage, "order_index"), "4");
  EXPECT_EQ(stage_column(stage, "position"), "later");
  EXPECT_EQ(stage_column(stage, "status"), "DEPLOYED");
  EXPECT_EQ(stage_column(stage, "enabled"), "t");
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_stage_criteria WHERE stage_id = $1", stage), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_stage_contexts WHERE stage_id = $1", stage), 1);
}

TEST_F(FeatureUpdateTest, KeptStagesMayTradeOrderIndexesAndEnvironments) {
  const Uuid a = add_stage(feature_, dev_, 0);
  const Uuid b = add_stage(feature_, qa_, 1);
  const Uuid c = add_stage(feature_, prod_, 2);
  add_criterion(a, 0);
  NewFeatureStage ea = entry(a), eb = entry(b), ec = entry(c);
  // Afterwards a wants 1 and b wants 0. Order indexes may not repeat within a flag, so moving a to
  // 1 while b still holds it could clash; the update has to reach the end state without tripping
  // over the middle one.
  std::swap(ea.order_index, eb.order_index);
  // The same trade for environments: b goes to prod and c to qa, so b changes its order index and
  // its environment in one update.
  std::swap(eb.environment_id, ec.environment_id);

  auto updated = features_.update_feature(changes({ea, eb, ec}));
  ASSERT_TRUE(updated) << updated.error().debug();
  EXPECT_EQ(stage_column(a, "order_index"), "1");
  EXPECT_EQ(stage_column(b, "order_index"), "0");
  EXPECT_EQ(stage_column(b, "environment_id"), prod_.to_string());
  EXPECT_EQ(stage_column(c, "environment_id"), qa_.to_string());
  EXPECT_EQ(stages(), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_stage_criteria WHERE stage_id = $1", a), 1);

  // Two stages on one environment stay refused, and nothing changes.
  NewFeatureStage clash = entry(b);
  // After the trade c holds qa, so this would put b and c on the same environment. The entries are
  // read afresh because the earlier ones describe the old state.
  clash.environment_id = qa_;
  const std::string before = snapshot();
  EXPECT_EQ(features_.update_feature(changes({entry(a), clash, entry(c)})).error(),
            ServiceError::already_exists("record"));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(FeatureUpdateTest, NewAndRemovedStagesMayTakeOverSlots) {
  const Uuid removed = add_stage(feature_, dev_, 0);
  const Uuid kept = add_stage(feature_, qa_, 1);
  // The kept stage takes the removed one's slot; a new stage takes the kept one's old slot.
  NewFeatureStage moved = entry(kept);
  moved.environment_id = dev_;
  // Environment dev and index 0 still belong to the removed stage when the update starts, so that
  // stage must give them up before the kept one can take them.
  moved.order_index = 0;
  const Uuid added = Uuid::v4();
  // It takes qa and index 1, which the kept stage holds until it has moved, so the insert depends
  // on the move.
  NewFeatureStage fresh{"fresh", added, qa_, std::nullopt, 1, true};

  ASSERT_TRUE(features_.update_feature(changes({moved, fresh})));
  EXPECT_EQ(stage_column(removed, "id"), "<no row>");
  EXPECT_EQ(stage_column(kept, "environment_id"), dev_.to_string());
  EXPECT_EQ(stage_column(added, "environment_id"), qa_.to_string());
  // A new stage given as enabled starts deployed.
  EXPECT_EQ(stage_column(added, "status"), "DEPLOYED");
}

TEST_F(FeatureUpdateTest, AKeptStageSurvivesItsRemovedParentAndMayHangUnderANewStage) {
  const Uuid root = add_stage(feature_, dev_, 0);
  const Uuid child = add_stage(feature_, qa_, 1, "NOT_DEPLOYED", false, root);
  add_criterion(child, 0);
  // The id is chosen by the caller, which lets the child name its new parent before that stage is
  // stored.
  const Uuid new_root = Uuid::v4();
  NewFeatureStage kept = entry(child);
  kept.parent_id = new_root;

  auto updated = features_.update_feature(
      changes({kept, NewFeatureStage{"new root", new_root, prod_, std::nullopt, 0, false}}));
  ASSERT_TRUE(updated) << updated.error().debug();
  EXPECT_EQ(stage_column(root, "id"), "<no row>");
  EXPECT_EQ(stage_column(child, "parent_stage_id"), new_root.to_string());
  // The old parent is gone, yet the criterion is still there: the child was not removed along with
  // it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_stage_criteria WHERE stage_id = $1", child), 1);

  // Without a parent in the list, the kept stage stands alone.
  NewFeatureStage orphan = entry(child);
  orphan.parent_id = std::nullopt;
  ASSERT_TRUE(features_.update_feature(changes({orphan})));
  EXPECT_EQ(stage_column(child, "parent_stage_id"), "NULL");
  EXPECT_EQ(stages(), 1);
}

TEST_F(FeatureUpdateTest, AListOfOnlyNewStagesOrNoStagesReplacesTheTree) {
  const Uuid old = add_stage(feature_, dev_, 0, "DEPLOYED", true);
  add_criterion(old, 0);
  const Uuid fresh = Uuid::v4();
  // The new stage takes the same environment and index as the stored one, so it fits only once the
  // old stage is out.
  ASSERT_TRUE(features_.update_feature(
      changes({NewFeatureStage{"fresh", fresh, dev_, std::nullopt, 0, false}})));
  EXPECT_EQ(stage_column(old, "id"), "<no row>");
  // The counterpart of a new stage given as enabled: with false it starts undeployed, and it does
  // not inherit the DEPLOYED status of the stage it replaces.
  EXPECT_EQ(stage_column(fresh, "status"), "NOT_DEPLOYED");
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_stage_criteria"), 0);

  ASSERT_TRUE(features_.update_feature(changes()));
  EXPECT_EQ(stages(), 0);
}

TEST_F(FeatureUpdateTest, BadStageListsLeaveTheFlagAsItWas) {
  const Uuid stage = add_stage(feature_, dev_, 0);
  const Uuid foreign_env = add_environment(add_team("foreign"), "theirs");
  const auto same_team =
      ServiceError::invalid_input("Stage environments must belong to the same team as the feature");
  NewFeatureStage foreign_kept = entry(stage);
  foreign_kept.environment_id = foreign_env;
  NewFeatureStage missing_env_kept = entry(stage);
  // An environment that does not exist gets the same answer as one of another team.
  missing_env_kept.environment_id = Uuid::v4();
  // The first two cases fail on a kept stage and the third on a new one. In the last, the
  // environments are fine, but the new stage asks for index 0, which the kept stage already has.
  const std::vector<std::pair<std::vector<NewFeatureStage>, ServiceError>> cases = {
      {{foreign_kept}, same_team},
      {{missing_env_kept}, same_team},
      {{entry(stage), NewFeatureStage{"new", Uuid::v4(), foreign_env, std::nullopt, 1, false}},
       same_team},
      {{entry(stage), NewFeatureStage{"new", Uuid::v4(), qa_, std::nullopt, 0, false}},
       ServiceError::already_exists("record")},
  };
  const std::string before = snapshot();
  for (const auto& [list, error] : cases) {
    FeatureChanges c = changes(list);
    // A valid change to the flag's own row goes with each bad list, so the snapshot would differ
    // if that part were stored without the stages.
    c.description = "should not stay";
    EXPECT_EQ(features_.update_feature(c).error(), error);
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(FeatureUpdateTest, DependenciesAreReplaced) {
  const Uuid a = add_feature(team_, "a");
  const Uuid b = add_feature(team_, "b");
  add_dependency(feature_, a);
  add_dependency(b, feature_);
  FeatureChanges c = changes();
  // The list is the full new set, so the edge to a goes. As b already depends on this flag, the
  // two now depend on each other, and the update accepts that.
  c.dependencies = {b};
  auto updated = features_.update_feature(c);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->dependencies, (std::vector<db::FeatureDependency>{{feature_, b}}));
  // Edges of other flags that point at this one stay.
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_dependencies WHERE feature_id = $1", b), 1);

  // A flag that depends on itself is refused with a database error, and the edge to b from the
  // update before must survive.
  c.dependencies = {feature_};
  const std::string before = snapshot();
  EXPECT_EQ(features_.update_feature(c).error().kind(), ErrorKind::DatabaseError);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(FeatureUpdateTest, VariantsAreReplacedOnlyWhenGiven) {
  add_variant(feature_, "on");
  // With the variants unset the stored one stays, although the empty stage list in the same change
  // would remove stages.
  ASSERT_TRUE(features_.update_feature(changes()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_variants"), 1);

  FeatureChanges c = changes();
  c.variants = std::vector<NewFeatureVariant>{{"red", "r", db::VariantValueType::String, {}},
                                              {"blue", "b", db::VariantValueType::String, {}}};
  ASSERT_TRUE(features_.update_feature(c));
  EXPECT_EQ(scalar("SELECT string_agg(control, ',' ORDER BY control) FROM feature_variants"),
            "blue,red");

  // An empty list is a value, unlike an unset one, and removes the variants.
  c.variants = std::vector<NewFeatureVariant>{};
  ASSERT_TRUE(features_.update_feature(c));
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_variants"), 0);
}

TEST_F(FeatureUpdateTest, AVariantStillNamedByACriterionCannotBeDropped) {
  add_variant(feature_, "on");
  add_variant(feature_, "off", "false");
  const Uuid stage = add_stage(feature_, dev_, 0);
  // The two variants are held in different ways: "on" is named by the criterion itself, "off" by
  // an allocation of another criterion. Both must block a removal.
  const Uuid criterion = add_criterion(stage, 0, "on", "SPECIFIC_VARIANT");
  const Uuid allocated = add_criterion(stage, 1);
  add_allocation(allocated, "off", 100);
  const std::string before = snapshot();

  // (variants kept, control named in the refusal)
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"off"}, "on"},
      {{"on"}, "off"},
      {{}, "off"},
  };
  for (const auto& [kept, named] : cases) {
    FeatureChanges c = changes({entry(stage)});
    // The list is set even when nothing is kept, so the {} case asks to drop both variants and
    // does not read as "no change".
    c.variants = std::vector<NewFeatureVariant>{};
    for (const auto& control : kept) {
      c.variants->push_back({control, true, db::VariantValueType::Boolean, {}});
    }
    // One control is named per refusal, even in the last case, where both "on" and "off" are still
    // in use.
    EXPECT_EQ(features_.update_feature(c).error(),
              ServiceError::invalid_input("Variant '" + named +
                                          "' is still used by a targeting criterion of this "
                                          "feature"));
    EXPECT_EQ(snapshot(), before);
  }

  // A control that names no variant already does not hold up a replacement that keeps the
  // named ones.
  add_allocation(allocated, "ghost", 0);
  FeatureChanges keeping = changes({entry(stage)});
  keeping.variants = std::vector<NewFeatureVariant>{
      {"on", true, db::VariantValueType::Boolean, {}},
      {"off", false, db::VariantValueType::Boolean, {}},
      {"new", true, db::VariantValueType::Boolean, {}}};
  ASSERT_TRUE(features_.update_feature(keeping));
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_variants"), 3);

  // Removing the stage takes its criteria along, so the variants may go with it.
  FeatureChanges without_stage = changes();
  // The stage list is empty as well. The criteria must be gone before the variants are checked, or
  // this would be refused like the cases above.
  without_stage.variants = std::vector<NewFeatureVariant>{};
  EXPECT_TRUE(features_.update_feature(without_stage));
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_stage_criteria WHERE id = $1", criterion), 0);
}

TEST_F(FeatureUpdateTest, InTheCallersTransactionTheFlagIsAnsweredAsTheTransactionSeesIt) {
  FeatureChanges c = changes({NewFeatureStage{"s", Uuid::v4(), dev_, std::nullopt, 0, false}});
  c.description = "inside";
  // Two variants share the control "on", so the update fails after valid changes to the
  // description and the stages.
  c.variants = std::vector<NewFeatureVariant>{{"on", true, db::VariantValueType::Boolean, {}},
                                              {"on", false, db::VariantValueType::Boolean, {}}};
  {
    // The block ends this transaction without a commit before the next one starts on the same
    // flag. The second attempt can then reuse the same stage id, as nothing of the first was kept.
    auto tx = pool_->begin();
    ASSERT_TRUE(tx);
    EXPECT_EQ(db::update_feature_in_transaction(*tx, c).error(),
              ServiceError::already_exists("record"));
  }

  auto tx2 = pool_->begin();
  ASSERT_TRUE(tx2);
  c.variants = std::nullopt;
  auto updated = db::update_feature_in_transaction(*tx2, c);
  ASSERT_TRUE(updated) << updated.error().debug();
  // The answer already shows the new description before the commit, so it is read through the
  // caller's transaction.
  EXPECT_EQ(updated->description, "inside");
  // This query runs outside tx2 and still finds no description: the function leaves the commit to
  // its caller.
  EXPECT_EQ(scalar("SELECT COALESCE(description, 'none') FROM features WHERE id = $1", feature_),
            "none");
  ASSERT_TRUE(tx2->commit());
  EXPECT_EQ(features_.get_feature(feature_)->description, "inside");
}

}  // namespace
}  // namespace quorvel::feature_update_test
