/*
 * Runs the store of device logins against a real database and checks how a login moves between
 * statuses: inserted as pending, decided as approved or denied, consumed, restored and finally
 * purged. The fixture builds rows and decisions through small helpers, and the tests drive the
 * repository and then read the table with plain SQL, so a wrong return value and a wrong stored
 * row both show. Expiry and the approver's access-token record are changed behind the repository's
 * back to see whether it checks them again at the moment of use. A login must be decided before it
 * can be consumed, and consumed before a restore has any effect.
 */
#include "database/identity/cli_device_authorization.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "crypto/hash.hpp"
#include "database/transaction.hpp"
#include "db/user_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::db::cli_device_authorization_test {
namespace {

using namespace std::chrono_literals;
using testing::UserDatabaseTest;

class DeviceLoginStoreTest : public UserDatabaseTest {
 protected:
  // The device code digest is derived from the user code, so a test can rebuild it without keeping
  // the record: "BCDF-GHJK" is stored under the digest of "device-BCDF-GHJK".
  CliDeviceAuthorization add_login(const std::string& user_code,
                                   std::chrono::seconds lifetime = 600s) {
    return logins_
        .insert(NewCliDeviceAuthorization{
            .device_code_hash = crypto::sha256_hex("device-" + user_code),
            .user_code = user_code,
            .expires_at = now() + lifetime,
            .interval_secs = 5,
        })
        .value();
  }

  // An access-token record of the user, as a login would leave it.
  std::string add_access_token(const User& user) {
    // A random part in the hashed text gives a new digest on each call, so one user can hold
    // several token records in a test.
    const std::string hash = crypto::sha256_hex("token-" + Uuid::v4().to_string());
    run("INSERT INTO jwt_tokens (user_id, token_hash, expires_at, session_started_at) "
        "VALUES ($1, $2, now() + interval '30 minutes', now() - interval '1 hour')",
        user.id, hash);
    return hash;
  }

  // The session start is the fixture's fixed value, which lets tests compare what the store
  // returns with session_start_. Passing approve as false turns the same decision into a denial.
  DeviceLoginDecision decision(const std::string& user_code, const User& user,
                               const std::string& token_hash, bool approve = true) {
    return DeviceLoginDecision{
        .user_code = user_code,
        .user_id = user.id,
        .approve = approve,
        .session_started_at = session_start_,
        .token_hash = token_hash,
    };
  }

  // Reads the column with SQL instead of through the repository, so the check does not depend on
  // the code under test.
  std::string status_of(const std::string& user_code) {
    return scalar("SELECT status FROM cli_device_authorizations WHERE user_code = $1", user_code);
  }

  // Moves the expiry one second into the past by the database clock, which spares the test from
  // waiting for a lifetime to run out.
  void expire(const std::string& user_code) {
    run("UPDATE cli_device_authorizations SET expires_at = now() - interval '1 second' "
        "WHERE user_code = $1",
        user_code);
  }

