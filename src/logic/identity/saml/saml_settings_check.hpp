// The checks of what an administrator writes into a SAML provider: its entity IDs and the
// identity provider's sign-in URL. In their own namespace: the code-reference upload has a text
// check of the same name with other rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quorvel::logic::saml {

inline constexpr std::size_t kEntityIdMaxChars = 1024;
inline constexpr std::size_t kIdpSsoUrlMaxChars = 2048;

// An entity ID, kept exactly as given: "<field> is required" when empty, "<field> must be at
// most 1024 characters" past that many characters, "<field> must not contain whitespace" for
// any White_Space character anywhere (nothing is trimmed). Refusals are InvalidInput.
Result<std::string> validate_text_field(std::string_view field, std::string_view value);

// The identity provider's sign-in URL, trimmed of white space at both ends and otherwise as
// given (not normalised). It must be an absolute URL with a host, https (http only to
// localhost, 127.0.0.0/8 or [::1]), without credentials and without a fragment; each refusal is
// InvalidInput naming "idpSsoUrl", checked in that order after the presence and the length.
Result<std::string> validate_idp_sso_url(std::string_view value);

}  // namespace quorvel::logic::saml
