#include "crypto/xmlsec/keys.hpp"

#include <xmlsec/openssl/app.h>
#include <xmlsec/openssl/crypto.h>

#include <limits>

namespace quorvel::crypto::xmlsec {

OwnedKey load_certificate_key(std::string_view der) {
  // xmlsec1 counts the bytes in its xmlSecSize, which may be 32 bits wide; a longer text cannot
  // be a certificate anyone trusted.
  if (der.empty() || der.size() > std::numeric_limits<xmlSecSize>::max()) return nullptr;
  return OwnedKey(xmlSecOpenSSLAppKeyLoadMemory(
      reinterpret_cast<const xmlSecByte*>(der.data()), static_cast<xmlSecSize>(der.size()),
      xmlSecKeyDataFormatCertDer, nullptr, nullptr, nullptr));
}

bool key_fits_signature_method(xmlSecKeyPtr key, std::string_view signature_method) {
  xmlSecKeyDataPtr value = xmlSecKeyGetValue(key);
  if (value == nullptr) return false;
  constexpr std::string_view kPrefix = "http://www.w3.org/2001/04/xmldsig-more#";
  if (!signature_method.starts_with(kPrefix)) return false;
  std::string_view method = signature_method.substr(kPrefix.size());
  if (method.starts_with("rsa-")) return value->id == xmlSecOpenSSLKeyDataRsaId;
  if (method.starts_with("ecdsa-")) return value->id == xmlSecOpenSSLKeyDataEcdsaId;
  return false;
}

}  // namespace quorvel::crypto::xmlsec
