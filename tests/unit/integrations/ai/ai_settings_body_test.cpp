// The body of the AI settings change and the settings answer: every switch required and a
// boolean, the first missing one named in the fixed member order, and the answer's members in
// their order with the time written as the clients read it.
#include "rest/integrations/ai/ai_settings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/time.hpp"

namespace quorvel::ai_settings_body_test {
namespace {

using rest::decode_update_team_ai_settings;

TEST(AiSettingsBodyTest, ReadsTheFourSwitchesAndIgnoresOtherMembers) {
  const auto switches = decode_update_team_ai_settings(json::Json::parse(
      R"({"nlSearch": true, "flagKind": false, "justificationCheck": true,
          "approvalRisk": false, "colour": "blue"})"));
  ASSERT_TRUE(switches.has_value()) << switches.error();
  EXPECT_EQ(*switches, (db::TeamAiSwitches{.approval_risk = false,
                                           .justification_check = true,
                                           .flag_kind = false,
                                           .nl_search = true}));
}

TEST(AiSettingsBodyTest, RefusesABodyWithoutEverySwitchOrWithOneThatIsNotABoolean) {
  struct Case {
    const char* body;
    const char* refusal;
  };
  const Case cases[] = {
      {R"({})", "missing field `approvalRisk`"},
      // The first missing one in member order, whatever the body's order.
      {R"({"nlSearch": true, "approvalRisk": true})", "missing field `justificationCheck`"},
      {R"({"approvalRisk": true, "justificationCheck": true, "nlSearch": true})",
       "missing field `flagKind`"},
      {R"({"approvalRisk": true, "justificationCheck": true, "flagKind": true})",
       "missing field `nlSearch`"},
      {R"({"approvalRisk": null, "justificationCheck": true, "flagKind": true,
           "nlSearch": true})",
       "invalid type: unit value, expected a boolean"},
      {R"({"approvalRisk": true, "justificationCheck": true, "flagKind": "yes",
           "nlSearch": true})",
       "invalid type: string \"yes\", expected a boolean"},
      // A wrong value is met before a member that is not there.
      {R"({"approvalRisk": 1})", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto decoded = decode_update_team_ai_settings(json::Json::parse(c.body));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.refusal);
  }
}

TEST(AiSettingsBodyTest, AnswersTheSwitchesInOrderWithTheTimeAsRfc3339PlusZero) {
  const auto at = parse_rfc3339("2026-03-04T05:06:07.250Z").value();
  const db::TeamAiSettings saved{
      .switches = {.approval_risk = true, .flag_kind = true}, .updated_at = at};
  EXPECT_EQ(rest::team_ai_settings_json(true, saved).dump(),
            R"({"available":true,"approvalRisk":true,"justificationCheck":false,)"
            R"("flagKind":true,"nlSearch":false,"updatedAt":"2026-03-04T05:06:07.250+00:00"})");

  const auto whole_second = parse_rfc3339("2026-03-04T05:06:07Z").value();
  EXPECT_EQ(rest::team_ai_settings_json(false, {.updated_at = whole_second})["updatedAt"],
            "2026-03-04T05:06:07+00:00");
  const auto micros = parse_rfc3339("2026-03-04T05:06:07.000001Z").value();
  EXPECT_EQ(rest::team_ai_settings_json(false, {.updated_at = micros})["updatedAt"],
            "2026-03-04T05:06:07.000001+00:00");
  // A team that never saved.
  EXPECT_EQ(rest::team_ai_settings_json(false, {}).dump(),
            R"({"available":false,"approvalRisk":false,"justificationCheck":false,)"
            R"("flagKind":false,"nlSearch":false,"updatedAt":null})");
}

}  // namespace
}  // namespace quorvel::ai_settings_body_test
