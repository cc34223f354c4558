/*
 * Checks what a caller gets from verify_and_reduce_signed_xml(): the part of a SAML document that
 * a listed certificate's key has signed, cut out as a document of its own, or a refusal. The tests
 * sign a fixed Response or its Assertion with keys the fixture makes once, often edit the text
 * after signing, and compare the answer. Tables hold both outcomes in one string: describe() gives
 * a failure's message and root_of() a success's root element. The last tests cover the error texts
 * and the repeated initialisation of the library.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/xmlsec/errors.hpp"
#include "crypto/xmlsec/verify.hpp"
#include "support/saml/attack_documents.hpp"
#include "support/saml/xml_signer.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::crypto::xmlsec::signature_wrapper_test {
namespace {

namespace saml = quorvel::testing::saml;
using Kind = XmlSignatureError::Kind;

// In this document the Response has the ID "R1" and its Assertion "A1". The signing calls, the
// edits by text replacement and the expected messages all rely on these IDs and on the exact
// spelling of the tags.
constexpr const char* kResponse = saml::kAttackResponse;
constexpr const char* kNameId = saml::kAttackNameId;
constexpr const char* kEvilAssertion = saml::kEvilAssertion;
using saml::inserted_before;
using saml::replaced;
using saml::without_declaration;

// The failure as a table row names it: "invalid signature", an own error's message, or the
// library's or parser's text.
std::string describe(const std::expected<std::string, XmlSignatureFailure>& result) {
  // The document itself is left out, so a table can expect the plain word "verified" and a failed
  // comparison stays short.
  if (result) return "verified";
  return result.error().message();
}

// The keys are made once for the suite, as making RSA keys is slow, and the tests only read them.
// rsa_ is the key trusted by default; stranger_ has the same type but is not listed unless a test
// does so; ec_ and ec384_ lie on different curves.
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

  // Signs the Assertion only, so the Response around it stays unsigned and may be edited without
  // breaking the signature. The options change how the reference is written and transformed.
  static std::string signed_assertion(const saml::SignatureOptions& options = {}) {
    return saml::sign_element(kResponse, "A1", *rsa_, options);
  }
  static std::string signed_response() { return saml::sign_element(kResponse, "R1", *rsa_); }
  static std::expected<std::string, XmlSignatureFailure> verify(
      const std::string& xml, std::vector<std::string> certificates = {}) {
    // An empty list stands for the trusted RSA certificate here. A check with no certificate at
    // all must therefore call the wrapper directly, as the certificate test does.
    if (certificates.empty()) certificates = {rsa_->certificate_der};
    return verify_and_reduce_signed_xml(xml, certificates);
  }

  // The attack document of that name, signed with the trusted key.
  static std::function<std::string()> attack(const char* name) {
    // Only the name is captured, and the document is built when the row runs. The pointer must
    // stay valid until then, which it does for the string literals the table passes.
    return
        [name] { return saml::attack_document(name, {.signer = *rsa_, .stranger = *stranger_}); };
  }

  // These are null until SetUpTestSuite() has run, so nothing that dereferences them may be
  // evaluated earlier, for instance in a table at namespace scope.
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
  // The inner signature has to be made first. The Response's digest covers the Assertion with its
  // signature, so signing the Assertion afterwards would change what the Response's signature
  // vouches for.
  std::string both = saml::sign_element(signed_assertion(), "R1", *rsa_);
  auto result = verify(both);
  ASSERT_TRUE(result) << describe(result);
  EXPECT_TRUE(result->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<samlp:Response "));
  // Destination and the status code lie outside the Assertion. They come back this time because
  // the Response's signature covers them; with the Assertion signed alone they are cut away.
  EXPECT_NE(result->find("Destination=\"https://sp.example.com/acs\""), std::string::npos);
  EXPECT_NE(result->find("<samlp:StatusCode"), std::string::npos);
  EXPECT_NE(result->find(kNameId), std::string::npos);
  // The Response's own signature is gone; the Assertion's, which the Response's covers, stays.
  auto first = result->find("<ds:Signature ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(result->find("<ds:Signature ", first + 1), std::string::npos);
  // The signature that is left stands after the Assertion's start tag, so it is the inner one and
  // not the Response's.
  EXPECT_LT(result->find("<saml:Assertion "), first);
}

TEST_F(SignatureWrapperTest, ComesBackWithOnlyWhatWasSigned) {
  // What may change after signing without breaking the digest (comments, the container's
  // attributes and children outside the signed element) never reaches the answer.
  std::string xml = signed_assertion();
  // This comment lies inside the signed Assertion and still does not break the digest, since the
  // default canonicalisation drops comments. The two edits after it touch only the unsigned
  // Response.
  xml = replaced(xml, "<saml:AttributeStatement>",
                 "<!-- inserted after signing --><saml:AttributeStatement>");
  xml = replaced(xml, "ID=\"R1\"", "ID=\"R1\" InResponseTo=\"forged\"");
  xml = inserted_before(xml, "<saml:Assertion ", "<saml:Advice>unsigned</saml:Advice>");
  auto result = verify(xml);
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->find("inserted after signing"), std::string::npos);
  EXPECT_EQ(result->find("forged"), std::string::npos);
  EXPECT_EQ(result->find("unsigned"), std::string::npos);
  // Destination was there at signing time already, but it belongs to the Response, which carries
  // no signature here.
  EXPECT_EQ(result->find("Destination"), std::string::npos);
  EXPECT_NE(result->find(kNameId), std::string::npos);
}

TEST_F(SignatureWrapperTest, APrefixTheAssertionDeclaresItselfIsDeclaredOnce) {
  // The prefix is now both inherited from the Response and declared on the Assertion. Adding the
  // inherited declaration regardless would write the attribute twice, and the answer would no
  // longer be well-formed XML. samlp is still only inherited and has to be added.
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
  // Canonicalisation replaces a CDATA section by its escaped text, so what was digested reads
  // "admins &amp; &lt;ops&gt;". Matching it back to the source has to compare the characters meant
  // and not the spelling; the answer then keeps the section as it was received.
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
  // A function, so that each document is built inside the loop, under its row's trace, and not
  // together with the table.
  std::function<std::string()> document;
  std::string expected;  // describe() of the result, or "root " + the reduced document's root
};

// "root", the reduced document's root element name and the ID on its start tag (or nothing).
std::string root_of(const std::string& reduced) {
  // Looks for the end of the XML declaration, the line feed and the first "<". These are four
  // characters, so start + 4 is the first letter of the root's name.
  auto start = reduced.find("?>\n<");
  if (start == std::string::npos) return "no root";
  start += 4;
  const std::string tag = reduced.substr(start, reduced.find('>', start) - start);
  std::string id;
  // The blank in front keeps attributes whose names merely end in "ID" from matching. The five
  // characters up to the quote are skipped, so ' ID="A1"' gives "A1".
  if (auto at = tag.find(" ID=\""); at != std::string::npos) {
    id = tag.substr(at + 5, tag.find('"', at + 5) - at - 5);
  }
  // Without an ID the result ends in a blank, as in "root saml:Issuer ". Rows that expect an
  // element stripped of its attributes are written with that blank.
  return "root " + tag.substr(0, tag.find_first_of(" /")) + " " + id;
}

TEST_F(SignatureWrapperTest, AttackDocumentsAreRefusedOrReducedToTheSignedElement) {
  // A row over one of the attack documents every layer of the check is tried on.
  auto shared = [](const char* name, std::string expected) {
    // The name is the row's label and also the key by which attack_document() picks the document,
    // so a row cannot be reworded on its own.
    return AttackCase{name, attack(name), std::move(expected)};
  };
  // The three refusals that several rows share. The first means that no listed key verified the
  // signature, the second that the parser gave no document, the third that the signature held but
  // the signed content was not found again in the source.
  const std::string invalid = "Encountered an invalid signature";
  const std::string parse_refused = "Got a Null pointer";
  const std::string nameid_mismatch = "failed to resolve verified reference URI: #A1";
  const AttackCase cases[] = {
      // Signature wrapping: whatever sits beside or around the signed Assertion is cut away.
      shared("unsigned Assertion before the signed one", "root saml:Assertion A1"),
      shared("unsigned Assertion around the signed one", "root saml:Assertion A1"),
      {"unsigned Assertion repeating the signed one's ID",
       [] {
         // A reference to "#A1" could now mean either of two elements. The document is refused for
         // the repeated ID; neither element is picked, not even the one that was really signed.
         return inserted_before(signed_assertion(), "<saml:Assertion ID=\"A1\"",
                                replaced(kEvilAssertion, "ID=\"EVIL\"", "ID=\"A1\""));
       },
       "encountered duplicate XML ID attribute value: A1"},
      shared("ID repeated on an element nobody signed",
             "encountered duplicate XML ID attribute value: R1"),
      {"xml:id naming the signed element's ID",
       [] {
         // An xml:id names an element just as ID does, so the value is taken twice although the
         // two attributes have different names.
         return inserted_before(signed_assertion(), "<saml:Assertion ID=\"A1\"",
                                "<saml:Advice xml:id=\"A1\"/>");
       },
       "failed to register XML ID attribute value: A1"},
      shared("ID value that is not an NCName", "encountered malformed XML ID attribute value: 1R"),
      shared("Assertion added to a signed Response", invalid),
      {"two signed Assertions under an unsigned Response",
       [] {
         // The two Assertions are siblings, so signing the second leaves the first one's digest
         // intact and both signatures are good. The expected answer is still a refusal and not a
         // choice between them.
         std::string second = replaced(kEvilAssertion, "ID=\"EVIL\"", "ID=\"A2\"");
         std::string xml = inserted_before(kResponse, "<saml:Assertion ID=\"A1\"", second);
         return saml::sign_element(saml::sign_element(xml, "A1", *rsa_), "A2", *rsa_);
       },
       "verified pre-digest fragment could not be matched back to the source document"},
      shared("nothing signed", invalid),
      shared("signed by a key nobody trusts", invalid),
      // Edited after signing: the digest no longer holds, or (a comment, which exclusive
      // canonicalisation leaves out of the digest) the text no longer matches what was digested.
      shared("NameID edited after signing", invalid),
      shared("NameID split by a comment after signing", nameid_mismatch),
      shared("SHA-1 signature method", invalid),
      shared("SHA-1 digest", invalid),
      shared("inclusive canonicalisation of SignedInfo", "Verification failed"),
      shared("reference canonicalised with comments", "Verification failed"),
      shared("reference canonicalised inclusively", "Verification failed"),
      shared("XPointer reference to the Assertion", "root saml:Assertion A1"),
      // A node set stands for the element that holds all of it, and comes back as that element
      // without any of its attributes.
      {"XPointer reference to the Assertion's children",
       [] { return signed_assertion({.reference_uri = "#xpointer(id('A1')/*)"}); },
       "root saml:Assertion "},
      {"XPointer reference to the text of the Assertion's Issuer",
       [] {
         // The path selects the text of the Assertion's first child, the Issuer. The signature is
         // not among the selected nodes, so exclusive canonicalisation is the only transform and
         // the enveloped-signature one is left out.
         return signed_assertion(
             {.transforms = {saml::kExcC14n}, .reference_uri = "#xpointer(id('A1')/*[1]/text())"});
       },
       "root saml:Issuer "},
      {"XPointer reference to an attribute alone",
       [] {
         // No element stands for a lone attribute, so although the signature itself is made in the
         // regular way there is nothing to return as a document, and the reference counts as
         // unresolved.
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
         // The key did sign this Object, so the wrapper returns it, with the Assertion inside. A
         // caller has to check the root's name before it reads any identity from the answer.
         return signed_assertion(
             {.transforms = {saml::kExcC14n},
              .reference_uri = "#OBJ",
              .object = std::string("<ds:Object ID=\"OBJ\" ") +
                        "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">" + kEvilAssertion +
                        "</ds:Object>"});
       },
       "root ds:Object OBJ"},
      shared("internal DTD with an external entity", parse_refused),
      shared("DOCTYPE without entities", parse_refused),
      {"malformed markup after the signed element", [] { return signed_assertion() + "<trailing"; },
       parse_refused},
      shared("nesting 300 levels deep", parse_refused),
      shared("more than 100000 nodes", parse_refused),
      {"no root element", [] { return std::string("<?xml version=\"1.0\"?>"); }, parse_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify(c.document());
    // A success is compared by its root and a failure by its message. A document that wrongly
    // verifies thus shows in the output which element was let through.
    EXPECT_EQ(result ? root_of(*result) : describe(result), c.expected);
    // The Object row is exempt, since the element signed there contains the other Assertion on
    // purpose. Where the genuine Assertion is expected, nothing of the inserted one may be left.
    if (result && c.expected.starts_with("root saml:Assertion")) {
      EXPECT_EQ(result->find("mallory"), std::string::npos) << *result;
    }
  }
}

TEST_F(SignatureWrapperTest, AnXmlAttributeInheritedIntoAnInclusiveDigestVerifies) {
  // With the enveloped-signature transform alone, the digest is taken over inclusive
  // canonicalisation, which writes the xml:* attributes the Assertion inherits onto it; the
  // received Assertion does not carry them itself.
  struct Case {
    const char* name;
    std::string document;
  };
  // The documents are still unsigned here; the loop signs each of them with the same single
  // transform. In the last row the Assertion's own "fr" takes the place of the Response's "en" in
  // the digest, as the nearer value wins.
  const Case cases[] = {
      {"nothing inherited", kResponse},
      {"xml:lang on the Response",
       replaced(kResponse, "<samlp:Response ", "<samlp:Response xml:lang=\"en\" ")},
      {"xml:lang and xml:space on the Response",
       replaced(kResponse, "<samlp:Response ",
                "<samlp:Response xml:lang=\"en\" xml:space=\"preserve\" ")},
      {"the Assertion's own value beside the Response's",
       replaced(replaced(kResponse, "<samlp:Response ", "<samlp:Response xml:lang=\"en\" "),
                "<saml:Assertion ID=\"A1\"", "<saml:Assertion xml:lang=\"fr\" ID=\"A1\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result =
        verify(saml::sign_element(c.document, "A1", *rsa_, {.transforms = {saml::kEnveloped}}));
    EXPECT_TRUE(result) << describe(result);
    // Without a result there is nothing to dereference, and going on to the next row lets the
    // others still report.
    if (!result) continue;
    EXPECT_EQ(root_of(*result), "root saml:Assertion A1");
    EXPECT_NE(result->find(kNameId), std::string::npos) << *result;
  }
}

TEST_F(SignatureWrapperTest, AnInheritedXmlAttributeIsSignedWhereTheDigestIsInclusive) {
  const std::string lang_en =
      replaced(kResponse, "<samlp:Response ", "<samlp:Response xml:lang=\"en\" ");
  // The same document is signed twice, once for each kind of canonicalisation, and every edit in
  // the table is made after signing. The rows therefore differ only in whether the inherited
  // attribute was part of the digest.
  const std::string inclusive =
      saml::sign_element(lang_en, "A1", *rsa_, {.transforms = {saml::kEnveloped}});
  const std::string exclusive = saml::sign_element(lang_en, "A1", *rsa_);
  const std::string invalid = "Encountered an invalid signature";
  struct Case {
    const char* name;
    std::string document;
    std::string expected;
  };
  // What counts in the inclusive rows is the value the Assertion inherits, not the element it
  // comes from. A wrapper with "de" between the two changes it and fails; a wrapper with "en" in
  // place of the Response's attribute leaves the digest as it was and verifies.
  const Case cases[] = {
      {"inclusive, the Response's value changed",
       replaced(inclusive, "xml:lang=\"en\"", "xml:lang=\"de\""), invalid},
      {"inclusive, the Response's value removed", replaced(inclusive, " xml:lang=\"en\"", ""),
       invalid},
      {"inclusive, a nearer value on a wrapper around the Assertion",
       replaced(replaced(inclusive, "<saml:Assertion ",
                         "<samlp:Extensions xml:lang=\"de\"><saml:Assertion "),
                "</saml:Assertion>", "</saml:Assertion></samlp:Extensions>"),
       invalid},
      {"inclusive, moved under a wrapper of the same value",
       replaced(replaced(replaced(inclusive, " xml:lang=\"en\"", ""), "<saml:Assertion ",
                         "<samlp:Extensions xml:lang=\"en\"><saml:Assertion "),
                "</saml:Assertion>", "</saml:Assertion></samlp:Extensions>"),
       "root saml:Assertion A1"},
      // Exclusive canonicalisation leaves inherited attributes out of the digest.
      {"exclusive, the Response's value changed",
       replaced(exclusive, "xml:lang=\"en\"", "xml:lang=\"de\""), "root saml:Assertion A1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify(c.document);
    EXPECT_EQ(result ? root_of(*result) : describe(result), c.expected);
    if (result) {
      // Even where xml:lang was digested with the Assertion it is not written onto the returned
      // element. Namespace declarations are treated differently: inherited ones are added.
      EXPECT_EQ(result->find("xml:lang"), std::string::npos) << *result;
    }
  }
}

TEST_F(SignatureWrapperTest, OnlyCertificatesWhoseKeyFitsTheSignatureMethodAreTried) {
  const std::string rsa_signed = signed_assertion();
  const std::string ec_signed = saml::sign_element(kResponse, "A1", *ec_);
  struct Case {
    const char* name;
    // A reference to one of the two strings above, which outlive the table. A temporary must not
    // be put here.
    const std::string& xml;
    std::vector<std::string> certificates;
    std::string expected;
  };
  // Keys that do not fit the method and keys that do not verify are passed over, and the next
  // certificate is tried. One that cannot be loaded is an error at once, even with the right
  // certificate behind it, so the order of the list matters in that row.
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
    // Called without the fixture's verify(), which would replace the empty list of the last row by
    // the trusted certificate and make it pass.
    EXPECT_EQ(describe(verify_and_reduce_signed_xml(c.xml, c.certificates)), c.expected);
  }
}

TEST_F(SignatureWrapperTest, ThousandsOfSignedValuesWithCommentsBetweenThemVerify) {
  // Comments between the values are outside the digest; matching them must stay linear, neither
  // recursing per sibling nor copying what it has matched so far.
  std::string values;
  // Each value later brings an element, a text and a comment, so about 30000 nodes in all. That
  // stays clear of the size at which the table above expects the parser to refuse; a much larger
  // count would test that limit instead.
  for (int i = 0; i < 10000; ++i) {
    values += "<saml:AttributeValue>value-" + std::to_string(i) + "</saml:AttributeValue>";
  }
  std::string xml = saml::sign_element(
      replaced(kResponse, "<saml:AttributeValue>admins</saml:AttributeValue>", values), "A1",
      *rsa_);
  // The closing tag is 22 characters long, so the comment goes in at + 22, right between the two
  // tags. With the 8 characters of the comment, at + 30 is the start of the next opening tag,
  // where the search goes on without finding the same place again.
  for (std::size_t at = xml.find("</saml:AttributeValue><saml:AttributeValue>");
       at != std::string::npos;
       at = xml.find("</saml:AttributeValue><saml:AttributeValue>", at + 30)) {
    xml.insert(at + 22, "<!--c-->");
  }
  auto result = verify(xml);
  ASSERT_TRUE(result) << describe(result);
  // The last value proves that the matching went through the whole list and did not stop at some
  // point on the way.
  EXPECT_NE(result->find("<saml:AttributeValue>value-9999</saml:AttributeValue>"),
            std::string::npos);
  EXPECT_EQ(result->find("<!--c-->"), std::string::npos);
}

TEST_F(SignatureWrapperTest, VerificationsRunSideBySideOnTheirOwnDocuments) {
  const std::string good = signed_assertion();
  // A shorter NameID after signing breaks the digest, so this text must fail each time while the
  // other one verifies.
  const std::string bad = replaced(good, "alice@example.com.evil.test", "alice@example.com");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value, because the loop changes it while the threads run. The
    // documents and the counter are shared by reference and live until after the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The sum makes neighbouring threads start with different documents, so good and bad ones
        // are checked at the same time. Of the 100 calls, 50 get the edited text.
        const bool tampered = (t + i) % 2 == 1;
        auto result = verify(tampered ? bad : good);
        // Equal values mean a wrong answer either way: an edited document that verified, or a good
        // one that was refused. State leaking from one verification into another would show here.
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
  // Wrapped as an error of its own, the library's text gets the prefix "xml sec Error: ". The rows
  // above that expect a bare "Verification failed" are failures holding the library's error
  // directly.
  EXPECT_EQ(
      XmlSignatureError::of(Kind::XmlSecError, std::string(to_string(XmlSecError::VerifyError)))
          .message(),
      "xml sec Error: Verification failed");
  EXPECT_EQ(XmlSignatureFailure::invalid_signature().message(), "Encountered an invalid signature");
  XmlSignatureFailure duplicate(XmlSignatureError::of(Kind::XmlDuplicateIdAttribute, "a1"));
  EXPECT_TRUE(duplicate.is(Kind::XmlDuplicateIdAttribute));
  EXPECT_FALSE(XmlSignatureFailure(XmlSecError::VerifyError).is(Kind::XmlDuplicateIdAttribute));
  // A signature that does not verify is an outcome of its own and not an XmlSignatureError, so
  // is() does not find it even under the kind of that name. Code that looks for this case must not
  // rely on is().
  EXPECT_FALSE(XmlSignatureFailure::invalid_signature().is(Kind::InvalidSignature));
  EXPECT_EQ(XmlSignatureFailure(XmlParseFailure::DocumentTooLarge).message(),
            "Document too large for i32.");
}

TEST(XmlSecInitialisation, SucceedsAgainOnceDone) {
  // Earlier tests may have initialised the library already, so even the first call can be a
  // repeated one. Both must report success, as callers cannot know who came first.
  EXPECT_TRUE(init_xmlsec_once());
  EXPECT_TRUE(init_xmlsec_once());
}
}  // namespace
}  // namespace quorvel::crypto::xmlsec::signature_wrapper_test
