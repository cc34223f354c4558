// What a SAML provider keeps: settings and certificates read on the pool or a transaction,
// pending logins taken once by the database's clock, expired rows purged, and everything gone
// with the provider.
#include "database/identity/saml/saml_store.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "db/identity/sso/sso_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::saml_store_test {
namespace {

// Plain SQL writes most of the rows and the repository or the db functions read them back, so a
// mistake shared by a writer and its reader cannot hide. The fixture makes one SAML provider
// before each test, and the helpers hang settings, certificates, assertion IDs and pending logins
// on it. Reads go through store_ on the pool or through a db function on an open transaction,
// which lets a test tell committed state from uncommitted. Lifetimes are given as intervals from
// the database's now(), so a negative one makes a row that has expired already.
class SamlStoreTest : public SsoDatabaseTest {
 protected:
  // The base helper makes the row and the update turns it into a SAML provider. Tests that need a
  // provider of the other kind call add_provider directly.
  Uuid saml_provider(const std::string& slug) {
    const Uuid id = add_provider(slug);
    run("UPDATE sso_providers SET protocol = 'saml' WHERE id = $1", id);
    return id;
  }

  // The text values all differ, so a reader that swaps two columns fails the comparison. One
  // attribute is NULL to cover the optional case, and 120 lies inside the accepted skew range of 0
  // to 300.
  void add_settings(const Uuid& provider) {
    run("INSERT INTO sso_saml_settings (provider_id, idp_sso_url, idp_metadata_url, "
        "subject_source, email_attribute, first_name_attribute, last_name_attribute, "
        "assume_email_verified, clock_skew_seconds) VALUES ($1, 'https://idp.example.com/sso', "
        "'https://idp.example.com/metadata', 'attribute:uid', 'mail', NULL, 'sn', FALSE, 120)",
        provider);
  }

  // A certificate row; `fingerprint` stands in for the digest, `id` decides the order among
  // rows of one transaction.
  void add_certificate(db::Executor& on, const Uuid& provider, const Uuid& id,
                       const std::string& fingerprint, const std::string& source = "manual") {
    // $3 fills both the PEM and the fingerprint, so neither is a real certificate. created_at is
    // left to the database, which is what gives rows of one transaction the same time. Taking an
    // Executor lets the same helper write on the pool or inside an open transaction.
    on.exec("INSERT INTO sso_saml_certificates (id, provider_id, certificate_pem, "
            "fingerprint_sha256, not_after, source) VALUES ($1, $2, $3, $3, "
            "'2030-01-02 03:04:05+00', $4)",
            id, provider, fingerprint, source)
        .value();
  }

  // expires_in is interval text: "5 minutes" makes a live row, "-1 second" one that a purge may
  // already take.
  void add_assertion_id(const Uuid& provider, const std::string& id, const std::string& expires_in) {
    run("INSERT INTO sso_saml_assertion_ids (provider_id, assertion_id, expires_at) VALUES ($1, "
        "$2, now() + $3::interval)",
        provider, id, expires_in);
  }

  void add_pending_login(const Uuid& provider, const std::string& hash,
                         const std::string& expires_in) {
    // The cookie digest is derived from the hash, so "continue" is stored with "cookie-continue"
    // and a test can tell which row it got back.
    run("INSERT INTO sso_saml_pending_logins (continue_hash, provider_id, state_cookie_digest, "
        "outcome, redirect_path, cli_redirect_uri, cli_code_challenge, expires_at) VALUES ($1, "
        "$2, 'cookie-' || $1, '{\"ok\": {\"subject\": \"alice\"}}', '/flags', NULL, NULL, "
        "now() + $3::interval)",
        hash, provider, expires_in);
  }

  // A table name cannot be a bound parameter, so it is joined into the text; callers pass fixed
  // names.
  long rows_of(std::string_view table) {
    return count("SELECT count(*) FROM " + std::string(table));
  }

