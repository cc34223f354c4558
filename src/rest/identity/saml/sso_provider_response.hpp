// The answer that carries one provider's administrator view.
#pragma once

#include "http/message.hpp"
#include "logic/identity/saml/saml_provider_view.hpp"

namespace quorvel::rest {

// The view's JSON with the status the handler chose (201 for a new provider, 200 otherwise).
http::Response sso_provider_response(unsigned status, const logic::SsoProviderResponse& view);

}  // namespace quorvel::rest
