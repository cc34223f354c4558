// The SSO enforcement switch on its transaction: who counts as the local administrator that
// switching it on needs, what a refusal leaves, the activity of every update, and the switch
// racing a demotion of that administrator. With the administration check of the SSO handlers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "database/identity/sso_settings.hpp"
#include "database/transaction.hpp"
#include "db/identity/sso/sso_fixture.hpp"
#include "logic/identity/sso/sso_provider_tx.hpp"
#include "logic/identity/user_tx.hpp"
#include "rest/identity/sso/sso_admin.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::sso_settings_test {
namespace {

using namespace std::chrono_literals;

// Arranges user rows by SQL, calls the switch through update(), and reads back both the stored
// setting and the activity log, so a test can tell that the two changed together or not at all.
// The tests of races open transactions by hand instead, because update() ends its own.
class SsoSettingsTest : public SsoDatabaseTest {
 protected:
  // Runs the switch in a transaction of its own. A refusal skips the commit, so the transaction is
  // dropped and takes its writes with it. The value is the state that was set: update(false)
  // succeeds with false, and has_value() alone tells a refusal.
  Result<bool> update(bool enforce) {
    auto tx = pool_->begin().value();
    auto stored = logic::update_sso_settings_tx(tx, activities_, enforce, actor_);
    if (stored) {
      EXPECT_TRUE(tx.commit().has_value());
    }
    return stored;
  }

  // Yields "true" or "false" from the text cast. The query has no WHERE clause because the table
  // is meant to hold a single row.
  std::string enforced() { return scalar("SELECT enforce_sso::text FROM sso_settings"); }

  std::vector<db::ActivityLog> updates() { return activities_of("sso", "sso_settings_updated"); }

  // Waits until some statement of the database waits on a lock.
  void await_lock_wait() {
    // Polls up to 500 times at 10 ms, about five seconds, and then returns without a failure.
    // Callers therefore check afterwards that their future is still pending. Any lock wait in this
    // database ends the loop, so only the statement under test should be waiting.
    for (int i = 0; i < 500 && count("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                     "current_database() AND wait_event_type = 'Lock'") == 0;
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  // The acting administrator signs in through SSO only: it never counts as local.
  db::User caller_ = add_sso_admin("caller");
  // Copies from caller_, so it has to stay declared after it: members are initialised in the order
  // of declaration.
  logic::ActingUser actor_{caller_.id, caller_.username};
};

TEST_F(SsoSettingsTest, SwitchingOnNeedsAnEnabledLocalAdministratorWithAPassword) {
  struct Case {
    std::string name;
    std::string make;  // turns the user $1, an enabled manual administrator, into the case
    bool counts;
  };
  // The statements all run with the user's id as their one parameter. The first case needs no
  // change, so it is a SELECT that merely accepts $1.
  const std::vector<Case> cases = {
      {"manual administrator", "SELECT $1::uuid", true},
      {"administrator of NULL source", "UPDATE users SET admin_source = NULL WHERE id = $1", true},
      {"made administrator by SSO", "UPDATE users SET admin_source = 'sso' WHERE id = $1", false},
      {"without a password", "UPDATE users SET password_hash = NULL WHERE id = $1", false},
      {"system account", "UPDATE users SET auth_source = 'system' WHERE id = $1", false},
      {"disabled", "UPDATE users SET enabled = FALSE WHERE id = $1", false},
      {"not an administrator",
       "UPDATE users SET is_admin = FALSE, admin_source = NULL WHERE id = $1", false},
      {"shadow user of a system client",
       "INSERT INTO system_clients (id, team_id, name, expires_at) SELECT $1, id, 'ci', now() + "
       "interval '1 day' FROM teams LIMIT 1",
       false},
  };
  // The last case takes its team_id from this row. With no team its INSERT ... SELECT would add
  // nothing, and the user would still count as a local administrator.
  add_team("Payments");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Users of earlier cases stay in the table. Without this the administrator of the first case
    // would still satisfy the check in the third and turn its refusal into a success.
    run("UPDATE users SET is_admin = FALSE, admin_source = NULL WHERE id <> $1", caller_.id);
    run("DELETE FROM system_clients");
    // An accepted case leaves enforcement on, while a refused one expects to read "false", so the
    // start has to be the same for both.
    run("UPDATE sso_settings SET enforce_sso = FALSE");
    const long before = activity_count();
    // The counter gives local-0, local-1 and so on, since the users of earlier cases still hold
    // their names.
    const db::User user = add_user("local-" + std::to_string(n++), true);
    run(c.make, user.id);

    auto outcome = update(true);
    if (c.counts) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
      EXPECT_TRUE(*outcome);
      EXPECT_EQ(enforced(), "true");
      EXPECT_EQ(activity_count(), before + 1);
    } else {
      ASSERT_FALSE(outcome.has_value());
      // A refusal has to name its reason and leave both the setting and the log as they were.
      EXPECT_EQ(outcome.error(), ServiceError(ErrorKind::EnforceSsoRequiresLocalAdmin));
      EXPECT_EQ(enforced(), "false");
      EXPECT_EQ(activity_count(), before);
    }
  }
}

TEST_F(SsoSettingsTest, EveryUpdateIsRecordedAndSwitchingOffNeedsNoLocalAdministrator) {
  const db::User local = add_user("local", true);
  ASSERT_EQ(update(true).value(), true);
  ASSERT_EQ(update(true).value(), true);  // checked again, recorded again
  // Demotes by plain SQL, because the logic layer would refuse to take away this administrator
  // while enforcement is on.
  run("UPDATE users SET is_admin = FALSE, admin_source = NULL WHERE id = $1", local.id);
  // Enforcement is already on here, yet the request is refused: the check applies to each request
  // for true, not just to a change from off to on.
  EXPECT_FALSE(update(true).has_value());
  ASSERT_EQ(update(false).value(), false);

  const auto records = updates();
  // Four calls, three records: the refused one left none. That is also why the last record has
  // true as its previous value.
  ASSERT_EQ(records.size(), 3u);
  struct Expected {
    std::string description;
    bool enforce;
    bool previous;
  };
  // Listed in the order of the calls and compared by index, so updates() has to yield the oldest
  // record first.
  const std::vector<Expected> expected = {{"SSO enforcement set to true", true, false},
                                          {"SSO enforcement set to true", true, true},
                                          {"SSO enforcement set to false", false, true}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].entity_type, "sso_settings");
    EXPECT_EQ(records[i].actor_id, caller_.id);
    EXPECT_EQ(records[i].actor_name, "caller");
    EXPECT_EQ(records[i].description, expected[i].description);
    EXPECT_EQ(*records[i].metadata, (nlohmann::json{{"enforce_sso", expected[i].enforce},
                                                    {"previous_enforce_sso", expected[i].previous}}));
  }
}

