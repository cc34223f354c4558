/*
 * Takes a received SAML Response through three stages: it parses the text and admits one narrow
 * shape of signed document, hands the same text to the XML signature library with the
 * certificates' DER, then parses the library's output and compares it with what was admitted. The
 * first parse yields the two elements with their IDs and the flags telling which of them carries a
 * signature; IDs and flags outlive that tree, the node pointers do not. The order matters, as the
 * IDs found by the shape check are what the signature references and the verified output are held
 * against. The first failure ends the whole check.
 */
#include "logic/identity/saml/xml/signature_verifier.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crypto/xmlsec/verify.hpp"
#include "logic/identity/saml/xml/saml_tree.hpp"
#include "logic/identity/saml/xml/saml_xml.hpp"

namespace quorvel::logic::saml {
namespace {

using crypto::xmlsec::text_of;
using tree::kAssertionNs;
using tree::kProtocolNs;

constexpr std::string_view kVerifierDsigNs = "http://www.w3.org/2000/09/xmldsig#";
// Used in two roles: as the value of an Algorithm attribute and as the namespace of
// InclusiveNamespaces.
constexpr std::string_view kVerifierExcC14n = "http://www.w3.org/2001/10/xml-exc-c14n#";
constexpr std::string_view kVerifierEnveloped =
    "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
constexpr std::string_view kVerifierXmlNs = "http://www.w3.org/XML/1998/namespace";

// Where each XML-DSig element other than Signature may stand: its local name and its parent's.
// KeyInfo's content is only placed here, never read: the trusted keys are the provider's own.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kVerifierDsigPlaces = {{
    {"SignedInfo", "Signature"},
    {"SignatureValue", "Signature"},
    {"KeyInfo", "Signature"},
    {"CanonicalizationMethod", "SignedInfo"},
    {"SignatureMethod", "SignedInfo"},
    {"Reference", "SignedInfo"},
    {"Transforms", "Reference"},
    {"DigestMethod", "Reference"},
    {"DigestValue", "Reference"},
    {"Transform", "Transforms"},
    {"KeyName", "KeyInfo"},
    {"KeyValue", "KeyInfo"},
    {"X509Data", "KeyInfo"},
    {"RSAKeyValue", "KeyValue"},
    {"Modulus", "RSAKeyValue"},
    {"Exponent", "RSAKeyValue"},
    {"X509Certificate", "X509Data"},
    {"X509SubjectName", "X509Data"},
    {"X509SKI", "X509Data"},
    {"X509CRL", "X509Data"},
    {"X509IssuerSerial", "X509Data"},
    {"X509IssuerName", "X509IssuerSerial"},
    {"X509SerialNumber", "X509IssuerSerial"},
}};

std::unexpected<SamlError> verifier_fail(SamlErrorKind kind) {
  return std::unexpected(SamlError::of(kind));
}
std::unexpected<SamlError> verifier_fail(SamlErrorKind kind, std::string detail) {
  return std::unexpected(SamlError::with(kind, std::move(detail)));
}

// A missing attribute counts as not allowed, and the match is exact, case included.
template <std::size_t N>
bool verifier_allowed(const std::array<std::string_view, N>& list,
                      const std::optional<std::string>& value) {
  return value && std::find(list.begin(), list.end(), *value) != list.end();
}

bool verifier_is_dsig(const xmlNode* node, std::string_view local) {
  return tree::is_element(node, kVerifierDsigNs, local);
}

// True whatever the local name, so an element of this namespace that the table does not list still
// reaches the placement check and is refused there.
bool verifier_in_dsig_namespace(const xmlNode* node) {
  return node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         text_of(node->ns->href) == kVerifierDsigNs;
}

// The next node after `node` in document order within `top`'s subtree, or null.
const xmlNode* verifier_next(const xmlNode* node, const xmlNode* top) {
  // Only elements are entered. In libxml2 the children of an entity reference point to the
  // entity's declaration, and climbing from there by parent would not lead back to `top`.
  if (node->type == XML_ELEMENT_NODE && node->children != nullptr) return node->children;
  // Climbs until an ancestor has a next sibling, and stops at `top` before looking at its
  // siblings. With top holding a and c, and a holding b, the order is top, a, b, c, null: from b
  // the climb reaches a, whose next is c.
  while (node != top) {
    if (node->next != nullptr) return node->next;
    node = node->parent;
  }
  return nullptr;
}

