/*
 * Checks the signatures in a received XML document against the given certificates and answers the
 * document cut down to what they covered. One parsed tree goes through the steps: IDs are
 * registered, signature elements are found, checked for shape and verified, and the bytes xmlsec1
 * digested are captured and tied to the element their URI names. Those pairs decide what is
 * collected, promoted to root and kept. The tree is changed in place and the node pointers handed
 * between steps belong to it, so it must outlive them and the order of steps matters. A refusal at
 * any step ends the run without a partial document.
 */
#include "crypto/xmlsec/verify.hpp"

#include <libxml/tree.h>
#include <libxml/valid.h>
#include <libxml/xpath.h>
#include <libxml/xpointer.h>
#include <xmlsec/openssl/crypto.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crypto/xmlsec/keys.hpp"
#include "crypto/xmlsec/untrusted_xml.hpp"
#include "crypto/xmlsec/verified_content.hpp"

namespace quorvel::crypto::xmlsec {
namespace {

using Kind = XmlSignatureError::Kind;

constexpr std::string_view kDsigNamespace = "http://www.w3.org/2000/09/xmldsig#";

template <std::size_t N>
bool allowed(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

struct XmlFree {
  void operator()(xmlChar* s) const { xmlFree(s); }
};
using OwnedXmlText = std::unique_ptr<xmlChar, XmlFree>;

// Destroying the context also destroys the key stored in its signKey, so a key handed over must
// have no other owner.
struct DSigCtxDeleter {
  void operator()(xmlSecDSigCtxPtr ctx) const { xmlSecDSigCtxDestroy(ctx); }
};
using OwnedDSigCtx = std::unique_ptr<xmlSecDSigCtx, DSigCtxDeleter>;

XmlSignatureFailure own_error(Kind kind, std::string detail = {}) {
  return XmlSignatureError::of(kind, std::move(detail));
}

// Compares the namespace URI and not the prefix, so ds:Signature and a Signature under a default
// namespace are the same element here. A null node is accepted and answers false.
bool is_dsig_element(xmlNodePtr node, std::string_view name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         text_of(node->ns->href) == kDsigNamespace && text_of(node->name) == name;
}

std::vector<xmlNodePtr> element_children(xmlNodePtr node) {
  std::vector<xmlNodePtr> children;
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) children.push_back(child);
  }
  return children;
}

// Looks at direct children only and the first match wins; an element of that name nested deeper is
// not found.
xmlNodePtr first_dsig_child(xmlNodePtr node, std::string_view name) {
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    if (is_dsig_element(child, name)) return child;
  }
  return nullptr;
}

// nullopt means the attribute is absent, while a present but empty one gives an empty string.
// xmlGetProp returns an allocated copy, hence the owning wrapper.
std::optional<std::string> attribute(xmlNodePtr element, const char* name) {
  OwnedXmlText value(xmlGetProp(element, xml_text(name)));
  if (!value) return std::nullopt;
  return std::string(text_of(value.get()));
}

// Every ID attribute (in any namespace or none) becomes an ID libxml2 resolves, once: a value
// seen twice anywhere in the document is refused, whether or not either element is signed, so
// a reference can never be made to name another element than the one that was digested.
XmlResult<void> register_ids(xmlDocPtr doc, xmlNodePtr root) {
  std::unordered_set<std::string> seen;
  // An explicit stack instead of recursion, so deeply nested input cannot exhaust the call stack.
  // The visiting order does not matter here, since a repeated value is refused whichever element
  // comes first.
  std::vector<xmlNodePtr> stack{root};
  while (!stack.empty()) {
    xmlNodePtr element = stack.back();
    stack.pop_back();
    if (OwnedXmlText raw(xmlGetProp(element, xml_text("ID"))); raw) {
      std::string value(text_of(raw.get()));
      // Zero means valid, and the second argument of 0 allows no surrounding blanks. Values such
      // as "7a" or "a:b" are refused, because an NCName cannot start with a digit or hold a colon.
      if (xmlValidateNCName(raw.get(), 0) != 0) {
        return std::unexpected(own_error(Kind::XmlInvalidIdAttribute, value));
      }
      if (!seen.insert(value).second) {
        return std::unexpected(own_error(Kind::XmlDuplicateIdAttribute, value));
      }
      // xmlAddID needs the attribute node itself, not its text. If registration fails the document
      // is refused, since a later lookup of this value could otherwise find nothing or something
      // else.
      xmlAttrPtr attr = xmlHasProp(element, xml_text("ID"));
      if (attr == nullptr || xmlAddID(nullptr, doc, raw.get(), attr) == nullptr) {
        return std::unexpected(own_error(Kind::XmlIdRegistrationError, value));
      }
    }
    for (xmlNodePtr child = element->children; child != nullptr; child = child->next) {
      if (child->type == XML_ELEMENT_NODE) stack.push_back(child);
    }
  }
  return {};
}

