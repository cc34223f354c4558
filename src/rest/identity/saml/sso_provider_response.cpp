/*
 * Serializes a provider's administrator view to JSON under the status its caller passes.
 */
#include "rest/identity/saml/sso_provider_response.hpp"

namespace quorvel::rest {

http::Response sso_provider_response(unsigned status, const logic::SsoProviderResponse& view) {
  return http::Response::json(status, logic::to_json(view));
}

}  // namespace quorvel::rest
