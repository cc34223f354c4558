// Changing identity providers over HTTP, and the SAML side of their administration: the OIDC
// update with its secret, issuer and SCIM rules; SAML creation with its certificates and the
// public base URL; the SAML update; and the certificate figures of the SAML connection test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "crypto/secret_box.hpp"
#include "support/saml/test_certificates.hpp"
#include "api/identity/sso_provider_fixture.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::sso_provider_update_test {
namespace {

using nlohmann::json;
using sso_provider_fixture::expect_error;
using sso_provider_fixture::kProviders;
using sso_provider_fixture::provider_options;



// Drives the provider endpoints as an administrator and compares the answer, the stored rows and
// the activity log. A typical test creates a provider, patches it with a small JSON body, then
// reads the newest update record or compares text snapshots of the tables, where equal snapshots
// mean a refusal wrote nothing. The public base URL and the encryption key are fixed when the
// application is built, so tests that need other settings derive their own fixture. SAML tests
// generate certificates here, with validity in days from now; the end comes first, so (-2, -30)
// expired two days ago.
std::string certificate(long not_after_days = 365, long not_before_days = -1) {
  return saml::pem_of(saml::make_certificate_der({}, not_before_days, not_after_days));
}


class ProviderChangeTest : public ::testing::Test {
 protected:
  // The default has an encryption key but no public base URL, which is why SAML providers in these
  // tests must name their SP entity ID and cannot be enabled. Derived fixtures pass other options.
  explicit ProviderChangeTest(TestAppOptions options = provider_options(std::nullopt))
      : app_(std::move(options)) {
    admin_ = app_.admin_token();
  }

  // An absent result becomes the text "<null>", so a comparison fails with a readable value
  // instead of an exception.
  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }

  // Sends no client secret, so it also works in the fixture without a key. Every provider made
  // here has the same issuer URL, which the issuer test relies on.
  std::string create_oidc(const std::string& slug) {
    const auto reply = app_.request("POST", kProviders, admin_,
                                    json{{"slug", slug},
                                         {"displayName", slug},
                                         {"issuerUrl", "https://idp.example.com"},
                                         {"clientId", "web"}});
    EXPECT_EQ(reply.status, 201u) << reply.body;
    return reply.json()["id"];
  }

  HttpReply patch(const std::string& id, const json& body) {
    return app_.request("PATCH", std::string(kProviders) + "/" + id, admin_, body);
  }

  // The running number is passed by reference, so user names go on across calls while subjects
  // start again at "sub0": adding 2 and then 1 gives linked0 and linked1, then linked2.
  void add_identities(const std::string& provider, int how_many) {
    sso_provider_fixture::link_identities(app_, provider, how_many, users_);
  }

  long identities(const std::string& provider) {
    return sso_provider_fixture::identities_of(app_, provider);
  }

  // The latest "sso_provider_updated" record's metadata (records of one transaction share
  // their time and come in the order written).
  json last_update() {
    return json::parse(value("SELECT metadata::text FROM activity_log WHERE activity_type = "
                             "'sso_provider_updated' ORDER BY created_at DESC, ctid DESC LIMIT 1"));
  }

  // Takes whole provider and settings rows, updated_at included, so even a write that only touches
  // the time shows up. Identities and the SSO records of the activity log are merely counted.
  std::string state() {
    return value(
        "SELECT (SELECT string_agg(row_to_json(p)::text, ',' ORDER BY slug) FROM sso_providers "
        "p) || '|' || COALESCE((SELECT string_agg(row_to_json(s)::text, ',') FROM "
        "sso_saml_settings s), '') || '|' || (SELECT count(*) FROM user_identities) || '|' || "
        "(SELECT count(*) FROM activity_log WHERE activity_type LIKE 'sso%')");
  }

  TestApp app_;
  std::string admin_;
  int users_ = 0;
};

