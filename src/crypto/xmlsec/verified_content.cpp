#include "crypto/xmlsec/verified_content.hpp"

#include <libxml/xmlsave.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorvel::crypto::xmlsec {
namespace {

using Kind = XmlSignatureError::Kind;

XmlSignatureFailure fragment_invalid() {
  return XmlSignatureError::of(Kind::XmlPredigestFragmentInvalid);
}

// The next code point of UTF-8 text, or one byte as itself where the text is not UTF-8 (libxml2
// hands out only valid UTF-8, so that never decides anything).
char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  int extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  if (i + extra >= text.size()) {
    ++i;
    return lead;
  }
  char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += 1 + extra;
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_white_space_only(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_white_space(next_code_point(text, i))) return false;
  }
  return true;
}

std::string_view local_name(xmlNodePtr element) {
  std::string_view name = text_of(element->name);
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool element_names_match(xmlNodePtr a, xmlNodePtr b) {
  if (local_name(a) != local_name(b)) return false;
  if (a->ns == nullptr || b->ns == nullptr) return a->ns == nullptr && b->ns == nullptr;
  return text_of(a->ns->href) == text_of(b->ns->href);
}

AttributeIdentity attribute_identity(xmlAttrPtr attr) {
  AttributeIdentity identity{std::string(text_of(attr->name)), std::nullopt};
  if (attr->ns != nullptr && attr->ns->href != nullptr)
    identity.ns = std::string(text_of(attr->ns->href));
  return identity;
}

bool has_identity(xmlAttrPtr attr, const AttributeIdentity& identity) {
  if (text_of(attr->name) != identity.name) return false;
  const bool has_ns = attr->ns != nullptr && attr->ns->href != nullptr;
  if (!identity.ns) return !has_ns;
  return has_ns && text_of(attr->ns->href) == *identity.ns;
}

xmlAttrPtr find_attribute_by_identity(xmlNodePtr element, const AttributeIdentity& identity) {
  for (xmlAttrPtr attr = element->properties; attr != nullptr; attr = attr->next) {
    if (has_identity(attr, identity)) return attr;
  }
  return nullptr;
}

std::optional<std::string> attribute_value_by_identity(xmlNodePtr element,
                                                       const AttributeIdentity& identity) {
  xmlAttrPtr attr = find_attribute_by_identity(element, identity);
  if (attr == nullptr) return std::nullopt;
  xmlChar* content = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(attr));
  std::string value(text_of(content));
  xmlFree(content);
  return value;
}

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// Whether canonicalisation of that kind writes the attribute, when inherited, onto the apex of
// the subtree it canonicalises.
bool imports_when_inherited(DigestCanonicalization canonicalization,
                            const AttributeIdentity& identity) {
  if (identity.ns != kXmlNamespace) return false;
  switch (canonicalization) {
    case DigestCanonicalization::Inclusive:
      return true;
    case DigestCanonicalization::Inclusive11:
      return identity.name == "lang" || identity.name == "space" || identity.name == "base";
    case DigestCanonicalization::Exclusive:
      break;
  }
  return false;
}

// The value `element` inherits: that of its nearest ancestor element carrying the attribute.
std::optional<std::string> inherited_value(xmlNodePtr element, const AttributeIdentity& identity) {
  for (xmlNodePtr at = element->parent; at != nullptr && at->type == XML_ELEMENT_NODE;
       at = at->parent) {
    if (auto value = attribute_value_by_identity(at, identity)) return value;
  }
  return std::nullopt;
}

bool is_text_like(xmlNodePtr node) {
  return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE;
}

// The matching of fragment nodes against source nodes. Whether a fragment node matches a source
// node never depends on what was matched before, so for each fragment node the earliest source
// node that matches it is the one a full backtracking search would settle on; the search is
// therefore a forward scan per sibling list, run on an explicit stack (no recursion per sibling
// or per level), and what a failed attempt recorded is taken back from an undo log instead of
// working on copies of the sets. Cost: linear in the nodes compared.
class ContentMatcher {
 public:
  explicit ContentMatcher(VerifiedContent& content) : content_(content) {}

  // `fragment` is the apex of what was digested, canonicalised as `canonicalization` says.
  bool match_node(xmlNodePtr fragment, xmlNodePtr source, DigestCanonicalization canonicalization) {
    const std::size_t start = log_.size();
    if (!match_shallow(fragment, source, canonicalization)) return false;
    if (fragment->type != XML_ELEMENT_NODE) return true;
    return match_sequences({significant_children(source), significant_children(fragment)}, start);
  }

  bool match_child_sequence(std::vector<xmlNodePtr> source, std::vector<xmlNodePtr> fragment) {
    return match_sequences({std::move(source), std::move(fragment)}, log_.size());
  }

