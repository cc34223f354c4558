// The one-time set-up of libxml2, xmlsec1 and xmlsec1's OpenSSL back end. The libraries keep
// process-wide state, so it is made once under a lock and never torn down; every later call
// only silences libxml2 on its own thread, whose error handlers are per thread.
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <xmlsec/errors.h>
#include <xmlsec/openssl/app.h>
#include <xmlsec/openssl/crypto.h>
#include <xmlsec/xmlsec.h>

#include <cstdarg>
#include <mutex>

#include "crypto/xmlsec/errors.hpp"

namespace quorvel::crypto::xmlsec {
namespace {

void silent_generic_error(void*, const char*, ...) {}
void silent_structured_error(void*, xmlErrorPtr) {}

void silence_this_thread() {
  xmlSetGenericErrorFunc(nullptr, silent_generic_error);
  xmlSetStructuredErrorFunc(nullptr, silent_structured_error);
}

std::mutex& init_lock() {
  static std::mutex lock;
  return lock;
}

bool initialised = false;

}  // namespace

std::expected<void, XmlSecError> init_xmlsec_once() {
  std::lock_guard guard(init_lock());
  if (!initialised) {
    xmlInitParser();
    // 1 is "compatible"; an incompatible library answers 0, which is no less a refusal than a
    // negative answer.
    if (xmlSecCheckVersionExt(1, 2, 33, xmlSecCheckVersionABICompatible) != 1) {
      return std::unexpected(XmlSecError::XmlSecAbiMismatch);
    }
    if (xmlSecInit() < 0) return std::unexpected(XmlSecError::XmlSecInitError);
    xmlSecErrorsDefaultCallbackEnableOutput(0);
    xmlThrDefSetGenericErrorFunc(nullptr, silent_generic_error);
    xmlThrDefSetStructuredErrorFunc(nullptr, silent_structured_error);
    if (xmlSecOpenSSLAppInit(nullptr) < 0) {
      return std::unexpected(XmlSecError::CryptoInitOpenSSLAppError);
    }
    if (xmlSecOpenSSLInit() < 0) return std::unexpected(XmlSecError::CryptoInitOpenSSLError);
    initialised = true;
  }
  silence_this_thread();
  return {};
}

}  // namespace quorvel::crypto::xmlsec