TEST_F(ProviderChangeTest, AnEmptyBodyChangesNothingButItsTimeAndIsRecorded) {
  const std::string id = create_oidc("acme");
  // There is one provider in this test, so the query needs no WHERE.
  const std::string before = value("SELECT updated_at::text FROM sso_providers");
  const auto reply = patch(id, json::object());
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_NE(value("SELECT updated_at::text FROM sso_providers"), before);
  EXPECT_EQ(reply.json()["displayName"], "acme");
  EXPECT_TRUE(reply.json()["redirectUri"].get<std::string>().ends_with("/api/v1/auth/sso/acme/callback"));
  // Compares the whole object, so an additional key in the record would fail as well.
  EXPECT_EQ(last_update(), json({{"provider_id", id},
                                 {"slug", "acme"},
                                 {"previous_slug", "acme"},
                                 {"changed_fields", json::array()},
                                 {"issuer_changed", false},
                                 {"identities_cleared", 0}}));
  EXPECT_EQ(value("SELECT description FROM activity_log WHERE activity_type = "
                  "'sso_provider_updated'"),
            "Updated SSO provider 'acme'");
}

TEST_F(ProviderChangeTest, RefusedChangesNameTheirFaultInCheckOrderAndChangeNothing) {
  const std::string id = create_oidc("acme");
  // Exists only to own the slug that a later case tries to take over.
  create_oidc("taken");
  const std::string unknown = Uuid::v4().to_string();
  struct Case {
    std::string id;
    json body;
    unsigned status;
    std::string error;
    std::string message;
  };
  // Several cases pair an id or a second field with the fault so that the expected message pins
  // the order of the checks. "Bad" fails the slug pattern on its capital letter, and the pattern
  // allows 49 characters at most: one plus up to 48.
  const std::vector<Case> cases = {
      {id, json{{"saml", json::object()}, {"displayName", "x"}}, 400, "invalid_input",
       "saml is only allowed for a SAML provider"},
      // The saml check comes before the row is looked for.
      {unknown, json{{"saml", json::object()}}, 400, "invalid_input",
       "saml is only allowed for a SAML provider"},
      {id, json{{"protocol", "saml"}}, 400, "invalid_input", "protocol cannot change"},
      {id, json{{"slug", "Bad"}, {"scopes", {"email"}}}, 400, "invalid_input",
       "slug must match ^[a-z0-9][a-z0-9-]{0,48}$"},
      {id, json{{"displayName", "   "}}, 400, "invalid_input", "displayName is required"},
      {id, json{{"groupsClaim", ""}}, 400, "invalid_input", "groupsClaim is required"},
      // Field rules come before the row is read.
      {unknown, json{{"displayName", "   "}}, 400, "invalid_input", "displayName is required"},
      {unknown, json{{"displayName", "x"}}, 404, "not_found", "Record not found for id " + unknown},
      {id, json{{"roleSyncMode", "scim"}}, 409, "scim_token_required", "Create a SCIM token first"},
      {id, json{{"slug", "taken"}}, 409, "conflict", "slug"},
      {"abc", json::object(), 400, "invalid_input", "invalid provider id"},
  };
  // One snapshot serves all cases, since none of them may write; the single comparison after the
  // loop covers them together.
  const std::string before = state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    expect_error(patch(c.id, c.body), c.status, c.error, c.message);
  }
  EXPECT_EQ(state(), before);
  // An OIDC provider accepts its own protocol.
  EXPECT_EQ(patch(id, json{{"protocol", "oidc"}}).status, 200u);
}

TEST_F(ProviderChangeTest, AChangedIssuerUnlinksEveryIdentityOfTheProvider) {
  const std::string id = create_oidc("acme");
  const std::string other = create_oidc("other");
  add_identities(id, 2);
  // The second provider has the same issuer URL as the first, so its identity shows whether the
  // unlinking goes by provider or by issuer.
  add_identities(other, 1);
  // The same issuer once trimmed is no change, though the field is listed.
  ASSERT_EQ(patch(id, json{{"issuerUrl", "  https://idp.example.com "}}).status, 200u);
  EXPECT_EQ(identities(id), 2);
  EXPECT_EQ(last_update()["changed_fields"], json({"issuerUrl"}));
  EXPECT_EQ(last_update()["issuer_changed"], false);
  // A trailing "/" is another issuer.
  ASSERT_EQ(patch(id, json{{"issuerUrl", "https://idp.example.com/"}}).status, 200u);
  EXPECT_EQ(identities(id), 0);
  // Still linked: only the patched provider loses its identities.
  EXPECT_EQ(identities(other), 1);
  EXPECT_EQ(last_update()["issuer_changed"], true);
  EXPECT_EQ(last_update()["identities_cleared"], 2);
}

