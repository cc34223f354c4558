/*
 * Builds the text of SAML metadata by plain string concatenation, with no XML library.
 * entity_element() writes one descriptor, and both document() overloads wrap its result. Attribute
 * values are escaped on the way in, while certificate texts go in untouched. The certificate
 * helpers produce text meant for those certificate fields.
 */
#include "support/idp_metadata_document.hpp"

#include "crypto/base64.hpp"
#include "support/saml/test_certificates.hpp"

namespace quorvel::testing::idp_metadata {
namespace {

// Escapes what would end or corrupt a double-quoted attribute. Each input character is looked at
// once, so the "&" of an entity just written is not escaped again: a&b"c becomes a&amp;b&quot;c.
std::string metadata_attribute_text(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string entity_element(const Entity& entity) {
  std::string out =
      "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" "
      "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"";
  if (entity.entity_id) out += " entityID=\"" + metadata_attribute_text(*entity.entity_id) + "\"";
  out += ">\n  <md:IDPSSODescriptor "
         "protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\">\n";
  for (const auto& key : entity.keys) {
    out += "    <md:KeyDescriptor";
    if (key.use) out += " use=\"" + metadata_attribute_text(*key.use) + "\"";
    out += ">\n      <ds:KeyInfo><ds:X509Data>";
    // Not escaped, so a test can put malformed text here.
    for (const auto& certificate : key.certificates) {
      out += "<ds:X509Certificate>" + certificate + "</ds:X509Certificate>";
    }
    out += "</ds:X509Data></ds:KeyInfo>\n    </md:KeyDescriptor>\n";
  }
  for (const auto& [binding, location] : entity.services) {
    out += "    <md:SingleSignOnService Binding=\"" + metadata_attribute_text(binding) +
           "\" Location=\"" + metadata_attribute_text(location) + "\"/>\n";
  }
  out += "  </md:IDPSSODescriptor>\n</md:EntityDescriptor>";
  return out;
}

std::string document(const Entity& entity) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + entity_element(entity) + "\n";
}

std::string document(const std::vector<Entity>& entities) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<md:EntitiesDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\">\n";
  // Each entity declares md and ds itself, so the wrapper needs no ds. An empty list leaves a
  // wrapper without children.
  for (const auto& entity : entities) out += entity_element(entity) + "\n";
  return out + "</md:EntitiesDescriptor>\n";
}

std::string bare_base64(const std::string& der) {
  const std::string encoded = crypto::base64_encode(der);
  std::string out = "\n";
  // substr() cuts the last line short: 130 characters give lines of 64, 64 and 2. The spaces
  // returned after the loop indent the closing tag.
  for (std::size_t at = 0; at < encoded.size(); at += 64) {
    out += "        " + encoded.substr(at, 64) + "\n";
  }
  return out + "      ";
}

std::string signing_certificate(long not_after_days) {
  return bare_base64(saml::make_certificate_der({}, -1, not_after_days));
}

}  // namespace quorvel::testing::idp_metadata
