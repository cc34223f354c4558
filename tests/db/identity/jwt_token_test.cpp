/*
 * Exercises the database side of login sessions on a migrated schema, from single token rows up to
 * the logic that issues a whole session. The base fixture plants secrets and access-token rows by
 * hand, so that tests can choose expiry and revocation times that the repositories would not
 * produce. Two derived fixtures add refresh-token helpers and a complete issuing service whose
 * signing secret is read from the same database. Tests act through a repository, a free function
 * on a pool or transaction, or the service, then check the outcome with plain SQL. Stored rows are
 * found by digest, so a test that holds a raw token hashes it before the lookup.
 */
#include "database/identity/jwt_token.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "crypto/hash.hpp"
#include "crypto/jwt.hpp"
#include "database/identity/refresh_token.hpp"
#include "database/transaction.hpp"
#include "db/user_fixture.hpp"
#include "logic/identity/jwt_token.hpp"
#include "logic/identity/role.hpp"
#include "logic/identity/user.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::db::jwt_token_test {
namespace {

using namespace std::chrono_literals;
using testing::UserDatabaseTest;

class TokenStoreTest : public UserDatabaseTest {
 protected:
  // The secret text is built from the fresh id, so no two secrets share a text and a token signed
  // with one fails validation against another. revoked_at is not set here; a test that needs a
  // revoked secret updates the row afterwards.
  Uuid add_secret(bool active = true) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO jwt_secrets (id, secret, is_active) VALUES ($1, $2, $3)", id,
        "secret-" + id.to_string(), active);
    return id;
  }

  // A record inserted with explicit times, for the expiry and purge rules.
  void add_token(const Uuid& user_id, const std::string& hash, const std::string& expires_in,
                 const std::optional<std::string>& revoked_ago = std::nullopt) {
    // With no revoked_ago, $5 is NULL, and now() minus a NULL interval is NULL, so is_revoked is
    // false and revoked_at stays empty together. With "8 days" both are set. A negative expires_in
    // such as "-1 second" gives a row that has already expired.
    run("INSERT INTO jwt_tokens (user_id, token_hash, expires_at, session_started_at, is_revoked, "
        "revoked_at) VALUES ($1, $2, now() + $3::interval, now(), $4, now() - $5::interval)",
        user_id, hash, expires_in, revoked_ago.has_value(), revoked_ago);
  }

  // Digests and family id are random on each call, so two records for one user do not collide
  // unless a test copies a value on purpose. The clock is read once: access expiry is exactly 30
  // minutes and refresh expiry exactly 7 days after the session start.
  LoginRecord login_record(const User& user, const Uuid& secret_id) {
    const Timestamp start = now();
    return LoginRecord{
        .access_token_hash = crypto::sha256_hex("access-" + Uuid::v4().to_string()),
        .refresh_token_hash = crypto::sha256_hex("refresh-" + Uuid::v4().to_string()),
        .username = user.username,
        .method = LoginMethod::Password,
        .user_id = user.id,
        .signing_secret_id = secret_id,
        .refresh_family_id = Uuid::v4(),
        .access_expires_at = start + 30min,
        .refresh_expires_at = start + std::chrono::days(7),
        .session_started_at = start,
    };
  }

  // The argument is pasted into the SQL text, so it may carry a condition too, as in "activity_log
  // WHERE ...". The answer is text, which is why callers compare with "0" and not 0.
  std::string count(std::string_view table) {
    return scalar("SELECT COUNT(*) FROM " + std::string(table));
  }

  // Both repositories share the pool of the base fixture, so what one commits is visible to the
  // other and to the SQL helpers.
  JwtTokenRepository tokens_{pool_};
  RefreshTokenRepository refresh_{pool_};
};