TEST_F(ProviderChangeTest, TheSecretIsSetKeptAndCleared) {
  const std::string id = create_oidc("acme");
  const auto set = patch(id, json{{"clientSecret", "s3cret"}, {"displayName", "Acme"}});
  ASSERT_EQ(set.status, 200u) << set.body;
  EXPECT_EQ(set.json()["hasClientSecret"], true);
  const auto key = crypto::parse_encryption_key(kTestEncryptionKey);
  const std::string sealed = value("SELECT client_secret_enc FROM sso_providers");
  // The provider's id is bound to the sealed text as associated data, so the secret opens only
  // with the id of the row it was stored for. Copying the column to another provider would make it
  // unreadable.
  EXPECT_EQ(crypto::open(*key, sealed, crypto::record_id_associated_data(*Uuid::parse(id))),
            "s3cret");
  // The record has its own fixed field order. The request body, whose keys the json type sorts,
  // carried clientSecret first.
  EXPECT_EQ(last_update()["changed_fields"], json({"displayName", "clientSecret"}));
  // A null secret means "leave it alone", so a client can send back a form without knowing the
  // secret.
  EXPECT_EQ(patch(id, json{{"clientSecret", nullptr}}).json()["hasClientSecret"], true);
  // The sealed text is the same to the last character, so the secret was not sealed again either.
  EXPECT_EQ(value("SELECT client_secret_enc FROM sso_providers"), sealed);
  // The empty string, unlike null, removes the secret.
  const auto cleared = patch(id, json{{"clientSecret", ""}});
  EXPECT_EQ(cleared.json()["hasClientSecret"], false);
  EXPECT_EQ(last_update()["changed_fields"], json({"clientSecret"}));
}

class ProviderChangeWithoutKeyTest : public ProviderChangeTest {
 protected:
  // The false leaves the application without an encryption key; the base URL stays unset as in the
  // parent.
  ProviderChangeWithoutKeyTest()
      : ProviderChangeTest(provider_options(std::nullopt, false)) {}
};

TEST_F(ProviderChangeWithoutKeyTest, ASecretNeedsTheKey) {
  const std::string id = create_oidc("acme");
  const std::string before = state();
  expect_error(patch(id, json{{"clientSecret", "s3cret"}}), 400, "encryption_key_missing",
               "QUORVEL_ENCRYPTION_KEY must be set to store this secret");
  EXPECT_EQ(state(), before);
  // Clearing seals nothing and therefore works without the key.
  EXPECT_EQ(patch(id, json{{"clientSecret", ""}}).status, 200u);
}

