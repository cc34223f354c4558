// The pre-check of received SAML text over a table of documents (each with the refusal it gets,
// or none), the name test of IDs, and the serialiser of a verified element, whose output must
// parse on its own and mean what the element meant inside its document.
#include "logic/identity/saml/xml/saml_xml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::saml_xml_test {
namespace {

using crypto::xmlsec::text_of;
using logic::SamlError;
using logic::saml::is_ascii_ncname;
using logic::saml::precheck_saml_xml;
using logic::saml::serialize_verified_element;
using logic::saml::XmlBinding;

// It holds both a start and end tag pair and a self-closing child, so a refusal of this text
// points at the check itself and not at unusual input.
constexpr const char* kSmall = "<a><b/></a>";

// Flattens a pre-check result into one string so that a table can compare it directly. Success
// gives "ok", an error without detail gives its bare key, such as "doctype", and an error with
// detail gives both, such as "xml: byte order mark". The exact wording of the detail is therefore
// part of what the tests pin.
std::string outcome(std::string_view text) {
  auto checked = precheck_saml_xml(text);
  if (checked) return "ok";
  const SamlError& error = checked.error();
  return error.detail.empty() ? std::string(error.key())
                              : std::string(error.key()) + ": " + error.detail;
}

// The innermost element is written as a start and end tag, not as an empty-element tag: nested(2)
// gives "<e><e></e></e>". The result has exactly `levels` elements, one on each level, and zero
// gives an empty string.
std::string nested(std::size_t levels) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += "<e>";
  for (std::size_t i = 0; i < levels; ++i) out += "</e>";
  return out;
}

// The child text is pasted in unchanged, so the node count depends on what it holds: "<c/>" adds
// one node a round, "<c/>t" adds an element and a text node. The root comes on top of that.
std::string with_children(std::size_t count, std::string_view child) {
  std::string out = "<r>";
  for (std::size_t i = 0; i < count; ++i) out += child;
  return out + "</r>";
}

