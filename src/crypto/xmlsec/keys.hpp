// Trusted certificates as xmlsec1 keys. Only code that includes xmlsec1 itself includes this.
#pragma once

#include <xmlsec/keys.h>

#include <memory>
#include <string_view>

namespace quorvel::crypto::xmlsec {

struct KeyDeleter {
  void operator()(xmlSecKeyPtr key) const { xmlSecKeyDestroy(key); }
};
using OwnedKey = std::unique_ptr<xmlSecKey, KeyDeleter>;

// The public key of a DER certificate, or null when xmlsec1 cannot load it.
OwnedKey load_certificate_key(std::string_view der);

// Whether xmlsec1 would take `key` for a signature of `signature_method` (one of the allowed
// RSA or ECDSA identifiers): xmlsec1 answers a key of the other type with an error rather than
// a failed signature, so such a certificate is passed over instead of tried.
bool key_fits_signature_method(xmlSecKeyPtr key, std::string_view signature_method);

}  // namespace quorvel::crypto::xmlsec
