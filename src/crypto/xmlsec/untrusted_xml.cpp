#include "crypto/xmlsec/untrusted_xml.hpp"

#include <libxml/parser.h>

#include <utility>

namespace quorvel::crypto::xmlsec {
namespace {

// Never XML_PARSE_RECOVER (a repaired tree is not the text that was signed), XML_PARSE_NOENT,
// XML_PARSE_DTDLOAD, XML_PARSE_DTDATTR or XML_PARSE_HUGE.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Every node of the tree, attributes included, walked through the links libxml2 keeps, so that
// no depth of nesting costs stack. Stops counting past the limit.
std::size_t count_nodes(xmlNodePtr root, std::size_t limit) {
  std::size_t count = 0;
  xmlNodePtr node = root;
  while (node != nullptr && count <= limit) {
    ++count;
    if (node->type == XML_ELEMENT_NODE) {
      for (xmlAttrPtr attr = node->properties; attr != nullptr; attr = attr->next) {
        ++count;
        for (xmlNodePtr value = attr->children; value != nullptr; value = value->next) ++count;
      }
    }
    if (node->children != nullptr && node->type != XML_ENTITY_REF_NODE) {
      node = node->children;
      continue;
    }
    while (node != nullptr && node != root && node->next == nullptr) node = node->parent;
    if (node == nullptr || node == root) break;
    node = node->next;
  }
  return count;
}

}  // namespace

XmlDocument::XmlDocument(XmlDocument&& other) noexcept
    : doc_(std::exchange(other.doc_, nullptr)), detached_(std::move(other.detached_)) {}

XmlDocument::~XmlDocument() {
  for (xmlNodePtr subtree : detached_) xmlFreeNode(subtree);
  if (doc_ != nullptr) xmlFreeDoc(doc_);
}

std::expected<XmlDocument, UntrustedXmlRefusal> parse_untrusted_xml(
    std::string_view text, std::optional<std::size_t> node_limit) {
  if (text.size() > kMaxXmlTextBytes) return std::unexpected(UntrustedXmlRefusal::TooLarge);
  xmlDocPtr parsed =
      xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, kParseOptions);
  if (parsed == nullptr) return std::unexpected(UntrustedXmlRefusal::NotWellFormed);
  XmlDocument doc(parsed);
  if (parsed->intSubset != nullptr || parsed->extSubset != nullptr) {
    return std::unexpected(UntrustedXmlRefusal::Doctype);
  }
  if (node_limit &&
      count_nodes(reinterpret_cast<xmlNodePtr>(parsed), *node_limit) > *node_limit) {
    return std::unexpected(UntrustedXmlRefusal::TooManyNodes);
  }
  return doc;
}

}  // namespace quorvel::crypto::xmlsec