TEST_F(TokenStoreTest, RecordLoginStoresTheWholeSession) {
  const User user = add_user("alice");
  const Uuid secret = add_secret();
  LoginRecord record = login_record(user, secret);
  record.address = config::IpAddress::parse("192.0.2.7");

  // The result holds either a bool or an error; comparing it with true fails on an error as well
  // as on false.
  ASSERT_EQ(tokens_.record_login(record), true);

  EXPECT_EQ(tokens_.is_token_active(record.access_token_hash), true);
  // The times are compared inside the database, so the check does not depend on how a timestamp is
  // printed; "t" is PostgreSQL's text for true.
  EXPECT_EQ(scalar("SELECT session_started_at = $2 FROM jwt_tokens WHERE token_hash = $1",
                   record.access_token_hash, record.session_started_at),
            "t");
  // Owner, session start and expiry stand in the condition, so the family id comes back only when
  // all of them were stored as given.
  EXPECT_EQ(scalar("SELECT family_id FROM refresh_tokens WHERE token_hash = $1 AND user_id = $2 "
                   "AND session_started_at = $3 AND expires_at = $4",
                   record.refresh_token_hash, user.id, record.session_started_at,
                   record.refresh_expires_at),
            record.refresh_family_id.to_string());
  EXPECT_NE(scalar("SELECT last_login FROM users WHERE id = $1", user.id), "NULL");
  // In SQL, joining with || yields NULL as soon as one part is NULL, so a missing description,
  // metadata or actor name would fail this one comparison. A password login has no provider key in
  // its metadata.
  EXPECT_EQ(scalar("SELECT description || ' ' || metadata::text || ' ' || actor_name "
                   "FROM activity_log WHERE activity_type = 'user_logged_in' AND entity_id = $1",
                   user.id.to_string()),
            R"(User alice logged in {"method": "password", "address": "192.0.2.7"} alice)");
}

// Covers the three ways a secret can be unusable: switched off, revoked, or absent from the table.
// Each is answered with false, not with an error, which is what lets the issuing logic try again
// with another secret.
TEST_F(TokenStoreTest, RecordLoginWritesNothingUnderAnInactiveSecret) {
  const User user = add_user("alice");
  const Uuid deactivated = add_secret(false);
  const Uuid revoked = add_secret();
  // is_active stays true on this row, so the refusal here rests on revoked_at alone.
  run("UPDATE jwt_secrets SET revoked_at = now() WHERE id = $1", revoked);
  const Uuid missing = Uuid::v4();

  for (const Uuid& secret : {deactivated, revoked, missing}) {
    EXPECT_EQ(tokens_.record_login(login_record(user, secret)), false);
  }
  // Checked once after all three attempts: neither token table, the activity log nor last_login
  // may show a trace of any of them.
  EXPECT_EQ(count("jwt_tokens"), "0");
  EXPECT_EQ(count("refresh_tokens"), "0");
  EXPECT_EQ(count("activity_log WHERE activity_type = 'user_logged_in'"), "0");
  EXPECT_EQ(scalar("SELECT last_login FROM users WHERE id = $1", user.id), "NULL");
}

// Shows that the login is one transaction. The access digest of the second record is new, so its
// row could be stored on its own; it must vanish with the failing refresh insert.
TEST_F(TokenStoreTest, RecordLoginRollsBackWhenALaterWriteFails) {
  const User user = add_user("alice");
  const Uuid secret = add_secret();
  // A refresh digest that is already taken makes the second insert fail.
  LoginRecord first = login_record(user, secret);
  ASSERT_EQ(tokens_.record_login(first), true);
  LoginRecord second = login_record(user, secret);
  second.refresh_token_hash = first.refresh_token_hash;

  // A taken digest is an error, unlike an inactive secret, which gives the value false.
  EXPECT_FALSE(tokens_.record_login(second).has_value());
  EXPECT_EQ(tokens_.is_token_active(second.access_token_hash), false);
  EXPECT_EQ(count("jwt_tokens"), "1");
  EXPECT_EQ(count("activity_log WHERE activity_type = 'user_logged_in'"), "1");
}

