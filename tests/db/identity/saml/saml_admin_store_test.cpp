// An administrator's change of a SAML provider inside its transaction: the settings-row lock that
// puts changes of one provider one after another, the opening of a provider as a SAML one, the
// end of the transaction, and the statements on settings, certificates, identities and the
// provider row.
#include "database/identity/saml/saml_admin_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "database/identity/saml/saml_store.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "db/identity/sso/sso_fixture.hpp"
#include "logic/identity/saml/saml_provider_tx.hpp"
#include "logic/identity/saml/saml_provider_view.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::saml_admin_store_test {
namespace {

using namespace std::chrono_literals;

// Gives each test a committed SAML provider "corp" with a settings row, and helpers that build
// rows or read them back. The helpers that write to the database do so outside the transaction
// under test, so their rows are visible to every connection and outlive a rollback in the test
// body.
class SamlAdminStoreTest : public SsoDatabaseTest {
 protected:
  // The protocol is switched after the insert because a provider straight from add_provider is
  // refused as not being a SAML one. With with_settings false the settings row is left out, which
  // is the state that require_saml_provider answers with not_found.
  Uuid saml_provider(const std::string& slug, bool with_settings = true) {
    const Uuid id = add_provider(slug);
    run("UPDATE sso_providers SET protocol = 'saml' WHERE id = $1", id);
    if (with_settings) {
      run("INSERT INTO sso_saml_settings (provider_id, idp_sso_url, subject_source) VALUES ($1, "
          "'https://idp.example.com/sso', 'name_id')",
          id);
    }
    return id;
  }

  // Builds a row without storing it. Its sign-in URL ends in /new while saml_provider stores one
  // ending in /sso, so a test can tell from the URL alone whether an upsert took effect. The skew
  // of 300 seconds is the highest value these tests show the table accepting.
  db::SamlSettingsRow settings(const Uuid& provider) {
    return db::SamlSettingsRow{.provider_id = provider,
                               .idp_sso_url = "https://idp.example.com/new",
                               .idp_metadata_url = "https://idp.example.com/metadata",
                               .subject_source = "uid",
                               .email_attribute = "mail",
                               .first_name_attribute = "givenName",
                               .last_name_attribute = "sn",
                               .assume_email_verified = false,
                               .clock_skew_seconds = 300};
  }

  // Builds an unstored certificate. The PEM text is derived from the fingerprint and is no real
  // certificate, so these tests rely on the store keeping both as plain text without parsing them.
  db::NewSamlCertificate certificate(const Uuid& provider, const std::string& fingerprint,
                                     const std::string& source = "metadata") {
    return db::NewSamlCertificate{.provider_id = provider,
                                  .certificate_pem = "pem of " + fingerprint,
                                  .fingerprint_sha256 = fingerprint,
                                  .not_after = parse_rfc3339("2031-05-01T12:00:00Z").value(),
                                  .source = source};
  }

  // Inserts and commits in a transaction of its own, so a transaction opened later by the test
  // finds the row already there. The source defaults to "manual" here but to "metadata" in
  // certificate(), so a caller that needs the other kind has to name it.
  db::SamlCertificateRow add_certificate(const Uuid& provider, const std::string& fingerprint,
                                         const std::string& source = "manual") {
    auto tx = pool_->begin().value();
    const auto stored = certificate(provider, fingerprint, source);
    auto row = db::insert_saml_certificate(tx, provider, stored.certificate_pem,
                                           stored.fingerprint_sha256, stored.not_after,
                                           stored.source)
                   .value();
    tx.commit().value();
    return row;
  }

  // (fingerprint, source) of the provider's certificates, oldest first.
  std::vector<std::pair<std::string, std::string>> stored_certificates(const Uuid& provider) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto rows = db::load_saml_certificates(*pool_, provider).value();
    for (const auto& row : rows) {
      out.emplace_back(row.fingerprint_sha256, row.source);
    }
    return out;
  }

  // Commits only when the provider opened, which also releases the settings lock before the result
  // is returned. On a refusal the transaction simply goes out of scope uncommitted. The
  // concurrency tests run this on a second thread, where it needs a pool connection besides the
  // one the test holds.
  Result<logic::SamlProviderConfig> open_in_own_transaction(const Uuid& provider) {
    auto tx = pool_->begin().value();
    auto opened = logic::require_saml_provider(tx, provider);
    if (opened) tx.commit().value();
    return opened;
  }

  // The initializer runs while the fixture is being constructed, before SetUp, so the base class
  // must have its pool and helpers ready by the end of its own constructor.
  Uuid provider_ = saml_provider("corp");
};

