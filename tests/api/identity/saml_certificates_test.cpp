// A SAML provider's trusted certificates added and removed over HTTP: what is stored and
// answered, the checks in their order (each refusal changing nothing), the limit of ten and the
// last certificate, the record of each change, two additions at once, and the guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/identity/saml_admin_fixture.hpp"
#include "crypto/base64.hpp"
#include "logic/identity/saml/saml_certificate.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::saml_certificates_test {
namespace {

using saml_admin_fixture::expect_error;
using saml_admin_fixture::json;
using saml_admin_fixture::pem_certificate;
using saml_admin_fixture::SamlAdminTest;

// Exercises the routes that add and remove a SAML provider's certificates. Every test starts with
// the provider "corp" holding one certificate, sends requests through add, remove or call, and
// checks the answer against the table rows and the activity record. Where a refusal must leave no
// trace, the requests stand between two state() snapshots. Expected fingerprints come from the
// application's own parser, so they show that answer, row and record agree with it, not that the
// digest itself is right.
std::string fingerprint_of(const std::string& pem) {
  return logic::parse_saml_certificate(pem).value().fingerprint_sha256;
}

// The same DER in other armour: CRLF line ends, 76-character lines, bare Base64.
std::vector<std::string> other_armours(const std::string& pem) {
  const std::string der = logic::parse_saml_certificate(pem).value().der;
  // The last form only has blank space around the PEM. All four decode to the same DER, so the
  // refusal test expects each to be called a duplicate although its text differs from what is
  // stored.
  return {saml::pem_of(der, 64, "\r\n"), saml::pem_of(der, 76), crypto::base64_encode(der),
          "  \n" + saml::pem_of(der) + "\n\n"};
}

class SamlCertificatesTest : public SamlAdminTest {
 protected:
  HttpReply add(const std::string& provider, const std::string& pem) {
    return call("POST", certificates_of(provider), json{{"pem", pem}});
  }
  HttpReply remove(const std::string& provider, const std::string& certificate) {
    return call("DELETE", certificates_of(provider) + "/" + certificate);
  }
  std::vector<std::string> certificate_ids(const std::string& provider) {
    const auto view = call("GET", std::string(sso_provider_fixture::kProviders) + "/" + provider);
    std::vector<std::string> out;
    // Kept in a named variable because, before C++23, a range-for over a part of a temporary would
    // read it after its destruction.
    const auto body = view.json();
    for (const auto& certificate : body["saml"]["certificates"]) out.push_back(certificate["id"]);
    return out;
  }