// ASCII text as UTF-16 with its byte order mark.
std::string utf16le(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  // Each character becomes its own byte followed by a zero byte, which is little-endian UTF-16
  // only while the input is ASCII. The zero is appended as a char, so the string keeps it instead
  // of ending there.
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

struct PrecheckCase {
  const char* name;
  // A std::string and not a C string, because one document contains a zero byte and others are
  // built at run time.
  std::string text;
  // Compared with the full string from outcome(), so it is "ok", a bare key, or key and detail
  // joined by ": ".
  std::string expected;
};

TEST(SamlXmlPrecheckTest, EachDocumentGetsItsRefusalOrPasses) {
  const std::string entity_attack =
      R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]><r>&x;</r>)";
  // The limits are tried on both sides. 63 levels pass and 64 fail, and an enclosing <a> counts,
  // so <a> around nested(63) is already too deep. At 300 levels the answer is the general
  // malformed one, not the depth one. For nodes, 40000 children pass; 50001 rounds of "<c/>t" make
  // 100002 nodes under the root and fail, although only 50001 of them are elements. The zero byte
  // document passes its length of 8 explicitly, since the string would otherwise end after "<a>".
  const std::vector<PrecheckCase> cases = {
      {"plain document", kSmall, "ok"},
      {"declaration, double quotes", R"(<?xml version="1.0" encoding="UTF-8"?><a/>)", "ok"},
      {"declaration, single quotes and lower case", "<?xml version='1.0' encoding='utf-8'?><a/>",
       "ok"},
      {"declaration without encoding", R"(<?xml version="1.0"?><a/>)", "ok"},
      {"declaration with standalone", R"(<?xml version="1.0" standalone="yes"?><a/>)", "ok"},
      {"comments and processing instructions", "<!--c--><?app x?><a><?app y?><!--d--></a>", "ok"},
      // A document type declaration, wherever the text carries it.
      {"external entity", entity_attack, "doctype"},
      {"doctype without subset", "<!DOCTYPE a><a/>", "doctype"},
      {"doctype inside a comment", "<a><!-- <!DOCTYPE a> --></a>", "doctype"},
      {"doctype inside an attribute", R"(<a v="<!DOCTYPE"/>)", "doctype"},
      {"doctype before a byte order mark check", "\xEF\xBB\xBF<!DOCTYPE a><a/>", "doctype"},
      // Only the exact spelling is the text test; the parser still refuses another.
      // Hidden from the text test by another encoding, the parser still finds it.
      {"doctype in UTF-16", utf16le("<!DOCTYPE a><a/>"), "doctype"},
      {"doctype in lower case", "<!doctype a><a/>", "xml: not well-formed XML"},
      {"byte order mark", "\xEF\xBB\xBF<a/>", "xml: byte order mark"},
      {"byte order mark alone", "\xEF\xBB\xBF", "xml: byte order mark"},
      {"unterminated declaration", R"(<?xml version="1.0"<a/>)",
       "xml: unterminated XML declaration"},
      {"declaration, bare", "<?xml", "xml: unterminated XML declaration"},
      {"version 1.1", R"(<?xml version="1.1"?><a/>)",
       "xml: XML declaration names a version other than 1.0"},
      {"no version", R"(<?xml encoding="UTF-8"?><a/>)",
       "xml: XML declaration names a version other than 1.0"},
      {"version without closing quote", R"(<?xml version="1.0?><a/>)",
       "xml: XML declaration names a version other than 1.0"},
      {"version without equals sign", R"(<?xml version "1.0"?><a/>)",
       "xml: XML declaration names a version other than 1.0"},
      {"unquoted values take the rest of the declaration", "<?xml version=1.0 encoding=UTF-8?><a/>",
       "xml: XML declaration names a version other than 1.0"},
      {"encoding latin-1", R"(<?xml version="1.0" encoding="ISO-8859-1"?><a/>)",
       "xml: XML declaration names an encoding other than UTF-8"},
      {"encoding utf-16", R"(<?xml version="1.0" encoding="UTF-16"?><a/>)",
       "xml: XML declaration names an encoding other than UTF-8"},
      {"encoding utf8 without hyphen", R"(<?xml version="1.0" encoding="utf8"?><a/>)",
       "xml: XML declaration names an encoding other than UTF-8"},
      // The declaration checks read only a declaration at the first byte; anywhere else the
      // parser refuses it.
      {"declaration after white space", " <?xml version=\"1.1\"?><a/>", "xml: not well-formed XML"},
      {"declaration after the root", R"(<a/><?xml version="1.0"?>)", "xml: not well-formed XML"},
      {"declaration inside the root", R"(<a><?xml version="1.0"?></a>)",
       "xml: not well-formed XML"},
      {"declaration named in upper case", "<a><?XML x?></a>", "xml: not well-formed XML"},
      {"declaration named in mixed case", "<?xMl x?><a/>", "xml: not well-formed XML"},
      {"processing instruction named after the declaration", "<a><?xml-app x?></a>", "ok"},
      // Whatever else the strict parser refuses.
      {"empty text", "", "xml: not well-formed XML"},
      {"unclosed element", "<a><b></a>", "xml: not well-formed XML"},
      {"undeclared element prefix", "<p:a/>", "xml: not well-formed XML"},
      {"undeclared attribute prefix", R"(<a><b p:x="1"/></a>)", "xml: not well-formed XML"},
      {"name with two colons", R"(<p:a:b xmlns:p="urn:p"/>)", "xml: not well-formed XML"},
      {"prefix bound to nothing", R"(<p:a xmlns:p=""/>)", "xml: not well-formed XML"},
      {"processing instruction with a colon", "<a><?p:q x?></a>", "xml: not well-formed XML"},
      {"a namespace fault outranks deep nesting before it",
       "<a>" + nested(64) + "<p:b/></a>", "xml: not well-formed XML"},
      {"two roots", "<a/><b/>", "xml: not well-formed XML"},
      {"unknown entity", "<a>&x;</a>", "xml: not well-formed XML"},
      {"invalid UTF-8", "<a>\xC3\x28</a>", "xml: not well-formed XML"},
      {"nul byte", std::string("<a>\0</a>", 8), "xml: not well-formed XML"},
      {"duplicate attribute", R"(<a x="1" x="2"/>)", "xml: not well-formed XML"},
      // Nesting: the document element is level 1.
      {"63 levels", nested(63), "ok"},
      {"64 levels", nested(64), "xml: document nests too deeply"},
      {"deep nesting after a later declaration-like instruction",
       "<a><?xml-ok?>" + nested(63) + "</a>", "xml: document nests too deeply"},
      {"far deeper than the parser's own limit", nested(300), "xml: not well-formed XML"},
      // Nodes: a tree of more than 100000 is refused like malformed markup.
      {"40000 children", with_children(40000, "<c/>"), "ok"},
      {"100001 children", with_children(100001, "<c/>"), "xml: not well-formed XML"},
      {"50001 children with text", with_children(50001, "<c/>t"), "xml: not well-formed XML"},
  };
  for (const PrecheckCase& c : cases) {
    // EXPECT and not ASSERT, so one failing document does not hide the rest; the streamed name
    // tells which row it was.
    EXPECT_EQ(outcome(c.text), c.expected) << c.name;
  }
}

