// One-time login codes: stored by digest, consumed once before their expiry by the database's
// clock, given a challenge inside the issuing transaction, purged a day after they expire.
#include "database/identity/sso/sso_login_code.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "crypto/hash.hpp"
#include "database/transaction.hpp"
#include "db/identity/sso/sso_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::sso_login_code_test {
namespace {

// Runs the login code store against the database: codes are inserted, consumed, aged by direct SQL
// and purged, and the rows left behind are checked. Each test starts with one user and one
// provider, inserted by the member initialisers. code() reads both members when it is called, so a
// test that reassigns user_ or provider_ changes the owner of the codes it makes afterwards. Only
// the digest of the clear text goes into the store.
class SsoLoginCodeTest : public SsoDatabaseTest {
 protected:
  db::NewSsoLoginCode code(const std::string& clear) {
    return {.code_hash = crypto::sha256_hex(clear), .user_id = user_.id, .provider_id = provider_};
  }

  // Hides the base class's count(sql) within these tests and returns text, which is why the
  // expectations compare with "1" and not 1.
  std::string count() { return scalar("SELECT count(*) FROM sso_login_codes"); }

  db::User user_ = add_user("dora");
  Uuid provider_ = add_provider("okta");
  db::SsoLoginCodeRepository store_{pool_};
};

TEST_F(SsoLoginCodeTest, AStoredCodeIsConsumedOnceAndStays) {
  const auto stored = store_.insert_code(code("first")).value();
  EXPECT_EQ(stored.code_hash, crypto::sha256_hex("first"));
  EXPECT_EQ(stored.user_id, user_.id);
  EXPECT_EQ(stored.provider_id, provider_);
  EXPECT_EQ(stored.used_at, std::nullopt);
  EXPECT_EQ(stored.code_challenge, std::nullopt);
  // The expiry comes from the database's clock, a minute after the row's creation.
  EXPECT_EQ(stored.expires_at - stored.created_at, db::kSsoLoginCodeLifetime);

  const auto consumed = store_.consume_code(stored.code_hash).value();
  ASSERT_TRUE(consumed.has_value());
  EXPECT_TRUE(consumed->used_at.has_value());
  auto expected = stored;
  // The time of use can't be known beforehand, so it is copied over. Comparing the whole values
  // then shows that consuming changed no other field.
  expected.used_at = consumed->used_at;
  EXPECT_EQ(*consumed, expected);

  // A second use, and a digest never stored, find nothing; the used row is kept.
  EXPECT_EQ(store_.consume_code(stored.code_hash).value(), std::nullopt);
  EXPECT_EQ(store_.consume_code(crypto::sha256_hex("never")).value(), std::nullopt);
  EXPECT_EQ(count(), "1");
}

TEST_F(SsoLoginCodeTest, OfTwoConsumersOfOneCodeExactlyOneWins) {
  const auto stored = store_.insert_code(code("raced")).value();
  std::vector<std::future<std::optional<db::SsoLoginCode>>> consumers;
  // The lambdas capture stored by reference. That holds because the loop below calls get() on both
  // futures before the test returns.
  for (int i = 0; i < 2; ++i)
    consumers.push_back(std::async(std::launch::async, [&] {
      return store_.consume_code(stored.code_hash).value();
    }));
  int winners = 0;
  // The sum fails the test both ways: 0 if neither consumer got the code, 2 if both did.
  for (auto& consumer : consumers) winners += consumer.get().has_value() ? 1 : 0;
  EXPECT_EQ(winners, 1);
}

TEST_F(SsoLoginCodeTest, ACodeIsValidOnlyStrictlyBeforeItsExpiry) {
  const auto at_now = store_.insert_code(code("at-now")).value();
  const auto past = store_.insert_code(code("past")).value();

  // Expiring at exactly the statement's now: refused.
  auto tx = pool_->begin().value();
  // PostgreSQL's now() stays fixed for a whole transaction. The update and the check below
  // therefore see the same instant, and expires_at > now() compares equal values. In separate
  // transactions the second now() would be later and the exact boundary would be missed.
  tx.exec("UPDATE sso_login_codes SET expires_at = now() WHERE id = $1", at_now.id).value();
  const auto refused = tx.exec(
      "UPDATE sso_login_codes SET used_at = now() WHERE code_hash = $1 AND used_at IS NULL AND "
      "expires_at > now() RETURNING id",
      at_now.code_hash);
  EXPECT_TRUE(refused.value().empty());
  // Must come before store_ is used again: until then the row is locked by tx and other
  // connections still see its old expiry.
  ASSERT_TRUE(tx.commit().has_value());
  run("UPDATE sso_login_codes SET expires_at = now() - interval '1 second' WHERE id = $1",
      past.id);

  // This call runs at a later now(), so the code that expired exactly on time is by now in the
  // past as well.
  EXPECT_EQ(store_.consume_code(at_now.code_hash).value(), std::nullopt);
  EXPECT_EQ(store_.consume_code(past.code_hash).value(), std::nullopt);
  // An expired code is not deleted before the purge's day has passed.
  EXPECT_EQ(store_.purge_expired_codes().value(), 0u);
  EXPECT_EQ(count(), "2");
}

TEST_F(SsoLoginCodeTest, ThePurgeDeletesCodesADayPastTheirExpiryUsedOrNot) {
  struct Aged {
    std::string clear;
    std::string expired_ago;
    bool used;
    bool purged;
  };
  // The cases lie an hour on either side of the 24-hour limit, so the time the test takes to run
  // can't tip them over: 25 hours is purged, 23 hours stays, whether used or not.
  const std::vector<Aged> cases = {
      {"unused-25h", "25 hours", false, true},
      {"used-25h", "25 hours", true, true},
      {"unused-23h", "23 hours", false, false},
      {"used-23h", "23 hours", true, false},
  };
  for (const auto& aged : cases) {
    const auto stored = store_.insert_code(code(aged.clear)).value();
    // Consuming has to precede the update below, since a code already past its expiry would be
    // refused.
    if (aged.used) {
      ASSERT_TRUE(store_.consume_code(stored.code_hash).value().has_value());
    }
    // The age is bound as text and cast, so "25 hours" puts the expiry 25 hours before the
    // database's now().
    run("UPDATE sso_login_codes SET expires_at = now() - $2::interval WHERE id = $1", stored.id,
        aged.expired_ago);
  }

  EXPECT_EQ(store_.purge_expired_codes().value(), 2u);
  for (const auto& aged : cases) {
    SCOPED_TRACE(aged.clear);
    EXPECT_EQ(scalar("SELECT count(*) FROM sso_login_codes WHERE code_hash = $1",
                     crypto::sha256_hex(aged.clear)),
              aged.purged ? "0" : "1");
  }
}

TEST_F(SsoLoginCodeTest, TheChallengeIsSetInTheIssuingTransactionAndGoesWithItsRollback) {
  const std::string challenge(43, 'c');
  {
    auto tx = pool_->begin().value();
    const auto stored = db::insert_login_code(tx, code("cli")).value();
    EXPECT_EQ(stored.code_challenge, std::nullopt);
    ASSERT_TRUE(db::set_login_code_challenge(tx, stored.code_hash, challenge).has_value());
    ASSERT_TRUE(tx.commit().has_value());
  }
  // The challenge is read back through consumption, which shows that the consumer of a code
  // receives it.
  EXPECT_EQ(store_.consume_code(crypto::sha256_hex("cli")).value()->code_challenge, challenge);

  {
    // This block ends without a commit, so destroying tx rolls back the insert together with the
    // challenge, and the digest is unknown afterwards.
    auto tx = pool_->begin().value();
    const auto stored = db::insert_login_code(tx, code("rolled-back")).value();
    ASSERT_TRUE(db::set_login_code_challenge(tx, stored.code_hash, challenge).has_value());
  }
  EXPECT_EQ(store_.consume_code(crypto::sha256_hex("rolled-back")).value(), std::nullopt);

  // A digest that names no code changes nothing and succeeds.
  EXPECT_TRUE(db::set_login_code_challenge(*pool_, crypto::sha256_hex("none"), challenge));
  // The row left is "cli", which was used but not deleted.
  EXPECT_EQ(count(), "1");
}

TEST_F(SsoLoginCodeTest, CodesGoWithTheirUserOrProviderAndFailuresAreDatabaseErrors) {
  const auto of_user = store_.insert_code(code("user-gone")).value();
  run("DELETE FROM users WHERE id = $1", user_.id);
  EXPECT_EQ(store_.consume_code(of_user.code_hash).value(), std::nullopt);

  // code() takes user_.id, so a new user is needed here; the deleted one would make the next
  // insert fail on its user instead of testing the provider.
  user_ = add_user("erin");
  const auto of_provider = store_.insert_code(code("provider-gone")).value();
  run("DELETE FROM sso_providers WHERE id = $1", provider_);
  EXPECT_EQ(store_.consume_code(of_provider.code_hash).value(), std::nullopt);
  // A refused consumption alone could also mean a used or expired code; the zero count shows that
  // both rows are gone.
  EXPECT_EQ(count(), "0");

  // An unknown provider, and a digest already stored, come back as they are.
  const auto orphan = store_.insert_code(code("orphan"));
  ASSERT_FALSE(orphan.has_value());
  // provider_ still holds the id of the deleted provider, so the insert breaks the foreign key;
  // 23503 is PostgreSQL's code for that.
  EXPECT_EQ(orphan.error().database_failure().sqlstate, "23503");
  // With a provider that exists again, the repeated digest is the only thing left to fail, giving
  // 23505, a unique violation.
  provider_ = add_provider("again");
  store_.insert_code(code("twice")).value();
  const auto twice = store_.insert_code(code("twice"));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().database_failure().sqlstate, "23505");
}

}  // namespace
}  // namespace quorvel::testing::sso_login_code_test
