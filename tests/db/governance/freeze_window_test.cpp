// Which stored window covers a change, and what the freeze check records for whom.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "database/audit/activity_log.hpp"
#include "db/feature_fixture.hpp"
#include "logic/access/system_roles.hpp"
#include "logic/governance/freeze.hpp"

namespace quorvel::freeze_window_test {
namespace {

// value() throws on text that is not a valid timestamp, so a typo in a test fails there and does
// not compare against a wrong instant.
Timestamp at(std::string_view text) { return parse_rfc3339(text).value(); }

// Windows are written straight into the table, so a test can combine environment, type and active
// flag freely without going through a service.
class FreezeWindowTest : public testing::FeatureDatabaseTest {
 protected:
  // A window may name an environment, a type, or both. The times are passed as text and cast by
  // the database, so each literal needs its own zone.
  Uuid add_window(const std::string& name, std::optional<Uuid> environment,
                  std::optional<std::string> type, std::string_view starts, std::string_view ends,
                  bool active = true) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO change_freeze_windows (id, team_id, name, environment_id, environment_type, "
        "starts_at, ends_at, active) VALUES ($1, $2, $3, $4, $5, $6::timestamptz, "
        "$7::timestamptz, $8)",
        id, team_, name, environment, type, std::string(starts), std::string(ends), active);
    return id;
  }

  // The type is set in a second step because the helper that adds an environment takes only a team
  // and a name.
  Uuid environment_of_type(const std::string& name, const std::string& type) {
    const Uuid id = add_environment(team_, name);
    run("UPDATE environments SET environment_type = $2 WHERE id = $1", id, type);
    return id;
  }

  // Gives the name of the covering window, or nothing when none covers. A failed load also returns
  // nothing, but it fails the test first, so the two cannot be confused.
  std::optional<std::string> covering(const Uuid& environment, std::string_view instant) {
    auto window = logic::load_active_freeze_windows(*pool_, team_, environment, at(instant));
    EXPECT_TRUE(window.has_value());
    if (!window || !*window) return std::nullopt;
    return (*window)->name;
  }

