// While SSO is enforced, the last enabled local administrator with a password stays one: every
// change that could take it away (an administrator's demotion or disable, a SCIM deactivation,
// deletion or relink as inactive) is refused with the switch's own error and changes nothing;
// with enforcement off, or another such administrator left, the same changes pass. Two
// demotions of the last two at once: exactly one passes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "database/transaction.hpp"
#include "db/identity/sso/sso_fixture.hpp"
#include "logic/identity/scim/scim_user_tx.hpp"
#include "logic/identity/user_tx.hpp"

namespace quorvel::testing::local_admin_guard_test {
namespace {

using namespace std::chrono_literals;

class LocalAdminGuardTest : public SsoDatabaseTest {
 protected:
  LocalAdminGuardTest() {
    corp_ = provider("corp");
    // An administrator made by SSO remains throughout: the last-administrator guard never
    // refuses, only enforcement can.
    add_sso_admin("idp-admin");
    // The seeded administrator of the fixture's database, if any, is not a local one here.
    run("UPDATE users SET is_admin = FALSE, admin_source = NULL WHERE username = 'admin'");
  }

  logic::ScimCaller caller() const {
    return {.provider_slug = corp_.slug, .provider_id = corp_.id, .token_id = Uuid::v4()};
  }

  void enforce(bool on) {
    run("INSERT INTO sso_settings (id, enforce_sso) VALUES (TRUE, $1) ON CONFLICT (id) DO UPDATE "
        "SET enforce_sso = EXCLUDED.enforce_sso",
        on);
  }

  using Change = std::function<Result<void>(db::Tx&, const Uuid&)>;

  // Runs the change in a transaction of its own, committed when it passes.
  Result<void> apply(const Change& change, const Uuid& user) {
    auto tx = pool_->begin().value();
    auto outcome = change(tx, user);
    if (outcome) {
      EXPECT_TRUE(tx.commit().has_value());
    }
    return outcome;
  }

  // What the guard protects, and what a refused SCIM write must leave as it was.
  std::string state_of(const Uuid& user) {
    return scalar("SELECT concat_ws('|', u.is_admin, u.enabled, COALESCE(u.admin_source, 'NULL'), "
                  "COALESCE((SELECT concat_ws('/', s.active, s.deleted_at IS NULL) FROM scim_users "
                  "s WHERE s.user_id = u.id), 'unlinked')) FROM users u WHERE u.id = $1",
                  user);
  }

  // A SCIM write's outcome as a service result: the switch's refusal becomes its error kind.
  static Result<void> as_service(const logic::ScimResult<void>& outcome) {
    if (outcome) return {};
    const logic::ScimError enforced{409, std::nullopt,
                                    "Enforcing SSO requires at least one enabled administrator "
                                    "who was not granted admin by SSO and has a password",
                                    std::nullopt};
    if (outcome.error() == enforced) {
      return fail(ServiceError(ErrorKind::EnforceSsoRequiresLocalAdmin));
    }
    ADD_FAILURE() << "SCIM error " << outcome.error().status << " " << outcome.error().detail;
    return fail(ServiceError::invalid_input(outcome.error().detail));
  }

  struct Path {
    std::string name;
    std::function<void(const Uuid&)> prepare;  // links the user as the path needs
    Change change;
  };

  std::vector<Path> paths() {
    auto user_change = [this](logic::UserChanges changes) -> Change {
      return [this, changes](db::Tx& tx, const Uuid& user) -> Result<void> {
        auto updated = logic::update_user_in_transaction(tx, activities_, user, changes, {});
        if (!updated) return fail(std::move(updated.error()));
        return {};
      };
    };
    auto live_link = [this](const Uuid& user) { link_scim(user, corp_); };
    auto deleted_link = [this](const Uuid& user) { link_scim(user, corp_, true); };
    auto nothing = [](const Uuid&) {};
    return {
        {"administrator demotes", nothing, user_change({.is_admin = false})},
        {"administrator disables", nothing, user_change({.enabled = false})},
        {"SCIM patch deactivates", live_link,
         [this](db::Tx& tx, const Uuid& user) {
           const auto who = caller();
           const json::Json body = {
               {"schemas", {"urn:ietf:params:scim:api:messages:2.0:PatchOp"}},
               {"Operations", {{{"op", "replace"}, {"path", "active"}, {"value", false}}}}};
           auto updated = logic::update_scim_user_tx({tx, activities_, who}, user,
                                                     logic::ScimUserBodyKind::Patch, body);
           return as_service(updated ? logic::ScimResult<void>()
                                     : std::unexpected(updated.error()));
         }},
        {"SCIM deletes", live_link,
         [this](db::Tx& tx, const Uuid& user) {
           const auto who = caller();
           return as_service(logic::delete_scim_user_tx({tx, activities_, who}, user, now()));
         }},
        {"SCIM creates it again inactive", deleted_link,
         [this](db::Tx& tx, const Uuid& user) {
           const auto who = caller();
           const std::string email = scalar("SELECT email FROM users WHERE id = $1", user);
           auto created = logic::create_scim_user_tx(
               {tx, activities_, who},
               logic::ScimUserValues{.user_name = user.to_string(),
                                     .given_name = "Given",
                                     .family_name = "Family",
                                     .emails = {logic::ScimEmail{email, "work", true}},
                                     .active = false});
           return as_service(created ? logic::ScimResult<void>()
                                     : std::unexpected(created.error()));
         }},
    };
  }

  db::SsoProvider corp_;
  int made_ = 0;

