// Administration of the token signing secrets: listing them (never their values), rotation,
// and the emergency deactivation that ends every session.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/route.hpp"
#include "logic/access/authenticated_user.hpp"
#include "logic/identity/jwt_secret.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

// The caller when he is an administrator. Without a caller 401 "User authentication not found";
// anyone else is refused 403 "Admin access required", and the refusal is audited as a policy
// deny.
std::expected<logic::AuthenticatedUser, ApiError> require_manage_jwt_secrets(
    const http::RequestContext& context);

// "sha256:" and the first 12 hexadecimal digits of the value's digest; "unavailable" when the
// value cannot be opened.
std::string secret_preview(const db::JwtSecret& secret);

// {"id", "isActive", "createdAt", "createdBy", "expiresAt", "secretPreview"}.
nlohmann::ordered_json jwt_secret_response(const db::JwtSecret& secret);

std::vector<http::Route> jwt_secret_routes();

}  // namespace quorvel::rest