  // Member initializers run after the base constructor and before SetUp, so the base must have its
  // database and pool ready by the end of its constructor. The same holds for store_, which is
  // built from pool_.
  Uuid provider_ = saml_provider("corp");
  db::SsoSamlRepository store_{pool_};

};

TEST_F(SamlStoreTest, SettingsAreReadWithEveryColumnAndNoneIsNoError) {
  add_settings(provider_);
  // The whole row is compared at once, so each column listed here must match, the NULL first name
  // included.
  EXPECT_EQ(store_.get_saml_settings(provider_).value(),
            (db::SamlSettingsRow{.provider_id = provider_,
                                 .idp_sso_url = "https://idp.example.com/sso",
                                 .idp_metadata_url = "https://idp.example.com/metadata",
                                 .subject_source = "attribute:uid",
                                 .email_attribute = "mail",
                                 .first_name_attribute = std::nullopt,
                                 .last_name_attribute = "sn",
                                 .assume_email_verified = false,
                                 .clock_skew_seconds = 120}));

  // An OIDC provider has none, nor has an unknown id, and neither is a failure.
  EXPECT_EQ(store_.get_saml_settings(add_provider("oidc")).value(), std::nullopt);
  // value() would not yield nullopt if the lookup had failed, so this also proves that a missing
  // row is reported as success.
  EXPECT_EQ(store_.get_saml_settings(Uuid::v4()).value(), std::nullopt);
  EXPECT_TRUE(store_.list_saml_certificates(provider_).value().empty());
}

TEST_F(SamlStoreTest, CertificatesComeOldestFirstThenByIdAndATransactionSeesItsOwn) {
  // The oldest certificate gets the highest id, so sorting by id alone would put it last and the
  // test would notice.
  const Uuid older = Uuid::parse("ffffffff-0000-4000-8000-000000000000").value();
  add_certificate(*pool_, provider_, older, "older");
  // This runs while the table holds a single certificate, so the two added later keep their own
  // time and are a day younger.
  run("UPDATE sso_saml_certificates SET created_at = now() - interval '1 day'");

  // Two rows of one transaction share its start time and are ordered by id, byte by byte.
  auto tx = pool_->begin().value();
  const Uuid low = Uuid::parse("10000000-0000-4000-8000-000000000000").value();
  const Uuid high = Uuid::parse("a0000000-0000-4000-8000-000000000000").value();
  // The higher id goes in first, so insertion order cannot pass for id order. The first bytes are
  // 0x10 and 0xa0: compared as signed bytes 0xa0 would be negative and come first, so the expected
  // order also pins an unsigned comparison.
  add_certificate(tx, provider_, high, "high", "metadata");
  add_certificate(tx, provider_, low, "low", "metadata");
  auto in_tx = db::load_saml_certificates(tx, provider_).value();
  ASSERT_EQ(in_tx.size(), 3u);
  EXPECT_EQ(in_tx[0].id, older);
  EXPECT_EQ(in_tx[1].id, low);
  EXPECT_EQ(in_tx[2].id, high);
  // Equal times prove that the id decided between these two rows.
  EXPECT_EQ(in_tx[1].created_at, in_tx[2].created_at);
  EXPECT_EQ(in_tx[1].source, "metadata");
  EXPECT_EQ(in_tx[1].not_after, parse_rfc3339("2030-01-02T03:04:05Z").value());
  // The pool sees only what is committed.
  EXPECT_EQ(store_.list_saml_certificates(provider_).value().size(), 1u);
  ASSERT_TRUE(tx.commit().has_value());
  // After the commit the pool returns the very rows the transaction saw, in the same order.
  EXPECT_EQ(store_.list_saml_certificates(provider_).value(), in_tx);
}

TEST_F(SamlStoreTest, APendingLoginIsTakenOnceWithEveryField) {
  add_pending_login(provider_, "continue", "60 seconds");
  // The hash is the sole argument; the provider is learned from the row that comes back.
  const auto taken = store_.take_pending_login("continue").value();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->continue_hash, "continue");
  EXPECT_EQ(taken->provider_id, provider_);
  EXPECT_EQ(taken->state_cookie_digest, "cookie-continue");
  EXPECT_EQ(taken->outcome, nlohmann::json::parse(R"({"ok": {"subject": "alice"}})"));
  EXPECT_EQ(taken->redirect_path, "/flags");
  EXPECT_EQ(taken->cli_redirect_uri, std::nullopt);
  EXPECT_EQ(taken->cli_code_challenge, std::nullopt);
  // The first take removed the row. A spent value and one that never existed get the same answer,
  // so a caller cannot tell them apart.
  EXPECT_EQ(store_.take_pending_login("continue").value(), std::nullopt);
  EXPECT_EQ(store_.take_pending_login("unknown").value(), std::nullopt);
}

