// The administrator's view of a provider: every key in its order, the SAML part only for a
// SAML provider, the login URLs only with a public base URL, certificates judged expired at the
// instant of the view.
#include "logic/identity/saml/saml_provider_view.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::saml_provider_view_test {
namespace {

// The parse result is unwrapped without a check, so the literals passed here must be valid RFC
// 3339.
Timestamp at(std::string_view text) { return parse_rfc3339(text).value(); }

// The protocol is the one thing that varies. The remaining values are picked for what the tests
// look at: a slug with a hyphen for the environment variable name, a recognisable sealed secret to
// search the output for, and an update time with a fraction to show how it is printed.
db::SsoProvider provider_row(const std::string& protocol) {
  return db::SsoProvider{
      .id = Uuid::parse("0b9f1a52-4d1c-4e0a-9d55-2f6a3f1c7e10").value(),
      .slug = "corp-idp",
      .display_name = "Corp \"IdP\"",
      .issuer_url = "https://idp.example.com/entity",
      .client_id = "urn:quorvel:sp",
      .client_secret_enc = std::string("sealed"),
      .scopes = {"openid", "email"},
      .groups_claim = "groups",
      .allowed_email_domains = {},
      .jit_provisioning = true,
      .allow_email_linking = false,
      .role_sync_mode = "additive",
      .enabled = true,
      .scim_link_claim = "email",
      .scim_link_attribute = "userName",
      .protocol = protocol,
      .created_at = at("2031-05-01T12:00:00Z"),
      .updated_at = at("2031-05-02T08:30:00.25Z"),
  };
}

// Some optional fields are set and others left empty, so that one row shows both a value and a
// null in the output.
db::SamlSettingsRow settings_row(const Uuid& provider) {
  return db::SamlSettingsRow{.provider_id = provider,
                             .idp_sso_url = "https://idp.example.com/sso",
                             .idp_metadata_url = std::nullopt,
                             .subject_source = "name_id",
                             .email_attribute = "mail",
                             .first_name_attribute = std::nullopt,
                             .last_name_attribute = "sn",
                             .assume_email_verified = false,
                             .clock_skew_seconds = 120};
}

// The fingerprint is a plain label by which a test recognises the certificate. The id is random on
// each call, so it cannot be compared with a literal.
db::SamlCertificateRow certificate_row(const Uuid& provider, std::string fingerprint,
                                       Timestamp not_after) {
  return db::SamlCertificateRow{.id = Uuid::v4(),
                                .provider_id = provider,
                                .certificate_pem = "pem",
                                .fingerprint_sha256 = std::move(fingerprint),
                                .not_after = not_after,
                                .source = "manual",
                                .created_at = at("2031-01-01T00:00:00Z")};
}

// This gives a meaningful order only because ordered_json keeps keys as inserted. A plain
// nlohmann::json would sort them by name and hide a change of order.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The environment variable is shared by the whole process, so it is cleared before the first view
// and again at the end. A value left behind would change clientSecretFromEnv for other tests.
TEST(SamlProviderViewTest, AnOidcProviderHasEveryKeyInOrderAndNoSamlPart) {
  ::unsetenv("QUORVEL_SSO_CORP_IDP_CLIENT_SECRET");
  const auto json = logic::to_json(logic::sso_provider_view(provider_row("oidc")));
  EXPECT_EQ(keys_of(json),
            (std::vector<std::string>{
                "id", "slug", "displayName", "issuerUrl", "clientId", "hasClientSecret",
                "clientSecretFromEnv", "scopes", "groupsClaim", "allowedEmailDomains",
                "jitProvisioning", "allowEmailLinking", "roleSyncMode", "enabled",
                "scimLinkClaim", "scimLinkAttribute", "createdAt", "updatedAt", "protocol",
                "redirectUri"}));
  EXPECT_EQ(json["id"], "0b9f1a52-4d1c-4e0a-9d55-2f6a3f1c7e10");
  // The stored secret alone makes this true, while the environment flag below stays false; the two
  // are reported separately.
  EXPECT_EQ(json["hasClientSecret"], true);
  EXPECT_EQ(json["clientSecretFromEnv"], false);
  // UTC is written as "+00:00" and not "Z". A whole second has no fraction, while .25 is padded to
  // three digits, ".250".
  EXPECT_EQ(json["createdAt"], "2031-05-01T12:00:00+00:00");
  EXPECT_EQ(json["updatedAt"], "2031-05-02T08:30:00.250+00:00");
  // The view was built without a public base URL, so the key is present with a null value.
  EXPECT_TRUE(json["redirectUri"].is_null());
  EXPECT_EQ(json["allowedEmailDomains"], nlohmann::ordered_json::array());
  // The search runs over the complete JSON text, so the sealed secret would be found under
  // whatever key it slipped into.
  EXPECT_EQ(json.dump().find("sealed"), std::string::npos);

  ::setenv("QUORVEL_SSO_CORP_IDP_CLIENT_SECRET", "from-env", 1);
  // The slug "corp-idp" appears in the variable as CORP_IDP, upper-cased with the hyphen turned
  // into an underscore. The second view sees the new value, so the environment is read each time a
  // view is built.
  EXPECT_EQ(logic::to_json(logic::sso_provider_view(provider_row("oidc")))["clientSecretFromEnv"],
            true);
  ::unsetenv("QUORVEL_SSO_CORP_IDP_CLIENT_SECRET");
}

TEST(SamlProviderViewTest, ASamlProviderShowsItsSettingsAndCertificatesInOrder) {
  const auto provider = provider_row("saml");
  const Timestamp past = at("2020-01-01T00:00:00Z");
  // saml_provider_view takes no instant and judges expiry by the clock, so the unexpired
  // certificate has to lie ahead of the real time. A fixed date would lapse one day.
  const Timestamp future = now() + std::chrono::hours(24 * 365);
  const std::vector<db::SamlCertificateRow> certificates = {
      certificate_row(provider.id, "old", past), certificate_row(provider.id, "new", future)};
  const auto json = logic::to_json(logic::saml_provider_view(
      provider, settings_row(provider.id), certificates, "https://flags.example.com"));
  const auto keys = keys_of(json);
  // The 20 keys of an OIDC provider plus "saml" make 21. The ASSERT also protects the two indexed
  // reads that follow.
  ASSERT_EQ(keys.size(), 21U);
  EXPECT_EQ(keys[19], "saml");
  EXPECT_EQ(keys[20], "redirectUri");
  // A SAML provider has no redirect URI even though a base URL was passed; acsUrl takes that role.
  EXPECT_TRUE(json["redirectUri"].is_null());
  const auto& saml = json["saml"];
  EXPECT_EQ(keys_of(saml),
            (std::vector<std::string>{"idpEntityId", "spEntityId", "idpSsoUrl", "idpMetadataUrl",
                                      "acsUrl", "metadataUrl", "subjectSource", "emailAttribute",
                                      "firstNameAttribute", "lastNameAttribute",
                                      "assumeEmailVerified", "clockSkewSeconds", "certificates"}));
  // The entity IDs are not separate columns: the identity provider's comes from issuer_url and the
  // service provider's from client_id.
  EXPECT_EQ(saml["idpEntityId"], "https://idp.example.com/entity");
  EXPECT_EQ(saml["spEntityId"], "urn:quorvel:sp");
  EXPECT_EQ(saml["acsUrl"], "https://flags.example.com/api/v1/auth/sso/corp-idp/saml/acs");
  EXPECT_EQ(saml["metadataUrl"],
            "https://flags.example.com/api/v1/auth/sso/corp-idp/saml/metadata");
  EXPECT_TRUE(saml["idpMetadataUrl"].is_null());
  EXPECT_TRUE(saml["firstNameAttribute"].is_null());
  EXPECT_EQ(saml["clockSkewSeconds"], 120);
  EXPECT_EQ(saml["assumeEmailVerified"], false);
  // The size must be certain before indexing, because operator[] on a const JSON array does not
  // check its bounds.
  ASSERT_EQ(saml["certificates"].size(), 2U);
  const auto& old_one = saml["certificates"][0];
  EXPECT_EQ(keys_of(old_one), (std::vector<std::string>{"id", "fingerprintSha256", "notAfter",
                                                        "source", "expired"}));
  EXPECT_EQ(old_one["fingerprintSha256"], "old");
  EXPECT_EQ(old_one["notAfter"], "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(old_one["expired"], true);
  EXPECT_EQ(saml["certificates"][1]["expired"], false);
}

TEST(SamlProviderViewTest, WithoutAPublicBaseUrlTheLoginUrlsAreNullAndEveryKeyStays) {
  const auto provider = provider_row("saml");
  const auto json = logic::to_json(
      logic::saml_provider_view(provider, settings_row(provider.id), {}, std::nullopt));
  // The same 13 keys as with a base URL: a missing value turns into null instead of removing its
  // key, so clients can rely on the shape.
  EXPECT_EQ(json["saml"].size(), 13U);
  EXPECT_TRUE(json["saml"]["acsUrl"].is_null());
  EXPECT_TRUE(json["saml"]["metadataUrl"].is_null());
  // No certificates give an empty array, not null.
  EXPECT_EQ(json["saml"]["certificates"], nlohmann::ordered_json::array());
}

TEST(SamlProviderViewTest, ACertificateExpiringAtTheInstantOfTheViewIsExpired) {
  const auto row = certificate_row(Uuid::v4(), "f", at("2031-05-01T12:00:00Z"));
  // Passing the instant explicitly makes the boundary exact. At not_after itself the certificate
  // is expired, and one microsecond earlier it is not.
  EXPECT_TRUE(logic::saml_certificate_view(row, row.not_after).expired);
  EXPECT_FALSE(
      logic::saml_certificate_view(row, row.not_after - std::chrono::microseconds(1)).expired);
}

}  // namespace
}  // namespace quorvel::testing::saml_provider_view_test
