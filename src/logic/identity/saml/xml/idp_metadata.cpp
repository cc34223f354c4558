/*
 * Reads an identity provider's metadata into one entity ID, one sign-in URL and a list of signing
 * certificates, or stops at the first fault. The text passes a DOCTYPE search, the parser and a
 * namespace check before any element is looked up. One EntityDescriptor is then chosen, and the
 * URL and certificates come from its first IDPSSODescriptor. The helpers pass around pointers into
 * the parsed tree, so the tree must outlive them; what is returned is copied out of it.
 */
#include "logic/identity/saml/xml/idp_metadata.hpp"

#include <libxml/tree.h>
#include <libxml/xmlmemory.h>

#include <memory>
#include <utility>

#include "core/text.hpp"
#include "crypto/xmlsec/untrusted_xml.hpp"

namespace quorvel::logic::saml {
namespace {

using crypto::xmlsec::text_of;
using crypto::xmlsec::xml_text;

constexpr std::string_view kMetadataNamespace = "urn:oasis:names:tc:SAML:2.0:metadata";
constexpr std::string_view kSignatureNamespace = "http://www.w3.org/2000/09/xmldsig#";
constexpr std::string_view kRedirectBinding =
    "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";

SamlError metadata_error(std::string text) {
  return SamlError::with(SamlErrorKind::Metadata, std::move(text));
}

// Matches by namespace URI and local name, since a document may pick any prefix or none. An
// element outside every namespace has a null ns, which must be tested before its href is read.
bool metadata_is_element(const xmlNode* node, std::string_view ns, std::string_view local) {
  return node->type == XML_ELEMENT_NODE && node->ns != nullptr && text_of(node->ns->href) == ns &&
         text_of(node->name) == local;
}

// The attribute of that name that carries no namespace; none when the element has none.
std::optional<std::string> metadata_attribute(const xmlNode* element, const char* name) {
  // libxml2 returns an allocated copy, freed here with xmlFree. An attribute that is present but
  // empty gives "", not none, and callers tell the two apart.
  const std::unique_ptr<xmlChar, decltype(xmlFree)> value(
      xmlGetNoNsProp(element, xml_text(name)), xmlFree);
  if (!value) return std::nullopt;
  return std::string(text_of(value.get()));
}

// Every element below `top` (itself excluded) in document order, walked through the tree's own
// links so that no nesting depth costs stack.
template <class Visit>
void metadata_walk_descendants(const xmlNode* top, Visit&& visit) {
  const xmlNode* node = top->children;
  while (node != nullptr) {
    if (node->type == XML_ELEMENT_NODE) visit(node);
    // Goes down before going sideways, and only into elements. For a top holding a(b, c) the
    // visits are a, b, c; c has no next sibling, so the climb passes a, reaches top and ends.
    if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
      node = node->children;
      continue;
    }
    while (node != nullptr && node != top && node->next == nullptr) node = node->parent;
    // Stopping at top keeps the walk out of top's own siblings; otherwise a walk of one
    // KeyDescriptor would run on into the next.
    if (node == nullptr || node == top) return;
    node = node->next;
  }
}

// The parser keeps a tree whose only faults are against namespaces (a prefix nobody declared)
// and leaves such a name whole, colon and all; that is markup that is not well-formed.
bool metadata_breaks_namespaces(const xmlDoc* doc) {
  const auto has_colon = [](const xmlChar* name) {
    return text_of(name).find(':') != std::string_view::npos;
  };
  bool broken = false;
  // The cast relies on libxml2 giving documents and nodes the same leading link fields, so the
  // document can serve as the top and the root element is visited too.
  metadata_walk_descendants(reinterpret_cast<const xmlNode*>(doc), [&](const xmlNode* node) {
    // With a declared prefix, `md:X` is stored as the name `X` and its namespace apart, so a colon
    // that is left marks an undeclared one.
    if (has_colon(node->name)) broken = true;
    for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
      if (has_colon(attr->name)) broken = true;
    }
  });
  return broken;
}

std::expected<const xmlNode*, SamlError> metadata_choose_entity(
    const xmlDoc* doc, const std::optional<std::string>& wanted) {
  // Collected at any depth, so entities inside nested groups are found as well.
  std::vector<const xmlNode*> entities;
  metadata_walk_descendants(reinterpret_cast<const xmlNode*>(doc), [&](const xmlNode* node) {
    if (metadata_is_element(node, kMetadataNamespace, "EntityDescriptor")) {
      entities.push_back(node);
    }
  });
  if (wanted) {
    for (const xmlNode* entity : entities) {
      // Compared byte for byte, and a descriptor without the attribute never matches. If two carry
      // the same ID, the first in document order is taken.
      if (metadata_attribute(entity, "entityID") == *wanted) return entity;
    }
    return std::unexpected(metadata_error("entity not found in metadata"));
  }
  if (entities.empty()) return std::unexpected(metadata_error("no EntityDescriptor found"));
  // Without a choice, several entities are refused and not guessed between. The message lists
  // their IDs, as in "several entities: a, b", so that one can be named next time; a missing ID is
  // listed as empty text.
  if (entities.size() > 1) {
    std::string listed = "several entities: ";
    for (std::size_t i = 0; i < entities.size(); ++i) {
      if (i > 0) listed += ", ";
      listed += metadata_attribute(entities[i], "entityID").value_or("");
    }
    return std::unexpected(metadata_error(std::move(listed)));
  }
  return entities.front();
}