// Text and comments are left out, so white space between elements does not disturb the structure
// checks built on this list.
std::vector<const xmlNode*> verifier_element_children(const xmlNode* element) {
  std::vector<const xmlNode*> children;
  for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) children.push_back(child);
  }
  return children;
}

bool verifier_has_element_child(const xmlNode* element) {
  return !verifier_element_children(element).empty();
}

// The element children are exactly the named ds: elements, in this order.
bool verifier_children_are(const xmlNode* element, std::initializer_list<std::string_view> names) {
  const auto children = verifier_element_children(element);
  // Equal sizes keep the index below within range, and make an extra or missing child a mismatch
  // even when the other names fit.
  if (children.size() != names.size()) return false;
  std::size_t at = 0;
  for (std::string_view name : names) {
    if (!verifier_is_dsig(children[at++], name)) return false;
  }
  return true;
}

// libxml2 keeps an attribute's value as a list of child nodes, so the parts are joined. An empty
// attribute has no parts and gives "", which is_ascii_ncname then refuses as an ID.
std::string verifier_attribute_value(const xmlAttr* attr) {
  std::string value;
  for (const xmlNode* part = attr->children; part != nullptr; part = part->next) {
    value += text_of(part->content);
  }
  return value;
}

// The prefix list of exclusive canonicalisation, the only foreign element a signature may hold.
bool verifier_is_inclusive_namespaces(const xmlNode* node) {
  if (!tree::is_element(node, kVerifierExcC14n, "InclusiveNamespaces")) return false;
  const xmlNode* parent = node->parent;
  if (!verifier_is_dsig(parent, "CanonicalizationMethod") && !verifier_is_dsig(parent, "Transform"))
    return false;
  // The parent must itself name exclusive canonicalisation: the same element under the
  // enveloped-signature Transform is refused.
  return tree::xml_attribute(parent, "Algorithm") == kVerifierExcC14n &&
         !verifier_has_element_child(node);
}

// `max_children` is 0 for the enveloped transform and 1 for canonicalisation; whatever children
// there are must be InclusiveNamespaces. With no children the last test holds by itself.
bool verifier_is_transform(const xmlNode* node, std::string_view algorithm,
                           std::size_t max_children) {
  if (!verifier_is_dsig(node, "Transform") || tree::xml_attribute(node, "Algorithm") != algorithm) {
    return false;
  }
  const auto children = verifier_element_children(node);
  return children.size() <= max_children &&
         std::all_of(children.begin(), children.end(), verifier_is_inclusive_namespaces);
}

// The nodes are borrowed from the parsed document and die with it. The IDs are copies, so they can
// still be compared once that document is gone.
struct VerifierShape {
  const xmlNode* response = nullptr;
  const xmlNode* assertion = nullptr;
  std::string response_id;
  std::string assertion_id;
};