  db::User local_admin() { return add_user("local-" + std::to_string(made_++), true); }
};

TEST_F(LocalAdminGuardTest, EveryPathKeepsTheLastLocalAdministratorUnderEnforcement) {
  struct Situation {
    std::string name;
    bool enforced;
    std::function<void()> others;  // who else there is, or what became of the switch
    bool refused;
  };
  const std::vector<Situation> situations = {
      {"enforced, no other local administrator", true, [] {}, true},
      {"enforced, the others do not count", true,
       [this] {
         const db::User sso = local_admin();
         run("UPDATE users SET admin_source = 'sso' WHERE id = $1", sso.id);
         const db::User passwordless = local_admin();
         run("UPDATE users SET password_hash = NULL WHERE id = $1", passwordless.id);
         const db::User disabled = local_admin();
         run("UPDATE users SET enabled = FALSE WHERE id = $1", disabled.id);
       },
       true},
      {"enforced, another local administrator", true, [this] { local_admin(); }, false},
      {"not enforced", false, [] {}, false},
      {"no settings row (reads as off)", true, [this] { run("DELETE FROM sso_settings"); }, false},
  };
  for (const auto& path : paths()) {
    for (const auto& situation : situations) {
      SCOPED_TRACE(path.name + ", " + situation.name);
      // Every local administrator of an earlier case is demoted first.
      run("UPDATE users SET is_admin = FALSE, admin_source = NULL WHERE admin_source IS "
          "DISTINCT FROM 'sso'");
      enforce(false);
      const db::User target = local_admin();
      path.prepare(target.id);
      enforce(situation.enforced);
      situation.others();
      const std::string before = state_of(target.id);
      const long activities = activity_count();

      auto outcome = apply(path.change, target.id);
      if (situation.refused) {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), ServiceError(ErrorKind::EnforceSsoRequiresLocalAdmin));
        EXPECT_EQ(state_of(target.id), before);
        EXPECT_EQ(activity_count(), activities);
      } else {
        ASSERT_TRUE(outcome.has_value()) << outcome.error().debug();
        EXPECT_NE(state_of(target.id), before);
      }
    }
  }
}

TEST_F(LocalAdminGuardTest, ChangesThatKeepTheAdministratorOrTouchOthersPass) {
  enforce(true);
  const db::User local = local_admin();
  const db::User sso = add_sso_admin("sso-made");
  const db::User passwordless = local_admin();
  run("UPDATE users SET password_hash = NULL WHERE id = $1", passwordless.id);
  const db::User plain = add_user("plain");
  struct Case {
    std::string name;
    Uuid user;
    logic::UserChanges changes;
  };
  const std::vector<Case> cases = {
      {"the local administrator's profile", local.id, {.first_name = "Renamed"}},
      {"the local administrator stays one", local.id, {.is_admin = true, .enabled = true}},
      {"an administrator made by SSO is demoted", sso.id, {.is_admin = false}},
      {"an administrator without a password is disabled", passwordless.id, {.enabled = false}},
      {"a user who is no administrator is disabled", plain.id, {.enabled = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = pool_->begin().value();
    auto updated = logic::update_user_in_transaction(tx, activities_, c.user, c.changes, {});
    ASSERT_TRUE(updated.has_value()) << updated.error().debug();
    ASSERT_TRUE(tx.commit().has_value());
  }
  EXPECT_EQ(state_of(local.id), "t|t|manual|unlinked");
}

// Both demotions would pass alone; at once, the second waits for the first and then finds no
// other local administrator.
TEST_F(LocalAdminGuardTest, OfTheLastTwoLocalAdministratorsDemotedAtOnceOneStays) {
  const db::User one = local_admin();
  const db::User two = local_admin();
  enforce(true);
  auto demote = [this](db::Tx& tx, const Uuid& user) {
    return logic::update_user_in_transaction(tx, activities_, user, {.is_admin = false}, {});
  };

  auto first = pool_->begin().value();
  ASSERT_TRUE(demote(first, one.id).has_value());
  auto second = std::async(std::launch::async, [&] {
    auto tx = pool_->begin().value();
    auto outcome = demote(tx, two.id);
    if (outcome) {
      EXPECT_TRUE(tx.commit().has_value());
    }
    return outcome;
  });
  EXPECT_TRUE(a_statement_waits_for_a_lock());
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(first.commit().has_value());
  auto outcome = second.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), ServiceError(ErrorKind::EnforceSsoRequiresLocalAdmin));
  EXPECT_EQ(admin_of(one.id), "false/NULL");
  EXPECT_EQ(admin_of(two.id), "true/manual");

  // Unordered, from many threads at once: still exactly one local administrator remains.
  run("UPDATE users SET is_admin = TRUE, admin_source = 'manual' WHERE id = $1", one.id);
  std::vector<Uuid> locals = {one.id, two.id, local_admin().id, local_admin().id};
  std::vector<std::future<bool>> running;
  for (const Uuid& id : locals) {
    running.push_back(std::async(std::launch::async, [&, id] {
      auto tx = pool_->begin().value();
      auto demoted = demote(tx, id);
      return demoted.has_value() && tx.commit().has_value();
    }));
  }
  int passed = 0;
  for (auto& one_run : running) passed += one_run.get() ? 1 : 0;
  EXPECT_EQ(passed, 3);
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE is_admin AND enabled AND admin_source = "
                  "'manual'"),
            1);
}

}  // namespace
}  // namespace quorvel::testing::local_admin_guard_test
