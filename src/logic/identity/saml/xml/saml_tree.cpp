/*
 * Parses SAML text into a libxml2 tree and reads elements, attributes and text out of it, keeping
 * no state between calls. The node pointers taken and returned here point into the document that
 * parse_saml_document yields, so that document must outlive them. Both child lookups rest on
 * is_element, and simple_element_text is element_text behind a check.
 */
#include "logic/identity/saml/xml/saml_tree.hpp"

namespace quorvel::logic::saml::tree {

using crypto::xmlsec::text_of;

std::expected<crypto::xmlsec::XmlDocument, SamlError> parse_saml_document(std::string_view text) {
  auto parsed = crypto::xmlsec::parse_untrusted_xml(text);
  if (parsed) return std::move(*parsed);
  if (parsed.error() == crypto::xmlsec::UntrustedXmlRefusal::Doctype) {
    return std::unexpected(SamlError::of(SamlErrorKind::Doctype));
  }
  return std::unexpected(SamlError::with(SamlErrorKind::Xml, "not well-formed XML"));
}

// The order of the tests matters: null is ruled out before the type is read, and a missing
// namespace before its href, so a caller may pass a root or a child unchecked.
bool is_element(const xmlNode* node, std::string_view ns, std::string_view local) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         text_of(node->ns->href) == ns && text_of(node->name) == local;
}

std::optional<std::string> xml_attribute(const xmlNode* node, std::string_view name) {
  if (node == nullptr || node->type != XML_ELEMENT_NODE) return std::nullopt;
  for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
    // Skipping namespaced attributes keeps x:ID from answering a request for ID.
    if (attr->ns != nullptr || text_of(attr->name) != name) continue;
    std::string value;
    for (const xmlNode* part = attr->children; part != nullptr; part = part->next) {
      value += text_of(part->content);
    }
    // A present but empty attribute gives an empty string, not nullopt, so callers can tell it
    // from an absent one.
    return value;
  }
  return std::nullopt;
}

std::vector<const xmlNode*> children_named(const xmlNode* element, std::string_view ns,
                                           std::string_view local) {
  std::vector<const xmlNode*> found;
  for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
    if (is_element(child, ns, local)) found.push_back(child);
  }
  return found;
}

// Absence is a success holding a null pointer, so callers test the expected first and then the
// pointer.
std::expected<const xmlNode*, SamlError> find_unique_child(const xmlNode* element,
                                                           std::string_view ns,
                                                           std::string_view local) {
  const xmlNode* first = nullptr;
  for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
    if (!is_element(child, ns, local)) continue;
    if (first != nullptr) {
      return std::unexpected(SamlError::with(SamlErrorKind::Xml, "duplicate element"));
    }
    first = child;
  }
  return first;
}

std::string element_text(const xmlNode* element) {
  std::string text;
  // Text inside child elements is left out: a<b>c</b>d gives "ad".
  for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
    if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      text += text_of(child->content);
    }
  }
  return text;
}

bool has_non_text_child(const xmlNode* element) {
  for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
    if (child->type != XML_TEXT_NODE && child->type != XML_CDATA_SECTION_NODE) return true;
  }
  return false;
}

// Without the refusal, ab<!--x-->cd would read as "abcd".
std::expected<std::string, SamlError> simple_element_text(const xmlNode* element) {
  if (has_non_text_child(element)) {
    return std::unexpected(
        SamlError::with(SamlErrorKind::Xml, "unexpected content in a simple element"));
  }
  return element_text(element);
}

}  // namespace quorvel::logic::saml::tree