// Step by step, as the first fault found is the one reported: IDs, then encryption, then the
// number and place of Assertions.
std::expected<VerifierShape, SamlError> verifier_check_shape(const xmlNode* root) {
  if (!tree::is_element(root, kProtocolNs, "Response")) {
    return verifier_fail(SamlErrorKind::Xml, "root element is not a SAML Response");
  }
  std::unordered_set<std::string> seen_ids;
  // Held back until the walk ends, so that an ID fault wins over the other two wherever it stands:
  // an EncryptedAssertion followed by two equal IDs is reported as a duplicate ID.
  std::optional<SamlError> id_fault;
  bool encrypted = false;
  std::size_t assertions = 0;
  const xmlNode* assertion = nullptr;
  for (const xmlNode* node = root; node != nullptr; node = verifier_next(node, root)) {
    if (node->type != XML_ELEMENT_NODE) continue;
    const std::string_view local = text_of(node->name);
    // Both names are matched without regard to namespace, so an Assertion from a foreign namespace
    // counts too and makes the total 2 beside a real one.
    if (local == "EncryptedAssertion") encrypted = true;
    if (local == "Assertion") {
      ++assertions;
      assertion = node;
    }
    for (const xmlAttr* attr = node->properties; attr != nullptr && !id_fault; attr = attr->next) {
      const std::string_view name = text_of(attr->name);
      // A plain ID attribute has no namespace, so a prefixed one is never collected: it is either
      // a fault or skipped. The name id in the xml namespace meets the first test; xml:ID, or any
      // other prefix with id in any case, meets the second.
      if (attr->ns != nullptr) {
        if (text_of(attr->ns->href) == kVerifierXmlNs && name == "id") {
          id_fault = SamlError::with(SamlErrorKind::Xml, "xml:id attribute");
        } else if (name.size() == 2 && (name[0] == 'i' || name[0] == 'I') &&
                   (name[1] == 'd' || name[1] == 'D')) {
          id_fault = SamlError::with(SamlErrorKind::Xml, "namespaced ID attribute");
        }
        continue;
      }
      if (name != "ID") continue;
      std::string value = verifier_attribute_value(attr);
      if (!is_ascii_ncname(value)) {
        // The insertion reports false when the value was already there, on whichever element it
        // was first seen.
        id_fault = SamlError::with(SamlErrorKind::Xml, "ID value is not an NCName");
      } else if (!seen_ids.insert(std::move(value)).second) {
        id_fault = SamlError::of(SamlErrorKind::DuplicateId);
      }
    }
  }
  if (id_fault) return std::unexpected(std::move(*id_fault));
  if (encrypted) return verifier_fail(SamlErrorKind::EncryptedAssertion);
  // None at all is refused just as two are. With exactly one, `assertion` points to it.
  if (assertions != 1) return verifier_fail(SamlErrorKind::AssertionCount);
  // The namespace is looked at only here, after the count by local name. An Assertion nested
  // deeper, such as one inside an extension element, fails the parent test.
  if (!tree::is_element(assertion, kAssertionNs, "Assertion") || assertion->parent != root) {
    return verifier_fail(SamlErrorKind::Xml, "assertion is not a direct child of the Response");
  }
  VerifierShape shape{.response = root, .assertion = assertion};
  // The walk has already found every ID to be a bare name and unique, so only presence is left to
  // test. The two IDs therefore differ, and a reference can name only one of them.
  auto response_id = tree::xml_attribute(root, "ID");
  if (!response_id) return verifier_fail(SamlErrorKind::Xml, "Response has no ID");
  auto assertion_id = tree::xml_attribute(assertion, "ID");
  if (!assertion_id) return verifier_fail(SamlErrorKind::Xml, "Assertion has no ID");
  shape.response_id = std::move(*response_id);
  shape.assertion_id = std::move(*assertion_id);
  return shape;
}

