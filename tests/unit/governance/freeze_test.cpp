// Freeze-window coverage and the checks of the free texts that travel with a change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logic/access/request_actor.hpp"
#include "logic/access/system_roles.hpp"
#include "logic/governance/freeze.hpp"

namespace quorvel::logic::freeze_test {
namespace {

// Checks when a freeze window covers an instant, which free texts are accepted and in what trimmed
// form, and who may pass a freeze. Rows, texts and callers are built in memory and handed straight
// to the logic functions. Apart from the window of no length, the tests run local tables of cases
// through one loop. They share no state beyond the constant system role ids, so their order does
// not matter.
Timestamp at(std::string_view text) { return parse_rfc3339(text).value(); }

// Fields not named here keep the row's defaults, and the covered cases below hold only while that
// default is an active window.
db::FreezeWindowRow window(std::string_view starts, std::string_view ends, std::string recurrence) {
  return db::FreezeWindowRow{.name = "freeze",
                             .starts_at = at(starts),
                             .ends_at = at(ends),
                             .recurrence = std::move(recurrence)};
}

TEST(FreezeWindowCoverage, FollowsTheRecurrenceFromTheStartOn) {
  const auto once = window("2030-01-01T10:00:00Z", "2030-01-01T12:00:00Z", "NONE");
  // 22:00 to 02:00: four hours a day, across midnight.
  const auto nightly = window("2030-01-01T22:00:00Z", "2030-01-02T02:00:00Z", "DAILY");
  // Thirty hours repeated every 24 leave no gap. At 03:00 on 10 February the occurrence begun at
  // 10:00 on the 9th is 17 hours old and runs on until 16:00.
  const auto long_daily = window("2030-01-01T10:00:00Z", "2030-01-02T16:00:00Z", "DAILY");
  // The same thirty hours repeated weekly do leave a gap: the second occurrence ends on 9 January
  // at 16:00, so the 12th is free.
  const auto long_weekly = window("2030-01-01T10:00:00Z", "2030-01-02T16:00:00Z", "WEEKLY");
  // The recurrence is matched in its exact spelling: 11:00 lies inside these two hours, yet the
  // lower-case value covers nothing.
  const auto lower_case = window("2030-01-01T10:00:00Z", "2030-01-01T12:00:00Z", "none");
  auto inactive = once;
  inactive.active = false;

  struct Case {
    const db::FreezeWindowRow* window;
    std::string_view instant;
    bool covered;
  };
  // The start belongs to the window and the end does not, in later occurrences too: 01:59:59 on 9
  // March is still in the night begun on the 8th, 02:00:00 is out.
  const std::vector<Case> cases = {
      {&once, "2030-01-01T09:59:59.999999Z", false}, {&once, "2030-01-01T10:00:00Z", true},
      {&once, "2030-01-01T11:59:59.999999Z", true},  {&once, "2030-01-01T12:00:00Z", false},
      {&nightly, "2030-01-01T21:00:00Z", false},  // before its start
      {&nightly, "2030-01-01T23:30:00Z", true},      {&nightly, "2030-01-02T01:30:00Z", true},
      {&nightly, "2030-03-09T01:59:59Z", true},      {&nightly, "2030-03-09T02:00:00Z", false},
      {&nightly, "2030-03-09T21:59:59Z", false},     {&nightly, "2030-03-09T23:30:00Z", true},
      {&long_daily, "2030-02-10T03:00:00Z", true},  // 30 hours: all day, every day
      {&long_weekly, "2030-01-08T11:00:00Z", true},  {&long_weekly, "2030-01-09T15:59:59Z", true},
      {&long_weekly, "2030-01-09T16:00:00Z", false}, {&long_weekly, "2030-01-12T11:00:00Z", false},
      {&lower_case, "2030-01-01T11:00:00Z", false},  {&inactive, "2030-01-01T11:00:00Z", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(freeze_window_covers(*c.window, at(c.instant)), c.covered)
        << c.window->recurrence << " at " << c.instant;
  }
}

TEST(FreezeWindowCoverage, AWindowOfNoLengthCoversNothing) {
  const auto empty = window("2030-01-01T10:00:00Z", "2030-01-01T10:00:00Z", "WEEKLY");
  // An inclusive start alone would admit this instant; the end, excluded at the same instant,
  // leaves nothing to cover.
  EXPECT_FALSE(freeze_window_covers(empty, at("2030-01-01T10:00:00Z")));
}

TEST(ChangeReason, TrimsAndCountsCharacters) {
  struct Case {
    std::string reason;
    std::string expected;  // the trimmed text, or the message
    bool ok;
  };
  // U+00FC takes two bytes in UTF-8, so this text has 500 characters but 1000 bytes and passes
  // only if characters are counted.
  const std::string umlauts = [] {
    std::string text;
    for (int i = 0; i < 500; ++i) text += "\xC3\xBC";
    return text;
  }();
  // The lower limit applies after trimming: eight characters are sent, but only the four of abcd
  // count. U+3000 and U+00A0 are trimmed like blanks.
  const std::vector<Case> cases = {
      {"  abcd  ", "schedule reason must be at least 5 characters", false},
      {"\u3000abcde\u00A0", "abcde", true},
      {"", "schedule reason must be at least 5 characters", false},
      {std::string(500, 'x'), std::string(500, 'x'), true},
      {std::string(501, 'x'), "schedule reason must be at most 500 characters", false},
      {umlauts, umlauts, true},
  };
  for (const auto& c : cases) {
    auto checked = validate_change_reason(c.reason, "schedule reason");
    // Must stop the test on a mismatch, since the next line reads either the value or the error
    // according to c.ok.
    ASSERT_EQ(checked.has_value(), c.ok) << c.reason;
    EXPECT_EQ(c.ok ? *checked : checked.error().text(), c.expected);
  }
}

TEST(StageChangeTexts, LimitAndRefuseControlCharacters) {
  struct Case {
    std::optional<std::string> external_ref;
    std::optional<std::string> reason;
    std::string failure;  // empty: accepted
  };
  // The literal with U+0085 is split because a hex escape takes every hex digit that follows, and
  // f is one. In a reason a newline alone passes, so the CRLF text is refused for its carriage
  // return.
  const std::vector<Case> cases = {
      {std::string(100, 'r'), "line one\nline two", ""},
      {std::string(101, 'r'), std::nullopt, "externalRef must be at most 100 characters"},
      {"ref\x7f", std::nullopt, "externalRef must not contain control characters"},
      {"re\xc2\x85"
       "f",
       std::nullopt, "externalRef must not contain control characters"},
      {std::nullopt, std::string(1001, 'y'), "reason must be at most 1000 characters"},
      {std::nullopt, "line one\r\nline two",
       "reason must not contain control characters other than newlines"},
      {std::nullopt, "tab\there", "reason must not contain control characters other than newlines"},
      // The reference is checked first.
      {"bad\x01", "bad\x01", "externalRef must not contain control characters"},
  };
  for (const auto& c : cases) {
    auto checked = validate_request_text(c.external_ref, c.reason);
    if (c.failure.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.reason.value_or("");
    } else {
      ASSERT_FALSE(checked.has_value()) << c.failure;
      EXPECT_EQ(checked.error().text(), c.failure);
    }
  }
  // A blank reference becomes no reference at all rather than an empty text.
  auto blank = validate_request_text(std::string("   "), std::string(" padded "));
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, (RequestText{std::nullopt, "padded"}));
}

// Passing a freeze and using the emergency switches ask the one Team Admin rule: an
// administrator (never a system client), or a holder of the Team Admin role by its fixed id,
// whatever the role is called; a role of another id never counts, whatever its name.
TEST(FreezeOverrideRight, AdministratorsAndTheTeamAdminRoleByItsIdOnly) {
  const Uuid custom = *Uuid::parse("7d0c7c1e-4b8f-4f6e-9d4b-2a6f3c9e1d10");
  struct Case {
    const char* name;
    AuthenticatedUser caller;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"administrator", {.is_admin = true}, true},
      {"Team Admin", {.roles = {"Team Admin"}, .role_ids = {kTeamAdminRoleId}}, true},
      {"Team Admin renamed",
       {.roles = {"Requester", "Teamleitung"}, .role_ids = {kRequesterRoleId, kTeamAdminRoleId}},
       true},
      {"another role named Team Admin", {.roles = {"Team Admin"}, .role_ids = {custom}}, false},
      {"another role named team admin", {.roles = {"team admin"}, .role_ids = {custom}}, false},
      {"Approver and Requester",
       {.roles = {"Approver", "Requester"}, .role_ids = {kApproverRoleId, kRequesterRoleId}},
       false},
      {"no roles", {}, false},
      {"system client marked admin",
       {.is_admin = true, .system_client_team_id = custom},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both functions are held to the same table, so a rule that changes in only one of them fails
    // here.
    EXPECT_EQ(is_team_admin(c.caller), c.passes);
    EXPECT_EQ(may_override_freeze(c.caller), c.passes);
  }
}

}  // namespace
}  // namespace quorvel::logic::freeze_test
