// The text-level tools of the SAML signature check: the pre-check that refuses dangerous or
// unusual XML before anything else looks at it and then parses it strictly, the narrow name test
// for ID values and reference fragments, and the serialiser that writes one verified element back
// out as text that parses on its own. Only code that includes libxml2 itself includes this header.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/xmlsec/untrusted_xml.hpp"
#include "logic/identity/saml/saml_error.hpp"

namespace quorvel::logic::saml {

// The document element is level 1.
inline constexpr std::size_t kMaxSamlXmlNesting = 63;

// Refuses a document type declaration anywhere in the text (even in a comment: the test is a
// plain substring search, before any parsing), a byte order mark, an XML declaration that names
// another version than 1.0 or another encoding than UTF-8, anything the strict parser refuses
// (more than kMaxXmlNodes nodes among it), a processing instruction named like the declaration,
// and nesting deeper than kMaxSamlXmlNesting. The first failing check decides: kind doctype, or
// kind xml with the reason.
std::expected<crypto::xmlsec::XmlDocument, SamlError> precheck_saml_xml(std::string_view text);

// A non-empty text of ASCII letters, digits, ".", "-" and "_" that starts with a letter or "_":
// the subset of XML names an ID or a same-document reference may use here.
bool is_ascii_ncname(std::string_view text);

// Appends `element` and its subtree to `out`. Every namespace binding in scope at the element that
// `inherited` (the bindings the enclosing output already declares; empty for a document of its
// own) does not already hold is declared on its start tag; the xml prefix never is.
struct XmlBinding {
  std::string prefix;  // empty for the default namespace
  std::string uri;
  bool operator==(const XmlBinding&) const = default;
};
void serialize_verified_element(const xmlNode* element, const std::vector<XmlBinding>& inherited,
                                std::string& out);

}  // namespace quorvel::logic::saml