TEST_F(TokenStoreTest, LoginMetadataNamesMethodAddressAndProvider) {
  // An absent address is written as an explicit null, while an absent provider leaves its key out
  // altogether.
  EXPECT_EQ(login_activity_metadata(LoginMethod::Password, std::nullopt, std::nullopt),
            nlohmann::json::parse(R"({"method":"password","address":null})"));
  EXPECT_EQ(
      login_activity_metadata(LoginMethod::Sso, config::IpAddress::parse("2001:db8::1"), "okta"),
      nlohmann::json::parse(R"({"method":"sso","address":"2001:db8::1","provider":"okta"})"));
  EXPECT_EQ(login_activity_metadata(LoginMethod::Device, std::nullopt, std::nullopt)["method"],
            "device");
}

TEST_F(TokenStoreTest, InsertTokenStartsItsOwnSessionAndRefusesADuplicateDigest) {
  const User user = add_user("alice");
  // No session start is passed, so the token has to begin a session of its own; the query below
  // finds its start equal to its creation time.
  auto token = tokens_.insert_token(user.id, "digest-1", now() + 1h);
  ASSERT_TRUE(token.has_value()) << token.error().debug();
  EXPECT_EQ(token->token_hash, "digest-1");
  EXPECT_FALSE(token->is_revoked);
  EXPECT_EQ(
      scalar("SELECT session_started_at = created_at FROM jwt_tokens WHERE id = $1", token->id),
      "t");
  // The digest is unique even for the same user, so a repeated insert fails and does not replace
  // the first row.
  EXPECT_FALSE(tokens_.insert_token(user.id, "digest-1", now() + 1h).has_value());
}

TEST_F(TokenStoreTest, RevocationIsOneWayAndKeepsTheFirstTime) {
  const User user = add_user("alice");
  add_token(user.id, "a", "1 hour");
  EXPECT_EQ(tokens_.revoke_by_hash("a"), true);
  // Kept as text so that the later comparison notices any rewrite of the time by the second call.
  const std::string first = scalar("SELECT revoked_at FROM jwt_tokens WHERE token_hash = 'a'");
  EXPECT_EQ(tokens_.revoke_by_hash("a"), false);
  // An unknown digest gives the same false as one revoked before, so callers cannot tell the two
  // apart from this answer.
  EXPECT_EQ(tokens_.revoke_by_hash("unknown"), false);
  EXPECT_EQ(scalar("SELECT revoked_at FROM jwt_tokens WHERE token_hash = 'a'"), first);
  EXPECT_EQ(tokens_.is_token_active("a"), false);
  EXPECT_EQ(tokens_.is_token_active("unknown"), false);

  add_token(user.id, "b", "1 hour");
  add_token(user.id, "c", "1 hour");
  const User other = add_user("bob");
  add_token(other.id, "d", "1 hour");
  // The count is of rows changed by this call: "b" and "c". Alice's "a" was revoked earlier and is
  // not counted, and "d" belongs to bob.
  EXPECT_EQ(tokens_.revoke_all_for_user(user.id), 2);
  EXPECT_EQ(tokens_.is_token_active("d"), true);
}

TEST_F(TokenStoreTest, ExpiredAndRevokedRecordsAreNotActive) {
  const User user = add_user("alice");
  add_token(user.id, "expired", "-1 second");
  add_token(user.id, "revoked", "1 hour", "1 minute");
  add_token(user.id, "older", "1 hour");
  add_token(user.id, "newer", "2 hours");
  // Moves one creation time back by an hour, so the expected newest-first order does not hang on
  // how quickly the two inserts followed each other.
  run("UPDATE jwt_tokens SET created_at = now() - interval '1 hour' WHERE token_hash = 'older'");

  EXPECT_EQ(tokens_.is_token_active("expired"), false);
  auto listed = tokens_.list_active_for_user(user.id);
  ASSERT_TRUE(listed.has_value());
  // Two of four rows remain. The size is asserted before indexing because reading past the end
  // would be undefined.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].token_hash, "newer");
  EXPECT_EQ((*listed)[1].token_hash, "older");
}