 private:
  enum class Change { Kept, AllowedEntry, AllowedIdentity };
  struct LogEntry {
    Change change;
    xmlNodePtr node;
  };
  struct Frame {
    std::vector<xmlNodePtr> source;
    std::vector<xmlNodePtr> fragment;
    std::size_t i = 0;          // next source position to try
    std::size_t j = 0;          // fragment position being matched
    std::size_t candidate = 0;  // source position whose children are being matched
    std::size_t candidate_mark = 0;
  };

  void keep(xmlNodePtr node) {
    if (content_.kept_nodes.insert(node).second) log_.push_back({Change::Kept, node});
  }

  std::vector<AttributeIdentity>& allowed_entry(xmlNodePtr node) {
    auto [it, added] = content_.allowed_attributes.try_emplace(node);
    if (added) log_.push_back({Change::AllowedEntry, node});
    return it->second;
  }

  void rollback(std::size_t mark) {
    while (log_.size() > mark) {
      const LogEntry entry = log_.back();
      log_.pop_back();
      switch (entry.change) {
        case Change::Kept:
          content_.kept_nodes.erase(entry.node);
          break;
        case Change::AllowedEntry:
          content_.allowed_attributes.erase(entry.node);
          break;
        case Change::AllowedIdentity:
          content_.allowed_attributes[entry.node].pop_back();
          break;
      }
    }
  }

  // The node itself (names and attributes, or content), without its children; records it only
  // when it matches. Only the apex of the digested content (`apex` other than exclusive) may show
  // an attribute that the source element does not carry: an xml:* attribute that inclusive
  // canonicalisation brought in from the element's ancestors, with the value the nearest of them
  // gives it.
  bool match_shallow(xmlNodePtr f, xmlNodePtr n,
                     DigestCanonicalization apex = DigestCanonicalization::Exclusive) {
    switch (f->type) {
      case XML_ELEMENT_NODE: {
        if (n->type != XML_ELEMENT_NODE || !element_names_match(f, n)) return false;
        std::vector<AttributeIdentity> carried;
        for (xmlAttrPtr attr = f->properties; attr != nullptr; attr = attr->next) {
          AttributeIdentity identity = attribute_identity(attr);
          const auto shown = attribute_value_by_identity(f, identity);
          const auto own = attribute_value_by_identity(n, identity);
          if (shown == own) {
            carried.push_back(std::move(identity));
            continue;
          }
          if (own || !imports_when_inherited(apex, identity) ||
              inherited_value(n, identity) != shown) {
            return false;
          }
        }
        auto& entry = allowed_entry(n);
        for (AttributeIdentity& identity : carried) {
          if (std::find(entry.begin(), entry.end(), identity) == entry.end()) {
            entry.push_back(std::move(identity));
            log_.push_back({Change::AllowedIdentity, n});
          }
        }
        keep(n);
        return true;
      }
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        if (!is_text_like(n) || text_of(f->content) != text_of(n->content)) return false;
        keep(n);
        return true;
      case XML_PI_NODE:
        if (n->type != XML_PI_NODE || text_of(f->name) != text_of(n->name) ||
            text_of(f->content) != text_of(n->content)) {
          return false;
        }
        keep(n);
        return true;
      case XML_COMMENT_NODE:
        if (n->type != XML_COMMENT_NODE || text_of(f->content) != text_of(n->content)) return false;
        keep(n);
        return true;
      default:
        return false;
    }
  }

  // Fragment sequence as an ordered subsequence of the source sequence, descending into each
  // matched element; on failure everything recorded since `start` is taken back.
  bool match_sequences(Frame first, std::size_t start) {
    std::vector<Frame> stack;
    stack.push_back(std::move(first));
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.j == top.fragment.size()) {
        stack.pop_back();
        if (stack.empty()) return true;
        Frame& parent = stack.back();
        parent.i = parent.candidate + 1;
        ++parent.j;
        continue;
      }
      bool moved = false;
      while (top.i < top.source.size()) {
        xmlNodePtr f = top.fragment[top.j];
        xmlNodePtr n = top.source[top.i];
        const std::size_t mark = log_.size();
        if (!match_shallow(f, n)) {
          ++top.i;
          continue;
        }
        moved = true;
        if (f->type == XML_ELEMENT_NODE) {
          top.candidate = top.i;
          top.candidate_mark = mark;
          Frame children{significant_children(n), significant_children(f)};
          stack.push_back(std::move(children));  // `top` is not used after this
        } else {
          ++top.i;
          ++top.j;
        }
        break;
      }
      if (moved) continue;
      // No source node left for this fragment node: the element whose children these are does
      // not match where it was tried.
      stack.pop_back();
      if (stack.empty()) {
        rollback(start);
        return false;
      }
      Frame& parent = stack.back();
      rollback(parent.candidate_mark);
      parent.i = parent.candidate + 1;
    }
    return true;
  }

  VerifiedContent& content_;
  std::vector<LogEntry> log_;
};

