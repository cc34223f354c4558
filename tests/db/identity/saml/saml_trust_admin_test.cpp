// The trusted certificates of a SAML provider changed by administrators on the database: the
// limit of ten counted over certificates added by hand and imported from metadata, an import
// that keeps the hand-added ones and skips repeats, and two additions to one provider put one
// after the other by its settings-row lock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/identity/saml/saml_admin_store.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "db/identity/sso/sso_fixture.hpp"
#include "logic/identity/saml/saml_certificate.hpp"
#include "logic/identity/saml/saml_certificate_admin.hpp"
#include "logic/identity/saml/saml_metadata_import.hpp"
#include "support/saml/test_certificates.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::saml_trust_admin_test {
namespace {

using namespace std::chrono_literals;

logic::ParsedSamlCertificate fresh_certificate() {
  return logic::parse_saml_certificate(saml::pem_of(saml::make_certificate_der())).value();
}

class SamlTrustAdminTest : public SsoDatabaseTest {
 protected:
  Uuid saml_provider(const std::string& slug) {
    const Uuid id = add_provider(slug);
    run("UPDATE sso_providers SET protocol = 'saml', issuer_url = 'urn:idp' WHERE id = $1", id);
    run("INSERT INTO sso_saml_settings (provider_id, idp_sso_url, subject_source) VALUES ($1, "
        "'https://idp.example.com/sso', 'name_id')",
        id);
    return id;
  }

  Result<logic::SamlCertificateResponse> add(db::Tx& tx, const logic::ParsedSamlCertificate& c) {
    return logic::add_saml_certificate_tx(tx, activities_, provider_, c.pem, std::nullopt);
  }

  Result<logic::SamlCertificateResponse> add_committed(const logic::ParsedSamlCertificate& c) {
    auto tx = pool_->begin().value();
    auto added = add(tx, c);
    if (added) tx.commit().value();
    return added;
  }

  Result<logic::SsoProviderResponse> import(std::vector<logic::ParsedSamlCertificate> certificates) {
    const logic::ResolvedSamlMetadata resolved{
        .metadata = {.entity_id = "urn:idp",
                     .sso_url = "https://idp.example.com/sso",
                     .certificates = std::move(certificates)},
        .source_url = std::nullopt};
    auto tx = pool_->begin().value();
    auto imported = logic::import_saml_metadata_tx(tx, activities_, provider_, resolved,
                                                   std::nullopt, std::nullopt);
    if (imported) tx.commit().value();
    return imported;
  }

  // (fingerprint, source) of the provider's certificates, in the store's order.
  std::vector<std::pair<std::string, std::string>> stored() {
    std::vector<std::pair<std::string, std::string>> out;
    const auto rows = db::load_saml_certificates(*pool_, provider_).value();
    for (const auto& row : rows) {
      out.emplace_back(row.fingerprint_sha256, row.source);
    }
    return out;
  }

  Uuid provider_ = saml_provider("corp");
};

TEST_F(SamlTrustAdminTest, TheLimitOfTenCountsCertificatesOfBothSources) {
  std::vector<logic::ParsedSamlCertificate> imported;
  for (int i = 0; i < 4; ++i) imported.push_back(fresh_certificate());
  ASSERT_TRUE(import(imported).has_value());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(add_committed(fresh_certificate()).has_value()) << i;
  ASSERT_EQ(stored().size(), 10u);

  EXPECT_EQ(add_committed(fresh_certificate()).error(),
            ServiceError::invalid_input("at most 10 certificates are allowed"));
  // On a full list a repeat is still named as one, an imported one included.
  EXPECT_EQ(add_committed(imported[2]).error(), ServiceError::invalid_input("duplicate certificate"));
  EXPECT_EQ(stored().size(), 10u);
}

TEST_F(SamlTrustAdminTest, AnImportKeepsHandAddedCertificatesAndSkipsRepeats) {
  const auto manual = fresh_certificate();
  const auto first = fresh_certificate();
  const auto second = fresh_certificate();
  ASSERT_TRUE(add_committed(manual).has_value());

  ASSERT_TRUE(import({first, manual, first}).has_value());
  EXPECT_EQ(stored(), (std::vector<std::pair<std::string, std::string>>{
                          {manual.fingerprint_sha256, "manual"},
                          {first.fingerprint_sha256, "metadata"}}));
  const auto record = activities_of(provider_.to_string(), "sso_provider_updated").back();
  EXPECT_EQ(record.metadata.value()["metadata_certificate_fingerprints"],
            nlohmann::json({first.fingerprint_sha256, manual.fingerprint_sha256}));

  // The next import replaces what came from metadata; the hand-added one stays as it was.
  ASSERT_TRUE(import({second}).has_value());
  EXPECT_EQ(stored(), (std::vector<std::pair<std::string, std::string>>{
                          {manual.fingerprint_sha256, "manual"},
                          {second.fingerprint_sha256, "metadata"}}));
}

TEST_F(SamlTrustAdminTest, TwoAdditionsToOneProviderRunOneAfterTheOther) {
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(add_committed(fresh_certificate()).has_value()) << i;
  const auto tenth = fresh_certificate();
  const auto eleventh = fresh_certificate();

  auto first = pool_->begin().value();
  ASSERT_TRUE(add(first, tenth).has_value());
  // The second reads the list only once the first has ended, so it sees ten, not nine.
  auto second = std::async(std::launch::async, [&] { return add_committed(eleventh); });
  ASSERT_TRUE(a_statement_waits_for_a_lock());
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(first.commit().has_value());
  EXPECT_EQ(second.get().error(),
            ServiceError::invalid_input("at most 10 certificates are allowed"));
  EXPECT_EQ(stored().size(), 10u);

  // The same certificate added twice at once: the second sees the first's row.
  auto removing = pool_->begin().value();
  const auto listed = db::load_saml_certificates(*pool_, provider_).value();
  ASSERT_TRUE(logic::remove_saml_certificate_tx(removing, activities_, provider_, listed[0].id,
                                                std::nullopt)
                  .has_value());
  ASSERT_TRUE(add(removing, eleventh).has_value());
  auto again = std::async(std::launch::async, [&] { return add_committed(eleventh); });
  ASSERT_TRUE(a_statement_waits_for_a_lock());
  ASSERT_TRUE(removing.commit().has_value());
  EXPECT_EQ(again.get().error(), ServiceError::invalid_input("duplicate certificate"));
}

}  // namespace
}  // namespace quorvel::testing::saml_trust_admin_test