// Two separate rules meet here: a row goes as soon as it has expired, but a revoked row that has
// not expired is kept for a while. With revocations 6 and 8 days old, just the older one goes,
// which makes 2 with the expired row.
TEST_F(TokenStoreTest, PurgeRemovesExpiredAndLongRevokedRecords) {
  const User user = add_user("alice");
  add_token(user.id, "expired", "-1 second");
  add_token(user.id, "revoked_6_days", "1 hour", "6 days");
  add_token(user.id, "revoked_8_days", "1 hour", "8 days");
  add_token(user.id, "live", "1 hour");
  EXPECT_EQ(tokens_.purge(), 2);
  EXPECT_EQ(scalar("SELECT string_agg(token_hash, ',' ORDER BY token_hash) FROM jwt_tokens"),
            "live,revoked_6_days");
}

// Claims are given for a token digest and user id that belong together, while the token is live
// and the user enabled. The cases break one of these conditions at a time.
TEST_F(TokenStoreTest, LoadTokenClaimsOnlyForALiveSessionOfAnEnabledUser) {
  // The flag passed here comes back as the first boolean of the claims: true for alice, false for
  // bob at the end.
  const User user = add_user("alice", true);
  const User other = add_user("bob");
  add_token(user.id, "live", "1 hour");
  add_token(user.id, "revoked", "1 hour", "1 minute");
  add_token(user.id, "expired", "-1 second");
  run("INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM roles WHERE name IN "
      "('Requester', 'Approver')",
      user.id);

  auto claims = load_token_claims(*pool_, "live", user.id);
  ASSERT_TRUE(claims.has_value()) << claims.error().debug();
  // Role names and role ids come in the same order, sorted by name, although the statement above
  // lists Requester first.
  EXPECT_EQ(*claims, (TokenClaims{"alice",
                                  true,
                                  false,
                                  {"Approver", "Requester"},
                                  {logic::kApproverRoleId, logic::kRequesterRoleId}}));

  // Two layers are checked: value() throws if the query itself failed, and the empty optional
  // inside means that no session matched. Here the token is live but belongs to alice, not to bob.
  EXPECT_EQ(load_token_claims(*pool_, "live", other.id).value(), std::nullopt);
  EXPECT_EQ(load_token_claims(*pool_, "revoked", user.id).value(), std::nullopt);
  EXPECT_EQ(load_token_claims(*pool_, "expired", user.id).value(), std::nullopt);
  // Comes after the other checks on alice, because a disabled account makes even her live token
  // useless.
  run("UPDATE users SET enabled = FALSE WHERE id = $1", user.id);
  EXPECT_EQ(load_token_claims(*pool_, "live", user.id).value(), std::nullopt);

  add_token(other.id, "bob", "1 hour");
  // A user without roles still gets claims, with empty role lists; the empty optional is kept for
  // sessions that do not count.
  EXPECT_EQ(load_token_claims(*pool_, "bob", other.id).value(),
            (std::optional<TokenClaims>(TokenClaims{"bob", false, false, {}})));
}

// --- refresh tokens ------------------------------------------------------------------------

class RefreshStoreTest : public TokenStoreTest {
 protected:
  // value() throws when the insert fails, so a broken setup ends the test at once. The default
  // expiry is worked out at each call, and the session start lies an hour back, which leaves room
  // for expiry times in the past.
  RefreshToken add_refresh(const Uuid& user_id, const Uuid& family, const std::string& hash,
                           Timestamp expires_at = now() + std::chrono::days(7)) {
    return refresh_.insert({user_id, family, hash, expires_at, now() - 1h}).value();
  }
  // Gives the text "NULL" while the token is unrevoked, so tests compare with that word.
  std::string revoked_at(const std::string& hash) {
    return scalar("SELECT revoked_at FROM refresh_tokens WHERE token_hash = $1", hash);
  }
};

TEST_F(RefreshStoreTest, InsertReturnsTheStoredRow) {
  const User user = add_user("alice");
  const Uuid family = Uuid::v4();
  // Read once and reused, so that the expiry and start read back can be compared for exact
  // equality.
  const Timestamp started = now() - 1h;
  auto token = refresh_.insert({user.id, family, "r1", started + 24h, started});
  ASSERT_TRUE(token.has_value()) << token.error().debug();
  EXPECT_EQ(token->user_id, user.id);
  EXPECT_EQ(token->family_id, family);
  EXPECT_EQ(token->expires_at, started + 24h);
  EXPECT_EQ(token->session_started_at, started);
  EXPECT_EQ(token->revoked_at, std::nullopt);
  EXPECT_EQ(token->replaced_by, std::nullopt);
  EXPECT_FALSE(refresh_.insert({user.id, family, "r1", started + 24h, started}).has_value());
}

