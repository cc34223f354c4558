// The guards of the AI endpoints.
#pragma once

#include <expected>
#include <optional>

#include "core/uuid.hpp"
#include "http/route.hpp"
#include "logic/access/authenticated_user.hpp"
#include "rest/error.hpp"

namespace quorvel::app {
struct AppState;
}

namespace quorvel::rest {

// Only system administrators manage a team's AI settings: 401 "User authentication not found"
// without a caller; any other caller is recorded as a refusal (the team, when known, as the
// resource and its team) and answered 403 "Only system administrators can manage AI settings".
std::expected<logic::AuthenticatedUser, ApiError> require_manage_ai_settings(
    const http::RequestContext& context, const app::AppState& app,
    const std::optional<Uuid>& team_id);

}  // namespace quorvel::rest