// The first transaction keeps the lock on "corp" while two other threads open providers: "other"
// must get through at once, and "corp" must wait for the commit.
TEST_F(SamlAdminStoreTest, TheSettingsLockPutsChangesOfOneProviderOneAfterAnother) {
  const Uuid other = saml_provider("other");
  auto first = pool_->begin().value();
  ASSERT_TRUE(logic::require_saml_provider(first, provider_).has_value());
  // Changes the row while the lock is held and leaves it uncommitted, so that the waiting
  // transaction has something new to read once it is let in.
  ASSERT_TRUE(db::upsert_saml_settings(first, settings(provider_)).has_value());

  // Another provider's change does not wait for the lock.
  auto unrelated = std::async(std::launch::async, [&] { return open_in_own_transaction(other); });
  ASSERT_EQ(unrelated.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(unrelated.get().value().settings.idp_sso_url, "https://idp.example.com/sso");

  auto second = std::async(std::launch::async, [&] { return open_in_own_transaction(provider_); });
  // The lock wait must be seen before the short timeout below means anything: a thread that had
  // not yet started its query would also be unfinished after 100 ms.
  ASSERT_TRUE(a_statement_waits_for_a_lock());
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  // A successful result makes commit_sso_admin_tx commit and hand the result back. The commit is
  // what wakes the second thread, so second.get() may only be called after it.
  ASSERT_TRUE(logic::commit_sso_admin_tx(Result<int>(1), first).has_value());
  // Granted after the commit, the second one reads what the first committed.
  const auto opened = second.get();
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  // Had the settings been read before the lock was granted, the old URL ending in /sso would show
  // up here and a later write based on it would undo the first change.
  EXPECT_EQ(opened->settings, settings(provider_));
  EXPECT_EQ(opened->provider.slug, "corp");
}

TEST_F(SamlAdminStoreTest, AFailedChangeIsRolledBackAndReleasesTheLockBeforeItIsAnswered) {
  auto tx = pool_->begin().value();
  ASSERT_TRUE(logic::require_saml_provider(tx, provider_).has_value());
  ASSERT_TRUE(db::upsert_saml_settings(tx, settings(provider_)).has_value());
  // Given an error, commit_sso_admin_tx rolls back and returns that same error unchanged, so the
  // caller still learns why the change was refused.
  const auto answered = logic::commit_sso_admin_tx(
      Result<int>(fail(ServiceError::invalid_input("refused"))), tx);
  EXPECT_EQ(answered.error(), ServiceError::invalid_input("refused"));
  // The transaction object still exists, yet the lock is gone and nothing stayed.
  auto next = std::async(std::launch::async, [&] { return open_in_own_transaction(provider_); });
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  // The old URL shows that the upsert made before the refusal was undone together with the lock.
  EXPECT_EQ(next.get().value().settings.idp_sso_url, "https://idp.example.com/sso");
}

TEST_F(SamlAdminStoreTest, OnlyAnExistingSamlProviderWithSettingsOpens) {
  const Uuid oidc = add_provider("oidc-one");
  const Uuid bare = saml_provider("bare", false);
  const Uuid unknown = Uuid::v4();
  struct Case {
    std::string name;
    Uuid provider;
    ServiceError error;
  };
  // A SAML provider without settings gets the same not_found, with its own id, as an id that does
  // not exist. Only a provider of another protocol is told what is wrong with it.
  const std::vector<Case> cases = {
      {"unknown", unknown, ServiceError::not_found(unknown)},
      {"OIDC", oidc, ServiceError::invalid_input("provider is not a SAML provider")},
      {"without settings", bare, ServiceError::not_found(bare)},
  };
  for (const auto& c : cases) {
    auto tx = pool_->begin().value();
    const auto opened = logic::require_saml_provider(tx, c.provider);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
  }
  // The loader that reads through the pool, without a transaction or lock, has to refuse another
  // protocol with the same error.
  EXPECT_EQ(logic::load_saml_provider(*pool_, oidc).error(),
            ServiceError::invalid_input("provider is not a SAML provider"));
}

TEST_F(SamlAdminStoreTest, TheUpsertInsertsOrReplacesEveryColumnAndTheTableHoldsTheSkew) {
  const Uuid fresh = saml_provider("fresh", false);
  auto tx = pool_->begin().value();
  // "fresh" has no settings row, so this takes the insert path; provider_ already has one, so the
  // upsert below takes the update path. Both return the row as stored.
  EXPECT_EQ(db::upsert_saml_settings(tx, settings(fresh)).value(), settings(fresh));
  auto cleared = settings(provider_);
  cleared.email_attribute.reset();
  cleared.idp_metadata_url.reset();
  EXPECT_EQ(db::upsert_saml_settings(tx, cleared).value(), cleared);
  ASSERT_TRUE(tx.commit().has_value());
  EXPECT_EQ(db::load_saml_settings(*pool_, provider_).value(), cleared);

  // One second above the accepted 300. The refusal comes from the table, so it surfaces as a
  // DatabaseError and not as invalid_input.
  auto refused = settings(provider_);
  refused.clock_skew_seconds = 301;
  auto tx2 = pool_->begin().value();
  const auto outcome = db::upsert_saml_settings(tx2, refused);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), ErrorKind::DatabaseError);
  // Read through the pool because a failed statement leaves a PostgreSQL transaction unusable. The
  // row still equals the one committed before.
  EXPECT_EQ(db::load_saml_settings(*pool_, provider_).value(), cleared);
}