  // Taken once per test. The rows of add_access_token get their own start time from the database
  // clock, so finding exactly this value in a decided login shows that it came from the decision
  // and not from the token record.
  Timestamp session_start_ = now() - 1h;
  CliDeviceAuthorizationRepository logins_{pool_};
};

TEST_F(DeviceLoginStoreTest, InsertStoresAPendingLoginFoundByItsDigest) {
  // Kept in a variable because the stored row must give back the very same instant.
  const Timestamp expires_at = now() + 600s;
  const auto inserted = logins_.insert(NewCliDeviceAuthorization{
      .device_code_hash = crypto::sha256_hex("device code"),
      .user_code = "BCDF-GHJK",
      .expires_at = expires_at,
      .interval_secs = 5,
  });
  ASSERT_TRUE(inserted.has_value()) << inserted.error().debug();
  EXPECT_EQ(inserted->status, "pending");
  EXPECT_EQ(inserted->user_code, "BCDF-GHJK");
  EXPECT_EQ(inserted->device_code_hash, crypto::sha256_hex("device code"));
  EXPECT_EQ(inserted->expires_at, expires_at);
  EXPECT_EQ(inserted->interval_secs, 5);
  // Nobody has decided or polled yet, so the fields that those steps fill must be empty and not
  // hold a default value.
  EXPECT_EQ(inserted->user_id, std::nullopt);
  EXPECT_EQ(inserted->last_polled_at, std::nullopt);
  EXPECT_EQ(inserted->approver_session_started_at, std::nullopt);

  // Compares the whole record, so a field that the insert and the lookup read differently would
  // show here.
  EXPECT_EQ(logins_.find_by_device_code_hash(crypto::sha256_hex("device code")).value(),
            std::optional(*inserted));
  EXPECT_FALSE(
      logins_.find_by_device_code_hash(crypto::sha256_hex("other code")).value().has_value());
}

TEST_F(DeviceLoginStoreTest, ATakenCodeIsAUniqueViolationAndChangesNothing) {
  add_login("BCDF-GHJK");
  struct Case {
    const char* name;
    NewCliDeviceAuthorization login;
  };
  // Each case collides in one column and is fresh in the other. The second reuses the digest that
  // add_login derived from "BCDF-GHJK" but brings a new user code, so both uniqueness rules are
  // tested apart.
  const Case cases[] = {
      {"same user code", {crypto::sha256_hex("fresh device"), "BCDF-GHJK", now() + 600s, 5}},
      {"same device code", {crypto::sha256_hex("device-BCDF-GHJK"), "MNPQ-RSTV", now() + 600s, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto inserted = logins_.insert(c.login);
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error().kind(), ErrorKind::DatabaseError);
    // The kind is the general DatabaseError, so callers that want to react to a taken code need
    // this narrower test.
    EXPECT_TRUE(is_unique_violation(inserted.error()));
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM cli_device_authorizations"), "1");
  // An error that merely says a record exists, without coming from the database constraint, must
  // not count as a unique violation.
  EXPECT_FALSE(is_unique_violation(ServiceError::already_exists("record")));
}

TEST_F(DeviceLoginStoreTest, RecordPollStoresTheCallersClock) {
  const auto login = add_login("BCDF-GHJK");
  // Three seconds back, so a store that wrote the database's current time instead of the argument
  // would not match.
  const Timestamp polled_at = now() - 3s;
  ASSERT_TRUE(logins_.record_poll(login.id, polled_at).has_value());
  EXPECT_EQ(logins_.find_by_device_code_hash(login.device_code_hash).value()->last_polled_at,
            polled_at);
  // An unknown id updates no row, and that counts as success, not as an error.
  EXPECT_TRUE(logins_.record_poll(Uuid::v4(), polled_at).has_value());
}

TEST_F(DeviceLoginStoreTest, DecideRecordsTheApproverAndOnlyTheFirstDecisionCounts) {
  const User alice = add_user("alice");
  const User bob = add_user("bob");
  add_login("BCDF-GHJK");
  const std::string token = add_access_token(alice);

  // The result has two layers: the outer one tells whether the statement worked, the inner
  // optional whether a pending login matched. Both are checked before the record is read.
  const auto approved = logins_.decide(decision("BCDF-GHJK", alice, token));
  ASSERT_TRUE(approved.has_value()) << approved.error().debug();
  ASSERT_TRUE(approved->has_value());
  EXPECT_EQ((*approved)->status, "approved");
  EXPECT_EQ((*approved)->user_id, alice.id);
  EXPECT_EQ((*approved)->approver_session_started_at, session_start_);
  EXPECT_EQ(scalar("SELECT approver_token_hash FROM cli_device_authorizations"), token);

  // A later denial by someone else finds nothing pending.
  EXPECT_FALSE(
      logins_.decide(decision("BCDF-GHJK", bob, add_access_token(bob), false)).value().has_value());
  EXPECT_EQ(status_of("BCDF-GHJK"), "approved");
  // The refused denial by bob must not overwrite the approver either.
  EXPECT_EQ(scalar("SELECT user_id FROM cli_device_authorizations"), alice.id.to_string());
}

TEST_F(DeviceLoginStoreTest, DenyRecordsTheDecidingUser) {
  const User alice = add_user("alice");
  add_login("BCDF-GHJK");
  // A denial takes the same path as an approval and also stores who decided and when that user's
  // session began.
  const auto denied = logins_.decide(decision("BCDF-GHJK", alice, add_access_token(alice), false));
  ASSERT_TRUE(denied.has_value() && denied->has_value());
  EXPECT_EQ((*denied)->status, "denied");
  EXPECT_EQ((*denied)->user_id, alice.id);
  EXPECT_EQ((*denied)->approver_session_started_at, session_start_);
}

TEST_F(DeviceLoginStoreTest, DecideFindsNoExpiredOrUnknownCode) {
  const User alice = add_user("alice");
  add_login("BCDF-GHJK");
  expire("BCDF-GHJK");
  const std::string token = add_access_token(alice);

  // Both lookups succeed with an empty optional, so the caller sees no difference between an
  // expired code and an unknown one.
  EXPECT_FALSE(logins_.decide(decision("BCDF-GHJK", alice, token)).value().has_value());
  EXPECT_FALSE(logins_.decide(decision("MNPQ-RSTV", alice, token)).value().has_value());
  EXPECT_EQ(status_of("BCDF-GHJK"), "pending");
  EXPECT_EQ(scalar("SELECT user_id FROM cli_device_authorizations"), "NULL");
}

TEST_F(DeviceLoginStoreTest, DecideInARolledBackTransactionLeavesTheLoginPending) {
  const User alice = add_user("alice");
  add_login("BCDF-GHJK");
  {
    // The transaction lives in its own block and is never committed. Leaving the block destroys
    // it, which rolls the decision back before the status is read below.
    auto tx = pool_->begin().value();
    const auto decided =
        logins_.decide_in(tx, decision("BCDF-GHJK", alice, add_access_token(alice)));
    ASSERT_TRUE(decided.has_value() && decided->has_value());
  }
  EXPECT_EQ(status_of("BCDF-GHJK"), "pending");
}

TEST_F(DeviceLoginStoreTest, ConsumeReleasesAnApprovalOnce) {
  const User alice = add_user("alice");
  const auto login = add_login("BCDF-GHJK");
  ASSERT_TRUE(logins_.decide(decision("BCDF-GHJK", alice, add_access_token(alice))).has_value());

  const auto consumed = logins_.consume_approved(login.id);
  ASSERT_TRUE(consumed.has_value()) << consumed.error().debug();
  ASSERT_TRUE(consumed->has_value());
  EXPECT_EQ((*consumed)->status, "consumed");
  EXPECT_EQ((*consumed)->user_id, alice.id);
  EXPECT_EQ((*consumed)->approver_session_started_at, session_start_);

  // The first call moved the row to "consumed", so the second finds no approval and returns an
  // empty optional. This is what limits an approval to one release.
  EXPECT_FALSE(logins_.consume_approved(login.id).value().has_value());
  EXPECT_EQ(status_of("BCDF-GHJK"), "consumed");
}

// Every way an approval stops being releasable; the row is then left as it was.
TEST_F(DeviceLoginStoreTest, ConsumeRefusesApprovalsThatNoLongerHold) {
  const User alice = add_user("alice");
  const User bob = add_user("bob");
  // Each change receives both the token digest and the user code, and leaves the one it does not
  // need unnamed. It runs between the approval and the attempt to consume it.
  struct Case {
    const char* name;
    std::function<void(const std::string& token, const std::string& code)> change;
    std::string status_after;
  };
  const Case cases[] = {
      {"approver token revoked",
       [&](const std::string& token, const std::string&) {
         run("UPDATE jwt_tokens SET is_revoked = TRUE, revoked_at = now() WHERE token_hash = $1",
             token);
       },
       "approved"},
      {"approver token deleted",
       [&](const std::string& token, const std::string&) {
         run("DELETE FROM jwt_tokens WHERE token_hash = $1", token);
       },
       "approved"},
      {"approval without token digest",
       [&](const std::string&, const std::string& code) {
         run("UPDATE cli_device_authorizations SET approver_token_hash = NULL WHERE user_code = $1",
             code);
       },
       "approved"},
      {"token of another user",
       [&](const std::string& token, const std::string&) {
         // The digest still matches a live token, but its owner is no longer the approver, so a
         // check by digest alone would wrongly pass.
         run("UPDATE jwt_tokens SET user_id = $2 WHERE token_hash = $1", token, bob.id);
       },
       "approved"},
      {"login expired", [&](const std::string&, const std::string& code) { expire(code); },
       "approved"},
      {"still pending",
       [&](const std::string&, const std::string& code) {
         // The approver and the token digest stay in the row, so the status by itself has to stop
         // the release.
         run("UPDATE cli_device_authorizations SET status = 'pending' WHERE user_code = $1", code);
       },
       "pending"},
      {"denied",
       [&](const std::string&, const std::string& code) {
         run("UPDATE cli_device_authorizations SET status = 'denied' WHERE user_code = $1", code);
       },
       "denied"},
  };
  char last = 'B';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier rows stay in the table, so each case needs its own user code. The letter is used and
    // then advanced: the first case gets "MNPQ-RSTB", the second "MNPQ-RSTC", up to "MNPQ-RSTH"
    // for the seventh.
    const std::string code = std::string("MNPQ-RST") + last++;
    const auto login = add_login(code);
    // A new token per case, since the changes above revoke, delete or hand over the one they were
    // given.
    const std::string token = add_access_token(alice);
    ASSERT_TRUE(logins_.decide(decision(code, alice, token)).value().has_value());
    c.change(token, code);

    EXPECT_FALSE(logins_.consume_approved(login.id).value().has_value());
    EXPECT_EQ(status_of(code), c.status_after);
  }
}

TEST_F(DeviceLoginStoreTest, RestoreOnlyReopensAConsumedLogin) {
  const User alice = add_user("alice");
  const auto login = add_login("BCDF-GHJK");
  ASSERT_TRUE(logins_.decide(decision("BCDF-GHJK", alice, add_access_token(alice))).has_value());
  ASSERT_TRUE(logins_.consume_approved(login.id).value().has_value());

  ASSERT_TRUE(logins_.restore_approved(login.id).has_value());
  EXPECT_EQ(status_of("BCDF-GHJK"), "approved");
  // Restored, the approval can be released again.
  EXPECT_TRUE(logins_.consume_approved(login.id).value().has_value());

  for (const char* status : {"pending", "approved", "denied"}) {
    SCOPED_TRACE(status);
    // Needs no condition, as the table holds this single login. Restoring must leave these three
    // statuses alone; otherwise a pending or denied login would become an approval that nobody
    // gave.
    run("UPDATE cli_device_authorizations SET status = $1", std::string(status));
    ASSERT_TRUE(logins_.restore_approved(login.id).has_value());
    EXPECT_EQ(status_of("BCDF-GHJK"), status);
  }
  EXPECT_TRUE(logins_.restore_approved(Uuid::v4()).has_value());
}

TEST_F(DeviceLoginStoreTest, PurgeDeletesExpiredLoginsWhateverTheirStatus) {
  const User alice = add_user("alice");
  add_login("BCDF-GHJK");
  add_login("MNPQ-RSTV");
  add_login("WXZB-CDFG");
  // One of the two expired logins is approved and the other still pending, so the purge is seen to
  // ignore the status.
  ASSERT_TRUE(logins_.decide(decision("MNPQ-RSTV", alice, add_access_token(alice))).has_value());
  expire("BCDF-GHJK");
  expire("MNPQ-RSTV");

  EXPECT_EQ(logins_.purge_expired(), 2u);
  // The joined list equals this one code only if no other row survived. The second purge then has
  // nothing left and reports 0.
  EXPECT_EQ(scalar("SELECT string_agg(user_code, ',') FROM cli_device_authorizations"),
            "WXZB-CDFG");
  EXPECT_EQ(logins_.purge_expired(), 0u);
}

}  // namespace
}  // namespace quorvel::db::cli_device_authorization_test
