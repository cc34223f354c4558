/*
 * Reads a team's AI switches and changes them together with an activity that records the old and
 * new values. An update runs as one transaction: lock and read the stored row, write the switches,
 * record the activity. An error at any of these steps is handed back to the transaction helper as
 * the result.
 */
#include "logic/integrations/team_ai_settings.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "database/in_transaction.hpp"
#include "logic/audit/activity_tx.hpp"

namespace quorvel::logic {

TeamAiSettingsLogic::TeamAiSettingsLogic(db::TeamAiSettingsRepository settings,
                                         db::ActivityLogRepository activities,
                                         std::shared_ptr<db::Pool> pool)
    : settings_(std::move(settings)), activities_(std::move(activities)), pool_(std::move(pool)) {}

Result<db::TeamAiSettings> TeamAiSettingsLogic::get(const Uuid& team_id) const {
  return settings_.get(team_id);
}

Result<db::TeamAiSettings> TeamAiSettingsLogic::update(const Uuid& team_id,
                                                       const db::TeamAiSwitches& switches,
                                                       const ActingUser& actor) const {
  return db::in_transaction(*pool_, [&](db::Tx& tx) -> Result<db::TeamAiSettings> {
    // Must come before the upsert: afterwards the replaced switches could no longer be read for
    // "old".
    auto before = settings_.get_for_update(tx, team_id);
    if (!before) return std::unexpected(std::move(before).error());
    auto stored = settings_.upsert(tx, team_id, switches, actor.id);
    if (!stored) return std::unexpected(std::move(stored).error());
    // "new" is built from the row the upsert returned, not from the request, so the activity shows
    // what was stored.
    nlohmann::json metadata{{"old", db::switches_json(before->switches)},
                            {"new", db::switches_json(stored->switches)}};
    auto recorded = record_activity_in(tx, activities_, "team", "ai_settings_updated", team_id,
                                       "AI settings updated", std::move(metadata), actor);
    if (!recorded) return std::unexpected(std::move(recorded).error());
    return std::move(*stored);
  });
}

}  // namespace quorvel::logic
