// Proving that the bytes a signature covered are content of the received document, and cutting
// the document down to that content. xmlsec1 tells which element a reference names and which
// bytes it digested for it (the element after the enveloped-signature transform and
// canonicalisation); the digested bytes are matched node by node against the received tree, and
// everything no reference covered is removed, so what comes out holds only what was signed.
// Nodes are remembered by identity, never by value.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "crypto/xmlsec/errors.hpp"
#include "crypto/xmlsec/untrusted_xml.hpp"

namespace quorvel::crypto::xmlsec {

template <class T>
using XmlResult = std::expected<T, XmlSignatureFailure>;

// How the digested bytes were canonicalised. Inclusive canonical XML of a subtree writes onto its
// apex the xml:* attributes the apex inherits from its ancestors outside the subtree (version 1.1
// only xml:lang, xml:space and xml:base); exclusive canonical XML writes none.
enum class DigestCanonicalization { Exclusive, Inclusive, Inclusive11 };

struct VerifiedReference {
  std::string uri;        // as xmlsec1 stored it; empty when the reference had none
  std::string predigest;  // the bytes that were digested
  xmlNodePtr target;      // the element the URI names
  bool match_children;    // the digested bytes stand for the target's children, not the target
  DigestCanonicalization canonicalization = DigestCanonicalization::Exclusive;
};

// An attribute's local name and namespace URI (none without a namespace or without a URI).
struct AttributeIdentity {
  std::string name;
  std::optional<std::string> ns;
  bool operator==(const AttributeIdentity&) const = default;
};

// The digested bytes of one reference, parsed inside a wrapper element.
struct PredigestFragment {
  XmlDocument doc;
  std::vector<xmlNodePtr> top_nodes;    // the wrapper's significant children
  xmlNodePtr single_element = nullptr;  // the one top element that stands for the target
};

struct VerifiedContent {
  std::unordered_set<xmlNodePtr> kept_nodes;
  std::unordered_map<xmlNodePtr, std::vector<AttributeIdentity>> allowed_attributes;
  xmlNodePtr top_element = nullptr;
};

// Children in order, less white-space-only text and node kinds that carry no content.
std::vector<xmlNodePtr> significant_children(xmlNodePtr node);

// Whether `node` lies in the children tree below (or is) `start`: attributes, namespace nodes
// and the document node never do.
bool find_node_in_tree(xmlNodePtr start, xmlNodePtr node);

XmlResult<PredigestFragment> parse_predigest_fragment(xmlNodePtr target,
                                                      std::string_view predigest);
XmlResult<VerifiedContent> collect_verified_content(const XmlDocument& doc,
                                                    const std::vector<VerifiedReference>& refs);
// Makes `top_element` the root, declaring on it every binding it inherited from outside.
XmlResult<void> promote_verified_element(XmlDocument& doc, xmlNodePtr top_element);
// Removes every node and attribute below (and at) `root` that `content` does not hold.
XmlResult<void> prune_unverified_content(xmlNodePtr root, const VerifiedContent& content);
std::string serialize_document(xmlDocPtr doc);

}  // namespace quorvel::crypto::xmlsec
