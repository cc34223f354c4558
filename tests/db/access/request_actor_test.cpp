// The caller behind a request as the policy names it (person or system client, told apart only
// by the system-client table), and the handler denies recorded under that name, also when the
// lookup or the write fails.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/audit/activity_log.hpp"
#include "db/feature_fixture.hpp"
#include "logic/access/request_actor.hpp"
#include "support/log_capture.hpp"

namespace quorvel::request_actor_test {
namespace {

using logic::ActorKind;
using logic::AuthenticatedUser;
using logic::ResourceKind;

// Each test needs a team before it can add a system client, so the fixture makes one while it is
// built. Callers come from the two helpers, and results are read back through the activity log.
class RequestActorTest : public testing::FeatureDatabaseTest {
 protected:
  AuthenticatedUser person(const std::string& name, bool admin,
                           std::vector<std::string> roles = {}) {
    // add_user() writes the row and gives the id, so the caller record and the users table agree.
    // Nothing is put into system_clients, which is what makes this caller a person.
    return AuthenticatedUser{
        .user_id = add_user(name), .username = name, .roles = std::move(roles), .is_admin = admin};
  }

  // A system client and its user row, which shares its id. Its caller record claims the
  // administrator flag, which must never count.
  AuthenticatedUser system_client(const std::string& name) {
    // One id serves both inserts, so a lookup of the caller's user id in system_clients finds the
    // row.
    const Uuid id = Uuid::v4();
    run("INSERT INTO system_clients (id, team_id, name, expires_at) VALUES ($1, $2, $3, "
        "now() + interval '1 day')",
        id, team_, name);
    run("INSERT INTO users (id, username, first_name, last_name, email, auth_source) "
        "VALUES ($1, $2, '', '', $3, 'system')",
        id, name, name + "@clients.invalid");
    return AuthenticatedUser{.user_id = id, .username = name, .is_admin = true};
  }

  // Goes through the repository's own search and keeps only the policy_deny type, so other
  // activity cannot disturb the counts in the tests.
  std::vector<db::ActivityLog> denies() {
    return db::ActivityLogRepository(pool_)
        .search_activities(
            db::ActivitySearch{.activity_types = std::vector<std::string>{"policy_deny"}})
        .value();
  }

  // This initializer runs when the fixture is constructed, after the base class and before
  // SetUp().
  Uuid team_ = add_team("ops");
};

TEST_F(RequestActorTest, SystemClientTableDecidesTheKindAndSystemClientsAreNeverAdmins) {
  const auto admin = person("root", true, {"Approver"});
  auto actor = logic::build_policy_actor(*pool_, admin);
  ASSERT_TRUE(actor) << actor.error().debug();
  // A person's own administrator flag and roles must come through unchanged, so the whole actor is
  // compared.
  EXPECT_EQ(*actor, (logic::PolicyActor{.role_names = {"Approver"},
                                        .name = "root",
                                        .actor_id = admin.user_id,
                                        .admin = true,
                                        .kind = ActorKind::User}));

  const auto robot = system_client("robot");
  actor = logic::build_policy_actor(*pool_, robot);
  ASSERT_TRUE(actor) << actor.error().debug();
  EXPECT_EQ(actor->kind, ActorKind::SystemClient);
  // The caller record says is_admin = true, so false here can only come from the flag being
  // dropped for this kind.
  EXPECT_FALSE(actor->admin);
  EXPECT_EQ(actor->actor_id, robot.user_id);

  // With the table gone under its old name the lookup fails. Even a real person then gets an
  // error, not a guess at the kind.
  run("ALTER TABLE system_clients RENAME TO system_clients_elsewhere");
  actor = logic::build_policy_actor(*pool_, admin);
  ASSERT_FALSE(actor);
  EXPECT_EQ(actor.error().kind(), ErrorKind::DatabaseError);
}

TEST_F(RequestActorTest, DeniesNameTheCallerByKindAndFallBackToAPersonWhenTheLookupFails) {
  const auto robot = system_client("robot");
  const Uuid flag = Uuid::v4();
  // The call hands back no result to check, so the outcome is read from the log.
  logic::record_request_deny("emergency_override", "team_admin_required", pool_, robot,
                             ResourceKind::Feature, flag, std::nullopt);
  auto recorded = denies();
  // An assertion, since the lines below index the first record.
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].entity_type, "feature");
  EXPECT_EQ(recorded[0].entity_id, flag.to_string());
  EXPECT_EQ(recorded[0].actor_id, robot.user_id);
  EXPECT_EQ(recorded[0].metadata->at("actor_kind"), "system_client");
  EXPECT_EQ(recorded[0].metadata->at("reason"), "team_admin_required");
  EXPECT_EQ(recorded[0].description,
            "Policy deny for action 'emergency_override' on resource 'feature' (" +
                flag.to_string() + "): team_admin_required");

  // Without the system-client table the same caller is recorded as the person it claims.
  run("ALTER TABLE system_clients RENAME TO system_clients_elsewhere");
  // The failed lookup must not lose the deny: a second record is still written, this time with
  // kind "user".
  logic::record_request_deny("emergency_override", "team_admin_required", pool_, robot,
                             ResourceKind::Feature, Uuid::v4(), std::nullopt);
  recorded = denies();
  ASSERT_EQ(recorded.size(), 2u);
  std::vector<std::string> kinds;
  for (const auto& record : recorded) kinds.push_back(record.metadata->at("actor_kind"));
  // Sorting makes the check independent of the order in which the search returns the two records.
  std::ranges::sort(kinds);
  EXPECT_EQ(kinds, (std::vector<std::string>{"system_client", "user"}));
}

TEST_F(RequestActorTest, AFailedDenyWriteIsOnlyLogged) {
  const auto member = person("member", false);
  // Only the log table is moved. The caller lookup still works, so the write is the step that
  // fails.
  run("ALTER TABLE activity_log RENAME TO activity_log_elsewhere");
  // Must exist before the call, or the message would be written with nobody capturing it.
  testing::LogCapture logs;
  logic::record_request_deny("stage_change_role", "role_not_permitted", pool_, member,
                             ResourceKind::Stage, Uuid::v4(), std::nullopt);
  bool logged = false;
  for (const auto& record : logs.records()) {
    // One matching record is enough. Only the start is compared, as the rest of the message may
    // vary.
    logged = logged || record.message.starts_with("Failed to record handler deny audit log: ");
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace quorvel::request_actor_test