TEST_F(SsoSettingsTest, AMissingRowReadsAsOffAndTheNextUpdateCreatesIt) {
  run("DELETE FROM sso_settings");
  EXPECT_EQ(logic::read_sso_enforcement(pool_).value(), false);
  // Creates the row although no local administrator exists yet; only switching on asks for one.
  ASSERT_EQ(update(false).value(), false);
  EXPECT_EQ(enforced(), "false");
  add_user("local", true);
  ASSERT_EQ(update(true).value(), true);
  EXPECT_EQ(logic::read_sso_enforcement(pool_).value(), true);
  // The second update changed the created row and did not add another.
  EXPECT_EQ(count("SELECT count(*) FROM sso_settings"), 1);
}

// The switch and a demotion of the only local administrator, in both orders: whichever comes
// second sees what the first committed, so enforcement never commits on an administrator that
// a concurrent demotion took away.
TEST_F(SsoSettingsTest, EnforcementAndADemotionOfTheLocalAdministratorRunOneAfterTheOther) {
  const db::User local = add_user("local", true);
  // Goes through the logic function and not plain SQL, because its locking and its own check are
  // half of what is tested.
  auto demote = [&](db::Tx& tx) {
    return logic::revoke_user_sessions(tx, db::UserUpdate{.id = local.id, .is_admin = false});
  };

  // The demotion first: the switch waits for it and then finds no local administrator.
  {
    auto demotion = pool_->begin().value();
    ASSERT_TRUE(demote(demotion).has_value());
    // The async policy forces a thread of its own. A deferred task would start only at get(),
    // after the commit, and there would be no race.
    auto enforcing = std::async(std::launch::async, [&] { return update(true); });
    await_lock_wait();
    // Confirms that the switch is really blocked, as the lock wait above may have given up
    // silently.
    EXPECT_EQ(enforcing.wait_for(100ms), std::future_status::timeout);
    // Has to come before get(), which would otherwise wait for a thread that itself waits for this
    // transaction.
    ASSERT_TRUE(demotion.commit().has_value());
    auto outcome = enforcing.get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), ServiceError(ErrorKind::EnforceSsoRequiresLocalAdmin));
    EXPECT_EQ(enforced(), "false");
  }

  // The switch first: the demotion waits for its commit and is then refused, as it would be
  // under enforcement.
  run("UPDATE users SET is_admin = TRUE, admin_source = 'manual' WHERE id = $1", local.id);
  {
    // Opened by hand, because update() would commit at once and leave the demotion nothing to wait
    // for.
    auto enforcing = pool_->begin().value();
    ASSERT_EQ(logic::update_sso_settings_tx(enforcing, activities_, true, actor_).value(), true);
    auto demoting = std::async(std::launch::async, [&] {
      auto tx = pool_->begin().value();
      auto outcome = demote(tx);
      if (outcome) {
        EXPECT_TRUE(tx.commit().has_value());
      }
      return outcome.has_value();
    });
    await_lock_wait();
    EXPECT_EQ(demoting.wait_for(100ms), std::future_status::timeout);
    ASSERT_TRUE(enforcing.commit().has_value());
    EXPECT_FALSE(demoting.get());
    EXPECT_EQ(enforced(), "true");
    // The refused demotion changed neither the flag nor its source.
    EXPECT_EQ(admin_of(local.id), "true/manual");
  }
}