TEST_F(SamlAdminStoreTest, CertificatesAreInsertedCountedAndDeletedOnlyUnderTheirProvider) {
  const Uuid other = saml_provider("other");
  const auto mine = add_certificate(provider_, "aa");
  EXPECT_EQ(mine.source, "manual");
  EXPECT_EQ(mine.certificate_pem, "pem of aa");
  // The same fingerprint under another provider is accepted: fingerprints need to be unique within
  // one provider only.
  const auto theirs = add_certificate(other, "aa");

  auto tx = pool_->begin().value();
  EXPECT_EQ(db::count_saml_certificates(tx, provider_).value(), 1);
  EXPECT_EQ(db::count_saml_certificates(tx, Uuid::v4()).value(), 0);
  // The delete matches on provider and certificate id together. A foreign id under provider_ gives
  // false, as does deleting the same row twice below; neither is an error, so the caller has to
  // look at the value.
  EXPECT_FALSE(db::delete_saml_certificate(tx, provider_, theirs.id).value());
  EXPECT_TRUE(db::delete_saml_certificate(tx, provider_, mine.id).value());
  EXPECT_FALSE(db::delete_saml_certificate(tx, provider_, mine.id).value());
  ASSERT_TRUE(tx.commit().has_value());
  EXPECT_TRUE(stored_certificates(provider_).empty());
  EXPECT_EQ(stored_certificates(other).size(), 1U);

  // A fingerprint the provider holds is the table's refusal, not a quiet skip.
  add_certificate(provider_, "bb");
  auto tx2 = pool_->begin().value();
  const auto again = db::insert_saml_certificate(tx2, provider_, "pem", "bb", now(), "manual");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::DatabaseError);
}

// A replacement removes the provider's metadata certificates and inserts the given ones, skipping
// fingerprints that are already held or repeated in the list.
TEST_F(SamlAdminStoreTest, AMetadataReplacementKeepsManualCertificatesAndSkipsKnownFingerprints) {
  add_certificate(provider_, "manual-1");
  add_certificate(provider_, "old-metadata", "metadata");

  auto tx = pool_->begin().value();
  const auto inserted =
      db::replace_metadata_certificates(tx, provider_,
                                        {certificate(provider_, "new-2"),
                                         certificate(provider_, "manual-1"),
                                         certificate(provider_, "new-1"),
                                         certificate(provider_, "new-2")})
          .value();
  // Of the four given, "manual-1" is held as a manual certificate and the second "new-2" is a
  // repeat, which leaves two. They come back in the order given, not sorted.
  ASSERT_EQ(inserted.size(), 2U);
  EXPECT_EQ(inserted[0].fingerprint_sha256, "new-2");
  EXPECT_EQ(inserted[1].fingerprint_sha256, "new-1");
  EXPECT_EQ(inserted[0].source, "metadata");
  EXPECT_EQ(inserted[0].created_at, inserted[1].created_at);
  // "old-metadata" is gone, so one manual and two new certificates make three.
  EXPECT_EQ(db::count_saml_certificates(tx, provider_).value(), 3);
  ASSERT_TRUE(tx.commit().has_value());
  auto stored = stored_certificates(provider_);
  // Both new rows carry the same creation time, so oldest first does not settle their order;
  // sorting makes the comparison stable.
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::pair<std::string, std::string>>{
                        {"manual-1", "manual"}, {"new-1", "metadata"}, {"new-2", "metadata"}}));

  // The same metadata again: new rows in place of the old ones.
  auto tx2 = pool_->begin().value();
  const auto again =
      db::replace_metadata_certificates(tx2, provider_, {certificate(provider_, "new-1")}).value();
  ASSERT_EQ(again.size(), 1U);
  // inserted[1] was "new-1" as well, so the fingerprint is the same but the id is not: certificate
  // ids from metadata do not survive a replacement.
  EXPECT_NE(again[0].id, inserted[1].id);
  // Nothing at all: only the manual certificates stay.
  EXPECT_TRUE(db::replace_metadata_certificates(tx2, provider_, {}).value().empty());
  EXPECT_EQ(db::count_saml_certificates(tx2, provider_).value(), 1);
}