// The verified elements that no other verified element contains, in document order.
std::vector<xmlNodePtr> find_top_verified_elements(xmlNodePtr root,
                                                   const std::unordered_set<xmlNodePtr>& kept) {
  std::vector<xmlNodePtr> found;
  std::vector<xmlNodePtr> pending{root};
  while (!pending.empty()) {
    xmlNodePtr element = pending.back();
    pending.pop_back();
    if (kept.contains(element)) {
      found.push_back(element);
      continue;
    }
    std::vector<xmlNodePtr> children;
    for (xmlNodePtr child = element->children; child != nullptr; child = child->next) {
      if (child->type == XML_ELEMENT_NODE) children.push_back(child);
    }
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return found;
}

}  // namespace

std::vector<xmlNodePtr> significant_children(xmlNodePtr node) {
  std::vector<xmlNodePtr> children;
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    switch (child->type) {
      case XML_ELEMENT_NODE:
      case XML_CDATA_SECTION_NODE:
      case XML_PI_NODE:
      case XML_COMMENT_NODE:
        children.push_back(child);
        break;
      case XML_TEXT_NODE:
        if (!is_white_space_only(text_of(child->content))) children.push_back(child);
        break;
      default:
        break;
    }
  }
  return children;
}

// The parent links of a linked node lead through exactly the children lists a depth-first search
// from `start` would walk, so following them answers the same in the depth of the node instead of
// the size of the tree.
bool find_node_in_tree(xmlNodePtr start, xmlNodePtr node) {
  if (start == nullptr || node == nullptr) return false;
  switch (node->type) {
    case XML_ATTRIBUTE_NODE:
    case XML_NAMESPACE_DECL:
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE:
      return false;
    default:
      break;
  }
  for (xmlNodePtr at = node; at != nullptr; at = at->parent) {
    if (at == start) return true;
    if (at->type == XML_DOCUMENT_NODE || at->type == XML_ATTRIBUTE_NODE) return false;
  }
  return false;
}

XmlResult<PredigestFragment> parse_predigest_fragment(xmlNodePtr target,
                                                      std::string_view predigest) {
  std::string text;
  text.reserve(predigest.size() + 40);
  text.append("<ortvane-fragment>").append(predigest).append("</ortvane-fragment>");
  auto parsed = parse_untrusted_xml(text);
  if (!parsed) {
    return std::unexpected(parsed.error() == UntrustedXmlRefusal::TooLarge
                               ? XmlParseFailure::DocumentTooLarge
                               : XmlParseFailure::NullPointer);
  }
  PredigestFragment fragment{std::move(*parsed), {}, nullptr};
  xmlNodePtr wrapper = fragment.doc.root();
  if (wrapper == nullptr)
    return std::unexpected(XmlSignatureError::of(Kind::XmlMissingRootElement));
  fragment.top_nodes = significant_children(wrapper);
  if (fragment.top_nodes.empty()) return std::unexpected(fragment_invalid());
  xmlNodePtr only = fragment.top_nodes.size() == 1 ? fragment.top_nodes.front() : nullptr;
  if (only != nullptr && only->type == XML_ELEMENT_NODE && target != nullptr &&
      target->type == XML_ELEMENT_NODE && element_names_match(target, only)) {
    fragment.single_element = only;
  }
  return fragment;
}

XmlResult<VerifiedContent> collect_verified_content(const XmlDocument& doc,
                                                    const std::vector<VerifiedReference>& refs) {
  VerifiedContent content;
  ContentMatcher matcher(content);
  for (const auto& ref : refs) {
    auto fragment = parse_predigest_fragment(ref.target, ref.predigest);
    if (!fragment) return std::unexpected(std::move(fragment.error()));
    const auto unresolved = [&] {
      return XmlSignatureFailure(XmlSignatureError::of(Kind::XmlReferenceResolutionError, ref.uri));
    };
    if (ref.match_children) {
      if (!matcher.match_child_sequence(significant_children(ref.target), fragment->top_nodes)) {
        return std::unexpected(unresolved());
      }
      content.kept_nodes.insert(ref.target);
      content.allowed_attributes.try_emplace(ref.target);
    } else {
      if (fragment->single_element == nullptr) return std::unexpected(fragment_invalid());
      if (!matcher.match_node(fragment->single_element, ref.target, ref.canonicalization)) {
        return std::unexpected(unresolved());
      }
    }
  }
  if (content.kept_nodes.empty()) return std::unexpected(fragment_invalid());
  xmlNodePtr root = doc.root();
  if (root == nullptr) return std::unexpected(XmlSignatureError::of(Kind::XmlMissingRootElement));
  auto tops = find_top_verified_elements(root, content.kept_nodes);
  if (tops.size() != 1) return std::unexpected(fragment_invalid());
  content.top_element = tops.front();
  return content;
}

