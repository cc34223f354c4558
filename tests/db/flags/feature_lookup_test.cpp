// Flag lookups against the real schema: the flag record decoded from every column, the
// lookups by id, key, keys, ids and key ignoring case, and the dependency edges they attach.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "database/transaction.hpp"
#include "db/feature_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_lookup_test {
namespace {

using db::Feature;
using db::FeatureDependency;

// The second team holds flags that lookups bound to `team_` must not return.
class FeatureLookupTest : public testing::FeatureDatabaseTest {
 protected:
  Uuid team_ = add_team("lookup team");
  Uuid other_team_ = add_team("other team");
};

std::vector<std::string> keys_of(const std::vector<Feature>& features) {
  std::vector<std::string> keys;
  for (const auto& feature : features) keys.push_back(feature.key);
  return keys;
}

// Takes its argument by value and sorts that copy. For lookups whose order the test does not want
// to depend on.
std::vector<std::string> sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

TEST_F(FeatureLookupTest, ReadsEveryColumnOfTheFlag) {
  // The override needs an actor id to store, so a real user is added before the update.
  const Uuid user = add_user("override actor");
  const Uuid id = add_feature(team_, "checkout", "deprecated", "Contextual");
  // Gives the columns values that differ from one another, such as 7, 30 and 90 for the three
  // counts, so that two swapped columns would be noticed. `$1` is the flag and `$2` the user.
  run("UPDATE features SET description = 'about', kill_switch_enabled = FALSE, "
      "kill_switch_activated_at = '2026-01-02 03:04:05.123456+00', active = FALSE, "
      "emergency_override_reason = 'fire', emergency_override_actor_id = $2, owner = 'ops', "
      "tags = ARRAY['a','b'], evaluation_count_7d = 7, evaluation_count_30d = 30, "
      "evaluation_count_90d = 90, flag_kind = 'ops', flag_kind_source = 'ai', "
      "flag_kind_confidence = 0.5 WHERE id = $1",
      id, user);

  auto feature = features_.get_feature(id);
  ASSERT_TRUE(feature) << feature.error().debug();
  EXPECT_EQ(feature->id, id);
  EXPECT_EQ(feature->key, "checkout");
  EXPECT_EQ(feature->description, "about");
  EXPECT_EQ(feature->feature_type, db::FeatureType::Contextual);
  EXPECT_EQ(feature->team_id, team_);
  // Stored as it is: false means the kill switch is on.
  EXPECT_FALSE(feature->kill_switch_enabled);
  // The stored time has six decimals, and all of them must survive decoding and formatting.
  EXPECT_EQ(format_rfc3339(*feature->kill_switch_activated_at, Rfc3339Style::Z),
            "2026-01-02T03:04:05.123456Z");
  EXPECT_FALSE(feature->active);
  EXPECT_EQ(feature->emergency_override_reason, "fire");
  EXPECT_EQ(feature->emergency_override_actor_id, user);
  // The store's record keeps the stage as text, while type, kind and kind source are decoded to
  // enums.
  EXPECT_EQ(feature->lifecycle_stage, "deprecated");
  EXPECT_EQ(feature->owner, "ops");
  EXPECT_EQ(feature->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(feature->evaluation_count_7d, 7);
  EXPECT_EQ(feature->evaluation_count_30d, 30);
  EXPECT_EQ(feature->evaluation_count_90d, 90);
  EXPECT_EQ(feature->flag_kind, db::FlagKind::Ops);
  EXPECT_EQ(feature->flag_kind_source, db::FlagKindSource::Ai);
  // 0.5 has an exact binary form, so comparing floats for equality is sound here; a value such as
  // 0.1 would need more care.
  EXPECT_EQ(feature->flag_kind_confidence, 0.5f);
  // Columns the update left alone are NULL and decode to empty optionals, not to empty texts or a
  // zero time.
  EXPECT_FALSE(feature->purpose);
  EXPECT_FALSE(feature->rollback_scheduled_at);
  EXPECT_TRUE(feature->dependencies.empty());
}

TEST_F(FeatureLookupTest, FlagKindColumnsAreIndependentAndEmptyTagsStayAList) {
  const Uuid id = add_feature(team_, "plain");
  // Sets the confidence while kind and source stay NULL. A decoder that read the three as one unit
  // would lose the value or invent a kind.
  run("UPDATE features SET flag_kind_confidence = 0.25 WHERE id = $1", id);
  auto feature = features_.get_feature(id);
  ASSERT_TRUE(feature);
  EXPECT_FALSE(feature->flag_kind);
  EXPECT_FALSE(feature->flag_kind_source);
  EXPECT_EQ(feature->flag_kind_confidence, 0.25f);
  EXPECT_TRUE(feature->tags.empty());
  // A new flag starts with true, which means that its kill switch has not been thrown.
  EXPECT_TRUE(feature->kill_switch_enabled);
}

TEST_F(FeatureLookupTest, AbsentFlagsAnswerNotFoundNoneOrShorterLists) {
  const Uuid missing = Uuid::v4();
  auto by_id = features_.get_feature(missing);
  ASSERT_FALSE(by_id);
  // The error carries the id that was asked for, so the whole error is compared and not just its
  // kind.
  EXPECT_EQ(by_id.error(), ServiceError::not_found(missing));

  auto by_key = features_.get_feature_by_key(team_, "nothing");
  // Two layers: the lookup itself succeeded, and the optional inside it is empty. An absent key is
  // an ordinary answer, whereas an absent id is an error.
  ASSERT_TRUE(by_key);
  EXPECT_FALSE(*by_key);

  const Uuid present = add_feature(team_, "present");
  // The unknown id comes first, which shows that it is skipped and neither ends the lookup nor
  // leaves a gap in the list.
  const std::vector<Uuid> ids = {missing, present};
  auto by_ids = features_.list_features_by_ids(ids);
  ASSERT_TRUE(by_ids);
  EXPECT_EQ(keys_of(*by_ids), std::vector<std::string>{"present"});

  // Empty input is a success with an empty list, not an error and not "no condition, so every
  // flag".
  auto none = features_.list_features_by_ids({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto no_keys = features_.list_features_by_keys(team_, {});
  ASSERT_TRUE(no_keys);
  EXPECT_TRUE(no_keys->empty());
}

TEST_F(FeatureLookupTest, KeyLookupsStayInTheirTeamAndCompareExactly) {
  add_feature(team_, "Checkout");
  add_feature(other_team_, "billing");

  auto exact = features_.get_feature_by_key(team_, "Checkout");
  ASSERT_TRUE(exact);
  // The outer result was checked on the line above; this checks the optional inside it, which the
  // next line dereferences.
  ASSERT_TRUE(*exact);
  EXPECT_EQ((*exact)->key, "Checkout");

  // The exact lookup respects letter case; `find_features_by_key_ignoring_case` is the one that
  // does not.
  auto other_case = features_.get_feature_by_key(team_, "checkout");
  ASSERT_TRUE(other_case);
  EXPECT_FALSE(*other_case);

  // "billing" exists, but in the other team, so the answer must be empty.
  auto other_team = features_.list_features_by_keys(team_, {"billing"});
  ASSERT_TRUE(other_team);
  EXPECT_TRUE(other_team->empty());

  auto both = features_.list_features_by_keys(team_, {"Checkout", "missing"});
  ASSERT_TRUE(both);
  EXPECT_EQ(keys_of(*both), std::vector<std::string>{"Checkout"});
}

// A lookup by id takes no team and does not restrict the answer to one. A caller that must stay
// inside a team has to check `team_id` itself.
TEST_F(FeatureLookupTest, IdsOfSeveralTeamsAnswerFlagsOfEveryTeam) {
  const Uuid mine = add_feature(team_, "mine");
  const Uuid theirs = add_feature(other_team_, "theirs");
  const std::vector<Uuid> ids = {mine, theirs};
  auto found = features_.list_features_by_ids(ids);
  ASSERT_TRUE(found);
  EXPECT_EQ(sorted(keys_of(*found)), (std::vector<std::string>{"mine", "theirs"}));
}

TEST_F(FeatureLookupTest, KeyIgnoringCaseFindsTheTeamsKeyInAnyLetterCase) {
  add_feature(team_, "Beta");
  // Equal to "Beta" once case is ignored, so it would appear as a second row if the team condition
  // were missing.
  add_feature(other_team_, "beta");
  // Starts with the same letters: only the whole key may match, not a beginning of it.
  add_feature(team_, "betamax");

  auto found = features_.find_features_by_key_ignoring_case(team_, "bEtA");
  ASSERT_TRUE(found);
  EXPECT_EQ(keys_of(*found), std::vector<std::string>{"Beta"});
  EXPECT_EQ(found->front().team_id, team_);

  // The converse check: a text that is only the start of existing keys finds nothing.
  auto nothing = features_.find_features_by_key_ignoring_case(team_, "bet");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

TEST_F(FeatureLookupTest, KeyIgnoringCaseTreatsLikeCharactersLiterally) {
  add_feature(team_, "a_c");
  add_feature(team_, "abc");
  // Used as a raw case-insensitive pattern, "A_C" would match "abc" too, because `_` stands for
  // any one character.
  auto found = features_.find_features_by_key_ignoring_case(team_, "A_C");
  ASSERT_TRUE(found);
  EXPECT_EQ(keys_of(*found), std::vector<std::string>{"a_c"});
}

TEST_F(FeatureLookupTest, EveryLookupAttachesTheFlagsOwnEdgesOnly) {
  const Uuid first = add_feature(team_, "first");
  const Uuid second = add_feature(team_, "second");
  const Uuid third = add_feature(team_, "third");
  const Uuid a = add_feature(team_, "a");
  const Uuid b = add_feature(team_, "b");
  const Uuid c = add_feature(team_, "c");
  // "second" gets three edges, "first" and "third" get none, so one list covers flags with many
  // edges and flags with no edges.
  add_dependency(second, a);
  add_dependency(second, b);
  add_dependency(second, c);
  add_dependency(a, second);  // an edge pointing at the flag is not one of its own

  auto one = features_.get_feature(second);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->dependencies.size(), 3u);
  std::vector<Uuid> targets;
  for (const auto& edge : one->dependencies) {
    EXPECT_EQ(edge.feature_id, second);
    targets.push_back(edge.depends_on_id);
  }
  // The ids are random and the order of the edges is not part of the expectation, so both sides
  // are sorted before they are compared.
  std::sort(targets.begin(), targets.end());
  std::vector<Uuid> expected = {a, b, c};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(targets, expected);

  // attach_dependencies keeps the list order and gives flags without edges an empty list.
  std::vector<Feature> listed = {*features_.get_feature(first), *features_.get_feature(second),
                                 *features_.get_feature(third)};
  // Plants a false edge from each flag to itself. `attach_dependencies` has to replace the lists:
  // if it appended, "second" would end with four edges, and the other two would keep one instead
  // of none.
  for (auto& feature : listed) feature.dependencies = {FeatureDependency{feature.id, feature.id}};
  auto attached = db::attach_dependencies(*pool_, listed);
  ASSERT_TRUE(attached);
  EXPECT_EQ(keys_of(*attached), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE((*attached)[0].dependencies.empty());
  EXPECT_EQ((*attached)[1].dependencies.size(), 3u);
  EXPECT_TRUE((*attached)[2].dependencies.empty());

  auto by_key = features_.get_feature_by_key(team_, "second");
  // Checks the result and then the optional inside it, in that order, since the second may only be
  // read when the first holds a value.
  ASSERT_TRUE(by_key && *by_key);
  EXPECT_EQ((*by_key)->dependencies.size(), 3u);
}

TEST_F(FeatureLookupTest, TransactionalLoadSeesTheTransactionsOwnChanges) {
  const Uuid id = add_feature(team_, "in flight");
  const Uuid target = add_feature(team_, "target");
  // Never committed in this test, so the two changes below exist only inside `tx`.
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->exec("UPDATE features SET owner = 'new owner' WHERE id = $1", id));
  ASSERT_TRUE(tx->exec("INSERT INTO feature_dependencies (feature_id, depends_on_id) "
                       "VALUES ($1, $2)",
                       id, target));

  // Runs on the transaction and not on the pool. Code that changes a flag and then needs its new
  // state before the commit has to load it this way.
  auto inside = db::fetch_features_with_dependencies(*tx, id);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->owner, "new owner");
  EXPECT_EQ(inside->dependencies, (std::vector<FeatureDependency>{{id, target}}));

  // `features_` reads outside the transaction, and PostgreSQL does not show uncommitted rows
  // there: the old owner and the empty edge list are still the right answer.
  auto outside = features_.get_feature(id);
  ASSERT_TRUE(outside);
  EXPECT_FALSE(outside->owner);
  EXPECT_TRUE(outside->dependencies.empty());

  const Uuid missing = Uuid::v4();
  // An unknown id answers NotFound through the transaction just as it does through the pool.
  auto absent = db::fetch_features_with_dependencies(*tx, missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), ServiceError::not_found(missing));
}

TEST_F(FeatureLookupTest, CloneAnswersLikeTheOriginal) {
  const Uuid id = add_feature(team_, "cloned");
  auto copy = features_.clone_boxed();
  auto from_copy = copy->get_feature(id);
  auto from_original = features_.get_feature(id);
  ASSERT_TRUE(from_copy && from_original);
  // Compares the whole record, so a clone that decoded any field differently would fail.
  EXPECT_EQ(*from_copy, *from_original);
}

TEST_F(FeatureLookupTest, RowsDecodeByNameWhateverTheirOrderAndFailWithoutOne) {
  const Uuid id = add_feature(team_, "reordered");
  // The same 31 names in reverse order decode the same flag.
  auto reordered = pool_->exec(
      "SELECT f.flag_kind_confidence, f.flag_kind_source, f.flag_kind, f.evaluation_count_90d, "
      "f.evaluation_count_30d, f.evaluation_count_7d, f.last_evaluated_at, "
      "f.deprecation_notice, f.deprecated_at, f.archived_at, f.tags, f.cleanup_reason, "
      "f.expires_at, f.reference_url, f.purpose, f.owner, f.lifecycle_stage, "
      "f.emergency_override_applied_at, f.emergency_override_actor_id, "
      "f.emergency_override_expires_at, f.emergency_override_reason, f.active AS feature_enabled, "
      "f.rollback_scheduled_at, f.kill_switch_activated_at, f.kill_switch_enabled, f.created_at, "
      "f.team_id, f.feature_type, f.description, f.key AS feature_key, f.id AS feature_id "
      "FROM features f WHERE f.id = $1",
      id);
  // `read_features` takes the outcome of the query itself, so the caller can pass it on without
  // checking it first.
  auto features = db::read_features(std::move(reordered));
  ASSERT_TRUE(features);
  auto expected = features_.get_feature(id);
  ASSERT_TRUE(expected);
  // `get_feature` also attaches edges, while `read_features` decodes columns only, so the edges
  // are removed before the comparison.
  expected->dependencies.clear();
  EXPECT_EQ(features->at(0), *expected);

  // The row for "reordered" exists, so decoding really starts and then meets a missing column.
  // That has to surface as a database error, not as a flag filled with default values.
  auto missing_column = db::read_features(
      pool_->exec("SELECT f.id AS feature_id, f.key AS feature_key FROM features f"));
  ASSERT_FALSE(missing_column);
  EXPECT_EQ(missing_column.error().kind(), ErrorKind::DatabaseError);
}

}  // namespace
}  // namespace quorvel::feature_lookup_test