TEST_F(ProviderChangeTest, SwitchingToScimNeedsAnActiveToken) {
  const std::string id = create_oidc("acme");
  // Adds a token row with optional further columns; both arguments start with a comma and must
  // name as many values as columns. The random hash keeps the rows distinct.
  const auto add_token = [&](const std::string& extra_columns, const std::string& extra_values) {
    app_.execute("INSERT INTO scim_tokens (id, provider_id, name, token_hash, token_prefix" +
                 extra_columns + ") VALUES ('" + Uuid::v4().to_string() + "', '" + id +
                 "', 't', md5(random()::text), 'qvs_'" + extra_values + ")");
  };
  add_token(", revoked_at", ", now()");
  // This expiry is the moment of the insert, so it has passed by the time the request arrives.
  // Neither this token nor the revoked one counts as active, and the answer is the same as with no
  // token at all.
  add_token(", expires_at", ", now()");
  expect_error(patch(id, json{{"roleSyncMode", "scim"}}), 409, "scim_token_required",
               "Create a SCIM token first");
  add_token(", expires_at", ", now() + interval '1 day'");
  const auto switched = patch(id, json{{"roleSyncMode", "scim"}});
  ASSERT_EQ(switched.status, 200u) << switched.body;
  EXPECT_EQ(switched.json()["roleSyncMode"], "scim");
  // Already "scim": no token is asked for.
  app_.execute("UPDATE scim_tokens SET revoked_at = now()");
  EXPECT_EQ(patch(id, json{{"roleSyncMode", "scim"}}).status, 200u);
  // Leaving "scim" asks for no token; at this point every token is revoked.
  EXPECT_EQ(patch(id, json{{"roleSyncMode", "off"}}).status, 200u);
}

TEST_F(ProviderChangeTest, ARenamedProviderMovesItsCallback) {
  const std::string id = create_oidc("acme");
  const auto renamed = patch(id, json{{"slug", "acme-two"}});
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  // The callback path contains the slug, so after a rename the new address also has to be
  // registered at the identity provider or its redirects will be refused.
  EXPECT_TRUE(renamed.json()["redirectUri"].get<std::string>().ends_with(
      "/api/v1/auth/sso/acme-two/callback"));
  EXPECT_EQ(last_update()["previous_slug"], "acme");
  EXPECT_EQ(last_update()["slug"], "acme-two");
  // The description uses the new slug; the old one survives only in the metadata.
  EXPECT_EQ(value("SELECT description FROM activity_log WHERE activity_type = "
                  "'sso_provider_updated'"),
            "Updated SSO provider 'acme-two'");
}

// Builds the smallest body these tests need for a valid SAML provider. It leaves out clientId and
// issuerUrl, which are filled from the two entity IDs, and puts spaces around the sign-on URL so
// that the creation test can see them trimmed.
json saml_body(const std::string& slug, std::vector<std::string> certificates) {
  return json{{"slug", slug},
              {"displayName", "Saml " + slug},
              {"protocol", "saml"},
              {"saml",
               {{"idpEntityId", "https://idp.example.com/entity"},
                {"spEntityId", "urn:quorvel:" + slug},
                {"idpSsoUrl", " https://idp.example.com/sso "},
                {"certificates", certificates}}}};
}

TEST_F(ProviderChangeTest, ASamlProviderIsCreatedDisabledWithItsSettingsAndCertificates) {
  const std::string first = certificate();
  // Expires in 30 days against 365 for the first, which lets the queries further down tell the two
  // apart by not_after.
  const std::string second = certificate(30);
  const auto reply = app_.request("POST", kProviders, admin_, saml_body("corp", {first, second}));
  ASSERT_EQ(reply.status, 201u) << reply.body;
  const auto view = reply.json();
  EXPECT_EQ(view["protocol"], "saml");
  EXPECT_EQ(view["enabled"], false);
  // The general fields mirror the SAML ones: the client ID is the SP entity ID and the issuer is
  // the IdP entity ID.
  EXPECT_EQ(view["clientId"], "urn:quorvel:corp");
  EXPECT_EQ(view["issuerUrl"], "https://idp.example.com/entity");
  // The default list appears even though a SAML body may not carry scopes itself.
  EXPECT_EQ(view["scopes"], json({"openid", "email", "profile"}));
  EXPECT_EQ(view["hasClientSecret"], false);
  // An OIDC provider has a callback address even without a public base URL; this SAML provider has
  // none, and its ACS and metadata addresses below are null too.
  EXPECT_EQ(view["redirectUri"], nullptr);
  const auto& saml = view["saml"];
  EXPECT_EQ(saml["idpSsoUrl"], "https://idp.example.com/sso");
  EXPECT_EQ(saml["subjectSource"], "name_id");
  EXPECT_EQ(saml["emailAttribute"], nullptr);
  EXPECT_EQ(saml["assumeEmailVerified"], true);
  EXPECT_EQ(saml["clockSkewSeconds"], 60);
  EXPECT_EQ(saml["acsUrl"], nullptr);
  EXPECT_EQ(saml["metadataUrl"], nullptr);
  ASSERT_EQ(saml["certificates"].size(), 2u);
  EXPECT_EQ(saml["certificates"][0]["source"], "manual");
  // Reading the provider back must give exactly the creation answer, so both views have to show
  // the same fields and the same certificate order.
  EXPECT_EQ(app_.request("GET", std::string(kProviders) + "/" + view["id"].get<std::string>(),
                         admin_)
                .json(),
            view);
  // The record lists the fingerprints in the body's order.
  const auto metadata = json::parse(value(
      "SELECT metadata::text FROM activity_log WHERE activity_type = 'sso_provider_created'"));
  EXPECT_EQ(metadata["protocol"], "saml");
  // The first query finds the 365-day certificate and the second the 30-day one, which is the
  // order in which the body listed them.
  EXPECT_EQ(metadata["certificate_fingerprints"],
            json({value("SELECT fingerprint_sha256 FROM sso_saml_certificates ORDER BY not_after "
                        "DESC LIMIT 1"),
                  value("SELECT fingerprint_sha256 FROM sso_saml_certificates ORDER BY not_after "
                        "LIMIT 1")}));
  EXPECT_EQ(value("SELECT description FROM activity_log WHERE activity_type = "
                  "'sso_provider_created'"),
            "Created SAML SSO provider 'corp'");
}

