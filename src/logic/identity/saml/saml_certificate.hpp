// The one door through which an identity provider's signing certificate enters: pasted by an
// administrator, carried by IdP metadata, or read back from storage before a signature is
// checked. Exactly one X.509 certificate, PEM-armoured or bare Base64, with an RSA key of at
// least 2048 bits or an EC key on P-256 or P-384; neither its signature, its issuer nor its
// validity dates are judged (trusted keys are pinned, and callers compare the expiry
// themselves).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "logic/identity/saml/saml_error.hpp"

namespace quorvel::logic {

struct ParsedSamlCertificate {
  std::string pem;  // rebuilt from `der`: 64-character lines, line feeds only, a final one
  std::string der;
  std::string fingerprint_sha256;  // 64 lower-case hex digits over `der`
  Timestamp not_after;             // whole seconds, UTC
  bool operator==(const ParsedSamlCertificate&) const = default;
};

// The checked certificate, or a `certificate` error whose detail is the first rule it breaks.
// Two texts that decode to the same DER give the same record, whatever their armour, line
// length or white space. Pure: no clock, no state, any thread.
std::expected<ParsedSamlCertificate, SamlError> parse_saml_certificate(std::string_view text);

}  // namespace quorvel::logic
