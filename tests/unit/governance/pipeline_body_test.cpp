// The text rules of a pipeline request: names and positions are measured in characters once
// trimmed, but stored as sent, so they must also fit their columns as sent; and the stage rows
// a request becomes, with parents from its links.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logic/governance/pipeline_tx.hpp"
#include "rest/governance/pipeline_body.hpp"

namespace quorvel::rest::pipeline_body_test {
namespace {

std::string times(std::string_view text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

TEST(PipelineTextRules, CountCharactersOfTheTrimmedTextThatTheColumnKeeps) {
  struct Case {
    const char* what;
    std::string name;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"four letters between blanks", "  abcd  ", false},
      {"five letters between blanks", "  abcde  ", true},
      {"100 two-byte characters", times("é", 100), true},
      {"101 two-byte characters", times("é", 101), false},
      {"trimmed of other white space too", "\u3000abcd\t", false},
      {"trailing blanks beyond the column", times("x", 100) + "   ", true},
      {"leading blank beyond the column", " " + times("x", 100), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_pipeline_name(c.name).has_value(), c.accepted) << c.what;
  }

  const std::vector<Case> positions = {
      {"empty", "", false},
      {"blanks only", "   ", false},
      {"50 characters", times("é", 50), true},
      {"51 characters", std::string(51, 'p'), false},
      {"blanks behind, beyond the column", std::string(50, 'p') + std::string(60, ' '), true},
      {"blanks in front, beyond the column", std::string(60, ' ') + std::string(50, 'p'), false},
  };
  for (const auto& c : positions) {
    const std::vector<logic::CreateStageRequest> stages = {
        {.environment_id = "00000000-0000-4000-8000-000000000001",
         .order_index = 0,
         .position = c.name}};
    auto checked = validate_pipeline_stages(stages);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.what;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "Stage position must be between 1 and 50 characters");
    }
  }
}

TEST(PipelineStageRows, LinkParentsByOrderIndexAndRefuseAnythingButATree) {
  const std::vector<logic::CreateStageRequest> stages = {
      {.environment_id = "00000000-0000-4000-8000-000000000001", .order_index = 4, .position = "a"},
      {.environment_id = "{00000000-0000-4000-8000-000000000002}",
       .order_index = 7,
       .position = "b"},
      {.environment_id = "00000000000040008000000000000003", .order_index = 9, .position = "c"}};
  auto rows = logic::build_stage_rows(
      stages, std::vector<logic::CreateRelationshipRequest>{{4, 9}, {4, 7}});
  ASSERT_TRUE(rows) << rows.error().debug();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[1].environment_id.to_string(), "00000000-0000-4000-8000-000000000002");
  EXPECT_EQ((*rows)[0].parent_stage_id, std::nullopt);
  EXPECT_EQ((*rows)[1].parent_stage_id, (*rows)[0].id);
  EXPECT_EQ((*rows)[2].parent_stage_id, (*rows)[0].id);
  EXPECT_NE((*rows)[0].id, (*rows)[1].id);

  // Loops, links naming an index no stage has, and a second parent for one stage: none of them
  // may be stored as something else than what was sent.
  for (const auto& links : std::vector<std::vector<logic::CreateRelationshipRequest>>{
           {{7, 7}},
           {{4, 7}, {7, 9}, {9, 4}},
           {{4, 9}, {7, 9}},
           {{4, 7}, {3, 9}},
           {{4, 7}, {4, 8}}}) {
    auto loop = logic::build_stage_rows(stages, links);
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error(), ServiceError::invalid_input("Stage relationships must form a tree"));
  }
}

}  // namespace
}  // namespace quorvel::rest::pipeline_body_test