// Every ds:Signature at or below `root`, each before its descendants, in document order.
std::vector<xmlNodePtr> find_signature_elements(xmlNodePtr root) {
  std::vector<xmlNodePtr> found;
  std::vector<xmlNodePtr> pending{root};
  while (!pending.empty()) {
    xmlNodePtr element = pending.back();
    pending.pop_back();
    if (is_dsig_element(element, "Signature")) found.push_back(element);
    auto children = element_children(element);
    // Pushed in reverse because the back is popped first: children a, b, c go on as c, b, a, so a
    // and everything below it are visited before b.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return found;
}

// The checks made before any cryptography; answers the SignatureMethod algorithm.
std::optional<std::string> check_signature_shape(xmlNodePtr signature) {
  xmlNodePtr signed_info = first_dsig_child(signature, "SignedInfo");
  if (signed_info == nullptr) return std::nullopt;
  xmlNodePtr method = first_dsig_child(signed_info, "SignatureMethod");
  if (method == nullptr) return std::nullopt;
  auto algorithm = attribute(method, "Algorithm");
  // The algorithm must match an entry of the allowed list exactly. The same string is returned at
  // the end and later decides which certificates are tried.
  if (!algorithm || !allowed(kAllowedSignatureMethods, *algorithm)) return std::nullopt;
  bool any_reference = false;
  for (xmlNodePtr child = signed_info->children; child != nullptr; child = child->next) {
    if (!is_dsig_element(child, "Reference")) continue;
    any_reference = true;
    xmlNodePtr digest = first_dsig_child(child, "DigestMethod");
    if (digest == nullptr) return std::nullopt;
    auto digest_algorithm = attribute(digest, "Algorithm");
    if (!digest_algorithm || !allowed(kAllowedDigestMethods, *digest_algorithm)) return std::nullopt;
  }
  // A SignedInfo without references would verify while covering no content, so it is refused here.
  if (!any_reference) return std::nullopt;
  return algorithm;
}

// A context that accepts exactly the allowed transforms, canonicalisation, digests and
// signature algorithms, and keeps what each reference digested.
XmlResult<OwnedDSigCtx> make_context() {
  // No keys manager is given, so the context starts without keys; verify_signature puts in the one
  // key to be tried.
  OwnedDSigCtx ctx(xmlSecDSigCtxCreate(nullptr));
  if (!ctx) return std::unexpected(XmlSecError::ContextInitError);
  // Without this flag xmlsec1 does not keep the digested bytes, and capture_verified_references
  // would find no buffer to read.
  ctx->flags |= XMLSEC_DSIG_FLAGS_STORE_SIGNEDINFO_REFERENCES;
  // Only an empty URI or one starting with '#' is accepted, so verification never fetches a file
  // or a network resource.
  ctx->enabledReferenceUris = xmlSecTransformUriTypeSameDocument;
  // Digests stand in this list because xmlsec1 checks a reference's DigestMethod against the
  // reference transforms. In the same way the signature list below holds the canonicalisation of
  // SignedInfo beside the signature algorithms.
  const xmlSecTransformId reference_transforms[] = {
      xmlSecTransformEnvelopedGetKlass(),     xmlSecTransformExclC14NGetKlass(),
      xmlSecOpenSSLTransformSha256GetKlass(), xmlSecOpenSSLTransformSha384GetKlass(),
      xmlSecOpenSSLTransformSha512GetKlass(),
  };
  const xmlSecTransformId signature_transforms[] = {
      xmlSecTransformExclC14NGetKlass(),           xmlSecOpenSSLTransformRsaSha256GetKlass(),
      xmlSecOpenSSLTransformRsaSha384GetKlass(),   xmlSecOpenSSLTransformRsaSha512GetKlass(),
      xmlSecOpenSSLTransformEcdsaSha256GetKlass(), xmlSecOpenSSLTransformEcdsaSha384GetKlass(),
      xmlSecOpenSSLTransformEcdsaSha512GetKlass(),
  };
  for (xmlSecTransformId id : reference_transforms) {
    if (id == nullptr || xmlSecDSigCtxEnableReferenceTransform(ctx.get(), id) < 0) {
      return std::unexpected(XmlSecError::ContextInitError);
    }
  }
  for (xmlSecTransformId id : signature_transforms) {
    if (id == nullptr || xmlSecDSigCtxEnableSignatureTransform(ctx.get(), id) < 0) {
      return std::unexpected(XmlSecError::ContextInitError);
    }
  }
  return ctx;
}

// Decodes each sequence and accepts only well-formed UTF-8. For example E2 82 AC has lead E2, so
// extra is 2; its bits give 0x2, then 0x82, then 0x20AC, which is above the minimum 0x800 and
// passes.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    unsigned char lead = byte(i);
    std::size_t extra;
    char32_t min;
    // C0 and C1 could only begin overlong forms, and F5 and above would exceed 0x10FFFF, so these
    // leads match no branch and are refused, as is a stray continuation byte.
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3, min = 0x10000;
    } else {
      return false;
    }
    // The sequence needs extra + 1 bytes. E2 82 at the end of the text leaves 2 with extra 2 and
    // is refused before anything past the end is read.
    if (text.size() - i <= extra) return false;
    // The shift leaves just the payload bits of the lead: mask 0x1F for one extra byte, 0x0F for
    // two, 0x07 for three.
    char32_t cp = lead & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), surrogates (ED A0 80 gives
    // 0xD800) and values past the last code point (F4 90 80 80 gives 0x110000).
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Holds copies of what the xmlsec1 context knew, because that context is destroyed when
// verify_signature returns. An absent uri stays distinct from an empty one.
struct CapturedReference {
  std::string predigest;
  std::optional<std::string> uri;
  DigestCanonicalization canonicalization = DigestCanonicalization::Exclusive;
};

// The canonicalisation that wrote a reference's digested bytes, read from the transforms xmlsec1
// ran: where the reference names none, xmlsec1 added inclusive canonicalisation itself between
// the node set and the digest. A chain without any is taken as exclusive, which lets nothing in.
DigestCanonicalization digest_canonicalization(const xmlSecDSigReferenceCtx& ref) {
  // The last canonicalisation in the chain wins, since it wrote the bytes that reached the digest:
  // exclusive followed by inclusive answers Inclusive. Other transforms leave the value as it was.
  DigestCanonicalization found = DigestCanonicalization::Exclusive;
  for (xmlSecTransformPtr t = ref.transformCtx.first; t != nullptr; t = t->next) {
    if (t->id == xmlSecTransformInclC14NId || t->id == xmlSecTransformInclC14NWithCommentsId) {
      found = DigestCanonicalization::Inclusive;
    } else if (t->id == xmlSecTransformInclC14N11Id ||
               t->id == xmlSecTransformInclC14N11WithCommentsId) {
      found = DigestCanonicalization::Inclusive11;
    } else if (t->id == xmlSecTransformExclC14NId ||
               t->id == xmlSecTransformExclC14NWithCommentsId) {
      found = DigestCanonicalization::Exclusive;
    }
  }
  return found;
}

// Call this only after the context's status is succeeded. It is all or nothing: one reference
// without success, without a buffer or with bytes that are not UTF-8 fails the whole capture.
XmlResult<std::vector<CapturedReference>> capture_verified_references(xmlSecDSigCtxPtr ctx) {
  std::vector<CapturedReference> captured;
  const xmlSecSize count = xmlSecPtrListGetSize(&ctx->signedInfoReferences);
  for (xmlSecSize pos = 0; pos < count; ++pos) {
    auto* ref = static_cast<xmlSecDSigReferenceCtxPtr>(
        xmlSecPtrListGetItem(&ctx->signedInfoReferences, pos));
    if (ref == nullptr) return std::unexpected(XmlSecError::SigningError);
    if (ref->status != xmlSecDSigStatusSucceeded) return std::unexpected(XmlSecError::VerifyError);
    CapturedReference entry;
    entry.canonicalization = digest_canonicalization(*ref);
    if (ref->uri != nullptr) {
      entry.uri = std::string(text_of(ref->uri));
      if (!is_utf8(*entry.uri)) return std::unexpected(XmlSecError::InvalidInputString);
    }
    xmlSecBufferPtr buffer = xmlSecDSigReferenceCtxGetPreDigestBuffer(ref);
    if (buffer == nullptr) return std::unexpected(XmlSecError::VerifyError);
    const xmlSecSize size = xmlSecBufferGetSize(buffer);
    // A reference may have digested nothing; its predigest then stays empty and the data pointer
    // is not looked at.
    if (size != 0) {
      const xmlSecByte* data = xmlSecBufferGetData(buffer);
      if (data == nullptr) return std::unexpected(XmlSecError::VerifyError);
      entry.predigest.assign(reinterpret_cast<const char*>(data), size);
      if (!is_utf8(entry.predigest)) return std::unexpected(XmlSecError::InvalidInputString);
    }
    captured.push_back(std::move(entry));
  }
  return captured;
}

// Verifies one signature against the certificates in order; answers what its references
// digested, or nothing when no certificate verifies it.
XmlResult<std::optional<std::vector<CapturedReference>>> verify_signature(
    xmlNodePtr signature, std::string_view signature_method,
    std::span<const std::string> certificates) {
  // The first certificate that verifies the signature ends the loop. Each try gets a new context,
  // because a context carries the key, status and references of one verification.
  for (const std::string& certificate : certificates) {
    if (auto ready = init_xmlsec_once(); !ready) return std::unexpected(ready.error());
    auto ctx = make_context();
    if (!ctx) return std::unexpected(std::move(ctx.error()));
    if (auto ready = init_xmlsec_once(); !ready) return std::unexpected(ready.error());
    OwnedKey key = load_certificate_key(certificate);
    // A certificate that cannot be loaded ends the verification with an error, even if a later one
    // would have fitted.
    if (!key) return std::unexpected(XmlSecError::KeyLoadError);
    // A key of the other type (an EC certificate beside an RSA one while a provider rolls its
    // keys over) is not a refusal of the signature: xmlsec1 would answer it with an error, and
    // the certificate that does fit would never be tried.
    if (!key_fits_signature_method(key.get(), signature_method)) continue;
    // The context owns its signKey, so a previous one is destroyed before being replaced, and
    // release() hands the new key over so that it is not freed twice.
    if ((*ctx)->signKey != nullptr) xmlSecKeyDestroy((*ctx)->signKey);
    (*ctx)->signKey = key.release();
    if ((*ctx)->signKey == nullptr) return std::unexpected(XmlSecError::KeyNotLoaded);
    if (!is_dsig_element(signature, "Signature")) {
      return std::unexpected(XmlSecError::NotASignatureNode);
    }
    // A negative result means processing failed and is an error at once. A signature that was
    // processed but does not match returns normally with another status, and the next certificate
    // is tried.
    if (xmlSecDSigCtxVerify(ctx->get(), signature) < 0) {
      return std::unexpected(XmlSecError::VerifyError);
    }
    if ((*ctx)->status == xmlSecDSigStatusSucceeded) {
      auto captured = capture_verified_references(ctx->get());
      if (!captured) return std::unexpected(std::move(captured.error()));
      return std::optional(std::move(*captured));
    }
  }
  // Reached when no certificate fitted or verified, and also when the list is empty. The caller
  // turns this into an invalid signature.
  return std::optional<std::vector<CapturedReference>>();
}

// The chain of elements from the root down to `element`.
std::vector<xmlNodePtr> element_chain(xmlNodePtr root, xmlNodePtr element) {
  // The result starts with the root when element lies below it, so equal depths in two chains can
  // be compared directly.
  std::vector<xmlNodePtr> chain;
  for (xmlNodePtr at = element; at != nullptr; at = at->parent) {
    chain.push_back(at);
    if (at == root) break;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// Evaluates the expression with the signature as context node and reduces the selection to one
// element: the only one selected, or the lowest element containing them all. Null means evaluation
// failed or nothing usable was selected.
xmlNodePtr resolve_xpointer(xmlDocPtr doc, xmlNodePtr root, xmlNodePtr signature,
                            const std::string& expression) {
  if (root == nullptr) return nullptr;
  xmlXPathContextPtr ctx = xmlXPtrNewContext(doc, signature, nullptr);
  if (ctx == nullptr) return nullptr;
  xmlXPathObjectPtr result = xmlXPtrEval(xml_text(expression.c_str()), ctx);
  std::vector<xmlNodePtr> elements;
  if (result != nullptr && result->type == XPATH_NODESET && result->nodesetval != nullptr) {
    for (int k = 0; k < result->nodesetval->nodeNr; ++k) {
      xmlNodePtr node = result->nodesetval->nodeTab[k];
      // This test must come before node->parent is read: XPath gives namespace nodes as xmlNs
      // structures, which have no such field. A selected text node passes and is replaced by its
      // parent element.
      if (!find_node_in_tree(root, node)) continue;
      while (node != nullptr && node->type != XML_ELEMENT_NODE) node = node->parent;
      if (node != nullptr) elements.push_back(node);
    }
  }
  // Worked out before the result is freed, because it reads the result's type.
  const bool failed = result == nullptr || result->type != XPATH_NODESET;
  if (result != nullptr) xmlXPathFreeObject(result);
  xmlXPathFreeContext(ctx);
  if (failed || elements.empty()) return nullptr;
  if (elements.size() == 1) return elements.front();
  // The lowest common ancestor of all selected elements.
  std::vector<std::vector<xmlNodePtr>> chains;
  std::size_t shortest = SIZE_MAX;
  for (xmlNodePtr element : elements) {
    chains.push_back(element_chain(root, element));
    shortest = std::min(shortest, chains.back().size());
  }
  // Chains root, a, b and root, a, c agree at depths 0 and 1 and differ at 2, so a is the answer.
  // Where one element contains another, the shorter chain ends the search and the outer one is
  // answered.
  xmlNodePtr common = nullptr;
  for (std::size_t depth = 0; depth < shortest; ++depth) {
    xmlNodePtr at = chains.front()[depth];
    bool same = std::all_of(chains.begin(), chains.end(),
                            [&](const auto& chain) { return chain[depth] == at; });
    if (!same) break;
    common = at;
  }
  return common;
}

// An absent or empty URI names the root; otherwise the URI must be "#" followed by an ID or an
// xpointer expression. Null means no target, which the caller reports as a resolution error.
xmlNodePtr resolve_reference_target(xmlDocPtr doc, xmlNodePtr signature,
                                    const std::optional<std::string>& uri) {
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (!uri || uri->empty()) return root;
  if ((*uri)[0] != '#') return nullptr;
  std::string name = uri->substr(1);
  // The lookups take C strings, which would stop at an embedded NUL and search for a shorter name
  // than the one given.
  if (name.find('\0') != std::string::npos) return nullptr;
  if (uri->size() >= 10 && name.starts_with("xpointer(")) {
    return resolve_xpointer(doc, root, signature, name);
  }
  xmlAttrPtr id = xmlGetID(doc, xml_text(name.c_str()));
  if (id == nullptr || id->parent == nullptr) return nullptr;
  // The ID must belong to an element still under the root, as later steps work only on that tree.
  return find_node_in_tree(root, id->parent) ? id->parent : nullptr;
}

}  // namespace

// Every signature in the document must verify, not just one; a single failure refuses the whole
// input.
std::expected<std::string, XmlSignatureFailure> verify_and_reduce_signed_xml(
    std::string_view xml, std::span<const std::string> certificates) {
  auto parsed = parse_untrusted_xml(xml);
  if (!parsed) {
    // A document type declaration, a tree past the node limit and malformed text are all a
    // parser's refusal here.
    return std::unexpected(parsed.error() == UntrustedXmlRefusal::TooLarge
                               ? XmlParseFailure::DocumentTooLarge
                               : XmlParseFailure::NullPointer);
  }
  XmlDocument& doc = *parsed;
  // Must come before verification, because both xmlsec1 and resolve_reference_target find "#id"
  // targets through the ID table filled here.
  if (xmlNodePtr root = doc.root(); root != nullptr) {
    if (auto ids = register_ids(doc.get(), root); !ids) return std::unexpected(ids.error());
  }
  xmlNodePtr root = doc.root();
  if (root == nullptr) return std::unexpected(own_error(Kind::XmlMissingRootElement));
  const auto signatures = find_signature_elements(root);
  if (signatures.empty()) return std::unexpected(XmlSignatureFailure::invalid_signature());

  std::vector<VerifiedReference> references;
  for (xmlNodePtr signature : signatures) {
    auto method = check_signature_shape(signature);
    if (!method) return std::unexpected(XmlSignatureFailure::invalid_signature());
    auto captured = verify_signature(signature, *method, certificates);
    if (!captured) return std::unexpected(std::move(captured.error()));
    if (!*captured) return std::unexpected(XmlSignatureFailure::invalid_signature());
    for (auto& [predigest, uri, canonicalization] : **captured) {
      xmlNodePtr target = resolve_reference_target(doc.get(), signature, uri);
      if (target == nullptr) {
        return std::unexpected(own_error(Kind::XmlReferenceResolutionError, uri.value_or("")));
      }
      // The fragment is needed here only to learn whether one parsed element stands for the
      // target. It dies with this iteration, so just that answer is carried on as match_children,
      // beside the bytes.
      auto fragment = parse_predigest_fragment(target, predigest);
      if (!fragment) return std::unexpected(std::move(fragment.error()));
      references.push_back({uri.value_or(""), std::move(predigest), target,
                            fragment->single_element == nullptr, canonicalization});
    }
  }
  if (references.empty()) return std::unexpected(XmlSignatureFailure::invalid_signature());

  // Collection comes first, while the targets still have their original places and ancestors.
  // Promotion then moves the chosen element to the root, and pruning removes what was not
  // collected beneath it.
  auto content = collect_verified_content(doc, references);
  if (!content) return std::unexpected(std::move(content.error()));
  if (auto promoted = promote_verified_element(doc, content->top_element); !promoted) {
    return std::unexpected(std::move(promoted.error()));
  }
  // Read again because promotion has replaced the root; the earlier pointer must not be used from
  // here on.
  xmlNodePtr new_root = doc.root();
  if (new_root == nullptr) return std::unexpected(own_error(Kind::XmlMissingRootElement));
  if (auto pruned = prune_unverified_content(new_root, *content); !pruned) {
    return std::unexpected(std::move(pruned.error()));
  }
  return serialize_document(doc.get());
}

}  // namespace quorvel::crypto::xmlsec