TEST_F(SamlAdminStoreTest, IdentitiesOfTheProviderAreDeletedAndCounted) {
  const Uuid other = saml_provider("other");
  const auto alice = add_user("alice");
  const auto bob = add_user("bob");
  // Subject "a" appears under both providers, so a delete that matched on subject or user instead
  // of provider would also remove the row of "other".
  for (const auto& [user, provider, subject] :
       {std::tuple{alice.id, provider_, "a"}, std::tuple{bob.id, provider_, "b"},
        std::tuple{alice.id, other, "a"}}) {
    run("INSERT INTO user_identities (id, user_id, provider_id, subject) VALUES ($1, $2, $3, $4)",
        Uuid::v4(), user, provider, std::string(subject));
  }
  auto tx = pool_->begin().value();
  EXPECT_EQ(db::delete_identities_of_provider(tx, provider_).value(), 2U);
  EXPECT_EQ(db::delete_identities_of_provider(tx, provider_).value(), 0U);
  ASSERT_TRUE(tx.commit().has_value());
  EXPECT_EQ(count("SELECT count(*) FROM user_identities WHERE provider_id = $1", other), 1);
}

TEST_F(SamlAdminStoreTest, TheProviderUpdateChangesOnlyWhatItIsGiven) {
  // Moving updated_at back an hour makes the later comparison certain, however quickly the update
  // follows.
  run("UPDATE sso_providers SET client_secret_enc = 'sealed-1', updated_at = now() - interval "
      "'1 hour' WHERE id = $1",
      provider_);
  const auto before = db::fetch_sso_provider_by_id(*pool_, provider_).value();

  auto tx = pool_->begin().value();
  auto unchanged = db::update_sso_provider_row(tx, {.id = provider_}).value();
  EXPECT_GT(unchanged.updated_at, before.updated_at);
  // With the one expected difference evened out, comparing whole rows proves that an update naming
  // only the id leaves all other fields alone.
  unchanged.updated_at = before.updated_at;
  EXPECT_EQ(unchanged, before);

  // Every field at once, an empty list included.
  const auto changed =
      db::update_sso_provider_row(
          tx, {.id = provider_,
               .slug = "corp",  // its own slug is no clash
               .display_name = "Corp",
               .issuer_url = "https://idp.example.com/entity",
               .client_id = "urn:sp",
               .set_client_secret = true,
               .client_secret_enc = "sealed-2",
               .scopes = std::vector<std::string>{},
               .groups_claim = "roles",
               .allowed_email_domains = std::vector<std::string>{"example.com", "a'b\"c"},
               .jit_provisioning = false,
               .allow_email_linking = true,
               .role_sync_mode = "off",
               .enabled = true,
               .scim_link_claim = "sub",
               .scim_link_attribute = "externalId"})
          .value();
  EXPECT_EQ(changed.display_name, "Corp");
  EXPECT_EQ(changed.issuer_url, "https://idp.example.com/entity");
  EXPECT_EQ(changed.client_id, "urn:sp");
  EXPECT_EQ(changed.client_secret_enc, "sealed-2");
  EXPECT_TRUE(changed.scopes.empty());
  // The quote characters in the second domain check that list elements are escaped properly on
  // their way into the database and back.
  EXPECT_EQ(changed.allowed_email_domains, (std::vector<std::string>{"example.com", "a'b\"c"}));
  EXPECT_FALSE(changed.jit_provisioning);
  EXPECT_TRUE(changed.allow_email_linking);
  EXPECT_EQ(changed.role_sync_mode, "off");
  EXPECT_TRUE(changed.enabled);
  EXPECT_EQ(changed.scim_link_attribute, "externalId");
  EXPECT_EQ(changed.protocol, "saml");
  EXPECT_EQ(changed.created_at, before.created_at);

  // The secret's switch: off keeps it even with a value given, on without one clears it.
  EXPECT_EQ(db::update_sso_provider_row(tx, {.id = provider_, .client_secret_enc = "ignored"})
                .value()
                .client_secret_enc,
            "sealed-2");
  EXPECT_EQ(db::update_sso_provider_row(tx, {.id = provider_, .set_client_secret = true})
                .value()
                .client_secret_enc,
            std::nullopt);
}

