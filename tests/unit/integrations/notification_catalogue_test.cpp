// The fixed catalogue of notification types: every key once and in its order, exact lookups,
// the team audiences by role, and the view of a type with the switches that apply to it.
#include "logic/integrations/notification_catalogue.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/time.hpp"

namespace quorvel::notification_catalogue_test {
namespace {

using logic::AudienceRole;
using logic::find_notification_type;
using logic::kNotificationCatalogue;
using logic::NotificationPreferenceResponse;

// Copies the names into owned strings so that a span of roles can be compared with a plain list.
// The order is kept, and an empty span gives an empty list, which is what the team_created case
// expects.
std::vector<std::string> role_names(std::span<const AudienceRole> roles) {
  std::vector<std::string> names;
  for (const AudienceRole& role : roles) names.emplace_back(role.name);
  return names;
}

// The three switches are neighbouring bools that the compiler cannot tell apart: master, e-mail,
// SMS, in that order. Both timestamps take the same value, so a test can check updated_at but
// could not notice created_at being used in its place.
db::NotificationPreference stored_row(std::string type, bool enabled, bool email, bool sms,
                                      Timestamp updated_at) {
  return db::NotificationPreference{.notification_type = std::move(type),
                                    .enabled = enabled,
                                    .email_enabled = email,
                                    .sms_enabled = sms,
                                    .created_at = updated_at,
                                    .updated_at = updated_at};
}

TEST(NotificationCatalogueTest, ListsTheNineTypesOnceInTheirOrderWithTheSameDefaults) {
  std::vector<std::string> keys;
  for (const auto& entry : kNotificationCatalogue) {
    keys.emplace_back(entry.key);
    // The defaults are the same for each type: on, by e-mail, not by SMS. A new entry with other
    // defaults fails here, and the key is printed because the loop has no trace of its own.
    EXPECT_TRUE(entry.default_enabled) << entry.key;
    EXPECT_TRUE(entry.default_email_enabled) << entry.key;
    EXPECT_FALSE(entry.default_sms_enabled) << entry.key;
    // Each entry is found as itself, not as an equal copy.
    EXPECT_EQ(find_notification_type(entry.key), &entry);
  }
  // Comparing the whole list makes an added, removed or moved entry fail. The order matters to the
  // tests below as well, which reach entries by position: 3 is feature_deployed and 7 is
  // kill_switch_activated.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "feature_created", "stage_change_requested", "stage_change_approved",
                      "feature_deployed", "feature_rolled_back", "team_created",
                      "user_added_to_team", "kill_switch_activated", "kill_switch_deactivated"}));
  // A set drops repeats, so the sizes agree only if no key occurs twice.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
}

