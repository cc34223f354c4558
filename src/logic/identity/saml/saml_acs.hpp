// The assertion consumer service of a SAML provider: where the browser posts the identity
// provider's Response. It never signs anybody in. The browser's state cookie does not come with
// this cross-site POST, so once the RelayState has been tied to a login this provider started,
// every further result (the verified claims or the code of what went wrong) is stored as a
// pending login for 60 seconds, and the browser goes on to the continue endpoint, which compares
// the cookie first. Failures before that point, and failures to store, send the browser straight
// to the web UI's login page.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "logic/identity/saml/saml_error.hpp"
#include "logic/identity/sso/sso_login.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

namespace saml {
class SignatureVerifier;
}

// The limits that bound memory before any XML is read.
inline constexpr std::size_t kSamlResponseFieldLimit = 2'796'203;
inline constexpr std::size_t kSamlResponseBase64Limit = 1'398'104;
inline constexpr std::size_t kSamlResponseDocumentLimit = 1'048'576;

// How long a pending login waits for the browser.
inline constexpr auto kSamlPendingLoginLifetime = std::chrono::seconds(60);

struct SamlAcsForm {
  std::string saml_response;
  std::optional<std::string> relay_state;
};

// The posted field to the Response text: at most the field limit as received; every ASCII
// white-space byte but the vertical tab dropped, wherever it stands (IdPs wrap their Base64);
// at most the Base64 limit then; strict standard Base64; at most 1 MiB decoded; UTF-8.
std::expected<std::string, SamlError> decode_saml_response(std::string_view text);

struct SamlAcsServices {
  std::shared_ptr<db::Pool> pool;
  const SsoLoginConfig& config;
  const saml::SignatureVerifier* verifier;  // none registered: every Response is a provider error
};

// The continue URL for the 303, or the error for the login page (not yet logged).
std::expected<std::string, SsoLoginError> process_saml_acs(const SamlAcsServices& services,
                                                           std::string_view slug,
                                                           const SamlAcsForm& form);

}  // namespace quorvel::logic