TEST_F(ProviderChangeTest, RefusedSamlCreationsWriteNothing) {
  const std::string good = certificate();
  // Changes one key inside the saml block of an otherwise valid body. A null value removes the key
  // instead of sending null, so these helpers cannot test an explicit null.
  const auto with_saml = [&](const std::string& key, json value) {
    auto body = saml_body("corp", {good});
    if (value.is_null()) {
      body["saml"].erase(key);
    } else {
      body["saml"][key] = std::move(value);
    }
    return body;
  };
  // The same for a top-level key; with("saml", nullptr) drops the whole block.
  const auto with = [&](const std::string& key, json value) {
    auto body = saml_body("corp", {good});
    if (value.is_null()) {
      body.erase(key);
    } else {
      body[key] = std::move(value);
    }
    return body;
  };
  std::vector<std::string> eleven;
  // One more than the limit, and none would parse, so the count message can only come from a check
  // made earlier.
  for (int i = 0; i < 11; ++i) eleven.push_back("not a certificate");
  const std::string needs_base = "saml_requires_public_base_url";
  struct Case {
    json body;
    unsigned status;
    std::string error;
    // Left empty where the wording is not tested, as for the certificate that does not parse.
    std::string message;
  };
  // Each case breaks one thing in a valid body, apart from those that fix an order: "garbage"
  // followed by the same certificate twice must report the parse fault, not the duplicate. An
  // empty clientSecret is refused like any other, because here the key's presence alone counts.
  const std::vector<Case> cases = {
      {with("clientSecret", ""), 400, "invalid_input", "clientSecret is not allowed for a SAML provider"},
      {with("scopes", {"openid"}), 400, "invalid_input", "scopes is not allowed for a SAML provider"},
      {with("issuerUrl", "https://x.example.com"), 400, "invalid_input",
       "issuerUrl is not allowed for a SAML provider"},
      {with("scimLinkAttribute", "externalid"), 400, "invalid_input",
       "scimLinkAttribute must be one of email, externalId, userName"},
      {with("saml", nullptr), 400, "invalid_input", "idpEntityId is required"},
      {with_saml("idpEntityId", " urn:x"), 400, "invalid_input",
       "idpEntityId must not contain whitespace"},
      {with_saml("idpSsoUrl", nullptr), 400, "invalid_input", "idpSsoUrl is required"},
      {with_saml("certificates", json::array()), 400, "invalid_input",
       "at least one certificate is required"},
      // Counted before any is parsed.
      {with_saml("certificates", eleven), 400, "invalid_input", "at most 10 certificates are allowed"},
      {with_saml("certificates", {"garbage", good, good}), 400, "saml_certificate_invalid", ""},
      {with_saml("certificates", {good, good}), 400, "invalid_input", "duplicate certificate"},
      // The enabled check comes first, also with an SP entity ID.
      {with("enabled", true), 409, needs_base, "An enabled SAML provider needs public_base_url"},
      {with_saml("spEntityId", nullptr), 409, needs_base,
       "spEntityId is required when public_base_url is not configured"},
      {with_saml("clockSkewSeconds", -1), 400, "invalid_input",
       "clockSkewSeconds must be between 0 and 300"},
      {with_saml("clockSkewSeconds", 301), 400, "invalid_input",
       "clockSkewSeconds must be between 0 and 300"},
      {with("roleSyncMode", "scim"), 409, "scim_token_required", "Create a SCIM token first"},
  };
  // With no provider in the table the first string_agg is NULL and makes the whole joined text
  // NULL, so this snapshot reads "<null>". A provider row left by any case would turn it into real
  // text.
  const std::string before = state();
  for (const auto& c : cases) {
    // Cut to 200 characters because the certificates make the full body very long.
    SCOPED_TRACE(c.body.dump().substr(0, 200));
    const auto reply = app_.request("POST", kProviders, admin_, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json()["error"], c.error) << reply.body;
    if (!c.message.empty()) {
      EXPECT_EQ(reply.json()["message"], c.message) << reply.body;
    }
  }
  EXPECT_EQ(state(), before);
}

