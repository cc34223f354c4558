/*
 * Writes a SAML Response as text from a test's spec and has it signed as the spec asks.
 * build_saml_response first fills in missing IDs and works out the times, then appends the
 * elements in document order, and last passes the finished text to sign_element, which finds the
 * element to sign by its ID. Values from the spec go through one escaping helper, so a test may
 * put markup characters in them.
 */
#include "support/saml/fake_idp.hpp"

#include <openssl/rand.h>

#include <ctime>
#include <stdexcept>

namespace quorvel::testing::saml {
namespace {

// Serves both element text and attribute values; the apostrophe can stay as it is because
// attributes are written in double quotes.
std::string fake_idp_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The leading space lets the result follow a tag name or another attribute directly. The name is
// not escaped, just the value.
std::string fake_idp_attribute(std::string_view name, std::string_view value) {
  return " " + std::string(name) + "=\"" + fake_idp_escape(value) + "\"";
}

}  // namespace

std::string random_saml_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("fake idp: random bytes");
  static constexpr char kHex[] = "0123456789abcdef";
  // An XML ID may not start with a digit, which a hex string often does; hence the underscore.
  std::string id = "_";
  for (const unsigned char b : bytes) {
    // High half first: the byte 0x3f becomes "3" and then "f", so 16 bytes give 32 digits.
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::string saml_instant(Clock::time_point at) {
  const std::time_t seconds = Clock::to_time_t(at);
  std::tm utc{};
  // UTC, not local time, since the format below ends in a literal Z.
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string build_saml_response(SamlResponseSpec& spec, const SigningKey& key) {
  // Written back into the caller's spec: the test can read the IDs, and a second call with the
  // same spec reuses them.
  if (spec.response_id.empty()) spec.response_id = random_saml_id();
  if (spec.assertion_id.empty()) spec.assertion_id = random_saml_id();
  const std::string issued = saml_instant(spec.issued);
  // With the default spans, a Response issued at 10:00:00 is valid from 09:59:00 until just before
  // 10:05:00.
  const std::string not_before = saml_instant(spec.issued - spec.valid_before);
  const std::string not_after = saml_instant(spec.issued + spec.valid_for);
  // Unset falls back to the Assertion's issuer; set but empty stays empty, and the Response then
  // gets no Issuer element.
  const std::string response_issuer = spec.response_issuer.value_or(spec.issuer);

  std::string xml =
      "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
      "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\"" +
      fake_idp_attribute("ID", spec.response_id) + " Version=\"2.0\"" +
      fake_idp_attribute("IssueInstant", issued) +
      fake_idp_attribute("Destination", spec.destination) +
      fake_idp_attribute("InResponseTo", spec.in_response_to) + ">";
  if (!response_issuer.empty())
    xml += "<saml:Issuer>" + fake_idp_escape(response_issuer) + "</saml:Issuer>";
  xml += "<samlp:Status><samlp:StatusCode" + fake_idp_attribute("Value", spec.status) +
         "/></samlp:Status>";
  xml += "<saml:Assertion" + fake_idp_attribute("ID", spec.assertion_id) + " Version=\"2.0\"" +
         fake_idp_attribute("IssueInstant", issued) + "><saml:Issuer>" +
         fake_idp_escape(spec.issuer) + "</saml:Issuer><saml:Subject><saml:NameID";
  // Without a format the attribute is left out altogether, not written empty.
  if (spec.name_id_format) xml += fake_idp_attribute("Format", *spec.name_id_format);
  xml += ">" + fake_idp_escape(spec.name_id) +
         "</saml:NameID><saml:SubjectConfirmation "
         "Method=\"urn:oasis:names:tc:SAML:2.0:cm:bearer\"><saml:SubjectConfirmationData" +
         fake_idp_attribute("NotOnOrAfter", not_after) +
         fake_idp_attribute("Recipient", spec.recipient.value_or(spec.destination)) +
         fake_idp_attribute("InResponseTo", spec.in_response_to) +
         "/></saml:SubjectConfirmation></saml:Subject><saml:Conditions" +
         fake_idp_attribute("NotBefore", not_before) +
         fake_idp_attribute("NotOnOrAfter", not_after) +
         "><saml:AudienceRestriction><saml:Audience>" + fake_idp_escape(spec.audience) +
         "</saml:Audience></saml:AudienceRestriction></saml:Conditions>"
         "<saml:AuthnStatement" +
         fake_idp_attribute("AuthnInstant", issued) +
         "><saml:AuthnContext><saml:AuthnContextClassRef>"
         "urn:oasis:names:tc:SAML:2.0:ac:classes:PasswordProtectedTransport"
         "</saml:AuthnContextClassRef></saml:AuthnContext></saml:AuthnStatement>";
  // No attributes means no statement at all, as the SAML schema wants at least one entry in it.
  if (!spec.attributes.empty()) {
    xml += "<saml:AttributeStatement>";
    for (const auto& [name, values] : spec.attributes) {
      xml += "<saml:Attribute" + fake_idp_attribute("Name", name) + ">";
      for (const auto& value : values)
        xml += "<saml:AttributeValue>" + fake_idp_escape(value) + "</saml:AttributeValue>";
      xml += "</saml:Attribute>";
    }
    xml += "</saml:AttributeStatement>";
  }
  xml += "</saml:Assertion></samlp:Response>";

  // Adding this signature changes the Response's content, so done second it would break a Response
  // signature already made.
  if (spec.sign == Signed::Assertion || spec.sign == Signed::Both)
    xml = sign_element(xml, spec.assertion_id, key);
  if (spec.sign == Signed::Response || spec.sign == Signed::Both)
    xml = sign_element(xml, spec.response_id, key);
  // With Signed::None the text is returned as built, without the XML declaration that the signer's
  // output carries.
  return xml;
}

}  // namespace quorvel::testing::saml
