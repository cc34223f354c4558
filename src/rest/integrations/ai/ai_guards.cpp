/*
 * Admits a caller to changes of AI settings by the administrator flag alone, and has a deny
 * recorded for an identified caller it turns away.
 */
#include "rest/integrations/ai/ai_guards.hpp"

#include <string>

#include "app/app_state.hpp"
#include "logic/access/policy_vocabulary.hpp"
#include "logic/access/request_actor.hpp"
#include "rest/access/caller.hpp"

namespace quorvel::rest {

std::expected<logic::AuthenticatedUser, ApiError> require_manage_ai_settings(
    const http::RequestContext& context, const app::AppState& app,
    const std::optional<Uuid>& team_id) {
  auto caller = require_caller(context);
  if (!caller) return caller;
  // A system client's record never carries the flag.
  if (caller->is_admin) return caller;
  // A request without a caller has already returned above, so there is a user to name in the
  // record.
  logic::record_request_deny("manage_ai_settings",
                             logic::label(logic::PolicyReason::AdminAccessRequired), app.pool,
                             *caller, logic::ResourceKind::AiSettings, team_id, team_id);
  return std::unexpected(ApiError::forbidden(std::string(kAiSettingsManagementRefused)));
}

}  // namespace quorvel::rest
