// Who may change a team's AI settings, and set the AI judgments to work on a team's flags:
// system administrators only. Refusals are recorded in the audit trail as the caller's
// `policy_deny`, with the team when the request names one.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "core/uuid.hpp"
#include "http/route.hpp"
#include "logic/access/authenticated_user.hpp"
#include "rest/error.hpp"

namespace quorvel::app {
struct AppState;
}

namespace quorvel::rest {

inline constexpr std::string_view kAiSettingsManagementRefused =
    "Only system administrators can manage AI settings";

// The caller when a system administrator. Otherwise 401 "User authentication not found"
// without a caller, or, once the refusal is recorded (action "manage_ai_settings", reason
// "admin_access_required", resource `ai_settings` with `team_id` as resource and team), 403.
// `team_id` goes only into that record.
std::expected<logic::AuthenticatedUser, ApiError> require_manage_ai_settings(
    const http::RequestContext& context, const app::AppState& app,
    const std::optional<Uuid>& team_id);

}  // namespace quorvel::rest
