// The service-provider metadata over HTTP: the document byte for byte, who gets it (disabled
// SAML providers too, no token needed) and who does not, and the public base URL it needs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/identity/saml/saml_login_fixture.hpp"

namespace quorvel::testing::saml_sp_metadata_test {
namespace {

using namespace saml_login_fixture;

HttpReply metadata(TestApp& app, const std::string& slug,
                   std::optional<std::string_view> bearer = std::nullopt) {
  return app.request("GET", "/api/v1/auth/sso/" + slug + "/saml/metadata", bearer);
}

std::string document(const std::string& entity, const std::string& acs) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><md:EntityDescriptor "
         "xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" entityID=\"" + entity +
         "\"><md:SPSSODescriptor AuthnRequestsSigned=\"false\" WantAssertionsSigned=\"true\" "
         "protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\"><md:NameIDFormat>"
         "urn:oasis:names:tc:SAML:2.0:nameid-format:persistent</md:NameIDFormat><md:NameIDFormat>"
         "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress</md:NameIDFormat>"
         "<md:NameIDFormat>urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified"
         "</md:NameIDFormat><md:AssertionConsumerService "
         "Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\" Location=\"" + acs +
         "\" index=\"0\" isDefault=\"true\"/></md:SPSSODescriptor></md:EntityDescriptor>";
}

void expect_not_found(const HttpReply& reply) {
  EXPECT_EQ(reply.status, 404u) << reply.body;
  EXPECT_EQ(reply.json()["message"], "SAML provider not found") << reply.body;
}

TEST(SamlSpMetadataTest, ASamlProviderGetsItsDocumentAndNoOtherSlugDoes) {
  // Spaces and two trailing slashes around the base: one "/" before "api" all the same; an "&"
  // in the base and in the entity ID is escaped.
  TestApp app(saml_options("  https://quorvel.example.com/sso?a=1&b=2// "));
  add_provider(app, {.slug = "corp", .sp_entity = "https://sp.example.com/o'neil?x=1&y=<2>"});
  // Disabled and without settings: served the same way.
  add_provider(app, {.slug = "off", .enabled = false, .sso_url = std::nullopt});
  add_provider(app, {.slug = "okta", .protocol = "oidc", .sso_url = std::nullopt});

  const std::string base = "https://quorvel.example.com/sso?a=1&amp;b=2";
  struct Case {
    std::string slug, entity;
  };
  for (const auto& c : std::vector<Case>{
           {"corp", "https://sp.example.com/o&apos;neil?x=1&amp;y=&lt;2&gt;"},
           {"off", std::string(kSpEntity)},
       }) {
    SCOPED_TRACE(c.slug);
    const auto reply = metadata(app, c.slug);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/samlmetadata+xml");
    EXPECT_EQ(reply.body, document(c.entity, base + "/api/v1/auth/sso/" + c.slug + "/saml/acs"));
  }

  // An OIDC provider is as unknown as a slug nobody has.
  expect_not_found(metadata(app, "okta"));
  expect_not_found(metadata(app, "nobody"));
  // A slug the rule refuses is no public path; with a token the handler answers 404, not 400.
  EXPECT_EQ(metadata(app, "Corp").status, 401u);
  const std::string token = app.admin_token();
  expect_not_found(metadata(app, "Corp", token));
  expect_not_found(metadata(app, std::string(50, 'a'), token));
}

TEST(SamlSpMetadataTest, WithoutAUsablePublicBaseUrlTheProviderGetsAConflict) {
  for (const auto& base : std::vector<std::optional<std::string>>{std::nullopt, " /// ", ""}) {
    SCOPED_TRACE(base.value_or("<unset>"));
    TestApp app(saml_options(base));
    add_provider(app, {.slug = "corp"});
    const auto reply = metadata(app, "corp");
    EXPECT_EQ(reply.status, 409u) << reply.body;
    EXPECT_EQ(reply.json()["error"], "saml_requires_public_base_url") << reply.body;
    EXPECT_EQ(reply.json()["message"], "An enabled SAML provider needs public_base_url");
    // The provider check comes first.
    expect_not_found(metadata(app, "nobody"));
  }
}

}  // namespace
}  // namespace quorvel::testing::saml_sp_metadata_test
