// The check every SSO and SCIM administration handler starts with: only administrators manage
// SSO. The access guard refuses others before a handler runs; this check holds for whatever
// reaches the handler all the same.
#pragma once

#include <expected>

#include "http/route.hpp"
#include "logic/access/authenticated_user.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

// The caller when it is an administrator (its id and name act in the activity records). No
// caller: 401 "User authentication not found". Any other caller: its refusal is recorded as a
// handler deny (action "manage_sso", reason "admin_access_required"), then 403 "Admin access
// required"; a failure to record changes nothing of the answer.
std::expected<logic::AuthenticatedUser, ApiError> require_sso_admin(
    const http::RequestContext& context);

}  // namespace quorvel::rest