class SamlWithBaseTest : public ProviderChangeTest {
 protected:
  // The two trailing slashes are deliberate: the expected addresses below have a single slash
  // after the host, so the application has to strip them all.
  SamlWithBaseTest() : ProviderChangeTest(provider_options("https://sso.example.com//")) {}
};

TEST_F(SamlWithBaseTest, TheBaseGivesTheDefaultEntityIdAndTheLoginUrls) {
  std::vector<std::string> ten;
  // Ten is the highest accepted count, as eleven is refused. The expiries run from 100 to 109
  // days, so no certificate equals another and the duplicate check stays quiet.
  for (int i = 0; i < 10; ++i) ten.push_back(certificate(100 + i));
  auto body = saml_body("corp", ten);
  body["saml"].erase("spEntityId");
  // Allowed from the start here, since a public base URL is set; without one the same body gets a
  // 409.
  body["enabled"] = true;
  // The upper limit itself is accepted; 301 is refused elsewhere in these tests.
  body["saml"]["clockSkewSeconds"] = 300;
  const auto reply = app_.request("POST", kProviders, admin_, body);
  ASSERT_EQ(reply.status, 201u) << reply.body;
  const auto view = reply.json();
  // With no SP entity ID in the body, the provider's own metadata address becomes its entity ID
  // and so its client ID.
  EXPECT_EQ(view["clientId"], "https://sso.example.com/api/v1/auth/sso/corp/saml/metadata");
  EXPECT_EQ(view["saml"]["metadataUrl"], view["clientId"]);
  EXPECT_EQ(view["saml"]["acsUrl"], "https://sso.example.com/api/v1/auth/sso/corp/saml/acs");
  EXPECT_EQ(view["saml"]["certificates"].size(), 10u);
  EXPECT_EQ(view["enabled"], true);
}

