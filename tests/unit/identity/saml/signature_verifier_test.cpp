// The signature verifier over a table of received documents, as an attacker (or a careless
// identity provider) shapes them, each with the refusal it gets; the documents it hands on when
// the Response, the Assertion or both are signed; and a key rollover between RSA and EC.
#include "logic/identity/saml/xml/signature_verifier.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "logic/identity/saml/xml/saml_tree.hpp"
#include "support/saml/attack_documents.hpp"
#include "support/saml/xml_signer.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::signature_verifier_test {
namespace {

using logic::ParsedSamlCertificate;
using logic::SamlError;
using logic::saml::VerifiedSamlResponse;
using logic::saml::XmlsecSignatureVerifier;

constexpr const char* kResponse = saml::kAttackResponse;
constexpr const char* kNameIdText = saml::kAttackNameIdText;
constexpr const char* kEvilAssertion = saml::kEvilAssertion;
using saml::inserted_before;
using saml::replaced;

// Joins kind and detail so that a row pins both: kind algorithm with detail "digest method"
// becomes "algorithm: digest method", and an empty detail leaves the key alone, as in
// "duplicate_id".
std::string describe(const SamlError& error) {
  return error.detail.empty() ? std::string(error.key())
                              : std::string(error.key()) + ": " + error.detail;
}

std::string describe(const std::expected<VerifiedSamlResponse, SamlError>& result) {
  return result ? std::string("verified") : describe(result.error());
}

ParsedSamlCertificate certificate_of(const saml::SigningKey& key) {
  return ParsedSamlCertificate{.der = key.certificate_der};
}

// The document is a function, so it is built only when expect_outcomes reaches the row. A builder
// that throws then fails that row alone, and the fixture's keys exist by the time it runs.
struct AttackCase {
  const char* name;
  std::function<std::string()> document;
  std::string expected;  // describe() of the result
};

// Keys and helpers are static, so the captureless lambdas in the tables can use them without a
// fixture object, and all tests share one set of keys.
class SignatureVerifierTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The stranger's key is RSA like the listed one, so its refusal
  // cannot be put down to the key type.
  static void SetUpTestSuite() {
    rsa_ = new saml::SigningKey(saml::make_signing_key(saml::KeyType::Rsa, "idp rsa"));
    ec_ = new saml::SigningKey(saml::make_signing_key(saml::KeyType::EcP256, "idp ec"));
    stranger_ = new saml::SigningKey(saml::make_signing_key(saml::KeyType::Rsa, "stranger"));
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
    delete stranger_;
  }

  // Returns the whole Response with a signature over the element A1 only, so edits outside that
  // Assertion leave the signature valid.
  static std::string signed_assertion(const saml::SignatureOptions& options = {}) {
    return saml::sign_element(kResponse, "A1", *rsa_, options);
  }
  // The signature covers the root and with it the Assertion, so a later edit to the Assertion
  // breaks it although the Assertion has no signature of its own.
  static std::string signed_response(const saml::SignatureOptions& options = {}) {
    return saml::sign_element(kResponse, "R1", *rsa_, options);
  }
  // The Assertion is signed first because the Response's digest takes in the Assertion together
  // with its signature. The other way round, adding the inner signature would change what the
  // outer one had already digested.
  static std::string signed_both() { return saml::sign_element(signed_assertion(), "R1", *rsa_); }

  static std::expected<VerifiedSamlResponse, SamlError> verify(
      const std::string& xml, std::vector<ParsedSamlCertificate> certificates) {
    return XmlsecSignatureVerifier().verify(xml, certificates);
  }
  static std::expected<VerifiedSamlResponse, SamlError> verify(const std::string& xml) {
    return verify(xml, {certificate_of(*rsa_)});
  }

  // The attack document of that name, signed with the trusted key.
  static std::function<std::string()> attack(const char* name) {
    // Only the name pointer is captured, so it must outlive the table, as the string literals
    // passed here do. The static keys are dereferenced when the document is asked for.
    return
        [name] { return saml::attack_document(name, {.signer = *rsa_, .stranger = *stranger_}); };
  }