// The call names one token but acts on its whole family, and the owner must match.
TEST_F(RefreshStoreTest, RevokeFamilyOfTokenOnlyForTheOwner) {
  const User alice = add_user("alice");
  const User bob = add_user("bob");
  const Uuid family = Uuid::v4();
  add_refresh(alice.id, family, "a1");
  add_refresh(alice.id, family, "a2");
  add_refresh(alice.id, Uuid::v4(), "other-family");

  // Naming someone else's token gives 0 rows, the same answer as an unknown digest, so the result
  // does not reveal that the token exists.
  EXPECT_EQ(refresh_.revoke_family_of_token(bob.id, "a1"), 0);
  EXPECT_EQ(refresh_.revoke_family_of_token(alice.id, "unknown"), 0);
  EXPECT_EQ(revoked_at("a1"), "NULL");

  // Naming "a2" revokes "a1" too, which makes 2; alice's token of another family is left alone.
  EXPECT_EQ(refresh_.revoke_family_of_token(alice.id, "a2"), 2);
  EXPECT_NE(revoked_at("a1"), "NULL");
  EXPECT_EQ(revoked_at("other-family"), "NULL");
}

// A refresh in flight holds the row of the token it retires and inserts a successor. A revocation
// that starts meanwhile must also catch that successor, or the session outlives its logout.
TEST_F(RefreshStoreTest, RevocationsWaitForARefreshInFlightAndCatchItsSuccessor) {
  // Both ways to revoke run through the same race. Family and digests are new in each pass, so the
  // rows already revoked in the first pass do not disturb the second.
  const User alice = add_user("alice");
  for (const bool whole_user : {false, true}) {
    SCOPED_TRACE(whole_user ? "all tokens of the user" : "the family of one token");
    const Uuid family = Uuid::v4();
    const std::string old_hash = "old-" + family.to_string();
    const std::string new_hash = "new-" + family.to_string();
    const RefreshToken old_token = add_refresh(alice.id, family, old_hash);

    auto refresh = pool_->begin().value();
    // Holds the old token's row until the transaction ends; this lock is what the revocation below
    // has to wait for.
    ASSERT_TRUE(lock_refresh_token(refresh, old_hash).has_value());
    const RefreshToken successor =
        insert_refresh_token(refresh, {alice.id, family, new_hash, now() + 24h, now() - 1h})
            .value();
    // Links the old token to its successor. The count of 1 shows that the row was still there to
    // retire.
    ASSERT_EQ(retire_refresh_token(refresh, old_token.id, successor.id), 1);

    // Runs on a thread of its own because the call blocks until the refresh commits. It captures
    // locals by reference, which works because it is joined before they go out of scope.
    std::thread revocation([&] {
      if (whole_user) {
        auto tx = pool_->begin().value();
        ASSERT_TRUE(revoke_user_refresh_tokens(tx, alice.id).has_value());
        ASSERT_TRUE(tx.commit().has_value());
      } else {
        ASSERT_TRUE(refresh_.revoke_family_of_token(alice.id, old_hash).has_value());
      }
    });
    // Commit the refresh only once the revocation waits on its lock.
    for (int i = 0; i < 500 && scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                      "current_database() AND wait_event_type = 'Lock'") == "0";
         ++i) {
      // At most 500 turns of 10 ms, so about 5 seconds of sleep: a revocation that never waits
      // cannot hang the test.
      std::this_thread::sleep_for(10ms);
    }
    // Releases the row lock and makes the successor visible in the same step, so the revocation
    // goes on with both tokens in place.
    ASSERT_TRUE(refresh.commit().has_value());
    revocation.join();
    // The successor did not exist for other connections when the revocation began, so a revocation
    // working from its first view of the table would miss it.
    EXPECT_NE(revoked_at(new_hash), "NULL");
  }
}

