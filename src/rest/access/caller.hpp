// The caller of a request, as the authentication guard left it in the request's extensions.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "http/route.hpp"
#include "logic/access/authenticated_user.hpp"
#include "logic/identity/user.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

inline constexpr std::string_view kUserAuthenticationNotFound = "User authentication not found";

// Null on public paths and for the anonymous first-administrator request.
const logic::AuthenticatedUser* find_caller(const http::RequestContext& context);

// The caller, or 401 `unauthorized` "User authentication not found".
std::expected<logic::AuthenticatedUser, ApiError> require_caller(
    const http::RequestContext& context);

// The caller as the actor of the activity records a change writes; none without a caller.
std::optional<logic::ActingUser> acting_user(const http::RequestContext& context);
logic::ActingUser acting_user(const logic::AuthenticatedUser& caller);

}  // namespace quorvel::rest
