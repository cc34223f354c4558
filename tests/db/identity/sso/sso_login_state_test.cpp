// Logins in flight: stored once, consumed once by the database's clock, purged when expired.
#include "database/identity/sso/sso_login_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "crypto/hash.hpp"
#include "logic/identity/sso/sso_authorize.hpp"
#include "db/identity/sso/sso_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::sso_login_state_test {
namespace {

class SsoLoginStateTest : public SsoDatabaseTest {
 protected:
  db::NewSsoLoginState login(const std::string& state) {
    return db::NewSsoLoginState{
        .state_hash = crypto::sha256_hex(state),
        .provider_id = provider_,
        .nonce = "nonce-" + state,
        .pkce_verifier = "verifier-" + state,
    };
  }

  std::string count() { return scalar("SELECT count(*) FROM sso_login_states"); }

  Uuid provider_ = add_provider("okta");
  db::SsoLoginStateRepository store_{pool_};
};

TEST_F(SsoLoginStateTest, AStoredLoginIsConsumedOnceWithEveryField) {
  auto cli = login("cli");
  cli.redirect_path = "/flags";
  cli.cli_redirect_uri = "http://127.0.0.1:4711/callback";
  cli.cli_code_challenge = std::string(43, 'c');
  auto saml = login("saml");
  saml.saml_request_id = "_" + std::string(64, 'a');

  for (const auto& in : {cli, saml, login("plain")}) {
    SCOPED_TRACE(in.nonce);
    const auto stored = store_.insert_state(in).value();
    EXPECT_EQ(stored.state_hash, in.state_hash);
    EXPECT_EQ(stored.provider_id, provider_);
    EXPECT_EQ(stored.nonce, in.nonce);
    EXPECT_EQ(stored.pkce_verifier, in.pkce_verifier);
    EXPECT_EQ(stored.redirect_path, in.redirect_path);
    EXPECT_EQ(stored.cli_redirect_uri, in.cli_redirect_uri);
    EXPECT_EQ(stored.cli_code_challenge, in.cli_code_challenge);
    EXPECT_EQ(stored.saml_request_id, in.saml_request_id);
    // The expiry comes from the database's clock, 600 seconds after the row's creation.
    EXPECT_EQ(stored.expires_at - stored.created_at, db::kSsoLoginStateLifetime);

    EXPECT_EQ(store_.consume_state(in.state_hash).value(), stored);
    EXPECT_EQ(store_.consume_state(in.state_hash).value(), std::nullopt);
  }
  EXPECT_EQ(count(), "0");

  // An unknown digest finds nothing and deletes nothing.
  store_.insert_state(login("kept")).value();
  EXPECT_EQ(store_.consume_state(crypto::sha256_hex("other")).value(), std::nullopt);
  EXPECT_EQ(count(), "1");
}

TEST_F(SsoLoginStateTest, OfTwoConsumersOfOneStateExactlyOneWins) {
  const auto stored = store_.insert_state(login("raced")).value();
  std::vector<std::future<std::optional<db::SsoLoginState>>> consumers;
  for (int i = 0; i < 2; ++i)
    consumers.push_back(std::async(std::launch::async, [&] {
      return store_.consume_state(stored.state_hash).value();
    }));
  int winners = 0;
  for (auto& consumer : consumers) winners += consumer.get().has_value() ? 1 : 0;
  EXPECT_EQ(winners, 1);
}

TEST_F(SsoLoginStateTest, ExpiredLoginsAreRefusedUntilThePurgeDeletesThem) {
  const auto at_now = store_.insert_state(login("at-now")).value();
  const auto past = store_.insert_state(login("past")).value();
  const auto live = store_.insert_state(login("live")).value();
  EXPECT_EQ(store_.purge_expired_states().value(), 0u);

  // One row expiring at exactly the statement's now (consume wants later, the purge takes it),
  // one a second ago.
  auto tx = pool_->begin().value();
  tx.exec("UPDATE sso_login_states SET expires_at = now() WHERE id = $1", at_now.id).value();
  const auto refused = tx.exec(
      "DELETE FROM sso_login_states WHERE state_hash = $1 AND expires_at > now() RETURNING id",
      at_now.state_hash);
  EXPECT_TRUE(refused.value().empty());
  ASSERT_TRUE(tx.commit().has_value());
  run("UPDATE sso_login_states SET expires_at = now() - interval '1 second' WHERE id = $1",
      past.id);

  EXPECT_EQ(store_.consume_state(past.state_hash).value(), std::nullopt);
  EXPECT_EQ(store_.consume_state(at_now.state_hash).value(), std::nullopt);
  EXPECT_EQ(count(), "3");
  EXPECT_EQ(store_.purge_expired_states().value(), 2u);
  EXPECT_EQ(store_.consume_state(live.state_hash).value(), live);
}

// The bound on logins in flight: the count never reads past its limit, and a table at the bound
// makes room only by purging logins that expired.
TEST_F(SsoLoginStateTest, TheBoundCountsUpToItsLimitAndOnlyExpiredLoginsMakeRoom) {
  const auto oldest = store_.insert_state(login("a")).value();
  store_.insert_state(login("b")).value();
  store_.insert_state(login("c")).value();
  struct Case {
    std::uint64_t limit, counted;
  };
  for (const auto& c : std::vector<Case>{{0, 0}, {2, 2}, {3, 3}, {100, 3}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(store_.count_states_up_to(c.limit).value(), c.counted);
  }

  EXPECT_TRUE(logic::room_for_sso_login(pool_, 4).value());
  EXPECT_FALSE(logic::room_for_sso_login(pool_, 3).value());
  EXPECT_EQ(count(), "3");

  run("UPDATE sso_login_states SET expires_at = now() - interval '1 second' WHERE id = $1",
      oldest.id);
  // Below the bound nothing is purged; at it the expired login goes.
  EXPECT_TRUE(logic::room_for_sso_login(pool_, 4).value());
  EXPECT_EQ(count(), "3");
  EXPECT_TRUE(logic::room_for_sso_login(pool_, 3).value());
  EXPECT_EQ(count(), "2");
  EXPECT_FALSE(logic::room_for_sso_login(pool_, 2).value());
}

TEST_F(SsoLoginStateTest, DeletingTheProviderDeletesItsLoginsAndFailuresAreDatabaseErrors) {
  const auto stored = store_.insert_state(login("gone")).value();
  run("DELETE FROM sso_providers WHERE id = $1", provider_);
  EXPECT_EQ(store_.consume_state(stored.state_hash).value(), std::nullopt);

  // An unknown provider and a digest already stored come back as they are.
  const auto orphan = store_.insert_state(login("orphan"));
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().kind(), ErrorKind::DatabaseError);
  provider_ = add_provider("again");
  store_.insert_state(login("twice")).value();
  const auto twice = store_.insert_state(login("twice"));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().database_failure().sqlstate, "23505");
}

}  // namespace
}  // namespace quorvel::testing::sso_login_state_test