// Checks the layout and algorithms of one Signature, without computing a digest or signature
// value. `signed_id` is the ID of the element the Signature stands in. Each level's children are
// matched by name before they are indexed, so a step must not move ahead of the structure test it
// rests on.
std::expected<void, SamlError> verifier_check_signature(const xmlNode* signature,
                                                        const std::string& signed_id) {
  // The child lists used below skip these nodes silently, and a comment within a value splits its
  // text into separate nodes, so they are refused first.
  for (const xmlNode* node = signature; node != nullptr; node = verifier_next(node, signature)) {
    if (node->type == XML_COMMENT_NODE || node->type == XML_PI_NODE) {
      return verifier_fail(SamlErrorKind::Signature,
                           "comment or processing instruction in a signature");
    }
  }
  // KeyInfo may be absent but must otherwise come last; an Object element or a second SignedInfo
  // fits neither form.
  if (!verifier_children_are(signature, {"SignedInfo", "SignatureValue"}) &&
      !verifier_children_are(signature, {"SignedInfo", "SignatureValue", "KeyInfo"})) {
    return verifier_fail(SamlErrorKind::Signature, "unexpected signature structure");
  }
  const auto parts = verifier_element_children(signature);
  // Both accepted forms start with these two, so the indexes hold with or without KeyInfo.
  const xmlNode* signed_info = parts[0];
  const xmlNode* signature_value = parts[1];
  if (!verifier_children_are(signed_info,
                             {"CanonicalizationMethod", "SignatureMethod", "Reference"})) {
    return verifier_fail(SamlErrorKind::Signature, "SignedInfo must hold one Reference");
  }
  const auto info = verifier_element_children(signed_info);
  const xmlNode* canonicalization = info[0];
  const xmlNode* method = info[1];
  const xmlNode* reference = info[2];

  const auto c14n_children = verifier_element_children(canonicalization);
  // The URI is compared whole, so the variant that keeps comments, which ends in WithComments, is
  // refused. At most one prefix list may stand inside.
  if (tree::xml_attribute(canonicalization, "Algorithm") != kVerifierExcC14n ||
      c14n_children.size() > 1 ||
      !std::all_of(c14n_children.begin(), c14n_children.end(), verifier_is_inclusive_namespaces)) {
    return verifier_fail(SamlErrorKind::Algorithm, "canonicalization method");
  }
  // A method with parameters is refused along with an unlisted one: an HMACOutputLength child, for
  // example, fails the second test.
  if (!verifier_allowed(crypto::xmlsec::kAllowedSignatureMethods, tree::xml_attribute(method, "Algorithm")) ||
      verifier_has_element_child(method)) {
    return verifier_fail(SamlErrorKind::Algorithm, "signature method");
  }

  const auto uri = tree::xml_attribute(reference, "URI");
  if (!uri) return verifier_fail(SamlErrorKind::Signature, "reference has no URI");
  // The empty test comes first because front() needs a character. An empty URI would refer to the
  // whole document instead of naming an element by ID.
  if (uri->empty() || uri->front() != '#') {
    return verifier_fail(SamlErrorKind::Signature, "reference URI is not a same-document fragment");
  }
  // A view into `uri`, which must stay alive while it is used. "#_a1" gives "_a1"; an XPointer
  // form such as "#xpointer(/)" fails the name test on its brackets.
  const std::string_view fragment = std::string_view(*uri).substr(1);
  if (!is_ascii_ncname(fragment)) {
    return verifier_fail(SamlErrorKind::Signature, "reference URI fragment is not a bare name");
  }
  // The reference must name the parent of this very Signature: one that stands in the Response but
  // refers to the Assertion's ID is refused.
  if (fragment != signed_id) {
    return verifier_fail(SamlErrorKind::Signature, "reference does not name the signed element");
  }

  if (!verifier_children_are(reference, {"Transforms", "DigestMethod", "DigestValue"})) {
    return verifier_fail(SamlErrorKind::Signature, "unexpected Reference structure");
  }
  const auto ref_parts = verifier_element_children(reference);
  const xmlNode* transforms = ref_parts[0];
  const xmlNode* digest_method = ref_parts[1];
  const xmlNode* digest_value = ref_parts[2];
  if (!verifier_allowed(crypto::xmlsec::kAllowedDigestMethods, tree::xml_attribute(digest_method, "Algorithm")) ||
      verifier_has_element_child(digest_method)) {
    return verifier_fail(SamlErrorKind::Algorithm, "digest method");
  }
  // Two chains pass: the enveloped transform alone, or followed by exclusive canonicalisation. The
  // reverse order, a repeat or a third transform fails. The size is tested before each index, so
  // an empty Transforms is refused without reading chain[0].
  const auto chain = verifier_element_children(transforms);
  const bool chain_allowed =
      (chain.size() == 1 && verifier_is_transform(chain[0], kVerifierEnveloped, 0)) ||
      (chain.size() == 2 && verifier_is_transform(chain[0], kVerifierEnveloped, 0) &&
       verifier_is_transform(chain[1], kVerifierExcC14n, 1));
  if (!chain_allowed) return verifier_fail(SamlErrorKind::Algorithm, "reference transform");
  // Both values may hold text only; whether that text is right is left to the library.
  if (verifier_has_element_child(digest_value) || verifier_has_element_child(signature_value)) {
    return verifier_fail(SamlErrorKind::Signature, "unexpected signature value structure");
  }
  return {};
}