TEST_F(SamlStoreTest, AStoredPendingLoginComesBackAsWrittenAndARolledBackOneNever) {
  // The row is later compared with its stored copy, expiry included, so this value must be no
  // finer than the microseconds a timestamptz column keeps.
  const Timestamp expires = now() + std::chrono::seconds(60);
  const db::PendingSamlLoginRow row{
      .continue_hash = "stored",
      .provider_id = provider_,
      .state_cookie_digest = std::string(43, 'd'),
      .outcome = nlohmann::json::parse(R"({"claims": {"subject": "ada", "raw": {"x": ["1", "2"]}}})"),
      .redirect_path = std::nullopt,
      .cli_redirect_uri = "http://127.0.0.1:4711/callback",
      .cli_code_challenge = std::string(43, 'c'),
      .expires_at = expires,
  };
  {
    // Leaving the block without a commit discards the insert, so a pending login exists only if
    // the transaction that wrote it succeeds.
    auto tx = pool_->begin().value();
    ASSERT_TRUE(db::insert_saml_pending_login(tx, row).has_value());
  }  // rolled back
  EXPECT_EQ(store_.take_pending_login("stored").value(), std::nullopt);

  auto tx = pool_->begin().value();
  ASSERT_TRUE(db::insert_saml_pending_login(tx, row).has_value());
  ASSERT_TRUE(tx.commit().has_value());
  // The take also frees the digest, which is why the same row can be inserted again below.
  EXPECT_EQ(store_.take_pending_login("stored").value(), row);
  // A second row with the digest of a live one is refused, not merged.
  auto again = pool_->begin().value();
  // This second copy is committed and not taken, so it is the live row that the next insert runs
  // into.
  ASSERT_TRUE(db::insert_saml_pending_login(again, row).has_value());
  ASSERT_TRUE(again.commit().has_value());
  auto clash = pool_->begin().value();
  EXPECT_FALSE(db::insert_saml_pending_login(clash, row).has_value());
}

TEST_F(SamlStoreTest, AnAssertionIdIsRecordedOncePerProviderExpiredOrNot) {
  const Uuid other = saml_provider("other");
  // An hour past its expiry but not purged, so the row still occupies its ID.
  add_assertion_id(provider_, "_expired", "-1 hour");
  auto tx = pool_->begin().value();
  const Timestamp later = now() + std::chrono::minutes(5);
  // The result tells a new ID (true) from a repeat (false), and a repeat is not an error. That
  // matters inside a transaction: PostgreSQL aborts one after a failed statement, and the inserts
  // further down could not run.
  EXPECT_EQ(db::insert_saml_assertion_id(tx, provider_, "_a1", later).value(), true);
  EXPECT_EQ(db::insert_saml_assertion_id(tx, provider_, "_a1", later).value(), false);
  // Not purged yet: still a replay.
  EXPECT_EQ(db::insert_saml_assertion_id(tx, provider_, "_expired", later).value(), false);
  // The same ID from another provider is its own.
  EXPECT_EQ(db::insert_saml_assertion_id(tx, other, "_a1", later).value(), true);
  ASSERT_TRUE(tx.commit().has_value());
  // Three rows remain: "_expired" and "_a1" of the first provider, and "_a1" of the other.
  EXPECT_EQ(rows_of("sso_saml_assertion_ids"), 3);
}

TEST_F(SamlStoreTest, OfTwoContinuesWithOneValueExactlyOneWins) {
  add_pending_login(provider_, "raced", "60 seconds");
  std::vector<std::future<std::optional<db::PendingSamlLoginRow>>> takers;
  // launch::async puts each take on its own thread. A deferred launch would run them one after the
  // other inside get() and test no race at all.
  for (int i = 0; i < 2; ++i)
    takers.push_back(std::async(std::launch::async,
                                [&] { return store_.take_pending_login("raced").value(); }));
  int winners = 0;
  for (auto& taker : takers) winners += taker.get().has_value() ? 1 : 0;
  EXPECT_EQ(winners, 1);
  // The winner deleted the row, so the loser found nothing rather than reading a copy.
  EXPECT_EQ(rows_of("sso_saml_pending_logins"), 0);
}

TEST_F(SamlStoreTest, ExpiredRowsStayUntilThePurgeWhichTakesTheBoundaryInstant) {
  const Uuid other = saml_provider("other");
  add_pending_login(provider_, "live", "1 minute");
  add_pending_login(provider_, "past", "-1 second");
  // Starts out live; its expiry is moved to the boundary further down.
  add_pending_login(provider_, "at-now", "1 minute");
  add_assertion_id(provider_, "_live", "5 minutes");
  add_assertion_id(provider_, "_past", "-1 second");
  // The replay cache is per provider: one id from two providers is two rows.
  add_assertion_id(other, "_live", "-1 second");
  // Two rows go: "_past" of the first provider and "_live" of the other, which shares its ID with
  // a row that stays. The second call finds nothing left.
  EXPECT_EQ(store_.purge_expired_assertion_ids().value(), 2u);
  EXPECT_EQ(store_.purge_expired_assertion_ids().value(), 0u);
  EXPECT_EQ(scalar("SELECT string_agg(provider_id::text || assertion_id, ',') FROM "
                   "sso_saml_assertion_ids"),
            provider_.to_string() + "_live");

  // A row expiring at exactly the statement's now is no longer live; the purge owns it.
  auto tx = pool_->begin().value();
  // Inside a transaction now() stays at its start time, so the row expires at exactly the instant
  // this statement calls now.
  tx.exec("UPDATE sso_saml_pending_logins SET expires_at = now() WHERE continue_hash = 'at-now'")
      .value();
  // This count runs outside tx and cannot see its uncommitted update, so "at-now" still has its
  // minute: "live" and "at-now" make 2.
  EXPECT_EQ(count("SELECT count(*) FROM sso_saml_pending_logins WHERE expires_at > now()"), 2);
  ASSERT_TRUE(tx.commit().has_value());

  // An expired row is neither returned nor deleted by a take.
  EXPECT_EQ(store_.take_pending_login("past").value(), std::nullopt);
  EXPECT_EQ(store_.take_pending_login("at-now").value(), std::nullopt);
  // All three rows are still there, so the two failed takes deleted nothing. The purge then
  // removes "past" and "at-now" and leaves "live".
  EXPECT_EQ(rows_of("sso_saml_pending_logins"), 3);
  EXPECT_EQ(store_.purge_expired_pending_logins().value(), 2u);
  EXPECT_EQ(store_.purge_expired_pending_logins().value(), 0u);
  EXPECT_TRUE(store_.take_pending_login("live").value().has_value());
}

