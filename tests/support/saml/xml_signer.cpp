/*
 * Makes signing keys with their certificates and signs one element of an XML document with them,
 * through libxml2 and xmlsec. sign_element parses the text, registers the ID attributes, places an
 * unfilled ds:Signature inside the chosen element, lets xmlsec fill in the digest, signature value
 * and certificate, and writes the document out again. IDs have to be registered before signing, or
 * a "#A1" reference would not resolve. Failures of the checked steps are thrown as
 * std::runtime_error, which suits a test.
 */
#include "support/saml/xml_signer.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <libxml/xmlsave.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <xmlsec/openssl/app.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>

#include <memory>
#include <stdexcept>

#include "crypto/xmlsec/errors.hpp"

namespace quorvel::testing::saml {
namespace {

// The free function is part of the type, so the deleter stores nothing. It has to return void,
// which is why BIO_free_all is used below and not BIO_free, which returns int.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using OwnedPkey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using OwnedX509 = std::unique_ptr<X509, Freer<X509, X509_free>>;
using OwnedBio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using OwnedDoc = std::unique_ptr<xmlDoc, Freer<xmlDoc, xmlFreeDoc>>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("xml signer: ") + what);
}

// The data pointer belongs to the BIO, so the text is copied before the BIO goes away.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

const xmlChar* xml_text(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// Borrows the characters: the view must not outlive the libxml2 string. Null reads as empty.
std::string_view text_of(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// Enough for values in double quotes, where a greater-than sign needs no escaping.
std::string escape_attribute(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Every element in document order, without recursion.
template <class Visit>
void for_each_element(xmlNodePtr root, Visit visit) {
  std::vector<xmlNodePtr> pending{root};
  while (!pending.empty()) {
    xmlNodePtr element = pending.back();
    pending.pop_back();
    visit(element);
    std::vector<xmlNodePtr> children;
    for (xmlNodePtr child = element->children; child != nullptr; child = child->next) {
      if (child->type == XML_ELEMENT_NODE) children.push_back(child);
    }
    // Pushed in reverse, so the first child is popped next: with children B and C, B and all below
    // it are visited before C.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

// The digest, signature value and certificate elements are left empty on purpose; xmlsec fills
// them when it signs. Algorithms and URI are escaped but not checked, so a test can name unusual
// ones.
std::string signature_template(const SignatureOptions& options, const std::string& method,
                               const std::string& uri) {
  std::string t = std::string("<ds:Signature xmlns:ds=\"") + kDsigNs + "\"><ds:SignedInfo>";
  t += "<ds:CanonicalizationMethod Algorithm=\"" + escape_attribute(options.canonicalization) +
       "\"/>";
  t += "<ds:SignatureMethod Algorithm=\"" + escape_attribute(method) + "\"/>";
  t += "<ds:Reference URI=\"" + escape_attribute(uri) + "\"><ds:Transforms>";
  // The order is kept, because each transform works on the output of the one before.
  for (const auto& transform : options.transforms) {
    t += "<ds:Transform Algorithm=\"" + escape_attribute(transform) + "\"/>";
  }
  t += "</ds:Transforms><ds:DigestMethod Algorithm=\"" + escape_attribute(options.digest_method) +
       "\"/><ds:DigestValue></ds:DigestValue></ds:Reference></ds:SignedInfo>";
  t += "<ds:SignatureValue></ds:SignatureValue><ds:KeyInfo><ds:X509Data><ds:X509Certificate>"
       "</ds:X509Certificate></ds:X509Data></ds:KeyInfo>";
  // Goes in as raw markup, so it must be well formed; it may use the ds prefix, which is bound on
  // the Signature.
  t += options.object + "</ds:Signature>";
  return t;
}

}  // namespace

SigningKey make_signing_key(KeyType type, const std::string& common_name) {
  // A type other than Rsa and EcP256 gets a P-384 key.
  OwnedPkey pkey(type == KeyType::Rsa      ? EVP_RSA_gen(2048)
                 : type == KeyType::EcP256 ? EVP_EC_gen("P-256")
                                           : EVP_EC_gen("P-384"));
  require(pkey != nullptr, "key generation");
  OwnedX509 cert(X509_new());
  require(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago until a day from now, so a small clock difference does no harm and keys
  // are meant to be made per run.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  // The public key has to be set before X509_sign, whose signature covers it.
  X509_set_pubkey(cert.get(), pkey.get());
  require(X509_sign(cert.get(), pkey.get(), EVP_sha256()) > 0, "certificate signing");

  SigningKey key{type, {}, {}, {}};
  unsigned char* der = nullptr;
  int der_size = i2d_X509(cert.get(), &der);
  require(der_size > 0, "certificate encoding");
  key.certificate_der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(der_size));
  OPENSSL_free(der);
  OwnedBio cert_pem(BIO_new(BIO_s_mem()));
  require(PEM_write_bio_X509(cert_pem.get(), cert.get()) == 1, "certificate PEM");
  key.certificate_pem = bio_text(cert_pem.get());
  OwnedBio key_pem(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, as sign_element loads it without
  // a password.
  require(PEM_write_bio_PrivateKey(key_pem.get(), pkey.get(), nullptr, nullptr, 0, nullptr,
                                   nullptr) == 1,
          "key PEM");
  key.private_key_pem = bio_text(key_pem.get());
  return key;
}

std::string sign_element(std::string_view xml, std::string_view id, const SigningKey& key,
                         const SignatureOptions& options) {
  require(crypto::xmlsec::init_xmlsec_once().has_value(), "xmlsec1 initialisation");
  // Blank text is kept, since no option drops it, so the digest covers indentation as given. NONET
  // bars fetching over the network.
  OwnedDoc doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET));
  require(doc != nullptr, "document does not parse");
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  require(root != nullptr, "document has no root");

  xmlNodePtr signed_element = nullptr;
  // Without a DTD, libxml2 does not know that an attribute called ID is an identifier, so each one
  // is registered by hand.
  for_each_element(root, [&](xmlNodePtr element) {
    xmlAttrPtr attr = xmlHasProp(element, xml_text("ID"));
    if (attr == nullptr) return;
    xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(attr));
    // The first element in document order is signed when several carry the same ID.
    if (text_of(value) == id && signed_element == nullptr) signed_element = element;
    // First come, first registered: a duplicate a test planted stays unresolvable.
    xmlAddID(nullptr, doc.get(), value, attr);
    xmlFree(value);
  });
  require(signed_element != nullptr, "no element with that ID");

  // An explicit method wins; otherwise the key type decides, and both EC curves share the same
  // default.
  const std::string method = !options.signature_method.empty() ? options.signature_method
                             : key.type == KeyType::Rsa        ? kRsaSha256
                                                               : kEcdsaSha256;
  // For the id "A1" the default is "#A1". An option set to the empty string is kept, and an empty
  // URI refers to the whole document.
  const std::string uri = options.reference_uri.value_or(std::string("#").append(id));
  const std::string tmpl = signature_template(options, method, uri);
  OwnedDoc tmpl_doc(xmlReadMemory(tmpl.data(), static_cast<int>(tmpl.size()), nullptr, nullptr, 0));
  require(tmpl_doc != nullptr, "signature template does not parse");
  // Nodes belong to the document they were parsed in, so a deep copy is made for this one; the
  // template's document is freed separately.
  xmlNodePtr signature = xmlDocCopyNode(xmlDocGetRootElement(tmpl_doc.get()), doc.get(), 1);
  require(signature != nullptr, "signature template copy");

  xmlNodePtr issuer = nullptr;
  for (xmlNodePtr child = signed_element->children; child != nullptr; child = child->next) {
    // Matched by local name whatever the prefix, and among direct children only, so an Assertion's
    // Issuer is not taken for the Response's.
    if (child->type == XML_ELEMENT_NODE && text_of(child->name) == "Issuer") {
      issuer = child;
      break;
    }
  }
  // The SAML schema wants the Signature right after the Issuer. Without an Issuer it becomes the
  // first child, and in an empty element the sole one.
  if (issuer != nullptr) {
    xmlAddNextSibling(issuer, signature);
  } else if (signed_element->children != nullptr) {
    xmlAddPrevSibling(signed_element->children, signature);
  } else {
    xmlAddChild(signed_element, signature);
  }
  // Whatever IDs the appended markup brings (a ds:Object's) become resolvable too.
  for_each_element(signature, [&](xmlNodePtr element) {
    if (xmlAttrPtr attr = xmlHasProp(element, xml_text("ID")); attr != nullptr) {
      xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(attr));
      xmlAddID(nullptr, doc.get(), value, attr);
      xmlFree(value);
    }
  });

  xmlSecDSigCtxPtr ctx = xmlSecDSigCtxCreate(nullptr);
  require(ctx != nullptr, "signature context");
  // The context owns the key from here on and frees it when destroyed.
  ctx->signKey =
      xmlSecOpenSSLAppKeyLoadMemory(reinterpret_cast<const xmlSecByte*>(key.private_key_pem.data()),
                                    static_cast<xmlSecSize>(key.private_key_pem.size()),
                                    xmlSecKeyDataFormatPem, nullptr, nullptr, nullptr);
  // The result is kept rather than thrown at once, so that the context, a raw pointer, is
  // destroyed first. The certificate is attached to the key before signing, because xmlsec takes
  // the X509Certificate content from there.
  bool ok =
      ctx->signKey != nullptr &&
      xmlSecOpenSSLAppKeyCertLoadMemory(
          ctx->signKey, reinterpret_cast<const xmlSecByte*>(key.certificate_der.data()),
          static_cast<xmlSecSize>(key.certificate_der.size()), xmlSecKeyDataFormatCertDer) >= 0 &&
      xmlSecDSigCtxSign(ctx, signature) >= 0;
  xmlSecDSigCtxDestroy(ctx);
  require(ok, "signing");

  xmlBufferPtr buffer = xmlBufferCreate();
  // Option 0 adds no indentation, which would alter the signed content. The output starts with an
  // XML declaration.
  xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", 0);
  xmlSaveDoc(save, doc.get());
  // Closing flushes what is still pending into the buffer, so it has to come before the read.
  xmlSaveClose(save);
  // Copied, because the content belongs to the buffer freed next.
  std::string text(text_of(xmlBufferContent(buffer)));
  xmlBufferFree(buffer);
  return text;
}

}  // namespace quorvel::testing::saml
