/*
 * Vets SAML text before it is used and writes a chosen element back out as XML text.
 * precheck_saml_xml looks at the raw text first, then parses it, then walks the tree, and hands
 * over the document only when all three pass. serialize_verified_element goes the other way: it
 * passes each element's namespace bindings down to its children, so that a declaration is written
 * only where the scope changes. Both walks are loops rather than recursion, so deep nesting does
 * not use up the stack.
 */
#include "logic/identity/saml/xml/saml_xml.hpp"

#include <libxml/xmlmemory.h>

#include <utility>

namespace quorvel::logic::saml {
namespace {

using crypto::xmlsec::text_of;

// The xml prefix is bound to this URI by definition and needs no declaration.
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

SamlError xml_error(std::string detail) {
  return SamlError::with(SamlErrorKind::Xml, std::move(detail));
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A pseudo-attribute of the XML declaration, read as loosely as the declaration is checked: the
// first occurrence of the name, "=", then a quoted value or, unquoted, the rest of the body.
std::optional<std::string_view> pseudo_attribute(std::string_view body, std::string_view name) {
  std::size_t at = body.find(name);
  if (at == std::string_view::npos) return std::nullopt;
  at += name.size();
  while (at < body.size() && is_xml_space(body[at])) ++at;
  if (at >= body.size() || body[at] != '=') return std::nullopt;
  ++at;
  while (at < body.size() && is_xml_space(body[at])) ++at;
  if (at < body.size() && (body[at] == '"' || body[at] == '\'')) {
    // The value must close with the same quote that opened it. In the body ' version="1.0"' the
    // opening quote is at 9 and the closing one at 13, so the three characters from 10 are
    // returned.
    const std::size_t end = body.find(body[at], at + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return body.substr(at + 1, end - at - 1);
  }
  return body.substr(at);
}

std::optional<SamlError> check_declaration(std::string_view text) {
  constexpr std::string_view kOpen = "<?xml";
  // A declaration is optional, so text without one passes.
  if (!text.starts_with(kOpen)) return std::nullopt;
  const std::size_t close = text.find("?>", kOpen.size());
  if (close == std::string_view::npos) return xml_error("unterminated XML declaration");
  const std::string_view body = text.substr(kOpen.size(), close - kOpen.size());
  // A version that cannot be read is nullopt, which is unequal to "1.0" and so refused. An absent
  // encoding is accepted below, UTF-8 being the XML default.
  if (pseudo_attribute(body, "version") != "1.0") {
    return xml_error("XML declaration names a version other than 1.0");
  }
  const auto encoding = pseudo_attribute(body, "encoding");
  if (encoding && !equals_ascii_case_insensitive(*encoding, "utf-8")) {
    return xml_error("XML declaration names an encoding other than UTF-8");
  }
  return std::nullopt;
}

bool has_colon(const xmlChar* name) { return text_of(name).find(':') != std::string_view::npos; }

// The parser keeps a document whose only faults are against namespaces (a prefix nobody
// declared, a name with two colons), and leaves such a name whole, colon and all: each is markup
// that is not well-formed, and it outranks the checks below.
bool breaks_namespaces(const xmlNode* node) {
  if (node->type == XML_PI_NODE) return has_colon(node->name);
  if (node->type != XML_ELEMENT_NODE) return false;
  if (has_colon(node->name)) return true;
  for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
    if (has_colon(attr->name)) return true;
  }
  return false;
}

// Every node in document order, walked through the tree's own links so that no nesting costs
// stack; the first processing instruction named like the declaration or the first element too
// deep decides, unless a later node breaks the namespace rules.
std::optional<SamlError> check_tree(const xmlDoc* doc) {
  // Held back rather than returned, because a namespace fault further on must still win.
  std::optional<SamlError> first;
  const xmlNode* node = doc->children;
  std::size_t ancestors = 0;  // element ancestors of `node`
  while (node != nullptr) {
    if (breaks_namespaces(node)) return xml_error("not well-formed XML");
    if (!first && node->type == XML_PI_NODE &&
        equals_ascii_case_insensitive(text_of(node->name), "xml")) {
      first = xml_error("misplaced XML declaration");
    }
    // The root has 0 ancestors, so exactly kMaxSamlXmlNesting levels of elements are accepted and
    // the next level is refused.
    if (!first && node->type == XML_ELEMENT_NODE && ancestors >= kMaxSamlXmlNesting) {
      first = xml_error("document nests too deeply");
    }
    // Only elements are entered, so each descent adds one ancestor and each step up below takes
    // one away.
    if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
      node = node->children;
      ++ancestors;
      continue;
    }
    // Climbs until some node has a next sibling. Reaching the document means that everything has
    // been visited.
    while (node != nullptr && node->next == nullptr) {
      node = node->parent;
      // This test must come before the decrement: a top-level node has 0 ancestors, and the
      // unsigned count would wrap around.
      if (node == nullptr || node->type == XML_DOCUMENT_NODE) return first;
      --ancestors;
    }
    if (node != nullptr) node = node->next;
  }
  return first;
}

// Escaping '>' keeps "]]>" from appearing in text, where XML forbids it. A bare carriage return
// would be read back as a newline, so it is written as a reference.
void append_escaped_text(std::string_view text, std::string& out) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
}

// Tab, newline and carriage return are written as references because a parser turns the literal
// characters into spaces in an attribute value.
void append_escaped_attribute(std::string_view value, std::string& out) {
  out += '"';
  for (char c : value) {
    switch (c) {
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      default: out += c;
    }
  }
  out += '"';
}

// The bindings in scope at an element as the tree reports them: its own declarations in order,
// then those of its ancestors it does not redeclare. An undeclared default namespace (xmlns="")
// is the absence of a default binding.
std::vector<XmlBinding> in_scope_bindings(const xmlNode* element) {
  std::vector<XmlBinding> bindings;
  // The array ends with a null pointer and belongs to this function, while the records it points
  // to belong to the tree. The strings are copied, and only the array is freed.
  xmlNsPtr* list = xmlGetNsList(element->doc, element);
  if (list == nullptr) return bindings;
  for (xmlNsPtr* ns = list; *ns != nullptr; ++ns) {
    const std::string_view prefix = text_of((*ns)->prefix);
    const std::string_view uri = text_of((*ns)->href);
    if (prefix.empty() && uri.empty()) continue;
    if (prefix == "xml") continue;
    bindings.push_back({std::string(prefix), std::string(uri)});
  }
  xmlFree(list);
  return bindings;
}

// The prefix is looked up by URI in the scope, not taken from the element, so the name always
// agrees with the bindings given. The first binding with the URI decides: if that is the default
// one, the name stays without a prefix.
std::string qualified_element_name(const xmlNode* element, const std::vector<XmlBinding>& scope) {
  const std::string_view local = text_of(element->name);
  if (element->ns != nullptr) {
    const std::string_view uri = text_of(element->ns->href);
    for (const XmlBinding& binding : scope) {
      if (binding.uri != uri) continue;
      if (binding.prefix.empty()) break;
      return binding.prefix + ":" + std::string(local);
    }
  }
  return std::string(local);
}

std::string qualified_attribute_name(const xmlAttr* attr, const std::vector<XmlBinding>& scope) {
  const std::string_view local = text_of(attr->name);
  if (attr->ns != nullptr) {
    const std::string_view uri = text_of(attr->ns->href);
    if (uri == kXmlNamespace) return "xml:" + std::string(local);
    for (const XmlBinding& binding : scope) {
      // The default binding is passed over because it does not apply to attributes; an unprefixed
      // name would lose its namespace.
      if (!binding.prefix.empty() && binding.uri == uri) {
        return binding.prefix + ":" + std::string(local);
      }
    }
  }
  return std::string(local);
}

std::string attribute_value(const xmlAttr* attr) {
  std::string value;
  for (const xmlNode* part = attr->children; part != nullptr; part = part->next) {
    value += text_of(part->content);
  }
  return value;
}

bool holds(const std::vector<XmlBinding>& bindings, const XmlBinding& binding) {
  for (const XmlBinding& held : bindings) {
    if (held == binding) return true;
  }
  return false;
}

bool holds_default(const std::vector<XmlBinding>& bindings) {
  for (const XmlBinding& held : bindings) {
    if (held.prefix.empty()) return true;
  }
  return false;
}

// Writes the start tag; answers the element's qualified name and its bindings in scope.
std::pair<std::string, std::vector<XmlBinding>> write_start_tag(
    const xmlNode* element, const std::vector<XmlBinding>& inherited, std::string& out) {
  // These bindings include those of ancestors outside the written subtree. With an empty inherited
  // list they are all declared on the first element, which lets the fragment be parsed on its own.
  std::vector<XmlBinding> scope = in_scope_bindings(element);
  std::string name = qualified_element_name(element, scope);
  out += '<';
  out += name;
  for (const XmlBinding& binding : scope) {
    // If the parent has a bound to A and the child has a bound to A and b bound to B, only the
    // declaration of b is written.
    if (holds(inherited, binding)) continue;
    out += binding.prefix.empty() ? " xmlns=" : " xmlns:" + binding.prefix + "=";
    append_escaped_attribute(binding.uri, out);
  }
  // Without this, an unprefixed element in no namespace would fall into its parent's default
  // namespace when read back.
  if (holds_default(inherited) && !holds_default(scope)) out += " xmlns=\"\"";
  for (const xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) {
    out += ' ';
    out += qualified_attribute_name(attr, scope);
    out += '=';
    append_escaped_attribute(attribute_value(attr), out);
  }
  return {std::move(name), std::move(scope)};
}

void write_leaf(const xmlNode* node, std::string& out) {
  switch (node->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
      // A CDATA section is written as ordinary escaped text: the content is kept, the section
      // markers are not.
      append_escaped_text(text_of(node->content), out);
      break;
    case XML_COMMENT_NODE:
      out += "<!--";
      out += text_of(node->content);
      out += "-->";
      break;
    case XML_PI_NODE:
      out += "<?";
      out += text_of(node->name);
      // The space is written only when there is data, so <?a?> does not gain one.
      if (!text_of(node->content).empty()) {
        out += ' ';
        out += text_of(node->content);
      }
      out += "?>";
      break;
    default:
      break;
  }
}

}  // namespace