class SsoAdminCheckTest : public SsoDatabaseTest {
 protected:
  // The check gets the fixture's own pool, so the denials it records land where denies_of() looks
  // for them.
  SsoAdminCheckTest() { app_.pool = pool_; }

  // The check's answer for a request of `caller` (none: not authenticated): 200 when it passes.
  std::pair<unsigned, std::string> check(const std::optional<logic::AuthenticatedUser>& caller) {
    http::Request request;
    request.method = "PUT";
    request.path = "/api/v1/sso/settings";
    http::RequestContext context(request, app_);
    // Without this extension the context is that of a request nobody signed in for, which gives
    // 401 and not 403.
    if (caller) context.set_extension(*caller);
    auto outcome = rest::require_sso_admin(context);
    if (outcome) {
      EXPECT_EQ(outcome->user_id, caller->user_id);
      return {200, ""};
    }
    return {outcome.error().status_code(), std::string(outcome.error().error_name()) + ": " +
                                               outcome.error().message()};
  }

  // Filters by actor, so that the denials of one case are not counted in another.
  std::vector<db::ActivityLog> denies_of(const Uuid& user) {
    db::ActivitySearch search;
    search.actor_id = user;
    search.activity_types = std::vector<std::string>{"policy_deny"};
    return activities_.search_activities(search).value();
  }

  app::AppState app_;
};

TEST_F(SsoAdminCheckTest, OnlyAdministratorsPassAndEveryOtherCallerIsRecorded) {
  const db::User admin = add_user("root", true);
  const db::User plain = add_user("plain");
  const db::User team_admin = add_user("team-admin");
  const Uuid client = add_system_client_shadow_admin("ci");
  const std::pair<unsigned, std::string> forbidden{403, "forbidden: Admin access required"};

  EXPECT_EQ(check(std::nullopt),
            (std::pair<unsigned, std::string>{401, "unauthorized: User authentication not found"}));
  EXPECT_EQ(check(logic::AuthenticatedUser{.user_id = admin.id, .username = "root", .is_admin = true}),
            (std::pair<unsigned, std::string>{200, ""}));
  EXPECT_TRUE(denies_of(admin.id).empty());

  struct Case {
    std::string name;
    logic::AuthenticatedUser caller;
    std::string actor_kind;
  };
  // The second case leaves is_admin unset and holds only a role with "Admin" in its name, which
  // must not open the SSO settings.
  const std::vector<Case> cases = {
      {"a user", {.user_id = plain.id, .username = "plain"}, "user"},
      {"a user holding the Team Admin role",
       {.user_id = team_admin.id,
        .username = "team-admin",
        .roles = {"Team Admin"},
        .role_ids = {Uuid::parse("00000000-0000-0000-0000-000000000003").value()}},
       "user"},
      {"a system client", {.user_id = client, .username = "ci", .system_client_team_id = Uuid::v4()},
       "system_client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.caller), forbidden);
    const auto denies = denies_of(c.caller.user_id);
    ASSERT_EQ(denies.size(), 1u);
    EXPECT_EQ(denies[0].entity_type, "sso");
    EXPECT_EQ(denies[0].metadata->at("action"), "manage_sso");
    EXPECT_EQ(denies[0].metadata->at("reason"), "admin_access_required");
    EXPECT_EQ(denies[0].metadata->at("source"), "handler");
    EXPECT_EQ(denies[0].metadata->at("actor_kind"), c.actor_kind);
  }

  // A refusal that cannot be recorded is answered alike.
  const db::User unrecorded = add_user("unrecorded");
  database_.refuse_connections(true);
  EXPECT_EQ(check(logic::AuthenticatedUser{.user_id = unrecorded.id, .username = "unrecorded"}),
            forbidden);
  // Connections have to be allowed again before the next line, whose search needs one itself. Its
  // empty result shows that the denial was really lost and the 403 did not depend on it.
  database_.refuse_connections(false);
  EXPECT_TRUE(denies_of(unrecorded.id).empty());
}

}  // namespace
}  // namespace quorvel::testing::sso_settings_test