  // Must stay declared before provider_, whose initialiser uses it. The base class has fetched the
  // administrator's token by then, so create_saml can already send its request.
  const std::string first_ = pem_certificate();
  const std::string provider_ = create_saml("corp", {first_});
};

TEST_F(SamlCertificatesTest, AnAddedCertificateIsStoredInItsCanonicalFormAndAnswered) {
  const std::string second = pem_certificate(90);
  const std::string der = logic::parse_saml_certificate(second).value().der;
  // Sent bare, with Windows line ends: stored as the canonical PEM.
  const auto reply = add(provider_, saml::pem_of(der, 64, "\r\n"));
  ASSERT_EQ(reply.status, 201u) << reply.body;
  const auto view = reply.json();
  std::vector<std::string> keys;
  for (const auto& [key, unused] : view.items()) keys.push_back(key);
  // nlohmann::json sorts keys, so the order is read from the text itself.
  EXPECT_TRUE(reply.body.starts_with(R"({"id":")")) << reply.body;
  // The leading quote closes a string value. Together with the start, the end, the two comparisons
  // and the count of five, this leaves one possible order: id, fingerprintSha256, notAfter,
  // source, expired.
  EXPECT_NE(reply.body.find(R"(","fingerprintSha256":")"), std::string::npos);
  EXPECT_LT(reply.body.find("fingerprintSha256"), reply.body.find("notAfter"));
  EXPECT_LT(reply.body.find("notAfter"), reply.body.find("source"));
  EXPECT_TRUE(reply.body.ends_with(R"(","source":"manual","expired":false})")) << reply.body;
  EXPECT_EQ(keys.size(), 5u);
  EXPECT_EQ(view["fingerprintSha256"], fingerprint_of(second));
  // The end time is answered in UTC with a numeric offset, not with "Z".
  EXPECT_TRUE(view["notAfter"].get<std::string>().ends_with("+00:00"));
  const std::string id = view["id"];
  // A hyphenated UUID: 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(id.size(), 36u);
  // The row must equal pem_of with its default layout, not the text with "\r\n" that was sent.
  EXPECT_EQ(value("SELECT certificate_pem FROM sso_saml_certificates WHERE id = '" + id + "'"),
            saml::pem_of(der));
  EXPECT_EQ(value("SELECT source FROM sso_saml_certificates WHERE id = '" + id + "'"), "manual");

  const auto [description, metadata] = last_update();
  EXPECT_EQ(description, "Added a certificate to SAML SSO provider " + provider_);
  // JSON objects compare without regard to key order, but an additional key would fail. The outer
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(metadata, (json{{"provider_id", provider_},
                             {"protocol", "saml"},
                             {"certificate_added", fingerprint_of(second)}}));
  EXPECT_EQ(value("SELECT u.username FROM activity_log a JOIN users u ON u.id = a.actor_id WHERE "
                  "a.activity_type = 'sso_provider_updated'"),
            "admin");

  // An expired certificate is taken and shown as expired.
  const auto expired = add(provider_, pem_certificate(-2));
  ASSERT_EQ(expired.status, 201u) << expired.body;
  EXPECT_EQ(expired.json()["expired"], true);
  // The one from the creation, the second and the expired one.
  EXPECT_EQ(certificate_ids(provider_).size(), 3u);
}

TEST_F(SamlCertificatesTest, RefusedAdditionsAreAnsweredInCheckOrderAndChangeNothing) {
  const std::string oidc = create_oidc("web");
  const std::string bare = create_saml("bare", {pem_certificate()});
  // Leaves a SAML provider without its settings row, so the two "bare" cases can tell the
  // certificate check from the settings check.
  app_.execute("DELETE FROM sso_saml_settings WHERE provider_id = '" + bare + "'");
  const std::string unknown = Uuid::v4().to_string();
  const std::string good = pem_certificate();
  struct Case {
    const char* name;
    std::string target;
    json body;
    unsigned status;
    std::string error;
    std::string message;  // a prefix of it
  };
  // Several cases are wrong in two ways, and the error names the check that runs first. With
  // "garbage" as the PEM, an unknown provider still answers 404 and an OIDC one its protocol
  // error, so both checks precede parsing. The provider without settings answers
  // saml_certificate_invalid for "garbage" and 404 only once the PEM is good, so its settings are
  // looked up after parsing.
  std::vector<Case> cases = {
      {"no pem", certificates_of(provider_), json{{"certificate", good}}, 400, "invalid_input",
       "Failed to deserialize the JSON body into the target type: missing field `pem`"},
      {"pem not a string", certificates_of(provider_), json{{"pem", 5}}, 400, "invalid_input",
       "Failed to deserialize the JSON body into the target type: invalid type"},
      {"a malformed provider id", certificates_of("corp"), json{{"pem", good}}, 400,
       "invalid_input", "invalid provider id"},
      {"an unknown provider", certificates_of(unknown), json{{"pem", "garbage"}}, 404, "not_found",
       "Record not found for id " + unknown},
      {"an OIDC provider, before the certificate", certificates_of(oidc), json{{"pem", "garbage"}},
       400, "invalid_input", "provider is not a SAML provider"},
      {"an unusable certificate before the missing settings", certificates_of(bare),
       json{{"pem", "garbage"}}, 400, "saml_certificate_invalid", "SAML certificate is invalid: "},
      {"no settings", certificates_of(bare), json{{"pem", good}}, 404, "not_found",
       "Record not found for id " + bare},
      {"a weak key", certificates_of(provider_),
       json{{"pem", saml::pem_of(saml::make_certificate_der({.type = "RSA", .bits = 1024}))}}, 400,
       "saml_certificate_invalid", "SAML certificate is invalid: RSA key shorter than 2048 bits"},
  };
  for (const auto& armour : other_armours(first_)) {
    cases.push_back({"the stored one in other armour", certificates_of(provider_),
                     json{{"pem", armour}}, 400, "invalid_input", "duplicate certificate"});
  }
  // Taken after the setup above, which itself changes the tables.
  const std::string before = state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = call("POST", c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json()["error"], c.error) << reply.body;
    EXPECT_TRUE(reply.json()["message"].get<std::string>().starts_with(c.message)) << reply.body;
  }
  // One comparison after all cases: a difference tells that some refusal wrote, not which one.
  EXPECT_EQ(state(), before);
}

TEST_F(SamlCertificatesTest, PathIdsAreReadInEachOfTheirFourForms) {
  std::string upper = provider_;
  std::ranges::transform(upper, upper.begin(), [](char c) { return std::toupper(c); });
  std::string plain = provider_;
  std::erase(plain, '-');
  // Upper case, 32 digits without hyphens, braces, and the URN prefix. Each request adds a new
  // certificate, so a 201 means the form was resolved to the same provider.
  std::vector<std::string> forms = {upper, plain, "{" + provider_ + "}", "urn:uuid:" + provider_};
  for (const auto& form : forms) {
    const auto reply = add(form, pem_certificate());
    EXPECT_EQ(reply.status, 201u) << form << ": " << reply.body;
  }
  const auto ids = certificate_ids(provider_);
  // One from the creation and four just added. ASSERT, because ids[1] and ids[2] are read below.
  ASSERT_EQ(ids.size(), 5u);
  std::string cert_upper = ids[1];
  std::ranges::transform(cert_upper, cert_upper.begin(), [](char c) { return std::toupper(c); });
  EXPECT_EQ(remove("{" + provider_ + "}", cert_upper).status, 204u);
  EXPECT_EQ(remove("urn:uuid:" + provider_, "urn:uuid:" + ids[2]).status, 204u);
  EXPECT_EQ(certificate_ids(provider_).size(), 3u);
}

TEST_F(SamlCertificatesTest, TenCertificatesAreTheMostOfAnySource) {
  // One from the creation, one imported from metadata, eight added by hand.
  std::vector<std::string> stored = {first_};
  const std::string imported = pem_certificate();
  // Inserted directly, since a certificate added through the route is stored as "manual". PEM text
  // contains no single quote, so it can stand in the statement as it is.
  app_.execute("INSERT INTO sso_saml_certificates (id, provider_id, certificate_pem, "
               "fingerprint_sha256, not_after, source) VALUES ('" + Uuid::v4().to_string() +
               "', '" + provider_ + "', '" + imported + "', '" + fingerprint_of(imported) +
               "', now() + interval '1 year', 'metadata')");
  for (int i = 0; i < 7; ++i) {
    stored.push_back(pem_certificate());
    ASSERT_EQ(add(provider_, stored.back()).status, 201u) << i;
  }
  // One created, one imported and seven added make nine, so this is the last one that fits.
  stored.push_back(pem_certificate());
  ASSERT_EQ(add(provider_, stored.back()).status, 201u) << "the tenth";
  const std::string before = state();
  // A certificate not seen before, so only the limit can refuse it.
  expect_error(add(provider_, pem_certificate()), 400, "invalid_input",
               "at most 10 certificates are allowed");
  // A repeat is named as one on a full list, the imported one too.
  expect_error(add(provider_, stored[3]), 400, "invalid_input", "duplicate certificate");
  expect_error(add(provider_, imported), 400, "invalid_input", "duplicate certificate");
  EXPECT_EQ(state(), before);
  EXPECT_EQ(certificate_ids(provider_).size(), 10u);
}

TEST_F(SamlCertificatesTest, ACertificateIsRemovedWhileAnotherRemains) {
  const std::string other_provider = create_saml("other", {pem_certificate()});
  const std::string theirs = certificate_ids(other_provider)[0];
  const std::string only = certificate_ids(provider_)[0];
  const std::string oidc = create_oidc("web");
  const auto before = state();
  struct Case {
    const char* name;
    std::string provider;
    std::string certificate;
    unsigned status;
    std::string error;
    std::string message;
  };
  // provider_ holds a single certificate, yet naming theirs answers 404 and not 409: the
  // certificate is looked up within the path's provider before the remaining ones are counted. The
  // OIDC case likewise answers with the protocol error, although that provider does not own the
  // certificate named.
  const std::vector<Case> cases = {
      {"a malformed provider id", "corp", only, 400, "invalid_input", "invalid provider id"},
      {"a malformed certificate id", provider_, "first", 400, "invalid_input",
       "invalid certificate id"},
      {"another provider's certificate", provider_, theirs, 404, "not_found",
       "Record not found for id " + theirs},
      {"the only one", provider_, only, 409, "saml_last_certificate",
       "A SAML provider needs at least one certificate"},
      {"an OIDC provider", oidc, only, 400, "invalid_input",
       "provider is not a SAML provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(remove(c.provider, c.certificate), c.status, c.error, c.message);
  }
  EXPECT_EQ(state(), before);
  // Expired, and on an enabled provider, the only one is still the last.
  app_.execute("UPDATE sso_saml_certificates SET not_after = now() - interval '1 day'");
  app_.execute("UPDATE sso_providers SET enabled = TRUE WHERE id = '" + provider_ + "'");
  // A new snapshot, because both updates changed rows that state() includes.
  const auto moved = state();
  expect_error(remove(provider_, only), 409, "saml_last_certificate",
               "A SAML provider needs at least one certificate");
  EXPECT_EQ(state(), moved);

  // One from metadata beside it: either may go, the metadata one here.
  const std::string imported = pem_certificate();
  // Chosen here so that the removal can name the certificate without reading its id back.
  const std::string imported_id = Uuid::v4().to_string();
  app_.execute("INSERT INTO sso_saml_certificates (id, provider_id, certificate_pem, "
               "fingerprint_sha256, not_after, source) VALUES ('" + imported_id + "', '" +
               provider_ + "', '" + imported + "', '" + fingerprint_of(imported) +
               "', now() + interval '1 year', 'metadata')");
  // Counted right before the removal, so the one record more can only be its own.
  const long records = updates();
  const auto reply = remove(provider_, imported_id);
  EXPECT_EQ(reply.status, 204u) << reply.body;
  EXPECT_TRUE(reply.body.empty());
  // The certificate left over has expired and its provider is enabled, and the removal still went
  // through: the rule counts certificates, not valid ones.
  EXPECT_EQ(certificate_ids(provider_), std::vector<std::string>{only});
  EXPECT_EQ(updates(), records + 1);
  const auto [description, metadata] = last_update();
  EXPECT_EQ(description, "Removed a certificate from SAML SSO provider " + provider_);
  EXPECT_EQ(metadata, (json{{"provider_id", provider_},
                             {"protocol", "saml"},
                             {"certificate_removed", fingerprint_of(imported)}}));
  // Only one certificate is left now, but the answer is again 404 and not 409, as the id is no
  // longer found.
  expect_error(remove(provider_, imported_id), 404, "not_found",
               "Record not found for id " + imported_id);
  EXPECT_EQ(certificate_ids(other_provider), std::vector<std::string>{theirs});
}

TEST_F(SamlCertificatesTest, TwoAdministratorsAddingOneCertificateAtOnceGetOneAddition) {
  // A single round could happen to run one request after the other, so there are three, each with
  // a new certificate. The provider ends with four, far from the limit of ten, so the limit cannot
  // be what causes a 400.
  for (int round = 0; round < 3; ++round) {
    const std::string pem = pem_certificate();
    // Without std::launch::async the call could be deferred until get() and the two would run in
    // turn. Capturing pem by reference works because both get() calls finish within the round.
    auto one = std::async(std::launch::async, [&] { return add(provider_, pem); });
    auto two = std::async(std::launch::async, [&] { return add(provider_, pem); });
    std::vector<unsigned> statuses = {one.get().status, two.get().status};
    // Either request may win, so the statuses are sorted before they are compared.
    std::ranges::sort(statuses);
    EXPECT_EQ(statuses, (std::vector<unsigned>{201u, 400u})) << round;
    EXPECT_EQ(value("SELECT count(*) FROM sso_saml_certificates WHERE fingerprint_sha256 = '" +
                    fingerprint_of(pem) + "'"),
              "1");
  }
}

TEST_F(SamlCertificatesTest, AFailedCommitAnswersTheGenericFailureAndKeepsNothing) {
  // A second certificate, so that the removal below is not already refused for being the last one.
  ASSERT_EQ(add(provider_, pem_certificate()).status, 201u);
  // A check the database makes only at the commit refuses this transaction's record.
  app_.execute(
      "CREATE FUNCTION refuse_saml_update() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE "
      "EXCEPTION 'refused at commit: secret detail'; END $$");
  // An initially deferred constraint trigger fires at COMMIT: the statements of the request
  // succeed and only the commit fails. The WHEN clause lets other kinds of activity through.
  app_.execute("CREATE CONSTRAINT TRIGGER refuse_saml_update AFTER INSERT ON activity_log "
               "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW WHEN (NEW.activity_type = "
               "'sso_provider_updated') EXECUTE FUNCTION refuse_saml_update()");
  const auto before = state();
  // Elements of a braced list are evaluated from left to right, so the addition and then the
  // removal have both been answered before the loop body starts. The id is read after the failed
  // addition.
  for (const auto& reply : {add(provider_, pem_certificate()),
                            remove(provider_, certificate_ids(provider_)[0])}) {
    expect_error(reply, 500, "internal", "Internal server error");
    // The exception text raised in the database must not reach the client.
    EXPECT_EQ(reply.body.find("secret detail"), std::string::npos);
  }
  // state() includes the certificate rows, so equality shows that the change itself was rolled
  // back together with its record.
  EXPECT_EQ(state(), before);
}

TEST_F(SamlCertificatesTest, OnlyAdministratorsChangeCertificates) {
  app_.create_user("plain", "plain-password");
  const std::string plain = app_.token("plain", "plain-password");
  const auto before = state();
  // Each target would fail or succeed differently for an administrator: the first would be a 201,
  // the second a 409 for the last certificate, the third a 400 for the id. A 403 for all three
  // shows that the role is checked before any of this.
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{
           {"POST", certificates_of(provider_)},
           {"DELETE", certificates_of(provider_) + "/" + certificate_ids(provider_)[0]},
           {"POST", certificates_of("not-a-uuid")}}) {
    SCOPED_TRACE(method + " " + target);
    const auto reply = app_.request(method, target, plain, json{{"pem", pem_certificate()}});
    EXPECT_EQ(reply.status, 403u) << reply.body;
    EXPECT_EQ(reply.json()["code"], "policy_denied");
    EXPECT_EQ(reply.json()["message"], "admin_access_required");
    // Without a token the answer is 401, and the empty PEM is not reported.
    EXPECT_EQ(app_.request(method, target, std::nullopt, json{{"pem", ""}}).status, 401u);
  }
  EXPECT_EQ(state(), before);
}

}  // namespace
}  // namespace quorvel::testing::saml_certificates_test
