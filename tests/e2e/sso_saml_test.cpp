// A sign-in through an independent SAML identity provider (samlify, run by Node.js): the server's
// SP metadata as served is the provider's only knowledge of it; the server's authorize leg sends
// the AuthnRequest, the provider answers it with a Response signed with RSA-SHA256 and exclusive
// canonicalisation, the browser posts that to the assertion consumer service and follows the
// continue step with its state cookie to the web UI's one-time code, which becomes a session.
// The same kind of Response with one byte of its NameID changed is refused.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "crypto/base64.hpp"
#include "crypto/hash.hpp"
#include "database/pool.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/saml/xml_signer.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"
#include "support/url_query.hpp"

namespace quorvel::testing::sso_saml_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kTimeout = 60s;
constexpr std::string_view kSlug = "e2e-saml";
constexpr std::string_view kPublicBase = "http://quorvel.e2e.test";
constexpr std::string_view kSpEntity = "http://quorvel.e2e.test/saml/sp";
constexpr std::string_view kIdpEntity = "https://idp.e2e.test/metadata";
constexpr std::string_view kUiBase = "http://localhost:5173";
constexpr std::string_view kEmail = "fay@example.com";


class SsoSamlSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.wait_for_http(kTimeout)) << server_.output();
    ASSERT_TRUE(sign_in_first_admin(server_).has_value());
    port_ = http_listening_port(server_.output());
    auto pool = db::Pool::connect(database_.url());
    ASSERT_TRUE(pool.has_value()) << pool.error().debug();
    const std::string id = Uuid::v4().to_string();
    for (const std::string& statement : {
             fmt::format("INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id, "
                         "role_sync_mode, enabled, protocol) VALUES ('{}', '{}', 'E2E SAML', '{}', "
                         "'{}', 'off', TRUE, 'saml')",
                         id, kSlug, kIdpEntity, kSpEntity),
             fmt::format("INSERT INTO sso_saml_settings (provider_id, idp_sso_url) VALUES ('{}', "
                         "'https://idp.e2e.test/sso')",
                         id),
             fmt::format("INSERT INTO sso_saml_certificates (id, provider_id, certificate_pem, "
                         "fingerprint_sha256, not_after, source) VALUES ('{}', '{}', '{}', '{}', "
                         "now() + interval '1 day', 'manual')",
                         Uuid::v4().to_string(), id, key_.certificate_pem,
                         crypto::sha256_hex(key_.certificate_der)),
         }) {
      const auto done = (*pool)->exec(statement);
      ASSERT_TRUE(done.has_value()) << done.error().debug();
    }
    // The identity provider knows the server by its metadata alone.
    const auto metadata = client().get(fmt::format("/api/v1/auth/sso/{}/saml/metadata", kSlug));
    ASSERT_EQ(metadata.status, 200u) << metadata.body;
    files_.write("sp-metadata.xml", metadata.body);
    files_.write("idp-key.pem", key_.private_key_pem);
    files_.write("idp-cert.pem", key_.certificate_pem);
  }

  HttpClient client() const { return HttpClient("127.0.0.1", port_); }

  // The authorize leg: the state cookie, and the identity provider's URL with the AuthnRequest.
  std::pair<std::string, std::string> authorize() {
    const auto reply = client().get(fmt::format("/api/v1/auth/sso/{}/authorize", kSlug));
    EXPECT_EQ(reply.status, 302u) << reply.body;
    const std::string cookie = reply.header("Set-Cookie").value_or("");
    return {reply.header("Location").value_or(""), cookie.substr(0, cookie.find(';'))};
  }

  // samlify's answer to the request in `location`, in the form saml_idp.mjs names: the Base64
  // SAMLResponse.
  std::string idp_response(const std::string& location, const std::string& form = "default") {
    ChildProcess idp(
        ProcessOptions{.program = "/usr/bin/env",
                       .args = {"node", std::string(QUORVEL_NODE_CLIENT_DIR) + "/saml_idp.mjs",
                                files_.path() + "/sp-metadata.xml", files_.path() + "/idp-key.pem",
                                files_.path() + "/idp-cert.pem", std::string(kIdpEntity), location,
                                std::string(kEmail), form},
                       .working_dir = QUORVEL_NODE_CLIENT_DIR,
                       .env = {}});
    EXPECT_EQ(idp.wait_for_exit(kTimeout), 0)
        << idp.output() << "\n(samlify comes from scripts/setup: npm ci in "
        << QUORVEL_NODE_CLIENT_DIR << ")";
    const std::string output = idp.output();
    const auto at = output.find("response ");
    if (at == std::string::npos) return {};
    const std::string rest = output.substr(at + 9);
    return rest.substr(0, rest.find('\n'));
  }

  // The browser's post of the Response and its continue step with the cookie: where it lands.
  std::string post_and_continue(const std::string& response, const std::string& location,
                                const std::string& cookie) {
    const std::string relay = query_value(location, "RelayState").value_or("");
    const std::string form = "SAMLResponse=" + text::form_encode(response) +
                             "&RelayState=" + text::form_encode(relay);
    const auto posted = client().request(
        "POST", fmt::format("/api/v1/auth/sso/{}/saml/acs", kSlug),
        {{"Content-Type", "application/x-www-form-urlencoded"}}, form);
    EXPECT_EQ(posted.status, 303u) << posted.body << server_.output();
    const std::string next = posted.header("Location").value_or("");
    EXPECT_TRUE(next.starts_with(std::string(kPublicBase) + "/api/v1/auth/sso/")) << next;
    const auto back =
        client().get(next.substr(std::min(next.size(), kPublicBase.size())), {{"Cookie", cookie}});
    EXPECT_EQ(back.status, 302u) << back.body;
    return back.header("Location").value_or("");
  }

  TestDatabase database_;
  ServerProcess server_{QUORVEL_SERVER_BINARY, database_.url(),
                        ServerOptions{.extra_config = fmt::format("public_base_url = \"{}\"\n",
                                                                  kPublicBase)}};
  std::uint16_t port_ = 0;
  saml::SigningKey key_ = saml::make_signing_key(saml::KeyType::Rsa, "idp.e2e.test");
  TempDir files_;
};