TEST_F(SamlStoreTest, DeletingTheProviderDeletesEverythingItKept) {
  const Uuid kept = saml_provider("kept");
  // Both providers get the same set, so each table holds two rows before the delete and must hold
  // one after it.
  for (const Uuid& provider : {provider_, kept}) {
    add_settings(provider);
    add_certificate(*pool_, provider, Uuid::v4(), "same-certificate");
    add_assertion_id(provider, "_a", "5 minutes");
    // A take looks a login up by hash alone, so the provider id is worked into the hash to keep
    // the two rows apart.
    add_pending_login(provider, "continue-" + provider.to_string(), "1 minute");
  }
  // Only the provider row is deleted here; clearing the four other tables is left to the database
  // itself.
  run("DELETE FROM sso_providers WHERE id = $1", provider_);

  EXPECT_EQ(store_.get_saml_settings(provider_).value(), std::nullopt);
  EXPECT_TRUE(store_.list_saml_certificates(provider_).value().empty());
  EXPECT_EQ(store_.take_pending_login("continue-" + provider_.to_string()).value(), std::nullopt);
  for (const std::string_view table : {"sso_saml_settings", "sso_saml_certificates",
                                       "sso_saml_assertion_ids", "sso_saml_pending_logins"}) {
    SCOPED_TRACE(table);
    // The one row left belongs to the kept provider. Zero would mean the delete reached too far,
    // two that it left something behind.
    EXPECT_EQ(rows_of(table), 1);
  }
  EXPECT_EQ(store_.list_saml_certificates(kept).value().size(), 1u);
}

TEST_F(SamlStoreTest, TheTablesRefuseWhatNoCallerMayStore) {
  // The updates below need a row to act on: over an empty table they would change nothing and
  // succeed, whatever the constraints say.
  add_settings(provider_);
  add_certificate(*pool_, provider_, Uuid::v4(), "once");
  struct Refused {
    std::string what, sql, sqlstate;
  };
  // 23514 is PostgreSQL's check violation and 23505 its unique violation. 301 and -1 are the first
  // values outside the skew range at either end. The last statement selects from the settings
  // table to get the provider's id without a parameter, and the single settings row makes it
  // insert one certificate.
  const std::vector<Refused> refused = {
      {"skew above 300", "UPDATE sso_saml_settings SET clock_skew_seconds = 301", "23514"},
      {"negative skew", "UPDATE sso_saml_settings SET clock_skew_seconds = -1", "23514"},
      {"unknown source", "UPDATE sso_saml_certificates SET source = 'pasted'", "23514"},
      {"a fingerprint twice",
       "INSERT INTO sso_saml_certificates (id, provider_id, certificate_pem, fingerprint_sha256, "
       "not_after, source) SELECT gen_random_uuid(), provider_id, 'pem', 'once', now(), 'metadata' "
       "FROM sso_saml_settings",
       "23505"},
  };
  for (const auto& [what, sql, sqlstate] : refused) {
    SCOPED_TRACE(what);
    // Each statement runs on the pool by itself, so one refusal does not spoil the next.
    const auto outcome = pool_->exec(sql);
    ASSERT_FALSE(outcome.has_value());
    // Checking the code keeps a statement that fails for another reason, such as a misspelt
    // column, from passing as a refusal.
    EXPECT_EQ(outcome.error().database_failure().sqlstate, sqlstate);
  }
  // The same certificate for another provider is another row.
  add_certificate(*pool_, saml_provider("second"), Uuid::v4(), "once");
  EXPECT_EQ(rows_of("sso_saml_certificates"), 2);
}

}  // namespace
}  // namespace quorvel::testing::saml_store_test