// Both flags may be true at once, as the Response and its Assertion can each carry a signature.
struct VerifierSigned {
  bool response = false;
  bool assertion = false;
};

// Finds every Signature in the document and pairs it with the element it must sign. Finding none
// is no error here: both flags stay false and verify() decides.
std::expected<VerifierSigned, SamlError> verifier_check_signatures(const VerifierShape& shape) {
  VerifierSigned flags;
  const xmlNode* root = shape.response;
  for (const xmlNode* node = root; node != nullptr; node = verifier_next(node, root)) {
    if (!verifier_is_dsig(node, "Signature")) continue;
    bool* flag = nullptr;
    const std::string* signed_id = nullptr;
    // The direct parent decides, compared by pointer, so the shape must come from the tree being
    // walked. A Signature any deeper, or inside another Signature, is refused.
    if (node->parent == shape.response) {
      flag = &flags.response;
      signed_id = &shape.response_id;
    } else if (node->parent == shape.assertion) {
      flag = &flags.assertion;
      signed_id = &shape.assertion_id;
    } else {
      return verifier_fail(SamlErrorKind::Signature, "signature in an unexpected place");
    }
    // The flag is set before the content is checked, so a second Signature under the same parent
    // is refused here whatever it holds.
    if (*flag) {
      return verifier_fail(SamlErrorKind::Signature, "more than one signature on one element");
    }
    *flag = true;
    if (auto checked = verifier_check_signature(node, *signed_id); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  return flags;
}

// Starts at the parent, so a Signature is not inside itself, and ends at the document node, which
// is not an element.
bool verifier_inside_signature(const xmlNode* node) {
  for (const xmlNode* up = node->parent; up != nullptr && up->type == XML_ELEMENT_NODE;
       up = up->parent) {
    if (verifier_is_dsig(up, "Signature")) return true;
  }
  return false;
}

// Each name stands once in the table, so the first match decides. X509Certificate directly under
// KeyInfo is refused, and so is a name the table lacks, such as Object.
bool verifier_in_its_place(const xmlNode* node) {
  const std::string_view local = text_of(node->name);
  for (const auto& [name, parent] : kVerifierDsigPlaces) {
    if (name == local) return verifier_is_dsig(node->parent, parent);
  }
  return false;
}

// Covers the whole document, not just the signatures: a KeyInfo placed elsewhere in the Assertion
// is refused as well. Signature elements are skipped because verifier_check_signatures has already
// placed them.
std::expected<void, SamlError> verifier_check_placement(const xmlNode* root) {
  for (const xmlNode* node = root; node != nullptr; node = verifier_next(node, root)) {
    if (node->type != XML_ELEMENT_NODE || verifier_is_dsig(node, "Signature")) continue;
    if (verifier_in_dsig_namespace(node)) {
      if (!verifier_in_its_place(node)) {
        return verifier_fail(SamlErrorKind::Signature, "XML-DSig element in an unexpected place");
      }
    } else if (verifier_inside_signature(node) && !verifier_is_inclusive_namespaces(node)) {
      return verifier_fail(SamlErrorKind::Signature, "foreign element inside a signature");
    }
  }
  return {};
}

// What the library verified must be the Response and Assertion pre-checked, nothing slipped in.
std::expected<VerifiedSamlResponse, SamlError> verifier_check_output(std::string verified,
                                                                     std::string_view received,
                                                                     const VerifierShape& shape,
                                                                     const VerifierSigned& flags) {
  // The library's output is new text, so it passes the same pre-check as the received text. `doc`
  // owns the nodes used below and must live until the Assertion has been written out.
  auto doc = precheck_saml_xml(verified);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const xmlNode* root = doc->root();
  std::size_t assertions = 0;
  const xmlNode* assertion = nullptr;
  // Counts by local name alone, as the shape check does, so that both passes mean the same by one
  // Assertion.
  for (const xmlNode* node = root; node != nullptr; node = verifier_next(node, root)) {
    if (node->type == XML_ELEMENT_NODE && text_of(node->name) == "Assertion") {
      ++assertions;
      assertion = node;
    }
  }
  if (assertions != 1) {
    return verifier_fail(SamlErrorKind::Signature,
                         "verified element does not hold exactly one assertion");
  }
  // A missing ID compares unequal to the expected text, so it is refused too.
  if (!tree::is_element(assertion, kAssertionNs, "Assertion") ||
      tree::xml_attribute(assertion, "ID") != shape.assertion_id) {
    return verifier_fail(SamlErrorKind::Signature, "verified assertion is not the one pre-checked");
  }
  VerifiedSamlResponse result;
  result.response_signed = flags.response;
  // A signed Response takes precedence, even when the Assertion is signed as well: the output must
  // then be the Response with the Assertion directly under it. Otherwise the output must be the
  // Assertion alone, as the root.
  if (flags.response) {
    if (!tree::is_element(root, kProtocolNs, "Response") ||
        tree::xml_attribute(root, "ID") != shape.response_id || assertion->parent != root) {
      return verifier_fail(SamlErrorKind::Signature, "verified element is not the Response");
    }
  } else if (assertion != root) {
    return verifier_fail(SamlErrorKind::Signature, "verified element is not the Assertion");
  }
  // The empty list makes the Assertion declare all bindings in scope, also those it took from the
  // Response, so a prefix declared only on the Response still resolves in the separate text.
  serialize_verified_element(assertion, {}, result.assertion_xml);
  result.document_xml = flags.response ? std::move(verified) : std::string(received);
  return result;
}

}  // namespace

std::expected<VerifiedSamlResponse, SamlError> XmlsecSignatureVerifier::verify(
    std::string_view xml, std::span<const ParsedSamlCertificate> certificates) const {
  // Declared outside the block so that the IDs and flags remain for the output check.
  VerifierShape shape;
  VerifierSigned flags;
  {
    auto doc = precheck_saml_xml(xml);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto checked_shape = verifier_check_shape(doc->root());
    if (!checked_shape) return std::unexpected(std::move(checked_shape.error()));
    shape = std::move(*checked_shape);
    auto checked_flags = verifier_check_signatures(shape);
    if (!checked_flags) return std::unexpected(std::move(checked_flags.error()));
    flags = *checked_flags;
    // Comes after the signature checks, so a refused transform is reported as an algorithm fault
    // before any misplaced element is looked for.
    if (auto placed = verifier_check_placement(shape.response); !placed) {
      return std::unexpected(std::move(placed.error()));
    }
    // The tree goes before the library parses the text again; the node pointers with it.
    shape.response = nullptr;
    shape.assertion = nullptr;
  }
  // One signature is enough, on either element.
  if (!flags.response && !flags.assertion) {
    return verifier_fail(SamlErrorKind::Signature,
                         "neither the Response nor the Assertion is signed");
  }
  // Tested after the document's own faults, so a malformed Response is reported as such even when
  // the provider has no certificate.
  if (certificates.empty()) return verifier_fail(SamlErrorKind::UnknownKey);

  std::vector<std::string> der;
  der.reserve(certificates.size());
  for (const ParsedSamlCertificate& certificate : certificates) der.push_back(certificate.der);
  // The library gets the received text itself, not a rewritten form of the tree checked above.
  auto verified = crypto::xmlsec::verify_and_reduce_signed_xml(xml, der);
  if (!verified) {
    // A duplicate ID found by the library is reported like one found by the shape check. Its other
    // errors become one general failure, and their detail is not passed on.
    if (verified.error().is(crypto::xmlsec::XmlSignatureError::Kind::XmlDuplicateIdAttribute)) {
      return verifier_fail(SamlErrorKind::DuplicateId);
    }
    return verifier_fail(SamlErrorKind::Signature, "signature verification failed");
  }
  // From here the shape serves for its IDs only; its node pointers are null.
  return verifier_check_output(std::move(*verified), xml, shape, flags);
}

std::shared_ptr<const SignatureVerifier> make_signature_verifier() {
  return std::make_shared<const XmlsecSignatureVerifier>();
}

}  // namespace quorvel::logic::saml
