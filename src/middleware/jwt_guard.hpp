// The authentication guard: every request that is not public must carry a bearer token of a
// live session or of a system client; the caller it finds is left in the request's extensions
// as a logic::AuthenticatedUser for the handlers.
//
// People are recognised by their live login session (the token's record unrevoked and unexpired,
// the user enabled); their name, admin flag and roles are the database's, never the token's.
// System clients are recognised by their token row and client row, and are held to their scopes
// and their team. Then the access policy engine decides the request; a write that no rule
// classifies and no handler vouches for is let through for administrators only, so that a new
// write route can never reach its handler unchecked.
//
// The guard holds at most one pooled connection at a time and none while it calls the policy
// engine or the team resolver, which borrow their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/route.hpp"

namespace quorvel::middleware {

// `base` (the configured `allowed_origin`) without trailing "/", followed by `page`
// ("/login", "/reset-password").
std::string login_redirect(std::string_view base, std::string_view page);

// The guard's own answers. The 401 bodies carry `error` and `redirect` (and `message` for the
// temporary password); the others `code`, `details` (null), `error` and `message`. Keys are in
// alphabetical order.
http::Response log_in_required_response(std::string_view redirect_base);
http::Response temporary_password_reset_required_response(std::string_view redirect_base);
http::Response auth_secret_unavailable_response();
http::Response scope_resolution_failed_response();
http::Response policy_service_unavailable_response();
http::Response policy_denied_response(std::string_view reason);
http::Response system_client_vote_not_permitted_response();
http::Response system_client_scope_violation(std::string_view message);

// The bearer token of a request: that of its `authorization` header when its value is visible
// ASCII (and tabs) starting with "Bearer "; without one, for paths under /api/v1/ws, the first
// query parameter named `token` (taken as sent, not percent-decoded; an empty value is none).
// Nothing when neither is there. Conflicting when `authorization` is given more than once with
// different tokens, or with a token and without one; the same token given twice is one token.
// The text is the request's own.
http::PresentedCredential request_bearer_token(const http::Request& request,
                                               std::string_view path);

http::Middleware make_jwt_guard(const app::AppState& state);

}  // namespace quorvel::middleware
