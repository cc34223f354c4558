// The one way received SAML text becomes a libxml2 tree, so that every check and xmlsec1 see the
// same tree. Strict: no recovery from malformed markup, no network, no entity substitution, no
// DTD loading or default attributes, and the parser's own size and depth limits left on. A
// document type declaration is refused outright, and so is a tree of more nodes than the limit
// (kMaxXmlNodes unless the caller's input is bounded otherwise). Only code that includes libxml2
// itself includes this header.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::crypto::xmlsec {

inline constexpr std::size_t kMaxXmlNodes = 100000;
// libxml2 takes a signed 32-bit length.
inline constexpr std::size_t kMaxXmlTextBytes = 2147483646;

// libxml2's unsigned-char text as text, and back.
inline std::string_view text_of(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}
inline const xmlChar* xml_text(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

enum class UntrustedXmlRefusal {
  TooLarge,       // longer than kMaxXmlTextBytes
  NotWellFormed,  // anything the parser refused, the nesting limit included
  Doctype,        // a document type declaration, internal or external
  TooManyNodes,
};

// A parsed document and the subtrees taken out of it whose nodes may still be referred to from
// inside it (a promoted element keeps pointing at namespace declarations of its old ancestors).
// Those are freed first, while the document's dictionary still lives, then the document.
class XmlDocument {
 public:
  explicit XmlDocument(xmlDocPtr doc) : doc_(doc) {}
  XmlDocument(XmlDocument&& other) noexcept;
  XmlDocument& operator=(XmlDocument&&) = delete;
  XmlDocument(const XmlDocument&) = delete;
  ~XmlDocument();

  xmlDocPtr get() const { return doc_; }
  xmlNodePtr root() const { return xmlDocGetRootElement(doc_); }
  // Keeps an unlinked subtree alive until the document goes.
  void keep_detached(xmlNodePtr subtree) { detached_.push_back(subtree); }

 private:
  xmlDocPtr doc_;
  std::vector<xmlNodePtr> detached_;
};

// `node_limit` none: no count is made (for input whose size is bounded before it gets here).
std::expected<XmlDocument, UntrustedXmlRefusal> parse_untrusted_xml(
    std::string_view text, std::optional<std::size_t> node_limit = kMaxXmlNodes);

}  // namespace quorvel::crypto::xmlsec
