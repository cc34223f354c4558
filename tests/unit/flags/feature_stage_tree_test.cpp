// The stage tree of a flag create or update: ids parsed or made, parents linked from
// relationships by order index, and relationships that would not make a tree refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "logic/flags/feature_stage_tree.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_stage_tree_test {
namespace {

using logic::CreateFeatureStageRequest;
using logic::CreateRelationshipRequest;

// One text for every shape that is refused, whether a stage is its own parent or part of a longer
// circle.
constexpr std::string_view kNotATree = "Stage relationships must form a tree";

// One stage per order index, in the order given, each in an environment of its own.
std::vector<CreateFeatureStageRequest> stages_at(const std::vector<std::int32_t>& order_indexes) {
  std::vector<CreateFeatureStageRequest> stages;
  for (const auto index : order_indexes) {
    // No stage id is given, so the builder makes one. Ids therefore differ between runs, and the
    // tests have to compare positions instead.
    stages.push_back({.environment_id = Uuid::v4().to_string(),
                      .position = "pos-" + std::to_string(index),
                      .order_index = index});
  }
  return stages;
}

// For each stage in list order, the list position of its parent (or none).
std::vector<std::optional<std::size_t>> parent_positions(
    const std::vector<db::NewFeatureStage>& stages) {
  // Turns random parent ids into list positions that can be written down as expected values. A
  // parent id that matches no stage in the list also reads as none.
  std::vector<std::optional<std::size_t>> positions;
  for (const auto& stage : stages) {
    std::optional<std::size_t> position;
    for (std::size_t i = 0; i < stages.size(); ++i) {
      if (stage.parent_id && stages[i].id == *stage.parent_id) position = i;
    }
    positions.push_back(position);
  }
  return positions;
}

TEST(FeatureStageTree, StageFieldsCarryOverWithGivenOrNewIds) {
  const Uuid given = Uuid::v4();
  const Uuid environment = Uuid::v4();
  std::vector<CreateFeatureStageRequest> requests = {
      {.id = "{" + given.to_string() + "}",
       .environment_id = environment.to_string(),
       .position = "left",
       .order_index = 4,
       .bucketing_key = "user_id"},
      {.environment_id = environment.to_string(), .position = "right", .order_index = 5},
      {.environment_id = environment.to_string(), .position = "right", .order_index = 6},
  };
  auto stages = logic::build_stage_tree(requests, {});
  ASSERT_TRUE(stages) << stages.error().debug();
  ASSERT_EQ(stages->size(), 3u);
  EXPECT_EQ((*stages)[0].id, given);
  EXPECT_EQ((*stages)[0].environment_id, environment);
  EXPECT_EQ((*stages)[0].position, "left");
  EXPECT_EQ((*stages)[0].order_index, 4);
  EXPECT_FALSE((*stages)[0].parent_id);
  // The request says nothing about enabling, and a built stage starts out disabled.
  EXPECT_FALSE((*stages)[0].enabled);
  // Stages without an id get fresh random ones, each its own.
  EXPECT_NE((*stages)[1].id, (*stages)[2].id);
  EXPECT_NE((*stages)[1].id, given);
  // In the form 8-4-4-4-12 the third group starts at index 8 + 1 + 4 + 1 = 14, and its first digit
  // is the UUID version, so a made id is a random one.
  EXPECT_EQ((*stages)[1].id.to_string()[14], '4');
}

TEST(FeatureStageTree, MalformedIdsFailTheWholeTree) {
  const std::string environment = Uuid::v4().to_string();
  // A bad stage id, a bad environment id, and an empty environment id behind a valid stage. The
  // last shows that stages are all checked and that one bad stage yields an error, not a shorter
  // list.
  const std::vector<std::vector<CreateFeatureStageRequest>> cases = {
      {{.id = "stage-1", .environment_id = environment}},
      {{.environment_id = "prod"}},
      {{.environment_id = environment, .order_index = 0}, {.environment_id = ""}},
  };
  for (const auto& requests : cases) {
    auto stages = logic::build_stage_tree(requests, {});
    ASSERT_FALSE(stages);
    EXPECT_EQ(stages.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(stages.error().text(), "Invalid UUID format");
  }
}

TEST(FeatureStageTree, RelationshipsLinkParentsByOrderIndex) {
  using Parents = std::vector<std::optional<std::size_t>>;
  struct Case {
    std::string name;
    std::vector<std::int32_t> order_indexes;
    std::vector<CreateRelationshipRequest> relationships;
    Parents parents;
  };
  // A relationship reads {parent, child}, both as order indexes. With the stages 7 and 3 in that
  // order, {7, 3} gives the stage at position 1 the parent at position 0. A later relationship to
  // the same child replaces the earlier one, and one that names an unknown index is skipped
  // without an error. Where an index occurs twice, it stands for the first stage that has it, so
  // {1, 0} over 0, 1, 1 gives position 1.
  const std::vector<Case> cases = {
      {"none", {0, 1}, {}, {std::nullopt, std::nullopt}},
      {"one link", {0, 1}, {{0, 1}}, {std::nullopt, 0}},
      {"order indexes, not list positions", {7, 3}, {{7, 3}}, {std::nullopt, 0}},
      {"last of several to one target wins", {0, 1, 2}, {{0, 2}, {1, 2}}, {std::nullopt, std::nullopt, 1}},
      {"unknown source skipped", {0, 1}, {{9, 1}}, {std::nullopt, std::nullopt}},
      {"unknown target changes nothing", {0, 1}, {{0, 9}}, {std::nullopt, std::nullopt}},
      {"first stage of a repeated index", {0, 1, 1}, {{1, 0}}, {1, std::nullopt, std::nullopt}},
      {"chain", {0, 1, 2}, {{0, 1}, {1, 2}}, {std::nullopt, 0, 1}},
      {"forest", {0, 1, 2, 3, 4}, {{0, 1}, {0, 2}, {3, 4}},
       {std::nullopt, 0, 0, std::nullopt, 3}},
  };
  for (const auto& c : cases) {
    auto stages = logic::build_stage_tree(stages_at(c.order_indexes), c.relationships);
    ASSERT_TRUE(stages) << c.name << ": " << stages.error().debug();
    EXPECT_EQ(parent_positions(*stages), c.parents) << c.name;
  }
}

TEST(FeatureStageTree, RelationshipsThatMakeNoTreeAreRefused) {
  struct Case {
    std::string name;
    std::vector<std::int32_t> order_indexes;
    std::vector<CreateRelationshipRequest> relationships;
  };
  // One bad link spoils the whole request, even beside valid ones. In the circle below a root, {3,
  // 1} replaces stage 0 as parent of stage 1, so 1, 2 and 3 lead back to each other and no longer
  // reach the root. Having a root somewhere is therefore not enough; every stage must lead up to
  // one.
  const std::vector<Case> cases = {
      {"own parent", {0, 1}, {{1, 1}}},
      {"own parent beside a valid link", {0, 1, 2}, {{0, 1}, {2, 2}}},
      {"two stages parent each other", {0, 1}, {{0, 1}, {1, 0}}},
      {"three in a circle below a root", {0, 1, 2, 3}, {{0, 1}, {1, 2}, {2, 3}, {3, 1}}},
      // The second relationship replaces the first parent of stage 1, which closes the circle.
      {"a replaced parent closes a circle", {0, 1, 2}, {{0, 1}, {1, 2}, {2, 1}}},
  };
  for (const auto& c : cases) {
    auto stages = logic::build_stage_tree(stages_at(c.order_indexes), c.relationships);
    ASSERT_FALSE(stages) << c.name;
    EXPECT_EQ(stages.error().kind(), ErrorKind::InvalidInput) << c.name;
    EXPECT_EQ(stages.error().text(), kNotATree) << c.name;
  }
}

TEST(FeatureStageTree, RefusedLinksLeaveTheStagesAsTheyWere) {
  auto stages = logic::build_stage_tree(stages_at({0, 1, 2}), {});
  ASSERT_TRUE(stages);
  // A copy, because the call below works on the stages themselves and could change them.
  const auto before = *stages;
  // Each link is fine by itself, and the third closes the circle. Linking must not leave the first
  // two behind when it refuses, or the caller would hold half a tree.
  const std::vector<CreateRelationshipRequest> circle = {{0, 1}, {1, 2}, {2, 0}};
  auto linked = logic::link_stage_parents(*stages, circle);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), kNotATree);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_FALSE((*stages)[i].parent_id);
}

TEST(FeatureStageTree, LongChainsAndTheirClosingLinkAreWalkedOnce) {
  constexpr std::int32_t kStages = 2000;
  std::vector<std::int32_t> order_indexes;
  std::vector<CreateRelationshipRequest> relationships;
  for (std::int32_t i = 0; i < kStages; ++i) {
    order_indexes.push_back(i);
    // Stage 0 gets no parent and stays the root, so 2000 stages have 1999 links.
    if (i > 0) relationships.push_back({i - 1, i});
  }
  const auto requests = stages_at(order_indexes);
  auto chain = logic::build_stage_tree(requests, relationships);
  ASSERT_TRUE(chain);
  // The last stage has index 1999, and its parent is the one before it, at position 1998.
  EXPECT_EQ(chain->back().parent_id, (*chain)[kStages - 2].id);

  // Gives the root a parent as well, the last stage. That turns the valid chain into one circle of
  // 2000 stages with no root left, the longest way round before the fault can be seen.
  relationships.push_back({kStages - 1, 0});
  auto circle = logic::build_stage_tree(requests, relationships);
  ASSERT_FALSE(circle);
  EXPECT_EQ(circle.error().text(), kNotATree);
}

}  // namespace
}  // namespace quorvel::feature_stage_tree_test
