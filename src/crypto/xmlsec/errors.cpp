/*
 * Turns the failure values of XML signature handling into English text. The two to_string
 * overloads map an enumerator to a string literal, so the views they return stay valid for the
 * life of the process. XmlSignatureError::message appends its carried detail to such a literal,
 * and XmlSignatureFailure::message passes the alternative it holds to one of these three. Nothing
 * here changes state, so the calls need no order.
 */
#include "crypto/xmlsec/errors.hpp"

namespace quorvel::crypto::xmlsec {

std::string_view to_string(XmlSecError error) {
  switch (error) {
    case XmlSecError::XmlSecAbiMismatch:
      return "XmlSec ABI version mismatch";
    case XmlSecError::XmlSecInitError:
      return "Internal XmlSec Init Error";
    case XmlSecError::ContextInitError:
      return "Internal XmlSec Context Error";
    case XmlSecError::CryptoInitOpenSSLError:
      return "Internal XmlSec Crypto OpenSSL Init Error";
    case XmlSecError::CryptoInitOpenSSLAppError:
      return "Internal XmlSec Crypto OpenSSLApp Init Error";
    case XmlSecError::InvalidInputString:
      return "Input value is not a valid string";
    case XmlSecError::SetKeyError:
      return "Key could not be set";
    case XmlSecError::KeyNotLoaded:
      return "Key has not yet been loaded and is required";
    case XmlSecError::KeyLoadError:
      return "Failed to load key";
    case XmlSecError::CertLoadError:
      return "Failed to load certificate";
    case XmlSecError::RootNotFound:
      return "Failed to find document root";
    case XmlSecError::NodeNotFound:
      return "Failed to find node";
    case XmlSecError::NotASignatureNode:
      return "Node is not a signature node";
    case XmlSecError::SigningError:
      return "An error has ocurred while attemting to sign document";
    case XmlSecError::VerifyError:
      return "Verification failed";
  }
  // Reached only by a value outside the enumeration. The switch has no default label, so a
  // compiler's switch warning can point out an enumerator added without a text.
  return "Verification failed";
}

std::string_view to_string(XmlParseFailure failure) {
  switch (failure) {
    case XmlParseFailure::NullPointer:
      return "Got a Null pointer";
    case XmlParseFailure::UnableToOpenPath:
      return "Unable to open path to file.";
    case XmlParseFailure::DocumentTooLarge:
      return "Document too large for i32.";
  }
  return "Got a Null pointer";
}

std::string XmlSignatureError::message() const {
  using K = Kind;
  std::string_view fixed;
  switch (kind) {
    case K::InvalidSignature:
      fixed = "Encountered an invalid signature";
      break;
    case K::Base64Error:
      fixed = "base64 decoding Error: ";
      break;
    case K::XmlMissingRootElement:
      fixed = "The given XML is missing a root element";
      break;
    case K::XmlParseError:
      fixed = "xml sec Error: ";
      break;
    case K::XmlSecError:
      fixed = "xml sec Error: ";
      break;
    case K::XmlAttributeRemovalError:
      fixed = "failed to remove attribute: ";
      break;
    case K::XmlNamespaceDeclarationError:
      fixed = "failed to preserve namespace declaration: ";
      break;
    case K::XmlInvalidIdAttribute:
      fixed = "encountered malformed XML ID attribute value: ";
      break;
    case K::XmlDuplicateIdAttribute:
      fixed = "encountered duplicate XML ID attribute value: ";
      break;
    case K::XmlIdRegistrationError:
      fixed = "failed to register XML ID attribute value: ";
      break;
    case K::XmlReferenceResolutionError:
      fixed = "failed to resolve verified reference URI: ";
      break;
    case K::XmlPredigestFragmentInvalid:
      fixed = "verified pre-digest fragment could not be matched back to the source document";
      break;
    case K::OpenSSLError:
      fixed = "OpenSSL error stack: ";
      break;
  }
  // No separator is added here, so a kind that carries a value must end its text in ": ".
  // XmlNamespaceDeclarationError with detail "xmlNewNs returned NULL" gives "failed to preserve
  // namespace declaration: xmlNewNs returned NULL".
  return std::string(fixed) + detail;
}

std::string XmlSignatureFailure::message() const {
  // The flag must be tested first: a variant is never without a value, so the payload-less form
  // still holds a default XmlSignatureError that was never reported.
  if (!has_error_) return "Encountered an invalid signature";
  // std::visit needs an overload for each alternative of Error, all with one return type, hence
  // the copies of the views into std::string.
  struct Text {
    std::string operator()(const XmlSignatureError& e) const { return e.message(); }
    std::string operator()(XmlSecError e) const { return std::string(to_string(e)); }
    std::string operator()(XmlParseFailure f) const { return std::string(to_string(f)); }
  };
  return std::visit(Text{}, error_);
}

}  // namespace quorvel::crypto::xmlsec
