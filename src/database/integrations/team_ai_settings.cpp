// Placeholder until the store lands: every team reads as never saved, and nothing is written.
#include "database/integrations/team_ai_settings.hpp"

namespace quorvel::db {

nlohmann::json switches_json(const TeamAiSwitches& switches) {
  return nlohmann::json{{"approval_risk", switches.approval_risk},
                        {"justification_check", switches.justification_check},
                        {"flag_kind", switches.flag_kind},
                        {"nl_search", switches.nl_search}};
}

TeamAiSettingsRepository::TeamAiSettingsRepository(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)) {}

Result<TeamAiSettings> TeamAiSettingsRepository::get(const Uuid& /*team_id*/) const {
  return TeamAiSettings{};
}

Result<TeamAiSettings> TeamAiSettingsRepository::upsert(
    const Uuid& team_id, const TeamAiSwitches& /*switches*/,
    const std::optional<Uuid>& /*updated_by*/) const {
  return std::unexpected(ServiceError::not_found(team_id));
}

Result<TeamAiSettings> TeamAiSettingsRepository::get_for_update(Tx& /*tx*/,
                                                                const Uuid& /*team_id*/) const {
  return TeamAiSettings{};
}

Result<TeamAiSettings> TeamAiSettingsRepository::upsert(
    Tx& /*tx*/, const Uuid& team_id, const TeamAiSwitches& /*switches*/,
    const std::optional<Uuid>& /*updated_by*/) const {
  return std::unexpected(ServiceError::not_found(team_id));
}

}  // namespace quorvel::db