// Each input has at least two faults, and the expected text names only the one that is reported.
// This fixes the order of the checks, which the table above mostly cannot show because its
// documents tend to have a single fault.
TEST(SamlXmlPrecheckTest, TheFirstFailingCheckDecides) {
  // A byte order mark before an unterminated declaration, a bad version before a bad encoding,
  // a bad declaration before malformed markup, and the deeper of two faults in document order.
  EXPECT_EQ(outcome("\xEF\xBB\xBF<?xml"), "xml: byte order mark");
  // Version 2.0 and latin1 are both refused on their own; the version wins.
  EXPECT_EQ(outcome(R"(<?xml version="2.0" encoding="latin1"?><a/>)"),
            "xml: XML declaration names a version other than 1.0");
  // The unclosed <a> would be refused as malformed, but the encoding named in the declaration is
  // reported instead.
  EXPECT_EQ(outcome(R"(<?xml version="1.0" encoding="latin1"?><a>)"),
            "xml: XML declaration names an encoding other than UTF-8");
}

TEST(SamlXmlPrecheckTest, APassingDocumentComesBackParsed) {
  auto checked = precheck_saml_xml(
      R"(<p:Response xmlns:p="urn:p" ID="R1"><p:Assertion ID="A1">x &amp; y</p:Assertion></p:Response>)");
  // ASSERT ends the test here, because the lines below dereference the result.
  ASSERT_TRUE(checked);
  const xmlNode* root = checked->root();
  ASSERT_NE(root, nullptr);
  // The parser splits the qualified name: the node holds the local name "Response" without "p:",
  // and the prefix is resolved to its URI through the ns pointer.
  EXPECT_EQ(text_of(root->name), "Response");
  EXPECT_EQ(text_of(root->ns->href), "urn:p");
  // The document is written without white space between the tags, so the first child is the
  // Assertion itself. A line break there would put a text node first.
  const xmlNode* assertion = root->children;
  ASSERT_NE(assertion, nullptr);
  EXPECT_EQ(text_of(assertion->name), "Assertion");
  // The entity reference comes back decoded, within one text node.
  EXPECT_EQ(text_of(assertion->children->content), "x & y");
}

