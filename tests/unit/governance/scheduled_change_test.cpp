// The checks of a new scheduled change below HTTP: a due time must lie strictly after the clock
// read, and what a change names beside its flag is checked for its action only.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "logic/governance/scheduled_change.hpp"

namespace quorvel::logic::scheduled_change_test {
namespace {

using namespace std::chrono_literals;
using db::ScheduledChangeAction;

TEST(ScheduledChangeChecks, DueTimeStrictlyAfterNowThenTheTrimmedReason) {
  // The clock carries a single microsecond, so the steps of 1us below test the comparison at the
  // finest digit the text can give here.
  const Timestamp clock = *parse_rfc3339("2030-05-01T12:00:00.000001Z");
  // A due time equal to the clock is refused: the comparison is strict, not "at or after".
  auto checked = check_schedule_time_and_reason(clock, "Launch day", clock);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "scheduledAt must be in the future");
  // The time is checked first, whatever the reason.
  checked = check_schedule_time_and_reason(clock - 1us, "", clock);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "scheduledAt must be in the future");
  // One microsecond later is enough. U+2003 is an em space, outside ASCII, so trimming has to know
  // Unicode white space; the value handed back is the trimmed text, not the input.
  checked = check_schedule_time_and_reason(clock + 1us, "\u2003 Ready \u2003", clock);
  ASSERT_TRUE(checked) << checked.error().debug();
  EXPECT_EQ(*checked, "Ready");
}

TEST(ScheduledChangeChecks, TargetIsCheckedForTheActionOnly) {
  const std::string stage = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  // The request is held by value, so each row stands alone and can be checked in any order.
  struct Case {
    const char* name;
    CreateScheduledChangeRequest request;
    std::string refusal;  // empty: accepted
  };
  // An absent value and an empty one are different inputs: {} leaves the optional unset, while ""
  // sets it to an empty text, which is then checked like any other.
  const auto request = [](ScheduledChangeAction action, std::optional<std::string> stage_id,
                          std::optional<std::string> status) {
    return CreateScheduledChangeRequest{
        .action = action, .stage_id = std::move(stage_id), .requested_status = std::move(status)};
  };
  // A stage id that is present must parse even for a switch, whereas a switch's status text is
  // ignored. For a stage change the stage comes first: the row with stage "x" and no status is
  // refused for its stage. Status words match by exact case, and only words that may be requested
  // pass, so "ROLLBACKED" does and "ROLLBACK_APPROVED" does not.
  const std::vector<Case> cases = {
      {"switch with nothing else", request(ScheduledChangeAction::EnableFeature, {}, {}), ""},
      {"switch with any status text",
       request(ScheduledChangeAction::DisableFeature, {}, "anything"), ""},
      {"switch with an empty stage id", request(ScheduledChangeAction::ArchiveFeature, "", {}),
       "invalid stage_id"},
      {"stage change without a stage", request(ScheduledChangeAction::StageChange, {}, "DEPLOYED"),
       "stageId is required for STAGE_CHANGE schedules"},
      {"stage change with a bad stage", request(ScheduledChangeAction::StageChange, "x", {}),
       "invalid stage_id"},
      {"stage change without a status", request(ScheduledChangeAction::StageChange, stage, {}),
       "requestedStatus is required for STAGE_CHANGE schedules"},
      {"stage change with an empty status", request(ScheduledChangeAction::StageChange, stage, ""),
       "requestedStatus is not supported"},
      {"approved is never asked for",
       request(ScheduledChangeAction::StageChange, stage, "ROLLBACK_APPROVED"),
       "requestedStatus is not supported"},
      {"a request word in lower case",
       request(ScheduledChangeAction::StageChange, stage, "deployed"),
       "requestedStatus is not supported"},
      {"a request word", request(ScheduledChangeAction::StageChange, stage, "ROLLBACKED"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = check_schedule_target(c.request);
    if (c.refusal.empty()) {
      // ASSERT returns from the whole test, so a failing row also hides the rows after it; the
      // dereference below needs the value to be there.
      ASSERT_TRUE(target) << target.error().debug();
      // A stage request comes out for STAGE_CHANGE alone, so the switch given the status
      // "anything" must not produce one.
      EXPECT_EQ(target->stage_request.has_value(),
                c.request.action == ScheduledChangeAction::StageChange);
    } else {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().text(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace quorvel::logic::scheduled_change_test
