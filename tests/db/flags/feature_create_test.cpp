// Flag creation against the real schema: what both creation paths write, the key taken in any
// letter case (also by a concurrent creation), bad stages, dependencies and variants that
// leave nothing behind, and the migration that makes keys unique ignoring case.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include "database/migrations.hpp"
#include "database/transaction.hpp"
#include "db/feature_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_create_test {
namespace {

using db::NewFeature;
using db::NewFeatureStage;
using db::NewFeatureVariant;

// The last test finds its migration by this version rather than by its position in the list, so
// other migrations can be added around it.
constexpr std::int64_t kFeatureKeysIgnoringCase = 20261027100000;

// googletest builds a new fixture object for each test, so these rows are added anew every time.
// The members are initialised in the order they are declared, and both environments are built from
// team_, so team_ has to stay first.
class FeatureCreateTest : public testing::FeatureDatabaseTest {
 protected:
  Uuid team_ = add_team("create team");
  Uuid dev_ = add_environment(team_, "dev");
  Uuid prod_ = add_environment(team_, "prod");

  // Gives a flag with only a key, a stage and a team; a test adds what it needs on top. The stage
  // is in upper case on purpose, so that creations which leave it alone also pass through the
  // lower-casing. Nothing is written here: the caller hands the result to one of the two creation
  // paths.
  NewFeature flag(const std::string& key) {
    NewFeature feature;
    feature.key = key;
    feature.lifecycle_stage = "ACTIVE";
    feature.team_id = team_;
    return feature;
  }