TEST_F(ProviderChangeTest, ASamlProviderChangesItsSettingsUnderItsOwnRules) {
  const auto created = app_.request("POST", kProviders, admin_, saml_body("corp", {certificate()}));
  ASSERT_EQ(created.status, 201u) << created.body;
  const std::string id = created.json()["id"];
  add_identities(id, 2);
  // Set directly because the body left it empty; otherwise the blank value patched in below would
  // change nothing and the field would not be listed.
  app_.execute("UPDATE sso_saml_settings SET email_attribute = 'mail'");

  // Only the protocol: nothing changes and nothing is recorded.
  const std::string quiet = state();
  ASSERT_EQ(patch(id, json{{"protocol", "saml"}}).status, 200u);
  ASSERT_EQ(patch(id, json{{"saml", json::object()}}).status, 200u);
  // Unlike the empty body for an OIDC provider, these patches leave even updated_at alone, since
  // the snapshot holds the full rows.
  EXPECT_EQ(state(), quiet);

  // Mixes a general field with SAML ones, so both update steps run. The sign-on URL is sent with
  // the value already stored, trimmed, and must therefore not appear among the changed fields.
  const auto changed = patch(id, json{{"displayName", "Corp"},
                                      {"saml",
                                       {{"clockSkewSeconds", 0},
                                        {"emailAttribute", "  "},
                                        {"idpEntityId", "urn:new-idp"},
                                        {"subjectSource", "uid"},
                                        {"idpSsoUrl", "https://idp.example.com/sso"}}}});
  ASSERT_EQ(changed.status, 200u) << changed.body;
  const auto view = changed.json();
  EXPECT_EQ(view["displayName"], "Corp");
  EXPECT_EQ(view["issuerUrl"], "urn:new-idp");
  // An optional attribute that is blank once trimmed is stored as null.
  EXPECT_EQ(view["saml"]["emailAttribute"], nullptr);
  EXPECT_EQ(view["saml"]["clockSkewSeconds"], 0);
  // Linked subjects belong to the old IdP entity, so changing its ID drops them, just as a new
  // issuer does for OIDC.
  EXPECT_EQ(identities(id), 0);
  // The common step records its own change first, then the SAML step its.
  EXPECT_EQ(std::stol(value("SELECT count(*) FROM activity_log WHERE activity_type = "
                            "'sso_provider_updated'")),
            2);
  // The newest record is the SAML step's, so displayName is missing here; it belongs to the record
  // before it. The fields come in a fixed order, not in that of the body.
  EXPECT_EQ(last_update(), json({{"provider_id", id},
                                 {"slug", "corp"},
                                 {"protocol", "saml"},
                                 {"changed_fields",
                                  {"idpEntityId", "subjectSource", "emailAttribute",
                                   "clockSkewSeconds"}},
                                 {"idp_entity_id_changed", true},
                                 {"identities_cleared", 2}}));

  // Taken after the successful change, so the refusals are compared with the state it left.
  const std::string before = state();
  struct Case {
    json body;
    unsigned status;
    std::string error;
    std::string message;
  };
  // Where a body holds two forbidden fields, clientSecret is named before issuerUrl. The
  // certificate case is refused although its list is empty: the key may not appear in an update at
  // all.
  const std::vector<Case> cases = {
      {json{{"protocol", "oidc"}}, 400, "invalid_input", "protocol cannot change"},
      {json{{"clientSecret", ""}, {"issuerUrl", "x"}}, 400, "invalid_input",
       "clientSecret is not allowed for a SAML provider"},
      {json{{"clientId", "x"}}, 400, "invalid_input", "clientId is not allowed for a SAML provider"},
      {json{{"saml", {{"certificates", json::array()}}}}, 400, "invalid_input",
       "certificates can only be set at create; use the certificate endpoints"},
      {json{{"saml", {{"spEntityId", "a b"}}}}, 400, "invalid_input",
       "spEntityId must not contain whitespace"},
      {json{{"saml", {{"clockSkewSeconds", 301}}}}, 400, "invalid_input",
       "clockSkewSeconds must be between 0 and 300"},
      // Without a public base URL it cannot be enabled; the common step's change goes too.
      {json{{"enabled", true}}, 409, "saml_requires_public_base_url",
       "An enabled SAML provider needs public_base_url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    expect_error(patch(id, c.body), c.status, c.error, c.message);
  }
  // The "enabled" case is refused only after the general step has written, so this holds only if
  // both steps share one transaction that is rolled back.
  EXPECT_EQ(state(), before);
  // A new SP entity ID alone unlinks nobody.
  add_identities(id, 1);
  ASSERT_EQ(patch(id, json{{"saml", {{"spEntityId", "urn:sp-two"}}}}).status, 200u);
  // The SP entity ID names this application, not the identity provider, so the linked subjects
  // stay valid.
  EXPECT_EQ(identities(id), 1);
  EXPECT_EQ(last_update()["changed_fields"], json({"spEntityId"}));
}

TEST_F(ProviderChangeTest, TheSamlTestCountsExpiredAndMissingCertificates) {
  // The second certificate was valid from 30 days ago until 2 days ago; creation takes it although
  // it has already expired.
  const auto created = app_.request("POST", kProviders, admin_,
                                    saml_body("corp", {certificate(400), certificate(-2, -30)}));
  ASSERT_EQ(created.status, 201u) << created.body;
  const std::string id = created.json()["id"];
  // Runs the connection test and gives its result. The request itself answers 200 even when the
  // result reports a problem, so "ok" inside the body has to be checked.
  const auto test = [&] {
    const auto reply = app_.request("POST", std::string(kProviders) + "/" + id + "/test", admin_);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.json();
  };
  auto result = test();
  EXPECT_EQ(result["ok"], true);
  // The error text can be set while ok is true: one expired certificate is reported, but the other
  // still serves.
  EXPECT_EQ(result["error"], "1 of 2 certificates expired");
  EXPECT_EQ(result["issuer"], "https://idp.example.com/entity");
  EXPECT_EQ(result["authorizationEndpoint"], "https://idp.example.com/sso");
  EXPECT_EQ(result["saml"]["certificateCount"], 2);
  EXPECT_EQ(result["saml"]["certificatesValid"], true);
  EXPECT_EQ(result["saml"]["expiredCertificates"], 1);
  // Only the offset is checked, since the exact time depends on when the certificate was
  // generated.
  EXPECT_TRUE(result["saml"]["earliestExpiry"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(result["saml"]["metadataReachable"], nullptr);
  EXPECT_EQ(result["saml"]["metadataEntityIdMatches"], nullptr);

  // Half a day past is day 0, one and a half days past is -1.
  app_.execute("UPDATE sso_saml_certificates SET not_after = now() - interval '12 hours' WHERE "
               "not_after < now()");
  EXPECT_EQ(test()["saml"]["daysToEarliestExpiry"], 0);
  // The WHERE finds the same certificate again, as its expiry was only moved within the past. The
  // day count drops its fraction toward zero: -0.5 gives 0 and -1.5 gives -1, where rounding down
  // would give -1 and -2.
  app_.execute("UPDATE sso_saml_certificates SET not_after = now() - interval '36 hours' WHERE "
               "not_after < now()");
  EXPECT_EQ(test()["saml"]["daysToEarliestExpiry"], -1);

  // Breaks the certificate that is still valid. Its stored expiry stays, so the expired count
  // remains 1 of 2 and both findings are joined in one message.
  app_.execute("UPDATE sso_saml_certificates SET certificate_pem = 'broken' WHERE not_after > now()");
  result = test();
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"], "a stored certificate does not parse; 1 of 2 certificates expired");

  app_.execute("DELETE FROM sso_saml_certificates");
  result = test();
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"], "the provider has no certificate");
  // With nothing to count, the total is 0, while the expiry figures are null because there is no
  // date to take them from.
  EXPECT_EQ(result["saml"]["certificateCount"], 0);
  EXPECT_EQ(result["saml"]["earliestExpiry"], nullptr);
  EXPECT_EQ(result["saml"]["daysToEarliestExpiry"], nullptr);

  // The provider row itself remains; a SAML provider without its settings row is answered as not
  // found.
  app_.execute("DELETE FROM sso_saml_settings");
  expect_error(app_.request("POST", std::string(kProviders) + "/" + id + "/test", admin_), 404,
               "not_found", "Record not found for id " + id);
}

}  // namespace
}  // namespace quorvel::testing::sso_provider_update_test