std::expected<crypto::xmlsec::XmlDocument, SamlError> precheck_saml_xml(std::string_view text) {
  // A plain search of the raw text, so the string is refused even inside a comment or a CDATA
  // section.
  if (text.find("<!DOCTYPE") != std::string_view::npos) {
    return std::unexpected(SamlError::of(SamlErrorKind::Doctype));
  }
  // Must come before the declaration check, which looks for "<?xml" at the very start and would
  // miss it behind these bytes.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(xml_error("byte order mark"));
  // Done before parsing so that a bad declaration gets its own message instead of the general one.
  if (auto refused = check_declaration(text)) return std::unexpected(std::move(*refused));
  auto parsed = crypto::xmlsec::parse_untrusted_xml(text);
  if (!parsed) {
    if (parsed.error() == crypto::xmlsec::UntrustedXmlRefusal::Doctype) {
      return std::unexpected(SamlError::of(SamlErrorKind::Doctype));
    }
    return std::unexpected(xml_error("not well-formed XML"));
  }
  if (auto refused = check_tree(parsed->get())) return std::unexpected(std::move(*refused));
  return std::move(*parsed);
}

// Narrower than XML's own rule, which admits many non-ASCII letters. "_a-1" passes; "1a", "a:b"
// and the empty string do not.
bool is_ascii_ncname(std::string_view text) {
  if (text.empty()) return false;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(text.front()) && text.front() != '_') return false;
  for (char c : text.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// Appends to out and leaves what is already there. The inherited list must hold the bindings in
// force where the text will stand, since those are not declared again.
void serialize_verified_element(const xmlNode* element, const std::vector<XmlBinding>& inherited,
                                std::string& out) {
  // One frame per open element, so that the depth of the subtree costs no stack.
  struct Open {
    const xmlNode* element;
    // Kept from the start tag so that the end tag carries the same name.
    std::string name;
    std::vector<XmlBinding> scope;
  };
  std::vector<Open> open;
  auto [name, scope] = write_start_tag(element, inherited, out);
  if (element->children == nullptr) {
    out += "/>";
    return;
  }
  out += '>';
  open.push_back({element, std::move(name), std::move(scope)});
  const xmlNode* next = element->children;
  while (!open.empty()) {
    // No node left means the children of the innermost open element are done. Its end tag is
    // written and the walk goes on with its next sibling.
    if (next == nullptr) {
      out += "</";
      out += open.back().name;
      out += '>';
      next = open.back().element->next;
      // Once the starting element is popped the loop ends, so its own siblings are not written
      // although next may point to one.
      open.pop_back();
      continue;
    }
    if (next->type != XML_ELEMENT_NODE) {
      write_leaf(next, out);
      next = next->next;
      continue;
    }
    // The parent's scope is used only during this call, so the later push_back may move the frames
    // without harm.
    auto [child_name, child_scope] = write_start_tag(next, open.back().scope, out);
    // An element without children is closed at once and gets no frame, so <a></a> comes out as
    // <a/>.
    if (next->children == nullptr) {
      out += "/>";
      next = next->next;
      continue;
    }
    out += '>';
    open.push_back({next, std::move(child_name), std::move(child_scope)});
    next = next->children;
  }
}

}  // namespace quorvel::logic::saml