XmlResult<void> promote_verified_element(XmlDocument& doc, xmlNodePtr top_element) {
  xmlNodePtr root = doc.root();
  if (root == nullptr) return std::unexpected(XmlSignatureError::of(Kind::XmlMissingRootElement));
  if (top_element == root) return {};
  if (!find_node_in_tree(root, top_element)) return std::unexpected(fragment_invalid());

  std::vector<std::pair<std::string, std::string>> inherited;  // (prefix or "", URI)
  if (xmlNsPtr* in_scope = xmlGetNsList(doc.get(), top_element); in_scope != nullptr) {
    for (xmlNsPtr* ns = in_scope; *ns != nullptr; ++ns) {
      std::string_view href = text_of((*ns)->href);
      std::string_view prefix = text_of((*ns)->prefix);
      if (href.empty() || prefix == "xml" || prefix == "xmlns") continue;
      inherited.emplace_back(prefix, href);
    }
    xmlFree(in_scope);
  }

  xmlUnlinkNode(top_element);
  std::vector<std::string> declared;
  for (xmlNsPtr ns = top_element->nsDef; ns != nullptr; ns = ns->next) {
    declared.emplace_back(text_of(ns->prefix));
  }
  for (const auto& [prefix, href] : inherited) {
    if (std::find(declared.begin(), declared.end(), prefix) != declared.end()) continue;
    declared.push_back(prefix);
    const auto* prefix_arg =
        prefix.empty() ? nullptr : reinterpret_cast<const xmlChar*>(prefix.c_str());
    if (xmlNewNs(top_element, reinterpret_cast<const xmlChar*>(href.c_str()), prefix_arg) ==
        nullptr) {
      // The unlinked element must not be lost with its subtree still in use.
      doc.keep_detached(top_element);
      return std::unexpected(
          XmlSignatureError::of(Kind::XmlNamespaceDeclarationError, "xmlNewNs returned NULL"));
    }
  }
  // The old root, and all of it outside the promoted element, leaves the document; the promoted
  // element's nodes may still point at its namespace declarations, so it lives as long as the
  // document does.
  if (xmlNodePtr old_root = xmlDocSetRootElement(doc.get(), top_element); old_root != nullptr) {
    doc.keep_detached(old_root);
  }
  return {};
}

XmlResult<void> prune_unverified_content(xmlNodePtr root, const VerifiedContent& content) {
  struct Visit {
    xmlNodePtr node;
    xmlNodePtr next_child;
  };
  // Post-order on an explicit stack: a node is judged after all of its children, and each next
  // sibling is taken before the node before it can be unlinked.
  std::vector<Visit> stack{{root, root->type == XML_ELEMENT_NODE ? root->children : nullptr}};
  while (!stack.empty()) {
    Visit& visit = stack.back();
    if (xmlNodePtr child = visit.next_child; child != nullptr) {
      visit.next_child = child->next;
      stack.push_back({child, child->type == XML_ELEMENT_NODE ? child->children : nullptr});
      continue;
    }
    xmlNodePtr node = visit.node;
    stack.pop_back();
    if (!content.kept_nodes.contains(node)) {
      xmlUnlinkNode(node);
      xmlFreeNode(node);
      continue;
    }
    if (node->type != XML_ELEMENT_NODE) continue;
    auto entry = content.allowed_attributes.find(node);
    if (entry == content.allowed_attributes.end()) continue;
    std::vector<AttributeIdentity> removed;
    for (xmlAttrPtr attr = node->properties; attr != nullptr; attr = attr->next) {
      AttributeIdentity identity = attribute_identity(attr);
      if (std::find(entry->second.begin(), entry->second.end(), identity) == entry->second.end()) {
        removed.push_back(std::move(identity));
      }
    }
    for (const auto& identity : removed) {
      xmlAttrPtr attr = find_attribute_by_identity(node, identity);
      if (attr == nullptr) continue;
      if (int status = xmlRemoveProp(attr); status != 0) {
        return std::unexpected(XmlSignatureError::of(
            Kind::XmlAttributeRemovalError,
            "libxml2 failed to remove property with status: " + std::to_string(status)));
      }
    }
  }
  return {};
}

std::string serialize_document(xmlDocPtr doc) {
  xmlBufferPtr buffer = xmlBufferCreate();
  if (buffer == nullptr) return {};
  if (xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", 0); save != nullptr) {
    xmlSaveDoc(save, doc);
    xmlSaveClose(save);
  }
  std::string text(text_of(xmlBufferContent(buffer)));
  xmlBufferFree(buffer);
  return text;
}

}  // namespace quorvel::crypto::xmlsec