TEST(SamlXmlNameTest, OnlyTheNarrowAsciiSubsetIsAName) {
  struct Case {
    // A string_view with an explicit length can carry the zero byte of the last case, "a\0b" with
    // length 3, which must be refused and not read as "a".
    std::string_view text;
    bool expected;
  };
  // The first character must be a letter or an underscore; digits, dots and hyphens are accepted
  // only after it, so "id-1.2_x" passes and "1abc" does not. Colons and non-ASCII letters are
  // refused anywhere. The literal "\xC3\xA4" "bc" is split because b and c are hex digits and
  // would otherwise be read as part of the escape.
  const std::vector<Case> cases = {
      {"A1", true},
      {"_8e8dc5f69a98cc4c1ff3427e5ce34606fd672f91e6", true},
      {"_", true},
      {"id-1.2_x", true},
      {"z", true},
      {"", false},
      {"1abc", false},
      {".abc", false},
      {"-abc", false},
      {"saml:id", false},
      {"id:", false},
      {"a b", false},
      {"a/b", false},
      {"a#b", false},
      {"\xC3\xA4" "bc", false},
      {"ab\xC3\xA4", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_ascii_ncname(c.text), c.expected) << c.text;
}

// The element whose ID attribute is `id`, found in document order.
const xmlNode* element_with_id(const xmlNode* node, std::string_view id) {
  // Walks the siblings in a loop and recurses only into children, so the stack grows with nesting
  // and not with the number of siblings.
  for (; node != nullptr; node = node->next) {
    // Text, comments and processing instructions have no attributes to look at.
    if (node->type != XML_ELEMENT_NODE) continue;
    for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
      // The name compared is the local name, so a prefixed ID attribute would match too. An
      // attribute may have no child text node, so that is checked before its content is read.
      if (text_of(attr->name) == "ID" && attr->children != nullptr &&
          text_of(attr->children->content) == id) {
        return node;
      }
    }
    // Descending before moving to the next sibling gives document order: if two elements share an
    // ID, the one whose start tag comes first is returned.
    if (const xmlNode* found = element_with_id(node->children, id)) return found;
  }
  return nullptr;
}

// Runs a document through the same pre-check, finds the element by its ID and returns what the
// serialiser wrote for it. `inherited` lists the bindings that the surrounding output is taken to
// declare already; by default there are none.
std::string serialized(std::string_view document, std::string_view id,
                       const std::vector<XmlBinding>& inherited = {}) {
  auto parsed = precheck_saml_xml(document);
  EXPECT_TRUE(parsed) << document;
  // gtest's ASSERT macros need a void function, so the failure is recorded by EXPECT and the
  // function leaves by hand with an empty string.
  if (!parsed) return {};
  const xmlNode* element = element_with_id(parsed->root(), id);
  EXPECT_NE(element, nullptr) << id;
  if (element == nullptr) return {};
  // The serialiser gets a string that already has content. If it overwrote this instead of
  // appending, the check on the prefix below would fail; the five characters are then cut off
  // again.
  std::string out = "kept:";
  serialize_verified_element(element, inherited, out);
  EXPECT_TRUE(out.starts_with("kept:")) << "the output is appended to";
  return out.substr(5);
}

struct SerializeCase {
  const char* name;
  std::string document;
  std::string id;
  // The exact bytes, so the order of declarations and attributes counts as well.
  std::string expected;
};

