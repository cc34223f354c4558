#include "rest/integrations/ai/ai_guards.hpp"

#include "app/app_state.hpp"
#include "logic/access/policy.hpp"
#include "rest/access/access.hpp"
#include "rest/access/caller.hpp"

namespace quorvel::rest {

std::expected<logic::AuthenticatedUser, ApiError> require_manage_ai_settings(
    const http::RequestContext& context, const app::AppState& app,
    const std::optional<Uuid>& team_id) {
  auto caller = require_caller(context);
  if (!caller) return caller;
  if (caller->is_admin) return caller;
  // The refusal stands whatever becomes of its record.
  auto actor = resolve_policy_actor(app, *caller);
  logic::record_handler_deny(
      app.pool, "manage_ai_settings", logic::label(logic::PolicyReason::AdminAccessRequired),
      actor ? *actor : caller->policy_actor(), logic::ResourceKind::AiSettings, team_id, team_id);
  return std::unexpected(ApiError::forbidden("Only system administrators can manage AI settings"));
}

}  // namespace quorvel::rest