// Looks at direct children only, and the first match wins.
const xmlNode* metadata_first_child(const xmlNode* parent, std::string_view local) {
  for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (metadata_is_element(child, kMetadataNamespace, local)) return child;
  }
  return nullptr;
}

std::expected<std::string, SamlError> metadata_sso_url(const xmlNode* idp) {
  for (const xmlNode* child = idp->children; child != nullptr; child = child->next) {
    if (!metadata_is_element(child, kMetadataNamespace, "SingleSignOnService")) continue;
    // Services with other bindings, or with none stated, are passed over.
    if (metadata_attribute(child, "Binding") != kRedirectBinding) continue;
    const auto location = metadata_attribute(child, "Location");
    const std::string_view trimmed = location ? text::trim(*location) : std::string_view();
    // The first redirect service decides: if its Location is missing or blank, the search ends in
    // the error below without trying a later one.
    if (trimmed.empty()) break;
    return std::string(trimmed);
  }
  return std::unexpected(metadata_error("no HTTP-Redirect SingleSignOnService"));
}

std::expected<std::vector<ParsedSamlCertificate>, SamlError> metadata_signing_certificates(
    const xmlNode* idp) {
  std::vector<ParsedSamlCertificate> certificates;
  // The visitor cannot stop a walk, so the first failure is kept here; the remaining nodes are
  // then skipped and the outer loop ends.
  std::optional<SamlError> refused;
  for (const xmlNode* child = idp->children; child != nullptr && !refused; child = child->next) {
    if (!metadata_is_element(child, kMetadataNamespace, "KeyDescriptor")) continue;
    const auto use = metadata_attribute(child, "use");
    // A KeyDescriptor without `use` serves every purpose, so its certificates count as signing
    // ones; "encryption" is skipped.
    if (use && *use != "signing") continue;
    metadata_walk_descendants(child, [&](const xmlNode* node) {
      if (refused || !metadata_is_element(node, kSignatureNamespace, "X509Certificate")) return;
      const xmlNode* first = node->children;
      // Only a leading text node is read. An element that is empty or starts with something else
      // hands an empty text to the certificate parser.
      const std::string_view text =
          first != nullptr && first->type == XML_TEXT_NODE ? text_of(first->content) : "";
      auto parsed = parse_saml_certificate(text);
      if (!parsed) {
        refused = std::move(parsed.error());
        return;
      }
      for (const auto& kept : certificates) {
        // Compared by the decoded bytes, so one certificate listed twice with different line
        // breaks is kept once, at its first place.
        if (kept.der == parsed->der) return;
      }
      certificates.push_back(std::move(*parsed));
    });
  }
  // One unreadable certificate refuses the whole document, even when others were read.
  if (refused) return std::unexpected(std::move(*refused));
  if (certificates.empty()) return std::unexpected(metadata_error("no signing certificate"));
  return certificates;
}

}  // namespace

std::expected<IdpMetadata, SamlError> parse_idp_metadata(
    std::string_view xml, const std::optional<std::string>& entity_id) {
  // Refused before the parser sees it: the parser would read an internal subset's entity
  // declarations before the tree could be refused for having one.
  if (xml.find("<!DOCTYPE") != std::string_view::npos) {
    return std::unexpected(SamlError::of(SamlErrorKind::Doctype));
  }
  auto parsed = crypto::xmlsec::parse_untrusted_xml(xml, std::nullopt);
  if (!parsed) {
    // The parser's own DOCTYPE refusal gives the same error kind as the text search above, so
    // callers see one answer for both.
    if (parsed.error() == crypto::xmlsec::UntrustedXmlRefusal::Doctype) {
      return std::unexpected(SamlError::of(SamlErrorKind::Doctype));
    }
    return std::unexpected(SamlError::with(SamlErrorKind::Xml, "not well-formed XML"));
  }
  if (metadata_breaks_namespaces(parsed->get())) {
    return std::unexpected(SamlError::with(SamlErrorKind::Xml, "not well-formed XML"));
  }
  auto entity = metadata_choose_entity(parsed->get(), entity_id);
  if (!entity) return std::unexpected(std::move(entity.error()));
  auto id = metadata_attribute(*entity, "entityID");
  // Still needed after the choice: a sole entity is taken without looking at its ID, and an empty
  // wanted ID can match an empty attribute.
  if (!id || id->empty()) return std::unexpected(metadata_error("EntityDescriptor has no entityID"));
  const xmlNode* idp = metadata_first_child(*entity, "IDPSSODescriptor");
  if (idp == nullptr) return std::unexpected(metadata_error("no IDPSSODescriptor"));
  auto sso_url = metadata_sso_url(idp);
  if (!sso_url) return std::unexpected(std::move(sso_url.error()));
  auto certificates = metadata_signing_certificates(idp);
  if (!certificates) return std::unexpected(std::move(certificates.error()));
  return IdpMetadata{.entity_id = std::move(*id),
                     .sso_url = std::move(*sso_url),
                     .certificates = std::move(*certificates)};
}

}  // namespace quorvel::logic::saml