TEST(SamlXmlSerializeTest, AnElementIsWrittenWithTheBindingsItNeeds) {
  // All bindings in scope are written, used or not: the Assertion gets samlp although nothing in
  // it has that prefix. Escaping differs by place. In text, ">" is escaped and tab and newline are
  // copied; in attribute values ">" is copied, but tab and newline become character references,
  // because a parser would turn the raw characters into spaces. A carriage return is a reference
  // in both, as a parser would otherwise read it as a newline. CDATA comes out as plain escaped
  // text.
  const std::vector<SerializeCase> cases = {
      {"prefix declared on the Response",
       R"(<samlp:Response xmlns:samlp="urn:p" xmlns:saml="urn:a" ID="R">)"
       R"(<saml:Assertion ID="A"><saml:Issuer>i</saml:Issuer></saml:Assertion></samlp:Response>)",
       "A",
       R"(<saml:Assertion xmlns:samlp="urn:p" xmlns:saml="urn:a" ID="A">)"
       R"(<saml:Issuer>i</saml:Issuer></saml:Assertion>)"},
      {"own declarations first, then inherited ones",
       R"(<r xmlns:b="urn:b"><e xmlns:a="urn:a" ID="E"/></r>)", "E",
       R"(<e xmlns:a="urn:a" xmlns:b="urn:b" ID="E"/>)"},
      {"inherited default namespace",
       R"(<r xmlns="urn:d"><e ID="E"><f/></e></r>)", "E",
       R"(<e xmlns="urn:d" ID="E"><f/></e>)"},
      {"default namespace undeclared below",
       R"(<r xmlns="urn:d"><e ID="E"><f xmlns=""><g/></f></e></r>)", "E",
       R"(<e xmlns="urn:d" ID="E"><f xmlns=""><g/></f></e>)"},
      {"element outside any namespace", R"(<r xmlns:a="urn:a"><e ID="E"/></r>)", "E",
       R"(<e xmlns:a="urn:a" ID="E"/>)"},
      {"prefix rebound in a child",
       R"(<a:r xmlns:a="urn:1"><a:e ID="E"><a:f xmlns:a="urn:2"/></a:e></a:r>)", "E",
       R"(<a:e xmlns:a="urn:1" ID="E"><a:f xmlns:a="urn:2"/></a:e>)"},
      {"two prefixes for one namespace: the first in scope names it",
       R"(<r xmlns:y="urn:x"><x:e xmlns:x="urn:x" ID="E"/></r>)", "E",
       R"(<x:e xmlns:x="urn:x" xmlns:y="urn:x" ID="E"/>)"},
      {"default binding first names the element without prefix",
       R"(<r xmlns:p="urn:x"><p:e xmlns="urn:x" ID="E"/></r>)", "E",
       R"(<e xmlns="urn:x" xmlns:p="urn:x" ID="E"/>)"},
      {"namespaced and xml attributes",
       R"(<r xmlns:x="urn:x"><e ID="E" x:a="1" xml:lang="en" b="2"/></r>)", "E",
       R"(<e xmlns:x="urn:x" ID="E" x:a="1" xml:lang="en" b="2"/>)"},
      {"attribute namespace bound only as the default keeps its local name",
       R"(<r xmlns:x="urn:x"><e xmlns="urn:x" ID="E" x:a="1"/></r>)", "E",
       R"(<e xmlns="urn:x" xmlns:x="urn:x" ID="E" x:a="1"/>)"},
      {"an empty element and one holding white space",
       "<r><e ID=\"E\"><f/><g> </g></e></r>", "E", "<e ID=\"E\"><f/><g> </g></e>"},
      {"comments, processing instructions and character data",
       "<r><e ID=\"E\"><!-- c --><?app data?><?bare?><![CDATA[a<b]]></e></r>", "E",
       "<e ID=\"E\"><!-- c --><?app data?><?bare?>a&lt;b</e>"},
      {"text escaping",
       "<r><e ID=\"E\">a &amp; b &lt; c &gt; d &#13; e \" ' \t\n f</e></r>", "E",
       "<e ID=\"E\">a &amp; b &lt; c &gt; d &#13; e \" ' \t\n f</e>"},
      {"attribute value escaping",
       "<r><e ID=\"E\" v=\"&#9;&#10;&#13;&quot;&amp;&lt;&gt;'\"/></r>", "E",
       "<e ID=\"E\" v=\"&#9;&#10;&#13;&quot;&amp;&lt;>'\"/>"},
      {"namespace URI escaping", R"(<r xmlns:q="urn:a&lt;b&quot;c>d"><e ID="E"/></r>)", "E",
       R"(<e xmlns:q="urn:a&lt;b&quot;c>d" ID="E"/>)"},
      {"non-ASCII text copied", "<r><e ID=\"E\" v=\"\xC3\xA4\">\xE2\x82\xAC</e></r>", "E",
       "<e ID=\"E\" v=\"\xC3\xA4\">\xE2\x82\xAC</e>"},
      {"the whole document", R"(<r xmlns="urn:d" ID="R"><s>t</s></r>)", "R",
       R"(<r xmlns="urn:d" ID="R"><s>t</s></r>)"},
  };
  for (const SerializeCase& c : cases) {
    // No inherited bindings are passed, so the output has to declare everything it needs.
    const std::string out = serialized(c.document, c.id);
    EXPECT_EQ(out, c.expected) << c.name;
    // What comes out stands on its own, and writing it again changes nothing.
    EXPECT_EQ(serialized(out, c.id), out) << c.name;
  }
}

