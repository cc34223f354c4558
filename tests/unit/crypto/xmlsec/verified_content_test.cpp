// The match of digested bytes against the received tree where the digest was taken over
// inclusive canonical XML: the apex of the digested subtree then shows the xml:* attributes it
// inherits from ancestors outside it. Each row is a received document, the element a reference
// names in it, and the bytes that reference digested, as a canonicaliser would hand them over;
// only an xml:* attribute on the apex, with the value its nearest ancestor gives it, is let in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/xmlsec/untrusted_xml.hpp"
#include "crypto/xmlsec/verified_content.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::crypto::xmlsec::verified_content_test {
namespace {

using C14n = DigestCanonicalization;

constexpr const char* kSamlp = "urn:oasis:names:tc:SAML:2.0:protocol";
constexpr const char* kSaml = "urn:oasis:names:tc:SAML:2.0:assertion";

// A Response holding `before`, then the Assertion (ID A1) inside `wrapper_open` (an element's
// start tag, or nothing). The start tags of the Response, the Assertion and its Subject carry the
// attributes given.
std::string response(const std::string& response_attributes, const std::string& wrapper_open,
                     const std::string& assertion_attributes, const std::string& before = "",
                     const std::string& subject_attributes = " xml:space=\"default\"") {
  std::string wrapper_close;
  if (!wrapper_open.empty()) {
    wrapper_close = "</" + wrapper_open.substr(1, wrapper_open.find_first_of(" >") - 1) + ">";
  }
  return std::string("<samlp:Response xmlns:samlp=\"") + kSamlp + "\" xmlns:saml=\"" + kSaml +
         "\" ID=\"R1\"" + response_attributes + ">" + before + wrapper_open +
         "<saml:Assertion ID=\"A1\"" + assertion_attributes + "><saml:Subject" +
         subject_attributes + "><saml:NameID>alice@example.com</saml:NameID></saml:Subject>" +
         "</saml:Assertion>" + wrapper_close + "</samlp:Response>";
}

// The Assertion as inclusive canonical XML writes it: every in-scope namespace declared on it,
// and `apex_attributes` (namespace declarations, then attributes in the order it sorts them).
std::string digested(const std::string& apex_attributes,
                     const std::string& subject_attributes = " xml:space=\"default\"") {
  return std::string("<saml:Assertion xmlns:saml=\"") + kSaml + "\" xmlns:samlp=\"" + kSamlp +
         "\" ID=\"A1\"" + apex_attributes + "><saml:Subject" + subject_attributes +
         "><saml:NameID>alice@example.com</saml:NameID></saml:Subject></saml:Assertion>";
}

xmlNodePtr element_with_id(xmlNodePtr root, std::string_view id) {
  std::vector<xmlNodePtr> pending{root};
  while (!pending.empty()) {
    xmlNodePtr element = pending.back();
    pending.pop_back();
    xmlChar* value = xmlGetProp(element, xml_text("ID"));
    const bool found = value != nullptr && text_of(value) == id;
    xmlFree(value);
    if (found) return element;
    for (xmlNodePtr child = element->children; child != nullptr; child = child->next) {
      if (child->type == XML_ELEMENT_NODE) pending.push_back(child);
    }
  }
  return nullptr;
}

struct MatchCase {
  const char* name;
  std::string received;
  std::string predigest;
  C14n canonicalization;
  bool matches;
};

TEST(VerifiedContentInheritedXmlAttributes, OnlyTheApexTakesAnInheritedXmlAttributeWithItsValue) {
  const std::string lang_en = " xml:lang=\"en\"";
  const MatchCase cases[] = {
      // Let in: what inclusive canonicalisation writes for the received tree.
      {"xml:lang of the Response", response(lang_en, "", ""), digested(lang_en), C14n::Inclusive,
       true},
      {"xml:lang of an ancestor further up", response(lang_en, "<samlp:Extensions>", ""),
       digested(lang_en), C14n::Inclusive, true},
      {"xml:lang and xml:space of two ancestors",
       response(lang_en, "<samlp:Extensions xml:space=\"preserve\">", ""),
       digested(lang_en + " xml:space=\"preserve\""), C14n::Inclusive, true},
      {"xml:lang under version 1.1", response(lang_en, "", ""), digested(lang_en),
       C14n::Inclusive11, true},
      {"the Assertion's own xml:lang", response(" xml:lang=\"de\"", "", lang_en), digested(lang_en),
       C14n::Inclusive, true},
      {"nothing to inherit", response("", "", ""), digested(""), C14n::Inclusive, true},
      {"xml:id under version 1.0, which inherits every xml:* attribute",
       response(" xml:id=\"r\"", "", ""), digested(" xml:id=\"r\""), C14n::Inclusive, true},
      {"exclusive, the Response's xml:lang left out", response(lang_en, "", ""), digested(""),
       C14n::Exclusive, true},
      // Refused: a value the received tree does not give the Assertion.
      {"inherited value differs", response(" xml:lang=\"de\"", "", ""), digested(lang_en),
       C14n::Inclusive, false},
      {"the nearest ancestor's value differs",
       response(lang_en, "<samlp:Extensions xml:lang=\"de\">", ""), digested(lang_en),
       C14n::Inclusive, false},
      {"the Assertion's own value differs", response(lang_en, "", " xml:lang=\"de\""),
       digested(lang_en), C14n::Inclusive, false},
      {"no ancestor carries it", response("", "", ""), digested(lang_en), C14n::Inclusive, false},
      // Refused: anything but an inherited xml:* attribute.
      {"an extra attribute without namespace", response(" lang=\"en\"", "", ""),
       digested(" lang=\"en\""), C14n::Inclusive, false},
      {"an extra attribute in another namespace",
       response(" xmlns:x=\"urn:x\" x:lang=\"en\"", "", ""),
       digested(" xmlns:x=\"urn:x\" x:lang=\"en\""), C14n::Inclusive, false},
      {"an extra SAML attribute the Response carries", response(" InResponseTo=\"_req\"", "", ""),
       digested(" InResponseTo=\"_req\""), C14n::Inclusive, false},
      // Refused: xml:lang from an element that is not the Assertion's ancestor, as when the
      // signed Assertion is moved away from the context it was signed in.
      {"xml:lang on a sibling before the Assertion",
       response("", "", "", "<samlp:Extensions xml:lang=\"en\"/>"), digested(lang_en),
       C14n::Inclusive, false},
      {"xml:lang on a wrapper around a copy of the Assertion",
       response("", "", "",
                "<samlp:Extensions xml:lang=\"en\"><saml:Assertion ID=\"COPY\"><saml:Subject "
                "xml:space=\"default\"><saml:NameID>alice@example.com</saml:NameID>"
                "</saml:Subject></saml:Assertion></samlp:Extensions>"),
       digested(lang_en), C14n::Inclusive, false},
      {"xml:lang only below the Assertion",
       response("", "", "", "", " xml:lang=\"en\" xml:space=\"default\""),
       digested(lang_en, " xml:lang=\"en\" xml:space=\"default\""), C14n::Inclusive, false},
      // Refused: inherited where the canonicalisation would not have written it.
      {"exclusive with the inherited xml:lang", response(lang_en, "", ""), digested(lang_en),
       C14n::Exclusive, false},
      {"below the apex", response("", "", lang_en),
       digested(lang_en, " xml:lang=\"en\" xml:space=\"default\""), C14n::Inclusive, false},
      {"xml:id under version 1.1", response(" xml:id=\"r\"", "", ""), digested(" xml:id=\"r\""),
       C14n::Inclusive11, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse_untrusted_xml(c.received);
    ASSERT_TRUE(doc);
    xmlNodePtr target = element_with_id(doc->root(), "A1");
    ASSERT_NE(target, nullptr);
    auto fragment = parse_predigest_fragment(target, c.predigest);
    ASSERT_TRUE(fragment) << fragment.error().message();
    ASSERT_NE(fragment->single_element, nullptr);
    const std::vector<VerifiedReference> refs = {
        {"#A1", c.predigest, target, false, c.canonicalization}};
    auto content = collect_verified_content(*doc, refs);
    if (c.matches) {
      EXPECT_TRUE(content) << content.error().message();
      if (content) {
        EXPECT_EQ(content->top_element, target);
      }
    } else {
      EXPECT_FALSE(content);
      if (!content) {
        EXPECT_EQ(content.error().message(), "failed to resolve verified reference URI: #A1");
      }
    }
  }
}

TEST(VerifiedContentInheritedXmlAttributes, TheReducedAssertionKeepsOnlyWhatItCarries) {
  // The inherited attribute was the Response's: it does not come along with the Assertion, and
  // an attribute the Assertion carries that the digest did not show is still removed.
  auto doc = parse_untrusted_xml(response(" xml:lang=\"en\"", "", " Extra=\"unsigned\""));
  ASSERT_TRUE(doc);
  xmlNodePtr target = element_with_id(doc->root(), "A1");
  const std::string predigest = digested(" xml:lang=\"en\"");
  auto content =
      collect_verified_content(*doc, {{"#A1", predigest, target, false, C14n::Inclusive}});
  ASSERT_TRUE(content) << content.error().message();
  ASSERT_TRUE(promote_verified_element(*doc, content->top_element));
  ASSERT_TRUE(prune_unverified_content(doc->root(), *content));
  EXPECT_EQ(
      serialize_document(doc->get()),
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<saml:Assertion xmlns:samlp=\"") +
          kSamlp + "\" xmlns:saml=\"" + kSaml +
          "\" ID=\"A1\"><saml:Subject xml:space=\"default\"><saml:NameID>"
          "alice@example.com</saml:NameID></saml:Subject></saml:Assertion>\n");
}

}  // namespace
}  // namespace quorvel::crypto::xmlsec::verified_content_test
