// POST /api/v1/auth/sso/{slug}/saml/acs: the SAML assertion consumer service, where the browser
// posts the identity provider's Response. It answers only with redirects: 303 to the continue
// endpoint once the RelayState names a login this provider started, else 302 to the web UI's
// login page with the error's code. The route takes its body raw, so an oversized or unreadable
// form gets that 302 too, never the frame's error body.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "http/route.hpp"
#include "logic/identity/saml/saml_acs.hpp"

namespace quorvel::rest {

// The largest form the route takes (the table's body limit on its path).
inline constexpr std::size_t kSamlAcsFormLimit = 1536 * 1024;

// The form as the HTTP-POST binding sends it: an application/x-www-form-urlencoded body (UTF-8
// or no charset named) with exactly one SAMLResponse and at most one RelayState; other fields
// are ignored. A refusal is one word for the log: "too_large" (over the route's limit),
// "content_type", "parse" (not such a form) or "invalid" (a body sent in a content coding).
std::expected<logic::SamlAcsForm, std::string_view> read_saml_acs_form(const http::Request& request);

std::vector<http::Route> saml_acs_routes();

}  // namespace quorvel::rest
