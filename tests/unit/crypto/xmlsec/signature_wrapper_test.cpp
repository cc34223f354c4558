#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/xmlsec/errors.hpp"
#include "crypto/xmlsec/verify.hpp"
#include "support/saml/xml_signer.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::crypto::xmlsec::signature_wrapper_test {
namespace {

namespace saml = quorvel::testing::saml;
using Kind = XmlSignatureError::Kind;

// A SAML Response as identity providers send it: indented, the Assertion inheriting the saml
// prefix from the Response.
constexpr const char* kResponse =
    R"(<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" )"
    R"(xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="R1" Version="2.0" )"
    R"(IssueInstant="2026-12-27T10:00:00Z" Destination="https://sp.example.com/acs">
  <saml:Issuer>https://idp.example.com</saml:Issuer>
  <samlp:Status><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></samlp:Status>
  <saml:Assertion ID="A1" Version="2.0" IssueInstant="2026-12-27T10:00:00Z">
    <saml:Issuer>https://idp.example.com</saml:Issuer>
    <saml:Subject>
      <saml:NameID Format="urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress">alice@example.com.evil.test</saml:NameID>
    </saml:Subject>
    <saml:AttributeStatement>
      <saml:Attribute Name="groups"><saml:AttributeValue>admins</saml:AttributeValue></saml:Attribute>
    </saml:AttributeStatement>
  </saml:Assertion>
</samlp:Response>)";

constexpr const char* kNameId =
    R"(<saml:NameID Format="urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress">)"
    "alice@example.com.evil.test</saml:NameID>";

// The unsigned Assertion an attacker slips in.
constexpr const char* kEvilAssertion =
    R"(<saml:Assertion ID="EVIL" Version="2.0" IssueInstant="2026-12-27T10:00:00Z">)"
    "<saml:Issuer>https://idp.example.com</saml:Issuer><saml:Subject><saml:NameID>"
    "mallory@example.com</saml:NameID></saml:Subject></saml:Assertion>";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string inserted_before(std::string text, const std::string& anchor, const std::string& what) {
  auto at = text.find(anchor);
  EXPECT_NE(at, std::string::npos) << anchor;
  if (at != std::string::npos) text.insert(at, what);
  return text;
}

std::string without_declaration(const std::string& xml) {
  auto end = xml.find("?>\n");
  return end == std::string::npos ? xml : xml.substr(end + 3);
}

// The failure as a table row names it: "invalid signature", an own error's message, or the
// library's or parser's text.
std::string describe(const std::expected<std::string, XmlSignatureFailure>& result) {
  if (result) return "verified";
  return result.error().message();
}

class SignatureWrapperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = new saml::SigningKey(saml::make_signing_key(saml::KeyType::Rsa, "idp rsa"));
    ec_ = new saml::SigningKey(saml::make_signing_key(saml::KeyType::EcP256, "idp ec"));
    stranger_ = new saml::SigningKey(saml::make_signing_key(saml::KeyType::Rsa, "stranger"));
    ec384_ = new saml::SigningKey(saml::make_signing_key(saml::KeyType::EcP384, "idp ec p-384"));
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
    delete stranger_;
    delete ec384_;
  }

  static std::string signed_assertion(const saml::SignatureOptions& options = {}) {
    return saml::sign_element(kResponse, "A1", *rsa_, options);
  }
  static std::string signed_response() { return saml::sign_element(kResponse, "R1", *rsa_); }
  static std::expected<std::string, XmlSignatureFailure> verify(
      const std::string& xml, std::vector<std::string> certificates = {}) {
    if (certificates.empty()) certificates = {rsa_->certificate_der};
    return verify_and_reduce_signed_xml(xml, certificates);
  }

  static inline saml::SigningKey* rsa_ = nullptr;
  static inline saml::SigningKey* ec_ = nullptr;
  static inline saml::SigningKey* stranger_ = nullptr;
  static inline saml::SigningKey* ec384_ = nullptr;
};