// The expected texts are written out by hand rather than taken from the catalogue, so a changed
// wording has to be changed here too. The audience text and the role list are separate data: eight
// types list the same names in both, while team_created has the text "System Admin" and no team
// role at all.
TEST(NotificationCatalogueTest, EveryEntryCarriesItsTitleDescriptionAudienceAndRoles) {
  struct Case {
    std::string key;
    std::string title;
    std::string description;
    std::string audience;
    std::vector<std::string> roles;
  };
  const std::vector<Case> cases = {
      {"feature_created",
       "Feature Created",
       "When a feature is created",
       "Team Admin",
       {"Team Admin"}},
      {"stage_change_requested",
       "Deployment/Rollback Requested",
       "When deployment or rollback is requested",
       "Team Admin, Approver",
       {"Team Admin", "Approver"}},
      {"stage_change_approved",
       "Deployment/Rollback Approved",
       "When deployment or rollback request is approved",
       "Team Admin, Requester",
       {"Team Admin", "Requester"}},
      {"feature_deployed",
       "Feature Deployed",
       "When a feature is deployed",
       "Team Admin, Approver, Requester",
       {"Team Admin", "Approver", "Requester"}},
      {"feature_rolled_back",
       "Feature Rolled Back",
       "When a feature is rolled back",
       "Team Admin, Approver, Requester",
       {"Team Admin", "Approver", "Requester"}},
      {"team_created", "Team Added", "When a new team is created", "System Admin", {}},
      {"user_added_to_team",
       "User Added To Team",
       "When a user is added to a team",
       "Team Admin",
       {"Team Admin"}},
      {"kill_switch_activated",
       "Kill Switch Activated",
       "When a feature kill switch is activated",
       "Team Admin",
       {"Team Admin"}},
      {"kill_switch_deactivated",
       "Kill Switch Deactivated",
       "When a feature kill switch is deactivated or expires",
       "Team Admin",
       {"Team Admin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto* entry = find_notification_type(c.key);
    // Stops before the null pointer would be read. An ASSERT leaves the whole test, so the cases
    // after a missing key are not run.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->title, c.title);
    EXPECT_EQ(entry->description, c.description);
    EXPECT_EQ(entry->audience, c.audience);
    // Goes through the lookup by key instead of entry->audience_roles, so default_audience_roles
    // is covered along with the entry's data.
    EXPECT_EQ(role_names(logic::default_audience_roles(c.key)), c.roles);
  }
}

TEST(NotificationCatalogueTest, AudienceRolesNameThePredefinedRolesByTheirIds) {
  for (const auto& entry : kNotificationCatalogue) {
    for (const AudienceRole& role : entry.audience_roles) {
      SCOPED_TRACE(std::string(entry.key) + " " + std::string(role.name));
      // The last branch takes whatever is neither Team Admin nor Approver. A fourth role would
      // therefore be compared with the requester's id and fail until it gets a branch of its own.
      const Uuid expected = role.name == "Team Admin" ? logic::kTeamAdminRoleId
                            : role.name == "Approver" ? logic::kApproverRoleId
                                                      : logic::kRequesterRoleId;
      EXPECT_EQ(role.id, expected);
    }
  }
}

TEST(NotificationCatalogueTest, KeysAreMatchedExactly) {
  // Near misses of real keys: other case, a blank on either side, one character short or long, a
  // space for the underscore. The text with length 13 is the 12 characters of team_created plus a
  // NUL byte, which a comparison that stops at NUL would take for a match.
  const std::vector<std::string> keys = {"Feature_created",
                                         "feature_created ",
                                         " feature_created",
                                         "FEATURE_CREATED",
                                         "feature_create",
                                         "feature_created_",
                                         "",
                                         "team created",
                                         std::string("team_created\0", 13),
                                         "unknown"};
  for (const std::string& key : keys) {
    SCOPED_TRACE("[" + key + "]");
    EXPECT_EQ(find_notification_type(key), nullptr);
    // An unknown key gives an empty list rather than an error. The known team_created gives one
    // too, so an empty list alone does not tell whether the key exists.
    EXPECT_TRUE(logic::default_audience_roles(key).empty());
  }
  // A key that does match, so that the refusals above cannot come from a lookup that finds nothing
  // at all.
  const auto* deployed = find_notification_type("feature_deployed");
  ASSERT_NE(deployed, nullptr);
  EXPECT_EQ(deployed, &kNotificationCatalogue[3]);
}

TEST(NotificationCatalogueTest, AResponseTakesTheStoredSwitchesOrTheDefaults) {
  // Dereferenced without a check; this relies on team_created being in the catalogue, which the
  // first test establishes.
  const auto& team_created = *find_notification_type("team_created");
  // The time has microseconds so that a response that cut it to whole seconds would not compare
  // equal below.
  const Timestamp at = parse_rfc3339("2026-03-04T05:06:07.123456Z").value();

  // Without a stored row the switches come from the entry's defaults, and updated_at stays empty
  // because nothing was ever saved.
  const NotificationPreferenceResponse defaults =
      logic::build_preference_response(team_created, std::nullopt);
  EXPECT_EQ(defaults, (NotificationPreferenceResponse{.notification_type = "team_created",
                                                      .label = "Team Added",
                                                      .description = "When a new team is created",
                                                      .recipient_scope = "System Admin",
                                                      .enabled = true,
                                                      .email_enabled = true,
                                                      .sms_enabled = false,
                                                      .updated_at = std::nullopt}));

  // The master switch off leaves the channel switches answered as stored, not forced off.
  const NotificationPreferenceResponse stored = logic::build_preference_response(
      team_created, stored_row("team_created", false, true, true, at));
  // The row differs from the defaults in the master switch (false against true) and in SMS (true
  // against false), so these two lines show that the stored values were used.
  EXPECT_FALSE(stored.enabled);
  EXPECT_TRUE(stored.email_enabled);
  EXPECT_TRUE(stored.sms_enabled);
  EXPECT_EQ(stored.updated_at, at);
  // The stored row carries no label, so the text has to come from the catalogue entry.
  EXPECT_EQ(stored.label, "Team Added");
}

TEST(NotificationCatalogueTest, TheListHasEveryTypeInOrderAndIgnoresUnknownRows) {
  const Timestamp at = parse_rfc3339("2026-01-02T03:04:05Z").value();
  struct Case {
    std::string name;
    std::vector<db::NotificationPreference> stored;
  };
  // The second list has four rows of which two match a type. They stand in the reverse of the
  // catalogue's order, so a result that followed the rows would be noticed.
  const std::vector<Case> cases = {
      {"no rows", {}},
      {"rows in any order, one unknown, one in another case",
       {stored_row("kill_switch_activated", false, false, true, at),
        stored_row("retired_type", false, false, false, at),
        stored_row("Feature_Created", false, false, false, at),
        stored_row("feature_created", true, false, false, at)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto responses = logic::catalogue_preference_responses(c.stored);
    // Checked first because the loop uses one index for both the responses and the catalogue.
    ASSERT_EQ(responses.size(), kNotificationCatalogue.size());
    for (std::size_t i = 0; i < responses.size(); ++i) {
      const auto& entry = kNotificationCatalogue[i];
      SCOPED_TRACE(entry.key);
      EXPECT_EQ(responses[i].notification_type, entry.key);
      // The expected row is searched for with an exact comparison, so "Feature_Created" does not
      // stand in for feature_created.
      const auto row =
          std::ranges::find(c.stored, entry.key, &db::NotificationPreference::notification_type);
      // The expected value comes from build_preference_response itself, so this checks which row
      // is paired with which type; the content of a response is checked in the test above.
      EXPECT_EQ(responses[i],
                logic::build_preference_response(
                    entry, row == c.stored.end() ? std::nullopt : std::optional(*row)));
    }
  }
  // The same result against plain values: entry 0 has e-mail off and entry 7 has SMS on, both
  // unlike the defaults, and entry 4, feature_rolled_back, has no row and so no time.
  const auto listed = logic::catalogue_preference_responses(cases[1].stored);
  EXPECT_FALSE(listed[0].email_enabled);
  EXPECT_EQ(listed[0].updated_at, at);
  EXPECT_TRUE(listed[7].sms_enabled);
  EXPECT_EQ(listed[4].updated_at, std::nullopt);
}

}  // namespace
}  // namespace quorvel::notification_catalogue_test
