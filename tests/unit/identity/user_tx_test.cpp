// The decisions of a user update and the notifications of a team assignment.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "logic/identity/user_tx.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::logic::user_tx_test {
namespace {

// Each row gives the four inputs of one update together with the whole decision expected from
// them, so a new rule needs a new row and not a new test.
TEST(DecideEnableChange, FollowsTheAdministratorAndTheIdentityProvider) {
  using P = ProviderState;
  struct Case {
    // Three states: std::nullopt means the update did not mention the flag at all, which must stay
    // distinct from an explicit false.
    std::optional<bool> requested;
    bool enabled;
    bool disabled_by_admin;
    P provider;
    // Members a row leaves out of its designated initializer keep their default. An empty {}
    // therefore stands for a decision that changes nothing.
    EnableDecision expected;
  };
  // The last two rows differ in more than the flag. With an inactive provider, enabling a disabled
  // user clears the administrator's mark and reports held, while enabling a user who is already
  // enabled reports neither an enable nor a hold.
  const std::vector<Case> cases = {
      // Nothing requested: nothing changes.
      {std::nullopt, true, false, P::Inactive, {}},
      {std::nullopt, false, true, P::None, {}},
      // A disable of an enabled user is the administrator's own.
      {false, true, false, P::None, {.enabled = false, .disabled_by_admin = true}},
      {false, true, false, P::Active, {.enabled = false, .disabled_by_admin = true}},
      // An already disabled user keeps whatever disabled it.
      {false, false, false, P::Inactive, {.enabled = false}},
      {false, false, true, P::None, {.enabled = false}},
      // An enable clears the administrator's disable and enables unless the provider objects.
      {true, false, true, P::None, {.enabled = true, .disabled_by_admin = false}},
      {true, false, true, P::Active, {.enabled = true, .disabled_by_admin = false}},
      {true, false, false, P::None, {.enabled = true}},
      {true, true, false, P::Active, {.enabled = true}},
      // The provider still has the user inactive: the enable is held.
      {true, false, true, P::Inactive, {.disabled_by_admin = false, .held = true}},
      {true, true, false, P::Inactive, {}},
  };
  for (const auto& c : cases) {
    // The trace names the failing row by its inputs. An absent request prints as -1, so it cannot
    // be mistaken for false (0) or true (1).
    SCOPED_TRACE(::testing::Message() << "requested=" << (c.requested ? int(*c.requested) : -1)
                                    << " enabled=" << c.enabled << " disabled_by_admin="
                                    << c.disabled_by_admin << " provider=" << int(c.provider));
    const auto decision =
        decide_enable_change(c.requested, c.enabled, c.disabled_by_admin, c.provider);
    // The decision is compared member by member, so a failure shows which part of it is wrong.
    EXPECT_EQ(decision.enabled, c.expected.enabled);
    EXPECT_EQ(decision.disabled_by_admin, c.expected.disabled_by_admin);
    EXPECT_EQ(decision.held, c.expected.held);
  }
}

TEST(DiffersIgnoringAsciiCase, OnlyAsciiLettersFoldTogether) {
  EXPECT_FALSE(differs_ignoring_ascii_case("Bob@Example.COM", "bob@example.com"));
  EXPECT_TRUE(differs_ignoring_ascii_case("bob@example.com", "rob@example.com"));
  // In UTF-8 the two letters are C3 84 and C3 A4. Their last bytes differ by 0x20, the same
  // distance as between 'A' and 'a', so folding by that bit without checking for the ASCII letter
  // range would wrongly make them equal.
  EXPECT_TRUE(differs_ignoring_ascii_case("\xc3\x84@x.de", "\xc3\xa4@x.de"));  // Ä and ä
  // A trailing blank counts as a difference: the comparison does no trimming, and a common prefix
  // is not enough.
  EXPECT_TRUE(differs_ignoring_ascii_case("a@b.c", "a@b.c "));
}

// Builds a user from the three names the display name is chosen from. The id is the one the tests
// pass separately, so an id in the result reads the same from either source.
User user_named(std::string first, std::string last, std::string username) {
  return User{.id = Uuid::parse("11111111-1111-4111-8111-111111111111").value(),
              .username = std::move(username),
              .first_name = std::move(first),
              .last_name = std::move(last)};
}

// Each step blanks out one more source: both names, the last name alone, the user name, then the
// id as text.
TEST(NotificationDisplayName, FallsBackFromTheNamesToTheUserNameToTheId) {
  const Uuid id = Uuid::parse("11111111-1111-4111-8111-111111111111").value();
  EXPECT_EQ(notification_display_name(id, user_named(" Ada ", " Lovelace ", "ada")),
            "Ada Lovelace");
  // A blank first name leaves no separating space in front of the last name.
  EXPECT_EQ(notification_display_name(id, user_named(" ", "Lovelace", "ada")), "Lovelace");
  // A tab counts as blank just like a space, and the user name is trimmed too before it is used.
  EXPECT_EQ(notification_display_name(id, user_named(" ", "\t", " ada ")), "ada");
  EXPECT_EQ(notification_display_name(id, user_named("", "", "  ")), id.to_string());
  EXPECT_EQ(notification_display_name(id, std::nullopt), id.to_string());
}

TEST(TeamAddedNotifications, OnePerListedTeamWithTheCallerWhenNamed) {
  const Uuid user_id = Uuid::parse("11111111-1111-4111-8111-111111111111").value();
  const Uuid known = Uuid::parse("22222222-2222-4222-8222-222222222222").value();
  // Deliberately missing from `teams` below, so the lookup of its name has nothing to find.
  const Uuid unknown = Uuid::parse("33333333-3333-4333-8333-333333333333").value();
  const std::vector<TeamResponse> teams = {
      {.id = known.to_string(), .name = "Platform", .description = "x"}};
  // The blanks around the name must be gone from both the message and the metadata.
  const ActingUser caller{.id = Uuid::parse("44444444-4444-4444-8444-444444444444").value(),
                          .username = " admin "};

  // The ids drive the result, not the teams: {known, unknown, known} gives three notifications in
  // that order, with the repeated id neither merged nor dropped.
  const auto sent = team_added_notifications(user_id, user_named("Ada", "Lovelace", "ada"), teams,
                                             {known, unknown, known}, caller);
  // Must be an ASSERT, since the lines below index up to sent[2].
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].notification_type, "user_added_to_team");
  EXPECT_EQ(sent[0].subject, "User added to team: Platform");
  EXPECT_EQ(sent[0].message, "User Ada Lovelace was added to team 'Platform' by admin.");
  EXPECT_EQ(sent[0].team_id, known);
  EXPECT_EQ(sent[0].actor_id, caller.id);
  // JSON objects compare by key and value, so this fixes the exact set of metadata keys but not
  // the order they were added in.
  EXPECT_EQ(sent[0].metadata.value(), (nlohmann::json{{"team_id", known.to_string()},
                                                      {"team_name", "Platform"},
                                                      {"user_id", user_id.to_string()},
                                                      {"user_display_name", "Ada Lovelace"},
                                                      {"added_by", "admin"}}));
  // A team the user's teams do not name is shown by its id.
  EXPECT_EQ(sent[1].subject, "User added to team: " + unknown.to_string());
  EXPECT_EQ(sent[2].team_id, known);

  // A caller whose name is blank, or no caller: no "by" part.
  const ActingUser blank{.id = caller.id, .username = "   "};
  // Both cases must produce the same message. They differ only in the actor id checked at the end
  // of the loop body.
  for (const auto& acting : {std::optional<ActingUser>(blank), std::optional<ActingUser>()}) {
    // Without a user record the display name falls back to the user id, as the message below
    // shows.
    const auto anonymous = team_added_notifications(user_id, std::nullopt, teams, {known}, acting);
    ASSERT_EQ(anonymous.size(), 1u);
    EXPECT_EQ(anonymous[0].message,
              "User " + user_id.to_string() + " was added to team 'Platform'.");
    // The key stays in the metadata with a null value; it is not left out when nobody can be
    // named.
    EXPECT_TRUE(anonymous[0].metadata.value()["added_by"].is_null());
    // The id does not depend on the name: a caller with a blank name is still recorded as the
    // actor, and only a missing caller leaves it empty.
    EXPECT_EQ(anonymous[0].actor_id, acting ? std::optional<Uuid>(caller.id) : std::nullopt);
  }
  // No ids means no notifications, even though `teams` is not empty.
  EXPECT_TRUE(team_added_notifications(user_id, std::nullopt, teams, {}, caller).empty());
}

}  // namespace
}  // namespace quorvel::logic::user_tx_test
