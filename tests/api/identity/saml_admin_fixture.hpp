// What the tests of a SAML provider's certificate and metadata administration share: the
// application (metadata downloads limited to 1.5 seconds), SAML providers created over HTTP, and
// a snapshot of everything these routes could change.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/identity/sso_provider_fixture.hpp"
#include "core/uuid.hpp"
#include "support/idp_metadata_document.hpp"
#include "support/saml/test_certificates.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::saml_admin_fixture {

using nlohmann::json;
using sso_provider_fixture::expect_error;
using sso_provider_fixture::kProviders;

// Gives each certificate and metadata administration test its own application, an administrator's
// token and helpers that act through HTTP and look through SQL. Providers are created with
// create_saml or create_oidc, further requests go through call, and the effects are read back with
// value, last_update, updates or state. A test that expects a refusal takes state() once its setup
// is done and compares it again afterwards.
inline constexpr std::chrono::milliseconds kTestDownloadLimit{1500};

// A fresh 2048-bit RSA certificate as PEM, expiring after `not_after_days` (negative: expired).
inline std::string pem_certificate(long not_after_days = 365) {
  // The start lies at least one day back and at least 30 days before the end: 365 gives min(-1,
  // 335) = -1, while -2 gives -32, so an expired certificate still begins before it ends.
  return saml::pem_of(saml::make_certificate_der({}, std::min(-1L, not_after_days - 30),
                                                 not_after_days));
}

class SamlAdminTest : public ::testing::Test {
 protected:
  // options() is static because it runs before any member exists. app_ is declared ahead of admin_
  // and must be running before a token can be asked of it.
  SamlAdminTest() : app_(options()) { admin_ = app_.admin_token(); }

  static TestAppOptions options() {
    TestAppOptions options = sso_provider_fixture::provider_options(std::nullopt);
    options.idp_metadata_time_limit = kTestDownloadLimit;
    return options;
  }

  // An empty result turns into the text "<null>", so a comparison fails with something readable.
  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }

  std::string create_saml(const std::string& slug, const std::vector<std::string>& pems) {
    const auto reply = app_.request(
        "POST", kProviders, admin_,
        json{{"slug", slug},
             {"displayName", slug},
             {"protocol", "saml"},
             {"saml",
              {{"idpEntityId", "https://idp.example.com/entity"},
               {"spEntityId", "urn:quorvel:" + slug},
               {"idpSsoUrl", "https://idp.example.com/sso"},
               {"subjectSource", "uid"},
               {"emailAttribute", "mail"},
               {"assumeEmailVerified", false},
               {"clockSkewSeconds", 120},
               {"certificates", pems}}}});
    // EXPECT and not ASSERT, since the ASSERT macros return without a value and so cannot stand in
    // a function that returns a string.
    EXPECT_EQ(reply.status, 201u) << reply.body;
    return reply.json()["id"];
  }

  std::string create_oidc(const std::string& slug) {
    const auto reply = app_.request("POST", kProviders, admin_,
                                    json{{"slug", slug},
                                         {"displayName", slug},
                                         {"issuerUrl", "https://idp.example.com"},
                                         {"clientId", "web"}});
    EXPECT_EQ(reply.status, 201u) << reply.body;
    return reply.json()["id"];
  }

  HttpReply call(const std::string& method, const std::string& target,
                 std::optional<json> body = std::nullopt) {
    return app_.request(method, target, admin_, std::move(body));
  }

  // The provider text goes into the path unchanged, which lets tests pass malformed ids and other
  // spellings of a UUID.
  static std::string certificates_of(const std::string& provider) {
    return std::string(kProviders) + "/" + provider + "/saml/certificates";
  }

  void add_identities(const std::string& provider, int how_many) {
    sso_provider_fixture::link_identities(app_, provider, how_many, users_);
  }

  long identities(const std::string& provider) {
    return sso_provider_fixture::identities_of(app_, provider);
  }

  // The latest "sso_provider_updated" record: its description and metadata.
  std::pair<std::string, json> last_update() {
    // ctid, the row's physical position, breaks ties between equal timestamps. The two queries
    // below describe one record only if nothing is logged between them.
    const std::string where =
        " FROM activity_log WHERE activity_type = 'sso_provider_updated' ORDER BY created_at "
        "DESC, ctid DESC LIMIT 1";
    return {value("SELECT description" + where),
            json::parse(value("SELECT metadata::text" + where))};
  }

  long updates() {
    return std::stol(value("SELECT count(*) FROM activity_log WHERE activity_type = "
                           "'sso_provider_updated'"));
  }

  // Everything the administration routes could change.
  std::string state() {
    // Rows are joined in a fixed order so that equal tables give equal text. string_agg over no
    // rows is NULL, and NULL would swallow the whole concatenation, hence each COALESCE.
    // Identities and activity records are only counted, so an edit that keeps their number does
    // not show.
    return value(
        "SELECT COALESCE((SELECT string_agg(row_to_json(p)::text, ',' ORDER BY slug) FROM "
        "sso_providers p), '') || '|' || COALESCE((SELECT string_agg(row_to_json(s)::text, ',' "
        "ORDER BY provider_id) FROM sso_saml_settings s), '') || '|' || COALESCE((SELECT "
        "string_agg(row_to_json(c)::text, ',' ORDER BY id) FROM sso_saml_certificates c), '') || "
        "'|' || (SELECT count(*) FROM user_identities) || '|' || (SELECT count(*) FROM "
        "activity_log WHERE activity_type LIKE 'sso%')");
  }

  TestApp app_;
  std::string admin_;
  int users_ = 0;
};

}  // namespace quorvel::testing::saml_admin_fixture
