// The steps the flag handlers share: text ids and the stage layout of a whole flag answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rest/flags/feature_shared.hpp"

namespace quorvel::rest::feature_shared_test {
namespace {

const Uuid kEnvA = Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001").value();
const Uuid kEnvB = Uuid::parse("aaaaaaaa-0000-4000-8000-000000000002").value();
const Uuid kEnvC = Uuid::parse("aaaaaaaa-0000-4000-8000-000000000003").value();
const Uuid kFlag = Uuid::parse("bbbbbbbb-0000-4000-8000-000000000001").value();

// The number n becomes the last digit of the id, so it has to be between 0 and 9; with 10 the text
// would be one digit too long and would not parse. The position is made from the order index, so a
// stage can be recognised after sorting.
db::FeatureStageRow stage(int n, const Uuid& environment, std::int32_t order,
                          std::optional<Uuid> parent = {}) {
  return db::FeatureStageRow{
      .id = Uuid::parse("cccccccc-0000-4000-8000-00000000000" + std::to_string(n)).value(),
      .feature_id = kFlag,
      .environment_id = environment,
      .order_index = order,
      .parent_stage_id = parent,
      .position = "pos" + std::to_string(order),
      .status = "NOT_DEPLOYED"};
}

// Holds the three fixed environments only. A stage with any other environment id finds no entry,
// which the last test relies on.
logic::EnvironmentsById environments() {
  logic::EnvironmentsById map;
  for (const auto& id : {kEnvA, kEnvB, kEnvC}) {
    map[id] = logic::EnvironmentResponse{.id = id.to_string(), .name = "env-" + id.to_string()};
  }
  return map;
}

TEST(FeatureHandlerIds, AcceptEveryUuidFormAndNameTheLabelOtherwise) {
  const std::string canonical = "123e4567-e89b-42d3-a456-426614174000";
  // A trailing space is refused, not trimmed. The label is the caller's and goes into the message
  // after "invalid ".
  for (const std::string& text :
       std::vector<std::string>{canonical, std::string("123E4567E89B42D3A456426614174000"),
                                "{" + canonical + "}", "urn:uuid:" + canonical}) {
    auto id = parse_id(text, "feature id");
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_string(), canonical);
  }
  for (const std::string& text : std::vector<std::string>{"123", "", canonical + " "}) {
    auto id = parse_id(text, "feature id");
    ASSERT_FALSE(id) << text;
    EXPECT_EQ(id.error().status_code(), 400u);
    EXPECT_EQ(id.error().message(), "invalid feature id");
  }
}

TEST(FeatureStageLayout, SortsStagesAndLinksParentsInStoredOrder) {
  // Listed 2, 0, 1; a chain 0 <- 1 <- 2 and a parent that names no stage of the flag.
  const auto first = stage(1, kEnvA, 0);
  const auto second = stage(2, kEnvB, 1, first.id);
  const auto third = stage(3, kEnvC, 2, second.id);
  // Relationships name stages by their place in the sorted list, not by id, so sorting has to come
  // before linking. The third stage ends at place 2 and its parent at place 1, which gives source
  // 1 and target 2.
  auto layout = lay_out_stages({third, first, second}, environments());
  ASSERT_TRUE(layout);
  std::vector<std::int32_t> order;
  for (const auto& entry : layout->stages) order.push_back(entry.order_index);
  EXPECT_EQ(order, (std::vector<std::int32_t>{0, 1, 2}));
  // The environment is looked up by the id of the stage; checking the middle stage shows that it
  // moved together with its environment.
  EXPECT_EQ(layout->stages[1].environment.id, kEnvB.to_string());
  EXPECT_EQ(layout->stages[1].position, "pos1");
  // Relationships follow the listed order of the children: third (2 <- 1) before second.
  EXPECT_EQ(layout->relationships,
            (std::vector<logic::FeatureRelationshipResponse>{{1, 2}, {0, 1}}));

  // The random parent id matches no stage in the list. That gives no relationship, and it is not
  // an error.
  const auto orphan = stage(4, kEnvA, 5, Uuid::v4());
  auto lone = lay_out_stages({orphan}, environments());
  ASSERT_TRUE(lone);
  EXPECT_TRUE(lone->relationships.empty());

  // A flag with no stages is a valid, empty layout.
  auto none = lay_out_stages({}, environments());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->stages.empty());
  EXPECT_TRUE(none->relationships.empty());
}

TEST(FeatureStageLayout, AStageOfAnUnreadEnvironmentIsNotFound) {
  // One stage whose environment is not in the map refuses the whole layout; the stage is not
  // silently dropped.
  auto layout = lay_out_stages({stage(1, Uuid::v4(), 0)}, environments());
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error().status_code(), 404u);
  EXPECT_EQ(layout.error().message(), "Environment not found");
}

}  // namespace
}  // namespace quorvel::rest::feature_shared_test
