// Stage contexts against the real schema: reads with entries, replacement with its refusals,
// overlapping replacements, and the flags that use a context.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "database/transaction.hpp"
#include "db/feature_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_context_test {
namespace {

// Checks how the store reads and replaces the contexts linked to a flag's stage, and how it finds
// the flags behind a context. The members build one flag with one stage and two contexts of the
// same team; they are initialized in declaration order, and later ones use the ids of earlier
// ones, so their order matters. Tests change links through `features_` or directly through the
// fixture, then read them back by key or count the rows of the link table.
class FeatureContextTest : public testing::FeatureDatabaseTest {
 protected:
  Uuid team_ = add_team("context team");
  Uuid env_ = add_environment(team_, "prod");
  Uuid feature_ = add_feature(team_, "contextual", "active", "Contextual");
  Uuid stage_ = add_stage(feature_, env_, 0);
  // The entries are given in reverse order, so reading z1 before z2 shows that the store sorts
  // them by value.
  Uuid zebras_ = add_context(team_, "zebras", {"z2", "z1"});
  Uuid apes_ = add_context(team_, "apes");

  long links() { return count("SELECT COUNT(*) FROM feature_stage_contexts"); }
};

// Keeps the order of the contexts, so comparisons also check the sorting by key.
std::vector<std::string> keys_of(const std::vector<db::ContextRow>& contexts) {
  std::vector<std::string> keys;
  for (const auto& context : contexts) keys.push_back(context.key);
  return keys;
}

TEST_F(FeatureContextTest, ReplacementAnswersTheContextsByKeyWithTheirEntries) {
  auto set = features_.set_stage_contexts(stage_, {zebras_, apes_});
  ASSERT_TRUE(set) << set.error().debug();
  EXPECT_EQ(keys_of(*set), (std::vector<std::string>{"apes", "zebras"}));
  EXPECT_TRUE((*set)[0].entries.empty());
  ASSERT_EQ((*set)[1].entries.size(), 2u);
  EXPECT_EQ((*set)[1].entries[0].value, "z1");
  EXPECT_EQ((*set)[1].entries[1].value, "z2");
  EXPECT_EQ((*set)[1].team_id, team_);

  // The same contexts in another order give an equal answer: the order of the argument is not
  // stored, and links that already exist are no obstacle.
  auto again = features_.set_stage_contexts(stage_, {apes_, zebras_});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *set);
  EXPECT_EQ(features_.get_stage_contexts(stage_).value(), *set);

  auto cleared = features_.set_stage_contexts(stage_, {});
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->empty());
  EXPECT_EQ(links(), 0);
}

TEST_F(FeatureContextTest, BadContextListsChangeNothing) {
  // This link must survive the refusals below. It would be gone if a refused replacement had
  // already removed the old list for good.
  link_context(stage_, apes_);
  const Uuid foreign = add_context(add_team("foreign"), "theirs", {"x"});
  const auto same_team = ServiceError::invalid_input(
      "Stage contexts must belong to the same team as the feature stage");
  // One foreign context refuses the whole list, although zebras_ alone would be accepted.
  EXPECT_EQ(features_.set_stage_contexts(stage_, {zebras_, foreign}).error(), same_team);
  // An unknown context gets the same answer as one of another team.
  EXPECT_EQ(features_.set_stage_contexts(stage_, {Uuid::v4()}).error(), same_team);
  EXPECT_EQ(features_.set_stage_contexts(stage_, {zebras_, zebras_}).error(),
            ServiceError::already_exists("record"));
  EXPECT_EQ(keys_of(*features_.get_stage_contexts(stage_)), std::vector<std::string>{"apes"});

  const Uuid missing = Uuid::v4();
  EXPECT_EQ(features_.set_stage_contexts(missing, {apes_}).error(),
            ServiceError::not_found(missing));
  // Reading an unknown stage gives an empty list, whereas replacing its contexts is refused as not
  // found.
  auto nothing = features_.get_stage_contexts(missing);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

TEST_F(FeatureContextTest, OverlappingReplacementsOfOneStageLeaveTheLaterList) {
  auto first = pool_->begin();
  ASSERT_TRUE(first);
  // The first replacement holds the stage as the store's own replacement would.
  ASSERT_TRUE(db::require_feature_stage(*first, stage_, true));
  ASSERT_TRUE(first->exec("INSERT INTO feature_stage_contexts (stage_id, context_id) "
                          "VALUES ($1, $2)",
                          stage_, apes_));
  auto second = std::async(std::launch::async,
                           [&] { return features_.set_stage_contexts(stage_, {zebras_}); });
  // Running into the timeout shows that the second replacement waits for the stage held by the
  // open transaction. The commit must come before second.get(), which would otherwise wait for a
  // lock this thread still holds.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_TRUE(first->commit());
  auto answered = second.get();
  ASSERT_TRUE(answered) << answered.error().debug();
  EXPECT_EQ(keys_of(*answered), std::vector<std::string>{"zebras"});
  // The link to apes_ was committed while the second replacement waited, and it still had to be
  // removed, which leaves zebras_ alone.
  EXPECT_EQ(links(), 1);
}

TEST_F(FeatureContextTest, FlagsUsingAContextAreNamedOnce) {
  // Puts the same flag in two stages that both use zebras_, so a listing by stage would name it
  // twice.
  const Uuid second_stage = add_stage(feature_, add_environment(team_, "dev"), 1);
  const Uuid other = add_feature(team_, "other");
  const Uuid other_stage = add_stage(other, env_, 0);
  link_context(stage_, zebras_);
  link_context(second_stage, zebras_);
  link_context(other_stage, zebras_);
  link_context(other_stage, apes_);

  auto users = features_.list_features_using_context(zebras_);
  ASSERT_TRUE(users);
  // The answer is sorted before comparing, so the test relies on no particular order while a
  // duplicate would still show.
  std::vector<Uuid> sorted_users = *users;
  std::sort(sorted_users.begin(), sorted_users.end());
  std::vector<Uuid> expected = {feature_, other};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted_users, expected);
  EXPECT_TRUE(features_.list_features_using_context(Uuid::v4())->empty());

  // Deleting a context removes its links.
  run("DELETE FROM contexts WHERE id = $1", zebras_);
  // This stage was linked to the deleted context alone; the other stage keeps its link to apes_.
  EXPECT_TRUE(features_.get_stage_contexts(stage_)->empty());
  EXPECT_EQ(keys_of(*features_.get_stage_contexts(other_stage)), std::vector<std::string>{"apes"});
}

}  // namespace
}  // namespace quorvel::feature_context_test
