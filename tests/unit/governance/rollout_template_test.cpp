// Rollout template plans below HTTP: decoding a plan (bodies and stored values alike), its
// stored form, and the findings of the plan check in their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logic/governance/rollout_template.hpp"

namespace quorvel::logic::rollout_template_test {
namespace {

using json::Json;

// Follows a rollout template plan from JSON text through decoding into a RolloutTemplateConfig,
// back to its stored value, and through the check of its contents. Decoding looks at shape and
// types and answers with the first failure as a text. The check is a separate step that takes a
// plan already decoded and returns a list of findings, empty when there is nothing to report. Its
// cases build plans directly, without going through JSON.
Json parse(std::string_view text) { return json::parse_json_strict(text).value(); }

// Each id holds hex letters, so its upper-case form is a different text for the same UUID; the
// last case of the findings depends on that.
constexpr std::string_view kEnvA = "123e4567-e89b-42d3-a456-426614174000";
constexpr std::string_view kEnvB = "223e4567-e89b-42d3-a456-426614174000";
constexpr std::string_view kEnvC = "323e4567-e89b-42d3-a456-426614174000";

TEST(RolloutTemplateConfigDecoding, DecodesOrNamesTheFirstFailure) {
  struct Case {
    const char* name;
    std::string value;
    std::string failure;  // empty: decodes
  };
  // The 32-bit range runs from -2147483648 to 2147483647, so 3000000000 is far above it and
  // -2147483649 just one below. Variables may be null or left out, but once they are an object it
  // must bring its environmentIds.
  const std::vector<Case> cases = {
      {"minimal", R"({"stages": [], "relationships": []})", ""},
      {"null variables and unknown keys",
       R"({"stages": [], "relationships": [], "variables": null, "extra": 1})", ""},
      {"not an object", R"("plan")",
       R"(invalid type: string "plan", expected struct RolloutTemplateConfig)"},
      {"no relationships", R"({"stages": []})", "missing field `relationships`"},
      {"a wrong type before a missing key", R"({"stages": 3})",
       "invalid type: integer `3`, expected a sequence"},
      {"variables without environments", R"({"stages": [], "relationships": [], "variables": {}})",
       "missing field `environmentIds`"},
      {"variables of another shape", R"({"stages": [], "relationships": [], "variables": true})",
       "invalid type: boolean `true`, expected struct RolloutTemplateVariables"},
      {"percentage beyond 32 bits",
       R"({"stages": [], "relationships": [], "variables": {"environmentIds": [], "percentages": [3000000000]}})",
       "invalid value: integer `3000000000`, expected i32"},
      {"order index beyond 32 bits",
       R"({"stages": [{"environmentId": "e", "orderIndex": -2147483649, "position": "p"}], "relationships": []})",
       "invalid value: integer `-2147483649`, expected i32"},
      {"stage without position",
       R"({"stages": [{"environmentId": "e", "orderIndex": 0}], "relationships": []})",
       "missing field `position`"},
      {"relationship with a text id",
       R"({"stages": [], "relationships": [{"sourceId": "0", "targetId": 1}]})",
       R"(invalid type: string "0", expected i32)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = RolloutTemplateConfig::from_value(parse(c.value));
    if (c.failure.empty()) {
      // The error is read only when the expectation fails, since gtest evaluates the streamed
      // message in that case alone.
      EXPECT_TRUE(decoded) << decoded.error();
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.failure);
    }
  }
}

// Every key is written, absent values as null; what the decoder skipped is gone; texts stay as
// sent; and the stored value reads back as the same plan.
TEST(RolloutTemplateConfigDecoding, TheStoredFormHoldsEveryKeyAndReadsBack) {
  // Neither A nor B is a UUID, and they decode all the same: the syntax of ids is left to
  // validate_rollout_template_config.
  const auto sent = parse(R"({
    "stages": [{"environmentId": " A ", "orderIndex": 0, "position": " p ", "colour": "red"},
               {"id": null, "environmentId": "B", "orderIndex": 1, "position": "q",
                "bucketingKey": "user"}],
    "relationships": [{"sourceId": 0, "targetId": 1, "kind": "x"}],
    "variables": {"environmentIds": ["A"], "percentages": [10, 50, 100], "note": "n"},
    "owner": "me"})");
  auto config = RolloutTemplateConfig::from_value(sent);
  ASSERT_TRUE(config) << config.error();
  const auto stored = config->to_value();
  // Compares the dumped text, so the order of the keys is part of the expected form, with id ahead
  // of environmentId.
  EXPECT_EQ(stored.dump(),
            R"({"stages":[{"id":null,"environmentId":" A ","orderIndex":0,"position":" p ",)"
            R"("bucketingKey":null},{"id":null,"environmentId":"B","orderIndex":1,"position":"q",)"
            R"("bucketingKey":"user"}],"relationships":[{"sourceId":0,"targetId":1}],)"
            R"("variables":{"environmentIds":["A"],"percentages":[10,50,100],)"
            R"("approvalRequired":null,"metricGate":null,"schedule":null}})");
  // Going through the text shows that the explicit nulls are accepted on the way back in: id,
  // bucketingKey and the unset variables are written as null again.
  auto again = RolloutTemplateConfig::from_value(Json::parse(stored.dump()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->to_value(), stored);

  config->variables.reset();
  EXPECT_TRUE(config->to_value()["variables"].is_null());
  EXPECT_EQ(stored_rollout_template_variables(Json::parse(config->to_value().dump())),
            RolloutTemplateVariables{});
  // This reader asks for less than from_value, which refuses a plan without relationships: here a
  // missing variables key, like a null one, gives the defaults.
  EXPECT_EQ(stored_rollout_template_variables(parse(R"({"stages": []})")),
            RolloutTemplateVariables{});
}

// The default position passes the check, so a case spells out only what matters to it.
CreateFeatureStageRequest stage(std::string_view environment, int order_index,
                                std::string position = "p") {
  return CreateFeatureStageRequest{.environment_id = std::string(environment),
                                   .position = std::move(position),
                                   .order_index = order_index};
}

TEST(RolloutTemplateConfigCheck, FindingsComeInTheirOrder) {
  const auto link = [](int source, int target) {
    return CreateRelationshipRequest{.source_id = source, .target_id = target};
  };
  // The same stage without an id has no finding, so the one expected below comes from the id
  // alone.
  auto with_id = stage(kEnvA, 0);
  with_id.id = "stage-1";
  struct Case {
    const char* name;
    RolloutTemplateConfig config;
    std::vector<std::string> findings;
  };
  // A fault in a stage or a relationship ends the check with that one finding: the two stages with
  // a negative index and no relationship get no count finding as well. The later checks add up
  // instead. Three stages need 3 - 1 = 2 relationships, so one link gives the count finding, and
  // the environment used at indexes 0 and 2 gives another after it. Repeated environments are
  // found by comparing texts, not parsed ids.
  const std::vector<Case> cases = {
      {"one stage, no relationship", {.stages = {stage(kEnvA, 0)}}, {}},
      {"no stage, whatever the relationships",
       {.relationships = {link(-1, 0)}},
       {"Pipeline must have at least one stage"}},
      {"negative order index",
       {.stages = {stage(kEnvA, 0), stage(kEnvB, -1)}},
       {"Stage order_index must be greater than or equal to 0"}},
      {"blank position",
       {.stages = {stage(kEnvA, 0, "  ")}},
       {"Stage position must be between 1 and 50 characters"}},
      {"51 characters of position",
       {.stages = {stage(kEnvA, 0, std::string(51, 'x'))}},
       {"Stage position must be between 1 and 50 characters"}},
      {"environment id that is no UUID",
       {.stages = {stage("prod", 0)}},
       {"invalid environment_id"}},
      {"stage id that is no UUID", {.stages = {with_id}}, {"invalid stage id"}},
      {"a stage fault before a relationship fault",
       {.stages = {stage("prod", 0)}, .relationships = {link(-1, 0)}},
       {"invalid environment_id"}},
      {"negative source",
       {.stages = {stage(kEnvA, 0), stage(kEnvB, 1)}, .relationships = {link(-1, 1)}},
       {"Relationship source_id must be greater than or equal to 0"}},
      {"target below 1",
       {.stages = {stage(kEnvA, 0), stage(kEnvB, 1)}, .relationships = {link(0, 0)}},
       {"Relationship target_id must be greater than or equal to 1"}},
      {"two stages, no relationship",
       {.stages = {stage(kEnvA, 0), stage(kEnvB, 1)}},
       {"A pipeline with 2 stages needs exactly 1 relationship, got 0"}},
      {"count and a repeated environment together",
       {.stages = {stage(kEnvA, 0), stage(kEnvB, 1), stage(kEnvA, 2)},
        .relationships = {link(0, 1)}},
       {"A pipeline with 3 stages needs exactly 2 relationships, got 1",
        "Stages should not have the same environment_id: 'ID(\"" + std::string(kEnvA) + "\")'"}},
      {"repeated order index",
       {.stages = {stage(kEnvA, 0), stage(kEnvB, 0)}, .relationships = {link(0, 1)}},
       {"Stages should not have the same order_index: '0'"}},
      {"one environment in two spellings is no repetition",
       {.stages = {stage(kEnvC, 0), stage("{323E4567-E89B-42D3-A456-426614174000}", 1)},
        .relationships = {link(0, 1)}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole list, so an extra finding or a changed order fails too.
    EXPECT_EQ(validate_rollout_template_config(c.config), c.findings);
  }
}

// Positions count characters of the trimmed text, not bytes.
TEST(RolloutTemplateConfigCheck, PositionsCountTrimmedCharacters) {
  // In UTF-8 é takes two bytes: fifty make 100 bytes, and with the three blanks around them 53
  // characters. Both numbers exceed 50, so the first case passes only when characters are counted
  // after trimming.
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "é";
  EXPECT_EQ(validate_rollout_template_config({.stages = {stage(kEnvA, 0, "  " + fifty + " ")}}),
            std::vector<std::string>{});
  EXPECT_EQ(validate_rollout_template_config({.stages = {stage(kEnvA, 0, fifty + "é")}}),
            std::vector<std::string>{"Stage position must be between 1 and 50 characters"});
  // One character left after trimming is enough for the lower limit.
  EXPECT_EQ(validate_rollout_template_config({.stages = {stage(kEnvA, 0, " a ")}}),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvel::logic::rollout_template_test