  // Each document verified against the trusted certificate.
  static void expect_outcomes(std::span<const AttackCase> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // A document the test's signer cannot make fails its row, not the table.
      try {
        // EXPECT rather than ASSERT keeps the loop going, so one run reports every failing row.
        EXPECT_EQ(describe(verify(c.document())), c.expected);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }

  // Null until SetUpTestSuite has run, so nothing evaluated during static initialisation may
  // dereference these three.
  static inline saml::SigningKey* rsa_ = nullptr;
  static inline saml::SigningKey* ec_ = nullptr;
  static inline saml::SigningKey* stranger_ = nullptr;
};

// Many rows edit the document after signing, some of them in SignedInfo itself, and still expect a
// refusal about shape or algorithm. If the signature were checked first, the edits that break it
// would read "signature verification failed", so the table also fixes the order of the checks.
TEST_F(SignatureVerifierTest, AttackDocumentsAreRefusedWithTheirKindAndDetail) {
  // A row over one of the attack documents every layer of the check is tried on.
  auto shared = [](const char* name, std::string expected) {
    // The name is both the row's label and the key attack_document finds the document by, so a
    // label cannot be reworded here alone.
    return AttackCase{name, attack(name), std::move(expected)};
  };
  // Expected where the shape passes and the cryptographic check says no. It does not tell whether
  // content or key was at fault: the edited NameID and the stranger's key get the same text.
  const std::string failed = "signature: signature verification failed";
  const AttackCase cases[] = {
      // Signature wrapping: another Assertion beside, around or instead of the signed one.
      shared("unsigned Assertion before the signed one", "assertion_count"),
      shared("unsigned Assertion around the signed one", "assertion_count"),
      {"signed Assertion moved into an unsigned wrapper element",
       [] {
         // The signed Assertion keeps its content and is still the only one, so the count holds.
         // What is refused is its place below an Extensions element instead of directly below the
         // Response.
         std::string xml = signed_assertion();
         xml = inserted_before(xml, "<saml:Assertion ID=\"A1\"", "<samlp:Extensions>");
         return replaced(xml, "</saml:Assertion>", "</saml:Assertion></samlp:Extensions>");
       },
       "xml: assertion is not a direct child of the Response"},
      {"Assertion in another namespace",
       [] {
         // The inner edit renames the start tag and the outer one the end tag, which keeps the XML
         // well-formed. The local name is still Assertion, so a search that ignored the namespace
         // would accept it.
         return replaced(replaced(kResponse, "<saml:Assertion ", "<samlp:Assertion "),
                         "</saml:Assertion>", "</samlp:Assertion>");
       },
       "xml: assertion is not a direct child of the Response"},
      {"another element carrying the signed Assertion's ID",
       [] {
         // An empty sibling now answers to A1 as well, so a reference to #A1 no longer names one
         // element. The signed Assertion is untouched; the repeated ID alone causes the refusal.
         return inserted_before(signed_assertion(), "<saml:Assertion ID=\"A1\"",
                                "<samlp:Extensions ID=\"A1\"/>");
       },
       "duplicate_id"},
      shared("ID repeated on an element nobody signed", "duplicate_id"),
      shared("Assertion added to a signed Response", "assertion_count"),
      {"Assertion of a signed Response exchanged",
       [] { return replaced(signed_response(), kNameIdText, "mallory@example.com"); }, failed},
      {"EncryptedAssertion beside the signed one",
       [] {
         return inserted_before(signed_assertion(), "<saml:Assertion ID=\"A1\"",
                                "<saml:EncryptedAssertion/>");
       },
       "encrypted_assertion"},
      shared("nothing signed", "signature: neither the Response nor the Assertion is signed"),
      shared("signed by a key nobody trusts", failed),
      // Edited after signing: the digest no longer holds, or (a comment, which exclusive
      // canonicalisation leaves out of the digest) the text no longer matches what was digested.
      shared("NameID edited after signing", failed),
      shared("NameID split by a comment after signing", failed),
      // Weak or other algorithms, refused before any key is tried.
      shared("SHA-1 signature method", "algorithm: signature method"),
      shared("SHA-1 digest", "algorithm: digest method"),
      shared("inclusive canonicalisation of SignedInfo", "algorithm: canonicalization method"),
      {"SignedInfo canonicalised with comments",
       [] { return signed_assertion({.canonicalization = saml::kExcC14nWithComments}); },
       "algorithm: canonicalization method"},
      shared("reference canonicalised with comments", "algorithm: reference transform"),
      shared("reference canonicalised inclusively", "algorithm: reference transform"),
      {"reference transforms in reversed order",
       [] {
         // Both fragments must match the signer's output character for character, with nothing
         // between them, for the swap to find its place. Both transforms are allowed ones, but the
         // enveloped-signature transform works on nodes, which canonicalisation has already turned
         // into bytes.
         const std::string enveloped =
             std::string("<ds:Transform Algorithm=\"") + saml::kEnveloped + "\"/>";
         const std::string exclusive =
             std::string("<ds:Transform Algorithm=\"") + saml::kExcC14n + "\"/>";
         return replaced(signed_assertion(), enveloped + exclusive, exclusive + enveloped);
       },
       "algorithm: reference transform"},
      {"reference without the enveloped-signature transform",
       [] { return signed_assertion({.transforms = {saml::kExcC14n}}); },
       "algorithm: reference transform"},
      // References other than a bare name of the signed element.
      shared("XPointer reference to the Assertion",
             "signature: reference URI fragment is not a bare name"),
      {"whole-document reference", [] { return signed_assertion({.reference_uri = ""}); },
       "signature: reference URI is not a same-document fragment"},
      {"reference to another document",
       [] {
         // The URI still ends in #A1, so a check of the fragment alone would let it through.
         return replaced(signed_assertion(), "URI=\"#A1\"", "URI=\"https://idp.example.com/a#A1\"");
       },
       "signature: reference URI is not a same-document fragment"},
      {"Assertion's signature naming the Response",
       [] { return replaced(signed_assertion(), "URI=\"#A1\"", "URI=\"#R1\""); },
       "signature: reference does not name the signed element"},
      {"reference without URI",
       [] { return replaced(signed_assertion(), "<ds:Reference URI=\"#A1\">", "<ds:Reference>"); },
       "signature: reference has no URI"},
      {"ds:Object in the signature",
       [] {
         // The Object is put in by the signer, not edited in later. The single-transform list
         // passes by itself, as the allow-list test below shows, so the refusal is due to the
         // Object.
         return signed_assertion(
             {.transforms = {saml::kEnveloped}, .object = "<ds:Object ID=\"OBJ\">x</ds:Object>"});
       },
       "signature: unexpected signature structure"},
      {"ds:Object outside any signature",
       [] {
         return inserted_before(signed_assertion(), "<saml:Subject>",
                                std::string("<ds:Object xmlns:ds=\"") + saml::kDsigNs + "\"/>");
       },
       "signature: XML-DSig element in an unexpected place"},
      {"KeyInfo fetching its key from elsewhere",
       [] {
         // KeyInfo is not part of SignedInfo, and the enveloped-signature transform takes the
         // whole signature out of the digest, so the signature would still compute as valid. Only
         // the structure check can refuse this edit.
         return replaced(signed_assertion(), "<ds:X509Data>",
                         "<ds:RetrievalMethod URI=\"#A1\"/><ds:X509Data>");
       },
       "signature: XML-DSig element in an unexpected place"},
      {"foreign element in KeyInfo",
       [] { return replaced(signed_assertion(), "<ds:X509Data>", "<saml:Issuer/><ds:X509Data>"); },
       "signature: foreign element inside a signature"},
      {"comment in the signature",
       [] {
         return replaced(signed_assertion(), "<ds:SignatureValue>",
                         "<!-- x --><ds:SignatureValue>");
       },
       "signature: comment or processing instruction in a signature"},
      {"signature inside the Subject",
       [] {
         const std::string xml = signed_assertion();
         const auto from = xml.find("<ds:Signature ");
         // One past the end of the closing tag, which has 15 characters: found at 900, it gives
         // 915. Both substr and erase then take to - from characters.
         const auto to = xml.find("</ds:Signature>") + std::string("</ds:Signature>").size();
         std::string signature = xml.substr(from, to - from);
         std::string moved = xml;
         moved.erase(from, to - from);
         // The signature is still inside the Assertion, so the enveloped-signature transform would
         // take it out again and the digest would match. Only its place is wrong, as it is no
         // longer a direct child of the Assertion.
         return inserted_before(moved, "<saml:NameID ", signature);
       },
       "signature: signature in an unexpected place"},
      {"two signatures on the Assertion",
       [] { return saml::sign_element(signed_assertion(), "A1", *rsa_); },
       "signature: more than one signature on one element"},
      // The parser's and the pre-check's limits.
      shared("internal DTD with an external entity", "doctype"),
      {"xml:id attribute",
       [] {
         return inserted_before(signed_assertion(), "<saml:Subject>",
                                "<saml:Advice xml:id=\"A9\"/>");
       },
       "xml: xml:id attribute"},
      {"namespaced ID attribute",
       [] {
         // The spelling iD is refused, so a prefixed attribute is matched without regard to case,
         // whereas a bare Id passes in the allow-list test below.
         return replaced(signed_assertion(), "<samlp:Status>", "<samlp:Status saml:iD=\"X\">");
       },
       "xml: namespaced ID attribute"},
      shared("ID value that is not an NCName", "xml: ID value is not an NCName"),
      {"ID with a colon",
       [] { return replaced(signed_assertion(), "<samlp:Status>", "<samlp:Status ID=\"s:1\">"); },
       "xml: ID value is not an NCName"},
      {"ID with a non-ASCII letter",
       [] {
         // The two bytes are the UTF-8 form of é, a letter XML itself admits in an NCName, so the
         // accepted set is narrower than the standard's.
         return replaced(signed_assertion(), "<samlp:Status>", "<samlp:Status ID=\"caf\xC3\xA9\">");
       },
       "xml: ID value is not an NCName"},
      {"nesting deeper than 63 levels",
       [] {
         // The Response is level 1, so 63 nested elements below it reach level 64, one past the
         // limit. They go beside the Assertion, outside its signature.
         std::string deep;
         for (int i = 0; i < 63; ++i) deep += "<saml:Advice>";
         for (int i = 0; i < 63; ++i) deep += "</saml:Advice>";
         return inserted_before(signed_assertion(), "<saml:Assertion ID=\"A1\"", deep);
       },
       "xml: document nests too deeply"},
      shared("more than 100000 nodes", "xml: not well-formed XML"),
      {"root element that is not a Response",
       [] {
         // Signed with the listed key, so only the root is wrong. Standing alone, the Assertion
         // inherits no declaration from a Response and needs its own for the saml prefix, and the
         // replacement keeps the ID because the signer finds the element by it.
         return saml::sign_element(
             replaced(kEvilAssertion, "ID=\"EVIL\"",
                      "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"EVIL\""),
             "EVIL", *rsa_);
       },
       "xml: root element is not a SAML Response"},
      {"Response without ID", [] { return replaced(signed_assertion(), " ID=\"R1\"", ""); },
       "xml: Response has no ID"},
  };
  expect_outcomes(cases);
}

// Sets what is just inside the allow-list against what is just outside it. The Id row edits
// samlp:Status, which lies outside the signed Assertion, so the signature holds and only the
// reading of attribute names is tried.
TEST_F(SignatureVerifierTest, TheAllowListAdmitsItsVariationsAndNoMore) {
  const AttackCase cases[] = {
      {"digest of another SHA-2 size than the signature's",
       [] { return signed_assertion({.digest_method = saml::kSha384}); }, "verified"},
      // Only an attribute spelt exactly ID names an element.
      {"an Id attribute repeating the Assertion's ID",
       [] { return replaced(signed_assertion(), "<samlp:Status>", "<samlp:Status Id=\"A1\">"); },
       "verified"},
      {"only the enveloped-signature transform",
       [] { return signed_assertion({.transforms = {saml::kEnveloped}}); }, "verified"},
      // Added after signing, so the signature no longer verifies: what counts is that the shape
      // passes the allow-list and reaches the library.
      {"InclusiveNamespaces on the canonicalisation",
       [] {
         // The self-closing element gets a child, which changes the bytes of SignedInfo. A shape
         // outside the list would read "algorithm: canonicalization method", as the next row does.
         return replaced(
             signed_assertion(),
             std::string("<ds:CanonicalizationMethod Algorithm=\"") + saml::kExcC14n + "\"/>",
             std::string("<ds:CanonicalizationMethod Algorithm=\"") + saml::kExcC14n +
                 "\"><ec:InclusiveNamespaces xmlns:ec=\"" + saml::kExcC14n +
                 "\" PrefixList=\"\"/></ds:CanonicalizationMethod>");
       },
       "signature: signature verification failed"},
      {"two InclusiveNamespaces on the canonicalisation",
       [] {
         const std::string inclusive = std::string("<ec:InclusiveNamespaces xmlns:ec=\"") +
                                       saml::kExcC14n + "\" PrefixList=\"\"/>";
         return replaced(
             signed_assertion(),
             std::string("<ds:CanonicalizationMethod Algorithm=\"") + saml::kExcC14n + "\"/>",
             std::string("<ds:CanonicalizationMethod Algorithm=\"") + saml::kExcC14n + "\">" +
                 inclusive + inclusive + "</ds:CanonicalizationMethod>");
       },
       "algorithm: canonicalization method"},
      {"InclusiveNamespaces under the enveloped-signature transform",
       [] {
         // A prefix list is a parameter of exclusive canonicalisation and means nothing to the
         // enveloped-signature transform, so it is refused there.
         return replaced(signed_assertion(),
                         std::string("<ds:Transform Algorithm=\"") + saml::kEnveloped + "\"/>",
                         std::string("<ds:Transform Algorithm=\"") + saml::kEnveloped +
                             "\"><ec:InclusiveNamespaces xmlns:ec=\"" + saml::kExcC14n +
                             "\" PrefixList=\"\"/></ds:Transform>");
       },
       "algorithm: reference transform"},
  };
  expect_outcomes(cases);
}

TEST_F(SignatureVerifierTest, CertificatesDecideWhoseSignatureCounts) {
  const std::string rsa_signed = signed_assertion();
  const std::string ec_signed = saml::sign_element(kResponse, "A1", *ec_);
  // Each row brings its own certificates, which expect_outcomes, tied to the RSA one, cannot take.
  // The xml member refers to one of the two strings above, so they must outlive the table.
  struct Case {
    const char* name;
    const std::string& xml;
    std::vector<ParsedSamlCertificate> certificates;
    std::string expected;
  };
  // A certificate that does not fit must not end the search, whether it differs in key type or
  // only in key. With an empty list there is no key to try, and the answer is unknown_key instead
  // of a failed verification.
  const Case cases[] = {
      // A provider rolling from one key type to the other lists both, in either order.
      {"EC certificate before the RSA one, RSA signature",
       rsa_signed,
       {certificate_of(*ec_), certificate_of(*rsa_)},
       "verified"},
      {"RSA certificate before the EC one, EC signature",
       ec_signed,
       {certificate_of(*rsa_), certificate_of(*ec_)},
       "verified"},
      {"a stranger's certificate before the signer's",
       rsa_signed,
       {certificate_of(*stranger_), certificate_of(*rsa_)},
       "verified"},
      {"only the other key type",
       ec_signed,
       {certificate_of(*rsa_)},
       "signature: signature verification failed"},
      {"no certificate", rsa_signed, {}, "unknown_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(verify(c.xml, c.certificates)), c.expected);
  }
}

// The verified Assertion parsed on its own: its root and NameID text.
void expect_assertion_alone(const std::string& assertion_xml) {
  auto doc = logic::saml::tree::parse_saml_document(assertion_xml);
  ASSERT_TRUE(doc) << assertion_xml;
  const xmlNode* root = doc->root();
  ASSERT_TRUE(logic::saml::tree::is_element(root, logic::saml::tree::kAssertionNs, "Assertion"));
  EXPECT_EQ(logic::saml::tree::xml_attribute(root, "ID"), "A1");
  // The end of the start tag, the text and the end tag must be adjacent, so a NameID split by a
  // comment would not be found.
  EXPECT_NE(assertion_xml.find(std::string(">") + kNameIdText + "</saml:NameID>"),
            std::string::npos)
      << assertion_xml;
  EXPECT_EQ(assertion_xml.find("mallory"), std::string::npos);
  EXPECT_EQ(assertion_xml.find("<!--"), std::string::npos);
}

TEST_F(SignatureVerifierTest, AnAssertionSignedAloneLeavesTheResponseAsReceived) {
  // What changes outside the signed Assertion after signing stays in the Response text (it is
  // not trusted, and validation reads only its routing fields), never in the Assertion.
  const std::string xml = replaced(signed_assertion(), "<saml:AttributeStatement>",
                                   "<!-- after signing --><saml:AttributeStatement>");
  // The comment was put in after signing, yet verification succeeds because canonicalisation
  // without comments leaves it out of the digest.
  auto result = verify(xml);
  ASSERT_TRUE(result) << describe(result);
  EXPECT_FALSE(result->response_signed);
  // The received text comes back byte for byte, comment included, since no signature covers the
  // Response.
  EXPECT_EQ(result->document_xml, xml);
  expect_assertion_alone(result->assertion_xml);
  // Cut out of the Response, the Assertion carries the namespace declarations that were in scope
  // there, so its prefixes resolve when it is parsed alone.
  EXPECT_TRUE(result->assertion_xml.starts_with(
      "<saml:Assertion xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
      "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"A1\""))
      << result->assertion_xml;
}

TEST_F(SignatureVerifierTest, ASignedResponseIsHandedOnAsVerified) {
  for (const auto& [name, xml] : {std::pair{"Response signed", signed_response()},
                                  std::pair{"Response and Assertion signed", signed_both()}}) {
    SCOPED_TRACE(name);
    // Whitespace between the Response's children is covered by its signature, so this is not
    // an edit; the comment is left out of the digest and out of what is handed on.
    const std::string received = replaced(xml, "<samlp:Status>", "<!-- x --><samlp:Status>");
    auto result = verify(received);
    ASSERT_TRUE(result) << describe(result);
    EXPECT_TRUE(result->response_signed);
    // Equality here would mean that the received text was passed through instead of the form the
    // signature was checked on.
    EXPECT_NE(result->document_xml, received);
    EXPECT_EQ(result->document_xml.find("<!-- x -->"), std::string::npos);
    auto doc = logic::saml::tree::parse_saml_document(result->document_xml);
    ASSERT_TRUE(doc);
    EXPECT_TRUE(
        logic::saml::tree::is_element(doc->root(), logic::saml::tree::kProtocolNs, "Response"));
    EXPECT_EQ(logic::saml::tree::xml_attribute(doc->root(), "Destination"),
              "https://sp.example.com/acs");
    expect_assertion_alone(result->assertion_xml);
  }
}

}  // namespace
}  // namespace quorvel::testing::signature_verifier_test
