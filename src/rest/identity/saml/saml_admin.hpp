// The administration of a SAML provider's trust: its certificates added and removed one at a
// time, and IdP metadata previewed or imported (administrators only).
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> saml_admin_routes();

}  // namespace quorvel::rest