TEST_F(RefreshStoreTest, RevokeFamilyKeepsEarlierRevocationTimes) {
  const User user = add_user("alice");
  const Uuid family = Uuid::v4();
  add_refresh(user.id, family, "old");
  add_refresh(user.id, family, "new");
  run("UPDATE refresh_tokens SET revoked_at = now() - interval '1 day' WHERE token_hash = 'old'");
  const std::string first = revoked_at("old");

  auto tx = pool_->begin().value();
  // Two tokens share the family, but "old" is already revoked, so one row changes.
  EXPECT_EQ(revoke_family(tx, family), 1);
  ASSERT_TRUE(tx.commit().has_value());
  EXPECT_EQ(revoked_at("old"), first);
  EXPECT_NE(revoked_at("new"), "NULL");

  const User other = add_user("bob");
  add_refresh(other.id, Uuid::v4(), "bob1");
  add_refresh(user.id, Uuid::v4(), "alice-live");
  // Counts just "alice-live": the two tokens of the first family were revoked above, and bob's is
  // not hers. The function is given the pool here and a transaction elsewhere.
  EXPECT_EQ(revoke_user_refresh_tokens(*pool_, user.id), 1);
  EXPECT_EQ(revoked_at("bob1"), "NULL");
}

TEST_F(RefreshStoreTest, PurgeKeepsTokensForADayAfterExpiry) {
  const User user = add_user("alice");
  // The two rows lie an hour on either side of the one-day limit: 23 hours past expiry is kept, 25
  // hours is purged.
  add_refresh(user.id, Uuid::v4(), "expired_23h", now() - 23h);
  add_refresh(user.id, Uuid::v4(), "expired_25h", now() - 25h);
  EXPECT_EQ(refresh_.purge_expired(), 1);
  EXPECT_EQ(scalar("SELECT string_agg(token_hash, ',') FROM refresh_tokens"), "expired_23h");
}

// --- session issue -------------------------------------------------------------------------

class SessionIssueTest : public TokenStoreTest {
 protected:
  // Each test begins with one usable secret, whose id stays in active_ for checking signatures and
  // key ids.
  SessionIssueTest() { active_ = add_secret(); }

  // The source of signing secrets handed to the service. It queries the table at each call, so a
  // test that changes the secrets is seen by the next read, and it counts calls that fail as well.
  Result<crypto::SigningSecret> active_secret() {
    ++secret_reads_;
    auto rows = pool_->exec(
        "SELECT id::text, secret FROM jwt_secrets WHERE is_active AND revoked_at IS NULL");
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return fail(ServiceError::invalid_input("No active JWT secret available"));
    // The columns are id and text, but the struct takes the text first and the id second.
    return crypto::SigningSecret{(*rows)[0][1].c_str(), Uuid::parse((*rows)[0][0].c_str()).value()};
  }

  // Builds a new service per call over the shared repositories. Its secret source captures this,
  // so the service must not outlive the fixture.
  logic::JwtTokenLogic service(config::AuthConfig config = {}) {
    return logic::JwtTokenLogic(
        tokens_, refresh_, users_logic_, roles_logic_, [this] { return active_secret(); }, config);
  }

  logic::User user(const std::string& name) { return logic::to_user(add_user(name)); }

  // value() throws if validation fails, so claims come back only for a token that matches the
  // given secret.
  crypto::Claims claims_of(const std::string& token, const std::string& secret_text) {
    return crypto::validate_access_token(token, secret_text).value();
  }

  std::string secret_text(const Uuid& id) {
    return scalar("SELECT secret FROM jwt_secrets WHERE id = $1", id);
  }

  Uuid active_;
  int secret_reads_ = 0;
  // Must stay above the two logic members: members are initialised in the order they are declared,
  // and both take this repository.
  ActivityLogRepository activities_{pool_};
  logic::UserLogic users_logic_{users_, activities_};
  logic::RoleLogic roles_logic_{RoleRepository(pool_), activities_};
};

