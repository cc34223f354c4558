// Reading an identity provider's metadata: which entity is chosen, where its sign-in service
// and signing certificates are looked for (by namespace and local name, never by prefix), and
// the refusal each faulty document gets; then the checks of a metadata URL and what each answer
// of the download becomes, over a transport that records what was sent.
#include "logic/identity/saml/xml/idp_metadata.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logic/identity/saml/idp_metadata_fetch.hpp"
#include "support/idp_metadata_document.hpp"
#include "support/recording_http.hpp"
#include "support/saml/test_certificates.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::idp_metadata_test {
namespace {

using idp_metadata::bare_base64;
using idp_metadata::document;
using idp_metadata::Entity;
using idp_metadata::Key;
using idp_metadata::kPostBinding;
using idp_metadata::kRedirectBinding;
using logic::SamlError;
using logic::saml::parse_idp_metadata;

const std::string& der_one() {
  static const std::string der = saml::make_certificate_der();
  return der;
}
const std::string& der_two() {
  static const std::string der = saml::make_certificate_der({}, -1, 30);
  return der;
}

Entity entity(std::string id, std::vector<Key> keys = {{std::nullopt, {bare_base64(der_one())}}}) {
  Entity out;
  out.entity_id = std::move(id);
  out.keys = std::move(keys);
  return out;
}

std::string refusal(const SamlError& error) {
  return error.detail.empty() ? std::string(error.key())
                              : std::string(error.key()) + ": " + error.detail;
}

// "ok <entity> <url> <n>" or the refusal.
std::string outcome(std::string_view xml, const std::optional<std::string>& wanted = {}) {
  const auto parsed = parse_idp_metadata(xml, wanted);
  if (!parsed) return refusal(parsed.error());
  return "ok " + parsed->entity_id + " " + parsed->sso_url + " " +
         std::to_string(parsed->certificates.size());
}

constexpr const char* kMd = "urn:oasis:names:tc:SAML:2.0:metadata";
constexpr const char* kDs = "http://www.w3.org/2000/09/xmldsig#";

// A document written by hand around one IDPSSODescriptor body.
std::string by_hand(const std::string& root_open, const std::string& root_close,
                    const std::string& idp_body) {
  return root_open + "<md:IDPSSODescriptor>" + idp_body + "</md:IDPSSODescriptor>" + root_close;
}

std::string md_root(const std::string& entity_attributes = "entityID=\"urn:e\"") {
  return std::string("<md:EntityDescriptor xmlns:md=\"") + kMd + "\" xmlns:ds=\"" + kDs + "\" " +
         entity_attributes + ">";
}

std::string signing_key(const std::string& attributes = "") {
  return "<md:KeyDescriptor" + attributes + "><ds:KeyInfo><ds:X509Data><ds:X509Certificate>" +
         bare_base64(der_one()) + "</ds:X509Certificate></ds:X509Data></ds:KeyInfo>" +
         "</md:KeyDescriptor>";
}

std::string redirect_service(const std::string& location = "https://idp/sso") {
  return std::string("<md:SingleSignOnService Binding=\"") + kRedirectBinding +
         "\" Location=\"" + location + "\"/>";
}

TEST(IdpMetadataTest, TheEntityIsChosenAmongAllDescriptorsInDocumentOrder) {
  struct Case {
    const char* name;
    std::string xml;
    std::optional<std::string> wanted;
    std::string expected;
  };
  Entity unnamed = entity("");
  unnamed.entity_id.reset();
  const std::vector<Case> cases = {
      {"a root entity", document(entity("urn:a")), std::nullopt,
       "ok urn:a https://idp.example.com/sso 1"},
      {"one entity in a group", document(std::vector{entity("urn:a")}), std::nullopt,
       "ok urn:a https://idp.example.com/sso 1"},
      {"two entities and no choice", document(std::vector{entity("urn:a"), entity("urn:b")}),
       std::nullopt, "metadata: several entities: urn:a, urn:b"},
      {"one without its attribute counts as empty",
       document(std::vector{entity("urn:a"), unnamed, entity("urn:c")}), std::nullopt,
       "metadata: several entities: urn:a, , urn:c"},
      {"the second chosen", document(std::vector{entity("urn:a"), entity("urn:b")}), "urn:b",
       "ok urn:b https://idp.example.com/sso 1"},
      {"a choice compared byte for byte", document(std::vector{entity("urn:a")}), "URN:A",
       "metadata: entity not found in metadata"},
      {"a single entity of another id is not taken", document(entity("urn:a")), "urn:b",
       "metadata: entity not found in metadata"},
      {"a nested group",
       std::string("<g:EntitiesDescriptor xmlns:g=\"") + kMd + "\"><g:EntitiesDescriptor>" +
           idp_metadata::entity_element(entity("urn:deep")) +
           "</g:EntitiesDescriptor></g:EntitiesDescriptor>",
       std::nullopt, "ok urn:deep https://idp.example.com/sso 1"},
      {"an entity inside another element", "<wrapper>" + idp_metadata::entity_element(entity("urn:w")) + "</wrapper>",
       std::nullopt, "ok urn:w https://idp.example.com/sso 1"},
      {"no namespace", "<EntityDescriptor entityID=\"urn:e\"/>", std::nullopt,
       "metadata: no EntityDescriptor found"},
      {"no namespace with a choice", "<EntityDescriptor entityID=\"urn:e\"/>", "urn:e",
       "metadata: entity not found in metadata"},
      {"another namespace",
       "<m:EntityDescriptor xmlns:m=\"urn:oasis:names:tc:SAML:1.0:metadata\" entityID=\"urn:e\"/>",
       std::nullopt, "metadata: no EntityDescriptor found"},
      {"a default namespace",
       std::string("<EntityDescriptor xmlns=\"") + kMd + "\" xmlns:ds=\"" + kDs +
           "\" entityID=\"urn:d\"><IDPSSODescriptor>" +
           "<KeyDescriptor><ds:KeyInfo><ds:X509Data><ds:X509Certificate>" +
           bare_base64(der_one()) + "</ds:X509Certificate></ds:X509Data></ds:KeyInfo>" +
           "</KeyDescriptor><SingleSignOnService Binding=\"" + kRedirectBinding +
           "\" Location=\"https://idp/d\"/></IDPSSODescriptor></EntityDescriptor>",
       std::nullopt, "ok urn:d https://idp/d 1"},
      {"an empty entityID", by_hand(md_root("entityID=\"\""), "</md:EntityDescriptor>",
                                    signing_key() + redirect_service()),
       std::nullopt, "metadata: EntityDescriptor has no entityID"},
      {"no entityID", by_hand(md_root(""), "</md:EntityDescriptor>", signing_key() + redirect_service()),
       std::nullopt, "metadata: EntityDescriptor has no entityID"},
      {"a prefixed entityID is not the attribute",
       by_hand(md_root("md:entityID=\"urn:e\""), "</md:EntityDescriptor>",
               signing_key() + redirect_service()),
       std::nullopt, "metadata: EntityDescriptor has no entityID"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.xml, c.wanted), c.expected) << c.name;
}

TEST(IdpMetadataTest, TheServiceAndKeysComeFromTheFirstIdpDescriptorOnly) {
  const std::string close = "</md:EntityDescriptor>";
  const std::string key = signing_key();
  const std::string post = std::string("<md:SingleSignOnService Binding=\"") + kPostBinding +
                           "\" Location=\"https://idp/post\"/>";
  struct Case {
    const char* name;
    std::string xml;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no IDPSSODescriptor", md_root() + "<md:SPSSODescriptor/>" + close,
       "metadata: no IDPSSODescriptor"},
      {"one a level too deep",
       md_root() + "<md:Extensions>" + by_hand("", "", key + redirect_service()) +
           "</md:Extensions>" + close,
       "metadata: no IDPSSODescriptor"},
      {"a later one is not consulted",
       md_root() + "<md:IDPSSODescriptor>" + key + "</md:IDPSSODescriptor>" +
           by_hand("", "", key + redirect_service()) + close,
       "metadata: no HTTP-Redirect SingleSignOnService"},
      {"only HTTP-POST", by_hand(md_root(), close, key + post),
       "metadata: no HTTP-Redirect SingleSignOnService"},
      {"a blank first Location ends the search",
       by_hand(md_root(), close, key + redirect_service(" \t ") + redirect_service()),
       "metadata: no HTTP-Redirect SingleSignOnService"},
      {"a first one without Location ends it too",
       by_hand(md_root(), close,
               key + "<md:SingleSignOnService Binding=\"" + kRedirectBinding + "\"/>" +
                   redirect_service()),
       "metadata: no HTTP-Redirect SingleSignOnService"},
      {"a binding compared byte for byte",
       by_hand(md_root(), close,
               key + "<md:SingleSignOnService Binding=\"" + std::string(kRedirectBinding) +
                   " \" Location=\"https://idp/x\"/>"),
       "metadata: no HTTP-Redirect SingleSignOnService"},
      {"the Location trimmed, after other bindings",
       by_hand(md_root(), close, key + post + redirect_service("\n https://idp/sso?a=1 \u3000")),
       "ok urn:e https://idp/sso?a=1 1"},
      {"the URL is not judged here", by_hand(md_root(), close, key + redirect_service("http://x")),
       "ok urn:e http://x 1"},
      {"encryption keys only",
       by_hand(md_root(), close, signing_key(" use=\"encryption\"") + redirect_service()),
       "metadata: no signing certificate"},
      {"use is case-sensitive",
       by_hand(md_root(), close, signing_key(" use=\"Signing\"") + redirect_service()),
       "metadata: no signing certificate"},
      {"an empty use is no signing",
       by_hand(md_root(), close, signing_key(" use=\"\"") + redirect_service()),
       "metadata: no signing certificate"},
      {"signing and unmarked keys both count, a repeat once",
       by_hand(md_root(), close,
               signing_key(" use=\"signing\"") + signing_key() + signing_key(" use=\"encryption\"") +
                   redirect_service()),
       "ok urn:e https://idp/sso 1"},
      {"a certificate outside the signature namespace",
       by_hand(md_root(), close,
               "<md:KeyDescriptor><X509Certificate>" + bare_base64(der_one()) +
                   "</X509Certificate></md:KeyDescriptor>" + redirect_service()),
       "metadata: no signing certificate"},
      {"a key of the entity rather than the IdP role",
       md_root() + signing_key() + by_hand("", "", redirect_service()) + "</md:EntityDescriptor>",
       "metadata: no signing certificate"},
      {"a certificate at any depth of its key",
       by_hand(md_root(), close,
               "<md:KeyDescriptor><a><b><ds:X509Certificate>" + bare_base64(der_one()) +
                   "</ds:X509Certificate></b></a></md:KeyDescriptor>" + redirect_service()),
       "ok urn:e https://idp/sso 1"},
      {"an empty certificate fails the parse",
       by_hand(md_root(), close,
               "<md:KeyDescriptor><ds:X509Certificate/></md:KeyDescriptor>" + signing_key() +
                   redirect_service()),
       "certificate: "},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(c.xml);
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

TEST(IdpMetadataTest, CertificatesComeInDocumentOrderEachOnceAndOneBadOneFailsAll) {
  Entity two = entity("urn:e", {{"signing", {bare_base64(der_two())}},
                                {std::nullopt, {bare_base64(der_one()), bare_base64(der_two())}}});
  const auto parsed = parse_idp_metadata(document(two), std::nullopt);
  ASSERT_TRUE(parsed.has_value()) << refusal(parsed.error());
  ASSERT_EQ(parsed->certificates.size(), 2u);
  EXPECT_EQ(parsed->certificates[0].der, der_two());
  EXPECT_EQ(parsed->certificates[1].der, der_one());
  // The PEM is the canonical one, whatever the metadata's line breaks.
  EXPECT_EQ(parsed->certificates[1].pem, saml::pem_of(der_one()));

  const std::string weak = bare_base64(saml::make_certificate_der({.type = "RSA", .bits = 1024}));
  Entity with_weak = entity("urn:e", {{std::nullopt, {bare_base64(der_one())}},
                                      {"signing", {weak}}});
  EXPECT_EQ(outcome(document(with_weak)), "certificate: RSA key shorter than 2048 bits");
  // An encryption key is not read at all, so its faults do not count.
  Entity weak_encryption = entity("urn:e", {{std::nullopt, {bare_base64(der_one())}},
                                            {"encryption", {weak}}});
  EXPECT_EQ(outcome(document(weak_encryption)), "ok urn:e https://idp.example.com/sso 1");
}

TEST(IdpMetadataTest, TextThatIsNoMetadataDocumentIsRefusedByKind) {
  const std::string good = document(entity("urn:e"));
  struct Case {
    const char* name;
    std::string xml;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a DOCTYPE before the root",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE md:EntityDescriptor>\n" + good.substr(good.find('\n') + 1),
       "doctype"},
      {"entities declared in a DOCTYPE",
       "<!DOCTYPE r [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><r>&b;</r>", "doctype"},
      {"not XML", "metadata", "xml: not well-formed XML"},
      {"empty", "", "xml: not well-formed XML"},
      {"cut short", good.substr(0, good.size() / 2), "xml: not well-formed XML"},
      {"an undeclared prefix", "<md:EntityDescriptor entityID=\"urn:e\"/>",
       "xml: not well-formed XML"},
      {"an undeclared attribute prefix",
       std::string("<md:EntityDescriptor xmlns:md=\"") + kMd + "\" x:entityID=\"urn:e\"/>",
       "xml: not well-formed XML"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.xml), c.expected) << c.name;
}

TEST(IdpMetadataTest, ALargeDocumentIsReadWithoutANodeLimit) {
  // More nodes than a received SAML response may have: the metadata's size is bounded before.
  std::string extensions = "<md:Extensions>";
  for (int i = 0; i < 60'000; ++i) extensions += "<x a=\"1\"/>";
  extensions += "</md:Extensions>";
  const std::string xml = md_root() + extensions + "<md:IDPSSODescriptor>" + signing_key() +
                          redirect_service() + "</md:IDPSSODescriptor></md:EntityDescriptor>";
  EXPECT_EQ(outcome(xml), "ok urn:e https://idp/sso 1");
}

outbound::OutgoingAnswer answer(std::uint16_t status, std::string body) {
  return outbound::OutgoingAnswer{.status = status, .headers = {}, .body = std::move(body)};
}

std::string fetched(const outbound::OutgoingResult& result, const std::string& url,
                    std::size_t* calls = nullptr) {
  auto http = std::make_shared<RecordingHttp>(result);
  const logic::IdpMetadataFetcher fetcher(http);
  const auto document = fetcher.fetch(url);
  if (calls != nullptr) *calls = http->requests.size();
  if (!document) return logic::format_saml_error(document.error());
  return "body " + *document;
}

TEST(IdpMetadataFetchTest, OnlyHttpsOrLoopbackHttpIsAskedFor) {
  struct Case {
    const char* url;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"https://idp.example.com/metadata", true},
      {"HTTPS://IdP.Example.com/metadata", true},
      {"http://localhost:8080/metadata", true},
      {"http://LocalHost/metadata", true},
      {"http://127.0.0.1/metadata", true},
      {"http://127.200.3.4:99/metadata", true},
      {"http://[::1]:8443/metadata", true},
      {"http://idp.example.com/metadata", false},
      {"http://128.0.0.1/metadata", false},
      {"http://localhost.example.com/metadata", false},
      {"ftp://idp.example.com/metadata", false},
      {"mailto:idp@example.com", false},
  };
  for (const auto& c : cases) {
    std::size_t calls = 0;
    const std::string got = fetched(answer(200, "<md/>"), c.url, &calls);
    EXPECT_EQ(got, c.sent ? "body <md/>" : "SAML metadata is invalid: metadata URL must use https")
        << c.url;
    EXPECT_EQ(calls, c.sent ? 1u : 0u) << c.url;
  }
  for (const char* text : {"", "idp.example.com/metadata", "/metadata", "https://"}) {
    std::size_t calls = 0;
    EXPECT_EQ(fetched(answer(200, ""), text, &calls),
              "SAML metadata is invalid: metadata URL is not a valid URL")
        << text;
    EXPECT_EQ(calls, 0u) << text;
  }
}

TEST(IdpMetadataFetchTest, TheRequestIsAPlainGetWithinTheLimits) {
  auto http = std::make_shared<RecordingHttp>(answer(200, "x"));
  const logic::IdpMetadataFetcher fetcher(http, std::chrono::milliseconds(1500));
  ASSERT_TRUE(fetcher.fetch("https://idp.example.com/md?x=1").has_value());
  ASSERT_EQ(http->requests.size(), 1u);
  EXPECT_EQ(http->requests[0].method, "GET");
  EXPECT_EQ(http->requests[0].url, "https://idp.example.com/md?x=1");
  EXPECT_TRUE(http->requests[0].headers.empty());
  EXPECT_FALSE(http->requests[0].body.has_value());
  EXPECT_EQ(http->limits[0].total, std::chrono::milliseconds(1500));
  EXPECT_EQ(http->limits[0].max_body_bytes, 1'048'577u);
  EXPECT_EQ(logic::kIdpMetadataTimeLimit, std::chrono::seconds(10));
}

TEST(IdpMetadataFetchTest, EachFailureHasItsText) {
  const std::string url = "https://idp.example.com/metadata";
  const std::string limit(1'048'576, 'a');
  auto announced = answer(200, "short");
  announced.headers = {{"Content-Length", "1048577"}};
  auto broken_off = answer(200, "<md");
  broken_off.body_failure = outbound::OutgoingError(outbound::OutgoingFailure::Timeout);
  struct Case {
    const char* name;
    outbound::OutgoingResult result;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"time-out", std::unexpected(outbound::OutgoingError(outbound::OutgoingFailure::Timeout)),
       "timed out"},
      {"no connection", std::unexpected(outbound::OutgoingError(outbound::OutgoingFailure::Connect)),
       "connection failed"},
      {"anything else", std::unexpected(outbound::OutgoingError(outbound::OutgoingFailure::Request)),
       "request failed"},
      {"a redirect", answer(302, ""), "HTTP 302"},
      {"not found", answer(404, "gone"), "HTTP 404"},
      {"informational", answer(199, ""), "HTTP 199"},
      {"one byte too many", answer(200, limit + "a"), "response body exceeds 1 MiB"},
      {"announced too long", announced, "response body exceeds 1 MiB"},
      {"the body broken off", broken_off, "timed out"},
      {"Latin-1", answer(200, "<md>caf\xE9</md>"), "metadata is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fetched(c.result, url), "SAML metadata is invalid: " + c.expected) << c.name;
  }
  EXPECT_EQ(fetched(answer(200, limit), url), "body " + limit);
  EXPECT_EQ(fetched(answer(299, "caf\xC3\xA9"), url), "body caf\xC3\xA9");
}

}  // namespace
}  // namespace quorvel::testing::idp_metadata_test
