// A team's AI switches over REST, and whether this server can make AI judgments at all. Anyone
// the team's access policy admits reads the switches; only system administrators change them.
// Every answer says in `available` whether the server has a judgment client: without one the
// switches are kept but change nothing.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "database/integrations/team_ai_settings_records.hpp"
#include "http/route.hpp"

namespace quorvel::rest {

// The body of the change: all four switches, each a boolean; other members are ignored. A
// missing member is named in the order approvalRisk, justificationCheck, flagKind, nlSearch.
json::Decoded<db::TeamAiSwitches> decode_update_team_ai_settings(const json::Json& body);

// {available, approvalRisk, justificationCheck, flagKind, nlSearch, updatedAt}; `updatedAt` in
// RFC 3339 with "+00:00", null for a team that never saved.
nlohmann::ordered_json team_ai_settings_json(bool available, const db::TeamAiSettings& settings);

// GET and PUT /teams/{team_id}/ai-settings, GET /ai/status.
std::vector<http::Route> ai_settings_routes();

}  // namespace quorvel::rest