  // Counts the flags of all teams, and reads outside whatever transaction the test has open, so
  // rows that are not yet committed are not counted.
  long flags() { return count("SELECT COUNT(*) FROM features"); }
};

// Fills in every part of a flag, creates it through the path that commits by itself, and reads the
// parts back with separate calls instead of relying on the returned id alone.
TEST_F(FeatureCreateTest, CreatesTheFlagWithStagesDependenciesAndVariants) {
  const Uuid base = add_feature(team_, "base");
  NewFeature feature = flag("checkout");
  feature.description = "About checkout";
  feature.owner = "payments";
  feature.tags = {"b", "a"};
  feature.feature_type = db::FeatureType::Contextual;
  feature.flag_kind = db::FlagKind::Experiment;
  // The ids are chosen here, before anything is written, so that the child stage can name its
  // parent.
  const Uuid first = Uuid::v4();
  const Uuid second = Uuid::v4();
  // The child comes first: one statement writes every stage.
  feature.stages = {NewFeatureStage{"second", second, prod_, first, 1, true},
                    NewFeatureStage{"first", first, dev_, std::nullopt, 0, false}};
  // The flag depended on has to exist already; a dependency on an unknown id is refused, as a
  // later test checks.
  feature.dependencies = {base};
  feature.variants = std::vector<NewFeatureVariant>{
      {"on", true, db::VariantValueType::Boolean, "served"},
      {"off", false, db::VariantValueType::Boolean, std::nullopt}};

  auto id = features_.create_feature(feature);
  ASSERT_TRUE(id) << id.error().debug();
  auto created = features_.get_feature(*id);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->key, "checkout");
  // The helper gave "ACTIVE"; the stored form is lower case.
  EXPECT_EQ(created->lifecycle_stage, "active");
  // Tags keep the order they were given in; sorting them would turn b, a into a, b and fail here.
  EXPECT_EQ(created->tags, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(created->feature_type, db::FeatureType::Contextual);
  EXPECT_EQ(created->flag_kind, db::FlagKind::Experiment);
  // A kind given at creation counts as the user's own choice, so its source is User and it carries
  // no confidence.
  EXPECT_EQ(created->flag_kind_source, db::FlagKindSource::User);
  EXPECT_FALSE(created->flag_kind_confidence);
  EXPECT_TRUE(created->kill_switch_enabled);
  EXPECT_TRUE(created->active);
  EXPECT_FALSE(created->deprecated_at);
  EXPECT_FALSE(created->archived_at);
  // In a dependency the flag that depends comes first and the flag it depends on second.
  EXPECT_EQ(created->dependencies, (std::vector<db::FeatureDependency>{{*id, base}}));

  auto stage = features_.get_stage(second);
  ASSERT_TRUE(stage && *stage);
  // On this path the status follows the last field of the stage: true for the second stage gives
  // DEPLOYED, false for the first gives NOT_DEPLOYED. The path inside a caller's transaction
  // treats that field differently.
  EXPECT_EQ((*stage)->status, "DEPLOYED");
  EXPECT_TRUE((*stage)->enabled);
  EXPECT_EQ((*stage)->parent_stage_id, first);
  EXPECT_EQ((*features_.get_stage(first))->status, "NOT_DEPLOYED");

  auto variants = features_.list_feature_variants(*id);
  ASSERT_TRUE(variants);
  EXPECT_EQ(variants->size(), 2u);
}

// Each accepted stage is given in some letter case and must come back lower-cased. Only the
// deprecated and archived stages set a timestamp, and each sets its own and not the other.
TEST_F(FeatureCreateTest, LifecycleIsStoredLowerCasedWithItsTimestamp) {
  // (given, stored, deprecated_at set, archived_at set)
  const std::vector<std::tuple<std::string, std::string, bool, bool>> cases = {
      {"DEPRECATED", "deprecated", true, false},
      {"Archived", "archived", false, true},
      {"draft", "draft", false, false},
      {"Active", "active", false, false},
  };
  for (const auto& [given, stored, deprecated, archived] : cases) {
    // The given text is part of the key, so the four flags do not collide within the one team.
    NewFeature feature = flag("flag " + given);
    feature.lifecycle_stage = given;
    auto id = features_.create_feature(feature);
    ASSERT_TRUE(id) << given;
    auto created = features_.get_feature(*id);
    EXPECT_EQ(created->lifecycle_stage, stored);
    EXPECT_EQ(created->deprecated_at.has_value(), deprecated) << given;
    EXPECT_EQ(created->archived_at.has_value(), archived) << given;
    // No kind was given, so its source stays empty too instead of falling back to User.
    EXPECT_FALSE(created->flag_kind);
    EXPECT_FALSE(created->flag_kind_source);
  }

  // A stage outside the known set is refused. The error has the kind DatabaseError, not the
  // InvalidInput that a stage in another team's environment gets.
  NewFeature unknown = flag("retired flag");
  unknown.lifecycle_stage = "retired";
  auto refused = features_.create_feature(unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::DatabaseError);
}

// The stored key is "Checkout" and the wanted one "CHECKOUT". Both creation paths and the bare
// probe must refuse, and the count at the end shows that no second row was left behind.
TEST_F(FeatureCreateTest, AKeyTakenInAnyLetterCaseIsRefusedOnBothPaths) {
  add_feature(team_, "Checkout");
  // The message quotes the key as it was asked for, not as it is stored, so it says CHECKOUT
  // although the row holds Checkout.
  const auto expected = ServiceError::already_exists("Feature with key 'CHECKOUT' already exists");
  EXPECT_EQ(features_.create_feature(flag("CHECKOUT")).error(), expected);

  {
    // The block limits the life of this transaction, so it is over before the flags are counted.
    auto tx = pool_->begin();
    ASSERT_TRUE(tx);
    EXPECT_EQ(db::create_feature_in_transaction(*tx, flag("CHECKOUT")).error(), expected);
  }
  EXPECT_EQ(db::ensure_feature_key_available(*pool_, team_, "checkout", std::nullopt).error(),
            ServiceError::already_exists("Feature with key 'checkout' already exists"));
  EXPECT_EQ(flags(), 1);

  // Another team may hold the same key.
  NewFeature elsewhere = flag("checkout");
  // Uniqueness holds within a team: the index covers the team id together with the lower-cased
  // key.
  elsewhere.team_id = add_team("elsewhere");
  EXPECT_TRUE(features_.create_feature(elsewhere));
}

// The excluded id is what lets a flag keep its own key or change only its letter case. With its
// own id excluded "MINE" is free; with an unrelated id excluded the row "Mine" still counts and
// the key is refused.
TEST_F(FeatureCreateTest, TheFlagsOwnRowDoesNotCountWhenExcluded) {
  const Uuid id = add_feature(team_, "Mine");
  EXPECT_TRUE(db::ensure_feature_key_available(*pool_, team_, "MINE", id));
  EXPECT_FALSE(db::ensure_feature_key_available(*pool_, team_, "MINE", Uuid::v4()));
  EXPECT_TRUE(db::ensure_feature_key_available(*pool_, team_, "other", std::nullopt));
}

TEST_F(FeatureCreateTest, ConcurrentCreationsOfOneKeyInTwoCasesLeaveOneFlag) {
  auto first = pool_->begin();
  ASSERT_TRUE(first);
  // The transaction stays open, so its row is in the unique index but invisible to others. An
  // insert of an equal index entry has to wait until this one commits or rolls back.
  ASSERT_TRUE(db::create_feature_in_transaction(*first, flag("beta")));
  // The second probe cannot see the first, uncommitted flag; the index decides once the first
  // commits.
  auto second = std::async(std::launch::async, [&] {
    // This runs on its own thread with its own transaction because the insert blocks; on the
    // test's thread the commit that releases it would never be reached.
    auto tx = pool_->begin();
    // The type is spelled out because both returns of the lambda must have the same type for it to
    // be deduced.
    if (!tx) return Result<Uuid>(std::unexpected(tx.error()));
    return db::create_feature_in_transaction(*tx, flag("BETA"));
  });
  // The second creation must still be waiting here. Had its probe seen the first flag, it would
  // have been refused at once and the future would be ready.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_TRUE(first->commit());
  auto refused = second.get();
  ASSERT_FALSE(refused);
  // A refusal that comes from the index must read the same as one from the probe, so callers need
  // not tell the two apart.
  EXPECT_EQ(refused.error(),
            ServiceError::already_exists("Feature with key 'BETA' already exists"));
  // All keys are joined into one string, so a second row in either case would show up beside
  // "beta".
  EXPECT_EQ(scalar("SELECT string_agg(key, ',') FROM features"), "beta");
}

TEST_F(FeatureCreateTest, InTheCallersTransactionEveryStageStartsUndeployed) {
  NewFeature feature = flag("handler made");
  const Uuid first = Uuid::v4();
  const Uuid second = Uuid::v4();
  // Both stages ask to be enabled, so a path that honoured the field would leave them DEPLOYED and
  // fail the loop below.
  feature.stages = {NewFeatureStage{"second", second, prod_, first, 1, true},
                    NewFeatureStage{"first", first, dev_, std::nullopt, 0, true}};
  // An empty list writes no variant rows, which the last check confirms.
  feature.variants = std::vector<NewFeatureVariant>{};

  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  auto id = db::create_feature_in_transaction(*tx, feature);
  ASSERT_TRUE(id) << id.error().debug();
  // Nothing is visible before the caller commits.
  EXPECT_EQ(flags(), 0);
  // The function leaves the commit to its caller; the stages are read through features_ only after
  // it.
  ASSERT_TRUE(tx->commit());

  auto stages = features_.list_feature_stages(*id);
  ASSERT_TRUE(stages);
  ASSERT_EQ(stages->size(), 2u);
  for (const auto& stage : *stages) {
    EXPECT_EQ(stage.status, "NOT_DEPLOYED");
    EXPECT_FALSE(stage.enabled);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_variants"), 0);
}

// Each case spoils one part of an otherwise good flag and is run on both creation paths. Whatever
// part fails, neither the flag nor its stages or variants may remain.
TEST_F(FeatureCreateTest, BadStagesDependenciesAndVariantsWriteNothing) {
  // This environment exists but belongs to another team. The next case uses an id that does not
  // exist at all, and both get the same sentence.
  const Uuid foreign_env = add_environment(add_team("foreign"), "theirs");
  const Uuid base = add_feature(team_, "base");
  const auto same_team =
      ServiceError::invalid_input("Stage environments must belong to the same team as the feature");
  // (description, change to the flag, expected kind, expected error when it has a fixed form)
  struct Case {
    std::string name;
    // Applied to a fresh flag for each run, so the change made by one case cannot leak into the
    // next.
    std::function<void(NewFeature&)> spoil;
    ErrorKind kind;
    // Left empty where only the kind of the error is compared.
    std::optional<ServiceError> error;
  };
  const std::vector<Case> cases = {
      {"foreign environment",
       [&](NewFeature& f) { f.stages = {{"p", Uuid::v4(), foreign_env, std::nullopt, 0, false}}; },
       ErrorKind::InvalidInput, same_team},
      {"missing environment",
       [&](NewFeature& f) { f.stages = {{"p", Uuid::v4(), Uuid::v4(), std::nullopt, 0, false}}; },
       ErrorKind::InvalidInput, same_team},
      {"missing parent",
       [&](NewFeature& f) { f.stages = {{"p", Uuid::v4(), dev_, Uuid::v4(), 0, false}}; },
       ErrorKind::DatabaseError, std::nullopt},
      {"missing dependency", [&](NewFeature& f) { f.dependencies = {Uuid::v4()}; },
       ErrorKind::DatabaseError, std::nullopt},
      {"dependency twice", [&](NewFeature& f) { f.dependencies = {base, base}; },
       ErrorKind::RecordAlreadyExists, ServiceError::already_exists("record")},
      {"variant twice",
       [&](NewFeature& f) {
         // The two variants differ in value and type but share the name "on", so it is the name
         // that must be unique within a flag.
         f.variants = std::vector<NewFeatureVariant>{{"on", true, db::VariantValueType::Boolean, {}},
                                                     {"on", 1, db::VariantValueType::Number, {}}};
       },
       ErrorKind::RecordAlreadyExists, ServiceError::already_exists("record")},
  };
  for (const auto& c : cases) {
    for (bool in_transaction : {false, true}) {
      NewFeature feature = flag("spoilt");
      c.spoil(feature);
      // Declared outside the branches so that the transaction below ends with its block,
      // uncommitted, before the rows are counted.
      Result<Uuid> outcome;
      if (in_transaction) {
        auto tx = pool_->begin();
        ASSERT_TRUE(tx);
        outcome = db::create_feature_in_transaction(*tx, feature);
      } else {
        outcome = features_.create_feature(feature);
      }
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error().kind(), c.kind) << c.name;
      if (c.error) {
        EXPECT_EQ(outcome.error(), *c.error) << c.name;
      }
      // The flag is counted by key because "base" rightly stays. The stage and variant tables can
      // be counted whole, since "base" has no rows in either.
      EXPECT_EQ(count("SELECT COUNT(*) FROM features WHERE key = 'spoilt'"), 0) << c.name;
      EXPECT_EQ(count("SELECT COUNT(*) FROM features_pipeline_stages"), 0) << c.name;
      EXPECT_EQ(count("SELECT COUNT(*) FROM feature_variants"), 0) << c.name;
    }
  }
}

TEST_F(FeatureCreateTest, InsertedVariantsComeBackInListOrder) {
  const Uuid id = add_feature(team_, "variants", "active", "Contextual");
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  // The rows come back in the order of the list. "zeta" is placed before "alpha" so that an answer
  // sorted by name would fail.
  auto rows = db::insert_feature_variants(
      *tx, id,
      {{"zeta", "z", db::VariantValueType::String, "last letter"},
       {"alpha", nlohmann::json::object({{"a", 1}}), db::VariantValueType::Json, std::nullopt}});
  ASSERT_TRUE(rows) << rows.error().debug();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].control, "zeta");
  EXPECT_EQ((*rows)[0].value, "z");
  EXPECT_EQ((*rows)[0].description, "last letter");
  EXPECT_EQ((*rows)[1].control, "alpha");
  EXPECT_EQ((*rows)[1].value_type, db::VariantValueType::Json);
  EXPECT_EQ((*rows)[1].feature_id, id);
  EXPECT_FALSE((*rows)[1].id.is_nil());
  // Both rows carry the same creation time, so that column could not be used to restore the list
  // order.
  EXPECT_EQ((*rows)[0].created_at, (*rows)[1].created_at);

  // An empty list is a success with no rows, not an error.
  auto none = db::insert_feature_variants(*tx, id, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Runs the SQL of the migration by hand against a schema that already has its index, first with
// clashing keys and then after one of them is renamed.
TEST_F(FeatureCreateTest, TheKeyIndexMigrationStopsOnKeysThatDifferOnlyInCase) {
  const auto migrations = db::embedded_migrations();
  const auto migration =
      std::ranges::find(migrations, kFeatureKeysIgnoringCase, &db::Migration::version);
  ASSERT_NE(migration, migrations.end());

  // The index has to go first, or the second of the two keys that differ only in case could not be
  // inserted.
  run("DROP INDEX features_team_key_lower_key");
  add_feature(team_, "Beta");
  add_feature(team_, "beta");
  // The same key in another team is no clash, so BETA must not appear among the keys the message
  // lists.
  add_feature(add_team("another"), "BETA");
  auto refused = pool_->exec(migration->sql);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().database_failure().message.find(
                "Flag keys of a team must differ in more than letter case; rename these flags "
                "first: 'Beta', 'beta'"),
            std::string::npos)
      << refused.error().database_failure().message;

  // Once lower-cased the keys are "beta" and "beta 2", so the same SQL now goes through.
  run("UPDATE features SET key = 'beta 2' WHERE key = 'beta'");
  ASSERT_TRUE(pool_->exec(migration->sql));
  // Compares the definition as PostgreSQL prints it, which shows that the index is back, unique,
  // and built on the team and the lower-cased key.
  EXPECT_EQ(scalar("SELECT indexdef FROM pg_indexes WHERE indexname = "
                   "'features_team_key_lower_key'"),
            "CREATE UNIQUE INDEX features_team_key_lower_key ON public.features USING btree "
            "(team_id, lower((key)::text))");
}

}  // namespace
}  // namespace quorvel::feature_create_test