TEST_F(SsoSamlSignIn, ASignedResponseSignsInAndAnEditedNameIdIsRefused) {
  const auto [location, cookie] = authorize();
  const std::string response = idp_response(location);
  ASSERT_FALSE(response.empty());
  const auto xml = crypto::base64_decode(response);
  ASSERT_TRUE(xml.has_value());
  // What the provider chose on its own: the signature the server allows.
  EXPECT_NE(xml->find("Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\""),
            std::string::npos);
  EXPECT_NE(xml->find("Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\""), std::string::npos);

  const std::string landed = post_and_continue(response, location, cookie);
  ASSERT_TRUE(landed.starts_with(std::string(kUiBase) + "/auth/sso/complete?")) << landed;
  const auto code = query_value(landed, "code");
  ASSERT_TRUE(code.has_value()) << landed;
  const auto exchanged = server_.send("POST", "/api/v1/auth/sso/exchange", json{{"code", *code}});
  ASSERT_EQ(exchanged.status, 200u) << exchanged.body << server_.output();
  EXPECT_EQ(exchanged.json().at("user").at("email"), kEmail);

  // A new login, its Response with one byte of the NameID changed after signing.
  const auto [again, again_cookie] = authorize();
  auto edited = crypto::base64_decode(idp_response(again)).value_or("");
  const std::string name_id = ">" + std::string(kEmail) + "</";
  const auto at = edited.find(name_id);
  ASSERT_NE(at, std::string::npos) << edited;
  edited[at + 1] = 'g';  // "gay@example.com"
  EXPECT_EQ(post_and_continue(crypto::base64_encode(edited), again, again_cookie),
            std::string(kUiBase) + "/login?ssoError=sso_token_invalid");
}

TEST_F(SsoSamlSignIn, AnAssertionDigestedWithTheXmlLangItInheritsSignsIn) {
  // The Response carries xml:lang and the Assertion's reference has the enveloped-signature
  // transform alone: xml-crypto digests the Assertion as inclusive canonical XML, which writes
  // the inherited xml:lang onto it.
  const auto [location, cookie] = authorize();
  const std::string response = idp_response(location, "inherited-xml-lang");
  ASSERT_FALSE(response.empty());
  const auto xml = crypto::base64_decode(response);
  ASSERT_TRUE(xml.has_value());
  EXPECT_NE(xml->find("<samlp:Response xml:lang=\"en\" "), std::string::npos) << *xml;
  EXPECT_NE(xml->find("<ds:Transforms><ds:Transform "
                      "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
                      "</ds:Transforms>"),
            std::string::npos)
      << *xml;

  const std::string landed = post_and_continue(response, location, cookie);
  ASSERT_TRUE(landed.starts_with(std::string(kUiBase) + "/auth/sso/complete?")) << landed;
  const auto code = query_value(landed, "code");
  ASSERT_TRUE(code.has_value()) << landed;
  const auto exchanged = server_.send("POST", "/api/v1/auth/sso/exchange", json{{"code", *code}});
  ASSERT_EQ(exchanged.status, 200u) << exchanged.body << server_.output();
  EXPECT_EQ(exchanged.json().at("user").at("email"), kEmail);

  // The digest holds the inherited value: the Response's xml:lang changed after signing is
  // refused.
  const auto [again, again_cookie] = authorize();
  std::string edited =
      crypto::base64_decode(idp_response(again, "inherited-xml-lang")).value_or("");
  const auto at = edited.find("xml:lang=\"en\"");
  ASSERT_NE(at, std::string::npos) << edited;
  edited.replace(at, 14, "xml:lang=\"de\"");
  EXPECT_EQ(post_and_continue(crypto::base64_encode(edited), again, again_cookie),
            std::string(kUiBase) + "/login?ssoError=sso_token_invalid");
}

}  // namespace
}  // namespace quorvel::testing::sso_saml_test
