// The server's notification settings over REST, for system administrators: both channel
// configurations and every type's switches in one read, and the change of one channel or one
// type. The handlers only read the request, check the caller and answer what the service gives.
#pragma once

#include <expected>
#include <vector>

#include "http/route.hpp"
#include "logic/access/authenticated_user.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

inline constexpr std::string_view kNotificationManagementRefused =
    "Only system administrators can manage notification settings";

// The caller when a system administrator. Otherwise 401 without a caller, or 403 after the
// refusal is recorded as the caller's `policy_deny`.
std::expected<logic::AuthenticatedUser, ApiError> require_manage_notifications(
    const http::RequestContext& context);

std::vector<http::Route> notification_routes();

}  // namespace quorvel::rest
