// The two password changes of one account, run at once: the later one must be decided on what
// the earlier one stored, never on the row as it was before. The own change verifies the
// password it knew against the row as first read, finds the row changed once it holds the lock,
// and decides again on the temporary password.
#include "logic/identity/password_change.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "crypto/password.hpp"
#include "database/transaction.hpp"
#include "db/user_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::password_change_test {
namespace {

using namespace std::chrono_literals;

class PasswordChangeTest : public UserDatabaseTest {};

TEST_F(PasswordChangeTest, AnOwnChangeWaitsForATemporaryPasswordAndIsCheckedAgainstIt) {
  const db::User user = add_user("mallory");
  run("UPDATE users SET password_hash = $1 WHERE id = $2",
      crypto::hash_password("known-password").value(), user.id);

  // The administrator's temporary password, not yet committed.
  auto admin_tx = pool_->begin().value();
  ASSERT_TRUE(logic::set_temporary_password_in_tx(
                  admin_tx, user.id, logic::hash_new_password("temporary-1"), std::nullopt)
                  .has_value());

  // Meanwhile the account's holder changes the password with the one it knew.
  auto own_change = std::async(std::launch::async, [&] {
    const logic::AuthenticatedUser caller{
        .user_id = user.id, .username = user.username, .token_hash = "caller-token"};
    return logic::reset_own_password(*pool_, caller, "known-password", "attacker-pass");
  });
  for (int i = 0; i < 500 && scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                    "current_database() AND wait_event_type = 'Lock'") == "0";
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(admin_tx.commit().has_value());

  const auto reset = own_change.get();
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error(), ServiceError::invalid_input("Current password is incorrect"));
  EXPECT_EQ(scalar("SELECT is_temporary_password::text FROM users WHERE id = $1", user.id), "true");
}

}  // namespace
}  // namespace quorvel::testing::password_change_test
