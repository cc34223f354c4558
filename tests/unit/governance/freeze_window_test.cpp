// The management of freeze windows below HTTP: who may manage them, the checks of a new window
// and of a change in their order, and the activity metadata of a window.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "logic/access/system_roles.hpp"
#include "logic/governance/freeze_window.hpp"

namespace quorvel::logic::freeze_window_test {
namespace {

using namespace std::chrono_literals;

// Checks the rules for managing freeze windows by calling the logic functions directly: the right
// to manage, the activity metadata, and the validation of create and update requests. Validation
// turns a request into a value with typed ids and trimmed texts, or into an error whose text is
// compared word for word. When several things are wrong only the first is reported, so the cases
// with more than one fault pin the order of the checks.
Timestamp at(std::string_view text) { return *parse_rfc3339(text); }

// The guard answers members without the Team Admin role first; this rule stands behind it for
// whoever it admits, and it knows the role by its id alone.
TEST(FreezeWindowManagement, AdministratorsAndTheTeamAdminRoleOnly) {
  const Uuid custom = *Uuid::parse("7d0c7c1e-4b8f-4f6e-9d4b-2a6f3c9e1d10");
  struct Case {
    const char* name;
    AuthenticatedUser caller;
    bool manages;
  };
  // The last case sets is_admin just as the first does, so it is the system client's team id that
  // takes the right away.
  const std::vector<Case> cases = {
      {"administrator without roles", {.is_admin = true}, true},
      {"Team Admin", {.roles = {"Team Admin"}, .role_ids = {kTeamAdminRoleId}}, true},
      {"Team Admin spelled in lower case", {.roles = {"team admin"}, .role_ids = {kTeamAdminRoleId}},
       true},
      {"another role named Team Admin", {.roles = {"Team Admin"}, .role_ids = {custom}}, false},
      {"another role named TEAM ADMIN", {.roles = {"TEAM ADMIN"}, .role_ids = {custom}}, false},
      {"Requester", {.roles = {"Requester"}, .role_ids = {kRequesterRoleId}}, false},
      {"no roles", {}, false},
      {"system client marked admin", {.is_admin = true, .system_client_team_id = custom}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(may_manage_freeze_windows(c.caller), c.manages);
  }
}

TEST(FreezeWindowMetadata, TimesWithPlusZeroAndTheFractionDigitsTheyNeed) {
  // Berlin is an hour ahead of UTC on this date, yet the times below come out unshifted with
  // +00:00: the window's time zone has no part in them.
  db::FreezeWindowRow window{
      .id = Uuid::v4(),
      .team_id = *Uuid::parse("11111111-2222-4333-8444-555555555555"),
      .name = "Release freeze",
      .starts_at = at("2026-03-01T10:00:00Z"),
      .ends_at = at("2026-03-01T12:00:00.250Z"),
      .timezone = "Europe/Berlin",
      .recurrence = "NONE",
  };
  auto metadata = freeze_window_metadata(window);
  EXPECT_EQ(metadata["team_id"], "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(metadata["name"], "Release freeze");
  EXPECT_EQ(metadata["starts_at"], "2026-03-01T10:00:00+00:00");
  // The fraction follows the value: no digits for whole seconds, three for 250 milliseconds, six
  // for the single microsecond further down.
  EXPECT_EQ(metadata["ends_at"], "2026-03-01T12:00:00.250+00:00");
  // Without an environment the list is empty, not null, unlike the type and the reason.
  EXPECT_EQ(metadata["environment_ids"], nlohmann::json::array());
  EXPECT_TRUE(metadata["environment_type"].is_null());
  EXPECT_TRUE(metadata["reason"].is_null());

  const Uuid environment = Uuid::v4();
  window.environment_id = environment;
  window.environment_type = "production";
  window.reason = "Quarter close";
  // The sent offset does not survive: 08:30 at +02:00 is written as 06:30 in UTC.
  window.starts_at = at("2026-03-01T08:30:00.000001+02:00");
  metadata = freeze_window_metadata(window);
  EXPECT_EQ(metadata["starts_at"], "2026-03-01T06:30:00.000001+00:00");
  EXPECT_EQ(metadata["environment_ids"], nlohmann::json::array({environment.to_string()}));
  EXPECT_EQ(metadata["environment_type"], "production");
  EXPECT_EQ(metadata["reason"], "Quarter close");
}

TEST(FreezeWindowCreateChecks, RefusalsInOrder) {
  const std::string team = "11111111-2222-4333-8444-555555555555";
  // Valid as it stands, as the check after the table shows, so each refusal comes from what its
  // case changes.
  const CreateFreezeWindowRequest good{.name = " Freeze ",
                                       .environment_type = " production ",
                                       .starts_at = at("2026-03-01T10:00:00Z"),
                                       .ends_at = at("2026-03-01T12:00:00Z")};
  struct Case {
    const char* name;
    CreateFreezeWindowRequest request;
    std::string team;
    std::string failure;
  };
  // Works on a copy, so no change leaks from one case into the next.
  auto with = [&](auto change) {
    auto request = good;
    change(request);
    return request;
  };
  // The order is team id, presence of an environment, times, then the syntax of the environment
  // id. A blank id together with a blank type counts as no environment, but an empty id beside a
  // valid type passes the presence check and fails on its syntax.
  const std::vector<Case> cases = {
      // Every check fails here; the team id is reported first.
      {"bad team first",
       with([](auto& r) {
         r.environment_type.reset();
         r.ends_at = r.starts_at;
       }),
       "team", "invalid team_id"},
      {"no environment before the times",
       with([](auto& r) {
         r.environment_type = "  ";
         r.environment_id = " ";
         r.ends_at = r.starts_at;
       }),
       team, "environmentId or environmentType is required"},
      {"equal times", with([](auto& r) { r.ends_at = r.starts_at; }), team,
       "endsAt must be after startsAt"},
      {"times before the environment id's syntax",
       with([](auto& r) {
         r.environment_id = "";
         r.ends_at = r.starts_at - 1s;
       }),
       team, "endsAt must be after startsAt"},
      {"empty environment id beside a type", with([](auto& r) { r.environment_id = ""; }), team,
       "invalid environment_id"},
      {"one microsecond is long enough",
       with([](auto& r) { r.ends_at = r.starts_at + std::chrono::microseconds(1); }), team, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_create_freeze_window(c.request, c.team, Uuid::v4());
    if (c.failure.empty()) {
      EXPECT_TRUE(checked.has_value());
    } else {
      // Stops here on an unexpected success, because there would be no error to read on the next
      // line.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().text(), c.failure);
    }
  }

  const Uuid creator = Uuid::v4();
  // The request leaves out the time zone, the recurrence and the reason: the first two are filled
  // in as UTC and NONE, the reason stays absent.
  auto stored = validate_create_freeze_window(good, team, creator);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Freeze");
  EXPECT_EQ(stored->environment_type, "production");
  EXPECT_EQ(stored->environment_id, std::nullopt);
  EXPECT_EQ(stored->timezone, "UTC");
  EXPECT_EQ(stored->recurrence, "NONE");
  EXPECT_EQ(stored->reason, std::nullopt);
  EXPECT_TRUE(stored->active);
  EXPECT_EQ(stored->created_by, creator);
}

TEST(FreezeWindowUpdateChecks, WindowIdThenEnvironmentId) {
  const std::string id = "11111111-2222-4333-8444-555555555555";
  auto bad_both = validate_update_freeze_window({.environment_id = "x"}, "nope");
  ASSERT_FALSE(bad_both);
  EXPECT_EQ(bad_both.error().text(), "invalid freeze_window_id");
  // An empty environment id is refused, not taken as a request to clear the environment.
  auto bad_environment = validate_update_freeze_window({.environment_id = ""}, id);
  ASSERT_FALSE(bad_environment);
  EXPECT_EQ(bad_environment.error().text(), "invalid environment_id");
  // Braced and urn forms are ids too; texts are trimmed, the time zone is kept as sent.
  const Uuid environment = Uuid::v4();
  auto change = validate_update_freeze_window(
      {.name = "  Renamed ", .environment_id = "urn:uuid:" + environment.to_string(),
       .timezone = " Mars/Olympus ", .reason = "  "},
      id);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->change.name, "Renamed");
  EXPECT_EQ(change->change.environment_id, environment);
  EXPECT_EQ(change->change.timezone, " Mars/Olympus ");
  // A blank reason that was sent becomes an empty text, while a field that was not sent, such as
  // starts_at, stays without a value. Turning the blank into no value would make the two cases
  // look alike.
  EXPECT_EQ(change->change.reason, "");
  EXPECT_EQ(change->change.starts_at, std::nullopt);
}

}  // namespace
}  // namespace quorvel::logic::freeze_window_test
