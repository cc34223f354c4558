/*
 * Reads the authenticated user from the request's extensions; the functions that take a context
 * all go through find_caller, and a missing user becomes 401 or an empty result.
 */
#include "rest/access/caller.hpp"

#include <string>

namespace quorvel::rest {

const logic::AuthenticatedUser* find_caller(const http::RequestContext& context) {
  return context.find_extension<logic::AuthenticatedUser>();
}

std::expected<logic::AuthenticatedUser, ApiError> require_caller(
    const http::RequestContext& context) {
  // Copies the user, so the result does not depend on the context's lifetime.
  if (const auto* caller = find_caller(context)) return *caller;
  return std::unexpected(ApiError::unauthorized(std::string(kUserAuthenticationNotFound)));
}

std::optional<logic::ActingUser> acting_user(const http::RequestContext& context) {
  const auto* caller = find_caller(context);
  if (caller == nullptr) return std::nullopt;
  return acting_user(*caller);
}

logic::ActingUser acting_user(const logic::AuthenticatedUser& caller) {
  return logic::ActingUser{.id = caller.user_id, .username = caller.username};
}

}  // namespace quorvel::rest