TEST_F(SamlAdminStoreTest, TheProviderUpdateRefusesAnUnknownIdATakenSlugAndWhatTheTableRefuses) {
  add_provider("taken");
  const Uuid unknown = Uuid::v4();
  struct Case {
    std::string name;
    db::SsoProviderChanges changes;
    std::optional<ServiceError> error;  // none: a DatabaseError
  };
  // A taken slug is translated into already_exists, while an unknown role sync mode is left to the
  // table and arrives as a plain DatabaseError.
  const std::vector<Case> cases = {
      {"unknown id", {.id = unknown}, ServiceError::not_found(unknown)},
      {"a taken slug", {.id = provider_, .slug = "taken"}, ServiceError::already_exists("slug")},
      {"an unknown mode", {.id = provider_, .role_sync_mode = "sometimes"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh transaction, since a statement refused by the table spoils the one
    // it ran in.
    auto tx = pool_->begin().value();
    const auto outcome = db::update_sso_provider_row(tx, c.changes);
    ASSERT_FALSE(outcome.has_value()) << c.name;
    if (c.error) {
      EXPECT_EQ(outcome.error(), *c.error) << c.name;
    } else {
      EXPECT_EQ(outcome.error().kind(), ErrorKind::DatabaseError) << c.name;
    }
  }
}

TEST_F(SamlAdminStoreTest, TheActivityOfAChangeNamesTheProviderAndItsActorOrNone) {
  const logic::ActingUser admin{.id = add_user("admin", true).id, .username = "admin"};
  auto tx = pool_->begin().value();
  ASSERT_TRUE(logic::record_saml_provider_activity(tx, activities_, provider_, admin,
                                                   "sso_provider_updated", "with actor",
                                                   {{"protocol", "saml"}})
                  .has_value());
  ASSERT_TRUE(logic::record_saml_provider_activity(tx, activities_, provider_, std::nullopt,
                                                   "sso_provider_updated", "without actor",
                                                   nlohmann::json::object())
                  .has_value());
  ASSERT_TRUE(tx.commit().has_value());
  const auto records = activities_of(provider_.to_string(), "sso_provider_updated");
  ASSERT_EQ(records.size(), 2U);
  // One transaction: both share their time, so they are told apart by their descriptions.
  const bool first_has_actor = records[0].description == "with actor";
  // If records[0] is the one with an actor the indexes are 0 and 1, otherwise 1 and 0. The
  // description check on the second record then rules out two records of the same kind.
  const auto& with_actor = records[first_has_actor ? 0 : 1];
  const auto& without_actor = records[first_has_actor ? 1 : 0];
  EXPECT_EQ(with_actor.entity_type, "sso_provider");
  EXPECT_EQ(with_actor.actor_id, admin.id);
  EXPECT_EQ(with_actor.actor_name, "admin");
  EXPECT_EQ(with_actor.metadata, (nlohmann::json{{"protocol", "saml"}}));
  EXPECT_EQ(without_actor.description, "without actor");
  EXPECT_EQ(without_actor.actor_id, std::nullopt);
  EXPECT_EQ(without_actor.actor_name, std::nullopt);
}

TEST_F(SamlAdminStoreTest, TheViewBuiltInTheTransactionShowsItsOwnChanges) {
  auto tx = pool_->begin().value();
  const auto opened = logic::require_saml_provider(tx, provider_).value();
  ASSERT_TRUE(db::upsert_saml_settings(tx, settings(provider_)).has_value());
  ASSERT_TRUE(db::insert_saml_certificate(tx, provider_, "pem", "cc", now(), "manual"));
  // The settings in opened predate the upsert, so only its provider row is passed and the view
  // reads the rest through tx. A read through the pool would miss both uncommitted changes.
  const auto view =
      logic::load_saml_provider_view(tx, opened.provider, "https://flags.example.com").value();
  ASSERT_TRUE(view.saml.has_value());
  EXPECT_EQ(view.saml->idp_sso_url, "https://idp.example.com/new");
  ASSERT_EQ(view.saml->certificates.size(), 1U);
  EXPECT_EQ(view.saml->certificates[0].fingerprint_sha256, "cc");

  // This provider is committed on another connection while tx is open, so the fetch below depends
  // on tx seeing rows committed after it began. Without settings the view is an error, not a view
  // with an empty saml part.
  const Uuid bare = saml_provider("bare", false);
  auto bare_row = db::fetch_sso_provider_by_id(tx, bare).value();
  EXPECT_EQ(logic::load_saml_provider_view(tx, bare_row, std::nullopt).error(),
            ServiceError::not_found(bare));
}

}  // namespace
}  // namespace quorvel::testing::saml_admin_store_test