TEST_F(SessionIssueTest, IssuesARecordedSignedSession) {
  const logic::User alice = user("alice");
  auto session = service().issue_session(alice, {});
  ASSERT_TRUE(session.has_value()) << session.error().debug();

  const crypto::Claims claims = claims_of(session->access_token, secret_text(active_));
  EXPECT_EQ(claims.sub, alice.id.to_string());
  EXPECT_EQ(claims.username, "alice");
  EXPECT_EQ(claims.roles, std::vector<std::string>{});
  EXPECT_EQ(claims.scopes, std::vector<std::string>{});
  EXPECT_EQ(claims.token_type, "user");
  EXPECT_EQ(claims.team_id, std::nullopt);
  EXPECT_TRUE(claims.jti.has_value());
  // The lifetime in the claims is exact, 30 minutes or 1800 seconds, while expires_in below is
  // allowed one second for time spent meanwhile.
  EXPECT_EQ(claims.exp - claims.iat, 1800u);
  // The token names the row of the secret that signed it, so a verifier can pick the right one
  // after a rotation.
  EXPECT_EQ(crypto::read_token_key_id(session->access_token).value(), active_);
  EXPECT_NEAR(session->expires_in, 1800, 1);
  EXPECT_TRUE(session->user.last_login.has_value());

  // Fixes the shape of the raw refresh token: 43 characters of the URL-safe Base64 alphabet,
  // without padding signs.
  EXPECT_EQ(session->refresh_token.size(), 43u);
  EXPECT_EQ(session->refresh_token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(tokens_.is_token_active(crypto::sha256_hex(session->access_token)), true);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM refresh_tokens WHERE token_hash = $1",
                   crypto::sha256_hex(session->refresh_token)),
            "1");
  // Counterpart of the check above: the digest is stored once and the raw token not at all.
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM refresh_tokens WHERE token_hash = $1", session->refresh_token),
      "0");
}

TEST_F(SessionIssueTest, TwoSessionsShareNothing) {
  const logic::User alice = user("alice");
  auto first = service().issue_session(alice, {}).value();
  auto second = service().issue_session(alice, {}).value();
  // The token id has to differ even when both sessions are issued within the same second and agree
  // in all other claims.
  EXPECT_NE(claims_of(first.access_token, secret_text(active_)).jti,
            claims_of(second.access_token, secret_text(active_)).jti);
  EXPECT_NE(first.refresh_token, second.refresh_token);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT family_id) FROM refresh_tokens"), "2");
}

TEST_F(SessionIssueTest, NoTokenOutlivesTheSessionDeadline) {
  const logic::User alice = user("alice");
  // A session started 30 days minus 10 minutes ago has 10 minutes left.
  const Timestamp start = now() - std::chrono::days(30) + 10min;
  auto session = service().issue_session(
      alice, {.session_started_at = start, .method = logic::LoginMethod::Device});
  ASSERT_TRUE(session.has_value()) << session.error().debug();

  const Timestamp deadline = start + std::chrono::days(30);
  // The usual 30 minutes would pass the deadline, so the expiry is cut to it. The claim holds
  // whole seconds, hence the conversion.
  EXPECT_EQ(claims_of(session->access_token, secret_text(active_)).exp,
            static_cast<std::uint64_t>(to_unix_seconds(deadline)));
  // Ten minutes remain, so about 600 seconds and not 1800.
  EXPECT_NEAR(session->expires_in, 600, 2);
  EXPECT_EQ(scalar("SELECT expires_at = $1 AND session_started_at = $2 FROM refresh_tokens",
                   deadline, start),
            "t");
  EXPECT_EQ(
      scalar("SELECT expires_at = $1 AND session_started_at = $2 FROM jwt_tokens", deadline, start),
      "t");
}

