// The risk scoring of the blast-radius preview: each marker's threshold on both sides, the
// markers' order, and the level the points add up to.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "logic/governance/blast_radius.hpp"

namespace quorvel::logic::blast_radius_test {
namespace {

// Each marker adds points, and the sum picks the level. Two markers of 2 points give medium at 4
// and three give high at 6, so high starts at 5 or 6. Production and disabling together already
// reach high, so they must add up to at least 5.
TEST(ScoreBlastRadius, ThresholdsMarkersAndLevels) {
  struct Case {
    const char* name;
    bool production;
    std::int64_t dependencies;
    std::int64_t evaluations;
    double delta;
    // None means that the change does not touch the switch. Only an explicit false counts as
    // disabling; true adds no marker.
    std::optional<bool> proposed_enabled;
    BlastRadiusScore expected;
  };
  // The limits belong to the marker: 3 links, 10000 evaluations and a change of 50 count, while 2,
  // 9999 and 49.9 do not. The rollout change counts by size, so -50 scores like 50.
  const std::vector<Case> cases = {
      {"nothing", false, 0, 0, 0.0, std::nullopt, {"low", {}}},
      {"production alone", true, 0, 0, 0.0, std::nullopt, {"medium", {"production-impact"}}},
      {"production and disable",
       true, 0, 0, 0.0, false,
       {"high", {"production-impact", "disable-impact"}}},
      {"two links", false, 2, 0, 0.0, std::nullopt, {"low", {}}},
      {"three links", false, 3, 0, 0.0, std::nullopt, {"medium", {"dependency-heavy"}}},
      {"9999 evaluations", false, 0, 9999, 0.0, std::nullopt, {"low", {}}},
      {"10000 evaluations", false, 0, 10000, 0.0, std::nullopt, {"medium", {"high-traffic"}}},
      {"delta 49.9", false, 0, 0, 49.9, std::nullopt, {"low", {}}},
      {"delta 50", false, 0, 0, 50.0, std::nullopt, {"medium", {"large-rollout-delta"}}},
      {"delta -50", false, 0, 0, -50.0, std::nullopt, {"medium", {"large-rollout-delta"}}},
      {"enabling", false, 0, 0, 0.0, true, {"low", {}}},
      {"disabling", false, 0, 0, 0.0, false, {"medium", {"disable-impact"}}},
      {"two markers of 2 points", false, 3, 10000, 0.0, std::nullopt,
       {"medium", {"dependency-heavy", "high-traffic"}}},
      {"three markers of 2 points", false, 3, 10000, 75.0, std::nullopt,
       {"high", {"dependency-heavy", "high-traffic", "large-rollout-delta"}}},
      {"every marker, in order", true, 5, 20000, -100.0, false,
       {"high",
        {"production-impact", "dependency-heavy", "high-traffic", "large-rollout-delta",
         "disable-impact"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Level and markers are compared together, so a right level reached through the wrong markers
    // still fails.
    EXPECT_EQ(score_blast_radius(c.production, c.dependencies, c.evaluations, c.delta,
                                 c.proposed_enabled),
              c.expected);
  }
}

}  // namespace
}  // namespace quorvel::logic::blast_radius_test