  // Initialised after the base class, so the database is ready when the team is added.
  Uuid team_ = add_team("freezers");
  db::ActivityLogRepository activities_{pool_};
};

// Each window that must not match is open at some instant asked about below, so dropping one of
// the filters would let it in.
TEST_F(FreezeWindowTest, MatchesByEnvironmentOrTypeAndTakesTheEarliestStart) {
  const Uuid production = environment_of_type("prod", "Production");
  const Uuid staging = environment_of_type("staging", "Staging");
  // Its type says Staging although it names the production environment. It is open at noon and
  // starts before "by type", so matching it by type would make it a rival for staging.
  add_window("by id", production, std::string("Staging"), "2030-01-01T00:00:00Z",
             "2030-01-02T00:00:00Z");
  // The odd letter case shows that types are compared without regard to case.
  add_window("by type", std::nullopt, std::string("sTAGING"), "2030-01-01T06:00:00Z",
             "2030-01-03T00:00:00Z");
  // Over by 04:00, so at noon this window no longer covers anything.
  add_window("earlier by type", std::nullopt, std::string("staging"), "2030-01-01T03:00:00Z",
             "2030-01-01T04:00:00Z");
  // Open at every instant asked about and starting first of all, so it would win for staging if
  // the active flag were ignored.
  add_window("inactive", staging, std::nullopt, "2029-01-01T00:00:00Z", "2031-01-01T00:00:00Z",
             false);
  const Uuid other_team = add_team("others");
  // Has the type of the production environment but belongs to another team, so a query without the
  // team filter would return it.
  run("INSERT INTO change_freeze_windows (team_id, name, environment_type, starts_at, ends_at) "
      "VALUES ($1, 'foreign', 'Production', '2029-01-01', '2031-01-01')",
      other_team);

  // A window naming an environment is never matched through its type.
  EXPECT_EQ(covering(production, "2030-01-01T12:00:00Z"), "by id");
  EXPECT_EQ(covering(staging, "2030-01-01T12:00:00Z"), "by type");
  // Before the later type window starts only the earlier one covers.
  EXPECT_EQ(covering(staging, "2030-01-01T03:30:00Z"), "earlier by type");
  // At 02:00 neither type window has started. Only "by id" and the inactive one are open, and
  // neither may cover staging.
  EXPECT_EQ(covering(staging, "2030-01-01T02:00:00Z"), std::nullopt);
  // An environment that does not exist is covered by nothing; it is not an error.
  EXPECT_EQ(covering(Uuid::v4(), "2030-01-01T12:00:00Z"), std::nullopt);
}

// Walks through the four outcomes in turn: refused for the role, refused for the reason,
// overridden, and no window at all. The records add up over the test, so the order of the steps
// matters for the last count.
TEST_F(FreezeWindowTest, OverrideAndBlockAreRecordedBeforeTheChange) {
  const Uuid environment = environment_of_type("prod", "Production");
  const Uuid flag = add_feature(team_, "checkout");
  // Spans decades so that now() falls inside it whenever the test runs.
  const Uuid window = add_window("holidays", environment, std::nullopt, "2020-01-01T00:00:00Z",
                                 "2099-01-01T00:00:00Z");
  const Uuid admin_id = add_user("lead");
  const Uuid requester_id = add_user("dev");
  const logic::FreezeTarget target{team_, environment, flag, "checkout"};
  const logic::AuthenticatedUser team_admin{
      .user_id = admin_id,
      .username = "lead",
      .roles = {"Team Admin"},
      .role_ids = {logic::kTeamAdminRoleId}};
  const logic::AuthenticatedUser requester{.user_id = requester_id,
                                           .username = "dev",
                                           .roles = {"Requester"},
                                           .role_ids = {logic::kRequesterRoleId}};

  // Anyone else is refused whatever reason they give; the refusal is recorded.
  auto blocked = logic::apply_freeze_override(*pool_, activities_, target, requester,
                                              std::string("a good reason"), now());
  ASSERT_FALSE(blocked);
  // The error is either a block or a service error. Checking which one comes first, as std::get
  // throws on the wrong alternative.
  ASSERT_TRUE(std::holds_alternative<logic::FreezeBlocked>(blocked.error()));
  EXPECT_EQ(logic::freeze_blocked_message(std::get<logic::FreezeBlocked>(blocked.error())),
            "Change blocked by active freeze window 'holidays'");
  EXPECT_EQ(scalar("SELECT description FROM activity_log WHERE activity_type = 'freeze_blocked'"),
            "Change blocked for feature 'checkout' during freeze 'holidays'");
  // The reason the requester gave is not kept in the record of the refusal.
  EXPECT_EQ(scalar("SELECT metadata->>'override_reason' IS NULL FROM activity_log "
                   "WHERE activity_type = 'freeze_blocked'"),
            "t");

  // A Team Admin needs a reason; a short one records nothing.
  auto short_reason = logic::apply_freeze_override(*pool_, activities_, target, team_admin,
                                                   std::string("  why "), now());
  ASSERT_FALSE(short_reason);
  // "  why " has six characters as sent but three once trimmed, so the length is measured after
  // trimming.
  EXPECT_EQ(std::get<ServiceError>(short_reason.error()).text(),
            "freeze override reason must be at least 5 characters");
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE activity_type = 'freeze_override'"), 0);

  auto passed = logic::apply_freeze_override(*pool_, activities_, target, team_admin,
                                             std::string("  hotfix 42 "), now());
  ASSERT_TRUE(passed) << "override refused";
  ASSERT_TRUE(passed->has_value());
  EXPECT_EQ((*passed)->reason, "hotfix 42");
  EXPECT_EQ((*passed)->window_id, window);
  // The whole text is compared, so the order of keys counts. They stand shortest first, which is
  // how jsonb prints them, and a new key has to be placed by its length.
  EXPECT_EQ(scalar("SELECT metadata::text FROM activity_log WHERE id = $1", (*passed)->activity_id),
            R"({"team_id": ")" + team_.to_string() + R"(", "feature_id": ")" + flag.to_string() +
                R"(", "feature_key": "checkout", "environment_id": ")" + environment.to_string() +
                R"(", "override_reason": "hotfix 42", )" + R"("freeze_window_id": ")" +
                window.to_string() + R"(", "freeze_window_name": "holidays"})");
  EXPECT_EQ(scalar("SELECT actor_name || ' / ' || description FROM activity_log WHERE id = $1",
                   (*passed)->activity_id),
            "lead / Change freeze override used for feature 'checkout' during 'holidays'");

  // Outside any window nothing is read or written, not even a bad reason.
  const Uuid free_environment = environment_of_type("dev", "Development");
  auto free =
      logic::apply_freeze_override(*pool_, activities_, {team_, free_environment, flag, "checkout"},
                                   requester, std::string("x"), now());
  ASSERT_TRUE(free);
  // Success with an empty value means that no override was needed. The one-letter reason and the
  // plain requester would both be refused inside a window.
  EXPECT_FALSE(free->has_value());
  // One record for the block and one for the override. The short reason and the free environment
  // added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log"), 2);
}

}  // namespace
}  // namespace quorvel::freeze_window_test
