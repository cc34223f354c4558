// The failures of the XML signature wrapper. Its callers see only these values: no libxml2 or
// xmlsec1 type crosses this header, and the wrapper never logs, so these texts are all that is
// known of a refused document.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvel::crypto::xmlsec {

// A failing xmlsec1 call, in the library binding's own order.
enum class XmlSecError : std::uint8_t {
  XmlSecAbiMismatch,
  XmlSecInitError,
  ContextInitError,
  CryptoInitOpenSSLError,
  CryptoInitOpenSSLAppError,
  InvalidInputString,
  SetKeyError,
  KeyNotLoaded,
  KeyLoadError,
  CertLoadError,
  RootNotFound,
  NodeNotFound,
  NotASignatureNode,
  SigningError,
  VerifyError,
};

std::string_view to_string(XmlSecError error);

// A libxml2 parse that gave no document.
enum class XmlParseFailure : std::uint8_t {
  NullPointer,       // the parser refused the text
  UnableToOpenPath,  // kept for completeness: nothing here reads files
  DocumentTooLarge,  // the text's length does not fit the parser's signed 32-bit count
};

std::string_view to_string(XmlParseFailure failure);

// The wrapper's own failures. `detail` is the carried value where the kind has one: the ID value,
// the reference URI, or the message of a failed tree change; `cause` the carried error of
// XmlParseError and XmlSecError.
struct XmlSignatureError {
  enum class Kind : std::uint8_t {
    InvalidSignature,
    Base64Error,
    XmlMissingRootElement,
    XmlParseError,
    XmlSecError,
    XmlAttributeRemovalError,
    XmlNamespaceDeclarationError,
    XmlInvalidIdAttribute,
    XmlDuplicateIdAttribute,
    XmlIdRegistrationError,
    XmlReferenceResolutionError,
    XmlPredigestFragmentInvalid,
    OpenSSLError,
  };

  Kind kind;
  std::string detail;

  static XmlSignatureError of(Kind kind, std::string detail = {}) {
    return {kind, std::move(detail)};
  }

  // The fixed text of the kind followed directly by the carried value's text.
  std::string message() const;
};

// How a verification fails: either no acceptable signature was found or none verified (the
// reason is deliberately not told), or one of the three kinds of error object above.
class XmlSignatureFailure {
 public:
  using Error = std::variant<XmlSignatureError, XmlSecError, XmlParseFailure>;

  static XmlSignatureFailure invalid_signature() { return XmlSignatureFailure(); }
  XmlSignatureFailure(XmlSignatureError error) : error_(std::move(error)), has_error_(true) {}
  XmlSignatureFailure(XmlSecError error) : error_(error), has_error_(true) {}
  XmlSignatureFailure(XmlParseFailure failure) : error_(failure), has_error_(true) {}

  bool is_invalid_signature() const { return !has_error_; }
  // The error object; only when !is_invalid_signature().
  const Error& error() const { return error_; }
  // The wrapper's own error, when that is what the object is.
  const XmlSignatureError* signature_error() const {
    return has_error_ ? std::get_if<XmlSignatureError>(&error_) : nullptr;
  }
  bool is(XmlSignatureError::Kind kind) const {
    const auto* own = signature_error();
    return own != nullptr && own->kind == kind;
  }

  // "Encountered an invalid signature" for the payload-less form, else the object's text.
  std::string message() const;

 private:
  XmlSignatureFailure() = default;

  Error error_{};
  bool has_error_ = false;
};

// Initialises libxml2, xmlsec1 and its OpenSSL back end once per process, with all of their error
// output silenced, and silences it again on the calling thread. Cheap after the first success;
// a failed attempt is repeated whole by the next call.
std::expected<void, XmlSecError> init_xmlsec_once();

}  // namespace quorvel::crypto::xmlsec