TEST(SamlXmlSerializeTest, BindingsTheEnclosingOutputDeclaresAreNotRepeated) {
  // Three bindings are in scope at s:e: its own t, then the default namespace and s from the root.
  // The child f has no prefix and so depends on the default one.
  const std::string document =
      R"(<r xmlns="urn:d" xmlns:s="urn:s"><s:e ID="E" xmlns:t="urn:t"><f/></s:e></r>)";
  struct Case {
    const char* name;
    // Pairs of prefix and URI; an empty prefix stands for the default namespace.
    std::vector<XmlBinding> inherited;
    std::string expected;
  };
  // A declaration is left out only when both prefix and URI match an inherited binding. With s
  // bound to "urn:other", leaving it out would move s:e into the wrong namespace; with only u
  // bound to "urn:s", the prefix s would be undeclared.
  const std::vector<Case> cases = {
      {"nothing inherited", {},
       R"(<s:e xmlns:t="urn:t" xmlns="urn:d" xmlns:s="urn:s" ID="E"><f/></s:e>)"},
      {"all inherited", {{"", "urn:d"}, {"s", "urn:s"}, {"t", "urn:t"}},
       R"(<s:e ID="E"><f/></s:e>)"},
      {"a prefix inherited with another URI is declared again", {{"s", "urn:other"}},
       R"(<s:e xmlns:t="urn:t" xmlns="urn:d" xmlns:s="urn:s" ID="E"><f/></s:e>)"},
      {"a URI inherited under another prefix is declared again", {{"u", "urn:s"}},
       R"(<s:e xmlns:t="urn:t" xmlns="urn:d" xmlns:s="urn:s" ID="E"><f/></s:e>)"},
  };
  for (const Case& c : cases) EXPECT_EQ(serialized(document, "E", c.inherited), c.expected) << c.name;

  // An inherited default namespace that the element does not have is undeclared.
  EXPECT_EQ(serialized(R"(<r><e ID="E"/></r>)", "E", {{"", "urn:d"}}), R"(<e xmlns="" ID="E"/>)");
  // Here the element itself cancels its parent's default namespace. Without xmlns="" in the
  // output, it would fall into "urn:d" of the surrounding text.
  EXPECT_EQ(serialized(R"(<r xmlns="urn:d"><e xmlns="" ID="E"/></r>)", "E", {{"", "urn:d"}}),
            R"(<e xmlns="" ID="E"/>)");
}

TEST(SamlXmlSerializeTest, TheDeepestAndWidestAcceptedTreesAreWrittenWhole) {
  // The root and 62 nested elements make 63 levels, the deepest the pre-check accepts.
  const std::string deep = "<r ID=\"R\">" + nested(62) + "</r>";
  // The input closes its innermost element with an end tag, but an element without children is
  // written as "<e/>". So the expected text opens 62 times, replaces the last "<e>" with "<e/>"
  // and closes only 61 times. With two levels that would be "<e><e/></e>".
  EXPECT_EQ(serialized(deep, "R"), "<r ID=\"R\">" + [] {
    std::string inner;
    for (int i = 0; i < 62; ++i) inner += "<e>";
    inner.replace(inner.size() - 3, 3, "<e/>");
    for (int i = 0; i < 61; ++i) inner += "</e>";
    return inner;
  }() + "</r>");
  // Each child is an element with a text node, so the tree has 60001 nodes with the root, below
  // the limit of 100000.
  const std::string wide = with_children(30000, "<c>x</c>");
  auto parsed = precheck_saml_xml(wide);
  ASSERT_TRUE(parsed);
  std::string out;
  serialize_verified_element(parsed->root(), {}, out);
  // The input has no namespaces, empty elements or characters to escape, so it must come back byte
  // for byte.
  EXPECT_EQ(out, wide);
}

}  // namespace
}  // namespace quorvel::testing::saml_xml_test
