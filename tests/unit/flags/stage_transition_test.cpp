// The stage status table: every accepted move, refusals with their words, and unknown statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logic/flags/dependency_graph.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::logic::stage_transition_test {
namespace {

// The nine statuses in their exact spelling. The table test pairs each with each, so a status left
// out here would have neither its moves nor its refusals checked.
const std::vector<std::string> kStatuses{
    "NOT_DEPLOYED",       "DEPLOYMENT_REQUESTED", "DEPLOYMENT_APPROVED",
    "DEPLOYMENT_REJECTED", "DEPLOYED",            "ROLLBACK_REQUESTED",
    "ROLLBACK_APPROVED",  "ROLLBACK_REJECTED",    "ROLLBACKED"};

TEST(StageTransition, ExactlyTheMovesOfTheTable) {
  // Nine statuses make 81 ordered pairs, of which these 11 are accepted and the other 70 refused,
  // among them each status to itself. A rejection is no dead end: the same request can be made
  // again, and a stage that was rolled back can ask for deployment anew.
  const std::vector<std::pair<std::string, std::string>> allowed{
      {"NOT_DEPLOYED", "DEPLOYMENT_REQUESTED"},
      {"DEPLOYMENT_REQUESTED", "DEPLOYMENT_APPROVED"},
      {"DEPLOYMENT_REQUESTED", "DEPLOYMENT_REJECTED"},
      {"DEPLOYMENT_APPROVED", "DEPLOYED"},
      {"DEPLOYMENT_REJECTED", "DEPLOYMENT_REQUESTED"},
      {"DEPLOYED", "ROLLBACK_REQUESTED"},
      {"ROLLBACK_REQUESTED", "ROLLBACK_APPROVED"},
      {"ROLLBACK_REQUESTED", "ROLLBACK_REJECTED"},
      {"ROLLBACK_APPROVED", "ROLLBACKED"},
      {"ROLLBACK_REJECTED", "ROLLBACK_REQUESTED"},
      {"ROLLBACKED", "DEPLOYMENT_REQUESTED"},
  };
  for (const auto& current : kStatuses) {
    for (const auto& next : kStatuses) {
      const bool expected =
          std::ranges::find(allowed, std::pair{current, next}) != allowed.end();
      const auto outcome = validate_stage_transition(current, next);
      EXPECT_EQ(outcome.has_value(), expected) << current << " -> " << next;
      // The error is read only from a real refusal. A forbidden move that was accepted has already
      // been reported by the expectation above.
      if (!expected && !outcome) {
        EXPECT_EQ(outcome.error().kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(outcome.error().text(), "Invalid transition: " + current + " -> " + next);
      }
    }
  }
}

TEST(StageTransition, UnknownOrDifferentlyWrittenCurrentStatus) {
  // The current status is matched exactly, and the empty string is unknown too, leaving nothing
  // after the colon in the message.
  for (const auto* current : {"deployed", "", "LIVE"}) {
    const auto outcome = validate_stage_transition(current, "DEPLOYMENT_REQUESTED");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), std::string("Unknown current status: ") + current);
  }
  // The current status is known here, so it is the lower-case next status that gets the move
  // refused.
  EXPECT_FALSE(validate_stage_transition("NOT_DEPLOYED", "deployment_requested"));
}

}  // namespace
}  // namespace quorvel::logic::stage_transition_test