TEST_F(SessionIssueTest, AnEndedSessionIsNotContinued) {
  const logic::User alice = user("alice");
  // The limit of one day is 24 hours and the session began 25 hours ago, so its deadline has
  // passed by an hour.
  auto refused = service({.session_max_age_days = 1})
                     .issue_session(alice, {.session_started_at = now() - 25h,
                                            .method = logic::LoginMethod::Device});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            ServiceError::unauthorized("the session that approved this login has ended"));
  // The refusal comes before a secret is read, so nothing is signed or stored for an ended
  // session.
  EXPECT_EQ(secret_reads_, 0);
  EXPECT_EQ(count("jwt_tokens"), "0");
}

TEST_F(SessionIssueTest, SignsAgainWhenTheSecretIsRotatedMidway) {
  const logic::User alice = user("alice");
  Uuid rotated_in;
  // The first read hands out the active secret and then rotates it away before the record.
  int calls = 0;
  std::optional<crypto::SigningSecret> stale;
  // Built by hand, not through service(), because the secret source has to behave differently on
  // its first call.
  logic::JwtTokenLogic logic(
      tokens_, refresh_, users_logic_, roles_logic_,
      [&]() -> Result<crypto::SigningSecret> {
        if (calls++ == 0) {
          stale = active_secret().value();
          // From here on the secret about to be returned is inactive, so recording the first token
          // is refused and the logic has to ask again.
          run("UPDATE jwt_secrets SET is_active = FALSE, deactivated_at = now() WHERE id = $1",
              stale->id);
          rotated_in = add_secret();
          return *stale;
        }
        return active_secret();
      },
      config::AuthConfig{});

  auto session = logic.issue_session(alice, {});
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(crypto::read_token_key_id(session->access_token).value(), rotated_in);
  // The refused first attempt leaves neither a token row nor a login entry.
  EXPECT_EQ(count("jwt_tokens"), "1");
  EXPECT_EQ(count("activity_log WHERE activity_type = 'user_logged_in'"), "1");
}

TEST_F(SessionIssueTest, GivesUpAfterTwoStaleSecrets) {
  const logic::User alice = user("alice");
  const crypto::SigningSecret stale{"stale", Uuid::v4()};  // names no active row
  logic::JwtTokenLogic logic(
      tokens_, refresh_, users_logic_, roles_logic_,
      [&]() -> Result<crypto::SigningSecret> { return stale; }, config::AuthConfig{});
  // The source keeps returning the same unusable secret, so the retry must be limited; the caller
  // gets an error and not an endless loop.
  EXPECT_EQ(logic.issue_session(alice, {}).error(),
            ServiceError::invalid_input(
                "Failed to get JWT secret: the signing secret is no longer active"));
  EXPECT_EQ(count("jwt_tokens"), "0");
}

TEST_F(SessionIssueTest, ReportsAMissingSecret) {
  const logic::User alice = user("alice");
  run("UPDATE jwt_secrets SET revoked_at = now()");
  // The text is nested: the service's prefix, then the source's error with its own "Invalid
  // input:" wording.
  EXPECT_EQ(service().issue_session(alice, {}).error(),
            ServiceError::invalid_input(
                "Failed to get JWT secret: Invalid input: No active JWT secret available"));
}

TEST_F(SessionIssueTest, CarriesRolesAndRevokesARefreshFamily) {
  const logic::User alice = user("alice");
  // Granted before the session is issued, because the claims carry the roles held at that moment.
  run("INSERT INTO user_roles (user_id, role_id) SELECT $1, id FROM roles WHERE name IN "
      "('Requester', 'Approver')",
      alice.id);
  const auto svc = service();
  auto session = svc.issue_session(alice, {}).value();
  EXPECT_EQ(claims_of(session.access_token, secret_text(active_)).roles,
            (std::vector<std::string>{"Approver", "Requester"}));

  // Takes the raw refresh token as the client holds it, although the table stores its digest.
  EXPECT_EQ(svc.revoke_refresh_family(alice.id, session.refresh_token), 1);
  // The count of 1 is the access record: revoking the refresh family had left it live, and the
  // refresh token itself was already revoked.
  EXPECT_EQ(svc.revoke_user_tokens(alice.id), 1);
  EXPECT_EQ(svc.is_token_active(crypto::sha256_hex(session.access_token)), false);
}

}  // namespace
}  // namespace quorvel::db::jwt_token_test
