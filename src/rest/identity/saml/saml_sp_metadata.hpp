// GET /api/v1/auth/sso/{slug}/saml/metadata: the service-provider metadata of a SAML provider,
// for the identity provider's administrator. Public: it names only what the IdP must know.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> saml_sp_metadata_routes();

}  // namespace quorvel::rest
