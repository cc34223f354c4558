// Reading a parsed SAML document the one way every SAML step does: elements matched by namespace
// URI and local name among the direct children of their parent, never by prefix, and never by a
// search of the whole tree. Only code that includes libxml2 itself includes this header.
#pragma once

#include <libxml/tree.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/xmlsec/untrusted_xml.hpp"
#include "logic/identity/saml/saml_error.hpp"

namespace quorvel::logic::saml::tree {

inline constexpr std::string_view kProtocolNs = "urn:oasis:names:tc:SAML:2.0:protocol";
inline constexpr std::string_view kAssertionNs = "urn:oasis:names:tc:SAML:2.0:assertion";

// The strict parser (no DTD, at most kMaxXmlNodes nodes): a DTD gives doctype, any other
// refusal xml "not well-formed XML".
std::expected<crypto::xmlsec::XmlDocument, SamlError> parse_saml_document(std::string_view text);

// An element in namespace `ns` (an element without a namespace never matches) named `local`.
bool is_element(const xmlNode* node, std::string_view ns, std::string_view local);

// The first attribute without a namespace whose local name is `name`, decoded and untrimmed;
// none for a node that is not an element.
std::optional<std::string> xml_attribute(const xmlNode* node, std::string_view name);

std::vector<const xmlNode*> children_named(const xmlNode* element, std::string_view ns,
                                           std::string_view local);

// The first of `children_named`, or xml "duplicate element" when there is a second.
std::expected<const xmlNode*, SamlError> find_unique_child(const xmlNode* element,
                                                           std::string_view ns,
                                                           std::string_view local);

// The direct text and CDATA children joined; nothing else contributes.
std::string element_text(const xmlNode* element);

// Whether any direct child is an element, a comment or a processing instruction.
bool has_non_text_child(const xmlNode* element);

// `element_text`, or xml "unexpected content in a simple element" when `has_non_text_child`.
std::expected<std::string, SamlError> simple_element_text(const xmlNode* element);

}  // namespace quorvel::logic::saml::tree