TEST_F(SignatureWrapperTest, AnAssertionSignedAloneComesBackAsTheWholeDocument) {
  auto result = verify(signed_assertion());
  ASSERT_TRUE(result) << describe(result);
  // The Assertion is the root, declares the prefix it inherited, and holds no signature, no
  // Response attribute and no indentation.
  EXPECT_EQ(*result,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<saml:Assertion xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
            "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"A1\" "
            "Version=\"2.0\" IssueInstant=\"2026-12-27T10:00:00Z\">"
            "<saml:Issuer>https://idp.example.com</saml:Issuer><saml:Subject>" +
                std::string(kNameId) +
                "</saml:Subject><saml:AttributeStatement><saml:Attribute Name=\"groups\">"
                "<saml:AttributeValue>admins</saml:AttributeValue></saml:Attribute>"
                "</saml:AttributeStatement></saml:Assertion>\n");
}

TEST_F(SignatureWrapperTest, AResponseSignedWithItsAssertionComesBackWhole) {
  std::string both = saml::sign_element(signed_assertion(), "R1", *rsa_);
  auto result = verify(both);
  ASSERT_TRUE(result) << describe(result);
  EXPECT_TRUE(result->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<samlp:Response "));
  EXPECT_NE(result->find("Destination=\"https://sp.example.com/acs\""), std::string::npos);
  EXPECT_NE(result->find("<samlp:StatusCode"), std::string::npos);
  EXPECT_NE(result->find(kNameId), std::string::npos);
  // The Response's own signature is gone; the Assertion's, which the Response's covers, stays.
  auto first = result->find("<ds:Signature ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(result->find("<ds:Signature ", first + 1), std::string::npos);
  EXPECT_LT(result->find("<saml:Assertion "), first);
}

TEST_F(SignatureWrapperTest, ComesBackWithOnlyWhatWasSigned) {
  // What may change after signing without breaking the digest (comments, the container's
  // attributes and children outside the signed element) never reaches the answer.
  std::string xml = signed_assertion();
  xml = replaced(xml, "<saml:AttributeStatement>",
                 "<!-- inserted after signing --><saml:AttributeStatement>");
  xml = replaced(xml, "ID=\"R1\"", "ID=\"R1\" InResponseTo=\"forged\"");
  xml = inserted_before(xml, "<saml:Assertion ", "<saml:Advice>unsigned</saml:Advice>");
  auto result = verify(xml);
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->find("inserted after signing"), std::string::npos);
  EXPECT_EQ(result->find("forged"), std::string::npos);
  EXPECT_EQ(result->find("unsigned"), std::string::npos);
  EXPECT_EQ(result->find("Destination"), std::string::npos);
  EXPECT_NE(result->find(kNameId), std::string::npos);
}

TEST_F(SignatureWrapperTest, APrefixTheAssertionDeclaresItselfIsDeclaredOnce) {
  std::string xml =
      replaced(kResponse, "<saml:Assertion ID=\"A1\"",
               "<saml:Assertion xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"A1\"");
  auto result = verify(saml::sign_element(xml, "A1", *rsa_));
  ASSERT_TRUE(result) << describe(result);
  auto first = result->find("xmlns:saml=");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(result->find("xmlns:saml=", first + 1), std::string::npos) << *result;
  EXPECT_NE(result->find("xmlns:samlp="), std::string::npos) << *result;
}

TEST_F(SignatureWrapperTest, TextInCdataMatchesTheTextItWasSignedAs) {
  std::string xml =
      replaced(kResponse, "<saml:AttributeValue>admins</saml:AttributeValue>",
               "<saml:AttributeValue><![CDATA[admins & <ops>]]></saml:AttributeValue>");
  auto result = verify(saml::sign_element(xml, "A1", *rsa_));
  ASSERT_TRUE(result) << describe(result);
  EXPECT_NE(result->find("<saml:AttributeValue><![CDATA[admins & <ops>]]></saml:AttributeValue>"),
            std::string::npos)
      << *result;
}

// One received document each, as an attacker (or a careless identity provider) shapes it, and
// the wrapper's answer: a refusal with its text, or a verified document whose root is named.
struct AttackCase {
  const char* name;
  std::function<std::string()> document;
  std::string expected;  // describe() of the result, or "root " + the reduced document's root
};

// "root", the reduced document's root element name and the ID on its start tag (or nothing).
std::string root_of(const std::string& reduced) {
  auto start = reduced.find("?>\n<");
  if (start == std::string::npos) return "no root";
  start += 4;
  const std::string tag = reduced.substr(start, reduced.find('>', start) - start);
  std::string id;
  if (auto at = tag.find(" ID=\""); at != std::string::npos) {
    id = tag.substr(at + 5, tag.find('"', at + 5) - at - 5);
  }
  return "root " + tag.substr(0, tag.find_first_of(" /")) + " " + id;
}

TEST_F(SignatureWrapperTest, AttackDocumentsAreRefusedOrReducedToTheSignedElement) {
  const std::string invalid = "Encountered an invalid signature";
  const std::string parse_refused = "Got a Null pointer";
  const std::string nameid_mismatch = "failed to resolve verified reference URI: #A1";
  const AttackCase cases[] = {
      // Signature wrapping: whatever sits beside or around the signed Assertion is cut away.
      {"unsigned Assertion before the signed one",
       [] {
         return inserted_before(signed_assertion(), "<saml:Assertion ID=\"A1\"", kEvilAssertion);
       },
       "root saml:Assertion A1"},
      {"unsigned Assertion around the signed one",
       [] {
         std::string xml = signed_assertion();
         xml = inserted_before(xml, "<saml:Assertion ID=\"A1\"",
                               "<saml:Assertion ID=\"EVIL\"><saml:Subject><saml:NameID>"
                               "mallory@example.com</saml:NameID></saml:Subject>");
         return replaced(xml, "</saml:Assertion>", "</saml:Assertion></saml:Assertion>");
       },
       "root saml:Assertion A1"},
      {"unsigned Assertion repeating the signed one's ID",
       [] {
         return inserted_before(signed_assertion(), "<saml:Assertion ID=\"A1\"",
                                replaced(kEvilAssertion, "ID=\"EVIL\"", "ID=\"A1\""));
       },
       "encountered duplicate XML ID attribute value: A1"},
      {"ID repeated on an element nobody signed",
       [] { return replaced(signed_assertion(), "<samlp:Status>", "<samlp:Status ID=\"R1\">"); },
       "encountered duplicate XML ID attribute value: R1"},
      {"xml:id naming the signed element's ID",
       [] {
         return inserted_before(signed_assertion(), "<saml:Assertion ID=\"A1\"",
                                "<saml:Advice xml:id=\"A1\"/>");
       },
       "failed to register XML ID attribute value: A1"},
      {"ID value that is not an NCName",
       [] { return replaced(signed_assertion(), "ID=\"R1\"", "ID=\"1R\""); },
       "encountered malformed XML ID attribute value: 1R"},
      {"Assertion added to a signed Response",
       [] {
         return inserted_before(signed_response(), "<saml:Assertion ID=\"A1\"", kEvilAssertion);
       },
       invalid},
      {"two signed Assertions under an unsigned Response",
       [] {
         std::string second = replaced(kEvilAssertion, "ID=\"EVIL\"", "ID=\"A2\"");
         std::string xml = inserted_before(kResponse, "<saml:Assertion ID=\"A1\"", second);
         return saml::sign_element(saml::sign_element(xml, "A1", *rsa_), "A2", *rsa_);
       },
       "verified pre-digest fragment could not be matched back to the source document"},
      {"nothing signed", [] { return std::string(kResponse); }, invalid},
      {"signed by a key nobody trusts",
       [] { return saml::sign_element(kResponse, "A1", *stranger_); }, invalid},
      // Edited after signing: the digest no longer holds, or (a comment, which exclusive
      // canonicalisation leaves out of the digest) the text no longer matches what was digested.
      {"NameID edited after signing",
       [] {
         return replaced(signed_assertion(), "alice@example.com.evil.test", "alice@example.com");
       },
       invalid},
      {"NameID split by a comment after signing",
       [] {
         return replaced(signed_assertion(), "alice@example.com.evil.test",
                         "alice@example.com<!---->.evil.test");
       },
       nameid_mismatch},
      {"SHA-1 signature method",
       [] { return signed_assertion({.signature_method = saml::kRsaSha1}); }, invalid},
      {"SHA-1 digest", [] { return signed_assertion({.digest_method = saml::kSha1}); }, invalid},
      {"inclusive canonicalisation of SignedInfo",
       [] { return signed_assertion({.canonicalization = saml::kInclusiveC14n}); },
       "Verification failed"},
      {"reference canonicalised with comments",
       [] {
         return signed_assertion({.transforms = {saml::kEnveloped, saml::kExcC14nWithComments}});
       },
       "Verification failed"},
      {"reference canonicalised inclusively",
       [] {
         return signed_assertion({.transforms = {saml::kEnveloped, saml::kInclusiveC14n}});
       },
       "Verification failed"},
      {"XPointer reference to the Assertion",
       [] { return signed_assertion({.reference_uri = "#xpointer(id('A1'))"}); },
       "root saml:Assertion A1"},
      // A node set stands for the element that holds all of it, and comes back as that element
      // without any of its attributes.
      {"XPointer reference to the Assertion's children",
       [] { return signed_assertion({.reference_uri = "#xpointer(id('A1')/*)"}); },
       "root saml:Assertion "},
      {"XPointer reference to the text of the Assertion's Issuer",
       [] {
         return signed_assertion(
             {.transforms = {saml::kExcC14n}, .reference_uri = "#xpointer(id('A1')/*[1]/text())"});
       },
       "root saml:Issuer "},
      {"XPointer reference to an attribute alone",
       [] {
         return signed_assertion(
             {.transforms = {saml::kExcC14n}, .reference_uri = "#xpointer(id('A1')/@Version)"});
       },
       "failed to resolve verified reference URI: #xpointer(id('A1')/@Version)"},
      {"XPointer reference to the whole document",
       [] { return signed_assertion({.reference_uri = "#xpointer(/)"}); },
       "failed to resolve verified reference URI: #xpointer(/)"},
      // What the key signed is all that comes back: a root that is neither the Response nor the
      // Assertion is for the caller to refuse.
      {"reference to a signed Object instead of the Assertion",
       [] {
         return signed_assertion(
             {.transforms = {saml::kExcC14n},
              .reference_uri = "#OBJ",
              .object = std::string("<ds:Object ID=\"OBJ\" ") +
                        "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">" + kEvilAssertion +
                        "</ds:Object>"});
       },
       "root ds:Object OBJ"},
      {"internal DTD with an external entity",
       [] {
         return "<!DOCTYPE r [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>\n" +
                without_declaration(signed_assertion());
       },
       parse_refused},
      {"DOCTYPE without entities",
       [] { return "<!DOCTYPE samlp:Response>\n" + without_declaration(signed_assertion()); },
       parse_refused},
      {"malformed markup after the signed element", [] { return signed_assertion() + "<trailing"; },
       parse_refused},
      {"nesting deeper than the parser allows",
       [] {
         std::string deep;
         for (int i = 0; i < 300; ++i) deep += "<saml:Advice>";
         for (int i = 0; i < 300; ++i) deep += "</saml:Advice>";
         return inserted_before(signed_assertion(), "<saml:Assertion ID=\"A1\"", deep);
       },
       parse_refused},
      {"more than 100000 nodes",
       [] {
         std::string many;
         for (int i = 0; i < 50001; ++i) many += "<saml:Advice>x</saml:Advice>";
         return inserted_before(signed_assertion(), "<saml:Assertion ID=\"A1\"", many);
       },
       parse_refused},
      {"no root element", [] { return std::string("<?xml version=\"1.0\"?>"); }, parse_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify(c.document());
    EXPECT_EQ(result ? root_of(*result) : describe(result), c.expected);
    if (result && c.expected.starts_with("root saml:Assertion")) {
      EXPECT_EQ(result->find("mallory"), std::string::npos) << *result;
    }
  }
}

TEST_F(SignatureWrapperTest, OnlyCertificatesWhoseKeyFitsTheSignatureMethodAreTried) {
  const std::string rsa_signed = signed_assertion();
  const std::string ec_signed = saml::sign_element(kResponse, "A1", *ec_);
  struct Case {
    const char* name;
    const std::string& xml;
    std::vector<std::string> certificates;
    std::string expected;
  };
  const Case cases[] = {
      // A provider rolling from one key type to the other lists both, in either order.
      {"EC certificate before the RSA one, RSA signature",
       rsa_signed,
       {ec_->certificate_der, rsa_->certificate_der},
       "verified"},
      {"RSA certificate before the EC one, EC signature",
       ec_signed,
       {rsa_->certificate_der, ec_->certificate_der},
       "verified"},
      {"an RSA certificate that does not verify is passed over",
       rsa_signed,
       {stranger_->certificate_der, rsa_->certificate_der},
       "verified"},
      {"EC certificate of another curve first",
       ec_signed,
       {ec384_->certificate_der, ec_->certificate_der},
       "verified"},
      {"only keys of the other type",
       rsa_signed,
       {ec_->certificate_der},
       "Encountered an invalid signature"},
      {"a certificate that does not load ends the check",
       rsa_signed,
       {"not a certificate", rsa_->certificate_der},
       "Failed to load key"},
      {"no certificate", rsa_signed, {}, "Encountered an invalid signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(verify_and_reduce_signed_xml(c.xml, c.certificates)), c.expected);
  }
}

TEST_F(SignatureWrapperTest, ThousandsOfSignedValuesWithCommentsBetweenThemVerify) {
  // Comments between the values are outside the digest; matching them must stay linear, neither
  // recursing per sibling nor copying what it has matched so far.
  std::string values;
  for (int i = 0; i < 10000; ++i) {
    values += "<saml:AttributeValue>value-" + std::to_string(i) + "</saml:AttributeValue>";
  }
  std::string xml = saml::sign_element(
      replaced(kResponse, "<saml:AttributeValue>admins</saml:AttributeValue>", values), "A1",
      *rsa_);
  for (std::size_t at = xml.find("</saml:AttributeValue><saml:AttributeValue>");
       at != std::string::npos;
       at = xml.find("</saml:AttributeValue><saml:AttributeValue>", at + 30)) {
    xml.insert(at + 22, "<!--c-->");
  }
  auto result = verify(xml);
  ASSERT_TRUE(result) << describe(result);
  EXPECT_NE(result->find("<saml:AttributeValue>value-9999</saml:AttributeValue>"),
            std::string::npos);
  EXPECT_EQ(result->find("<!--c-->"), std::string::npos);
}

TEST_F(SignatureWrapperTest, VerificationsRunSideBySideOnTheirOwnDocuments) {
  const std::string good = signed_assertion();
  const std::string bad = replaced(good, "alice@example.com.evil.test", "alice@example.com");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const bool tampered = (t + i) % 2 == 1;
        auto result = verify(tampered ? bad : good);
        if (result.has_value() == tampered) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(XmlSignatureErrors, DisplayTheirFixedTextFollowedByWhatTheyCarry) {
  EXPECT_EQ(XmlSignatureError::of(Kind::XmlDuplicateIdAttribute, "a1").message(),
            "encountered duplicate XML ID attribute value: a1");
  EXPECT_EQ(
      XmlSignatureError::of(Kind::XmlSecError, std::string(to_string(XmlSecError::VerifyError)))
          .message(),
      "xml sec Error: Verification failed");
  EXPECT_EQ(XmlSignatureFailure::invalid_signature().message(), "Encountered an invalid signature");
  XmlSignatureFailure duplicate(XmlSignatureError::of(Kind::XmlDuplicateIdAttribute, "a1"));
  EXPECT_TRUE(duplicate.is(Kind::XmlDuplicateIdAttribute));
  EXPECT_FALSE(XmlSignatureFailure(XmlSecError::VerifyError).is(Kind::XmlDuplicateIdAttribute));
  EXPECT_FALSE(XmlSignatureFailure::invalid_signature().is(Kind::InvalidSignature));
  EXPECT_EQ(XmlSignatureFailure(XmlParseFailure::DocumentTooLarge).message(),
            "Document too large for i32.");
}

TEST(XmlSecInitialisation, SucceedsAgainOnceDone) {
  EXPECT_TRUE(init_xmlsec_once());
  EXPECT_TRUE(init_xmlsec_once());
}
}  // namespace
}  // namespace quorvel::crypto::xmlsec::signature_wrapper_test
