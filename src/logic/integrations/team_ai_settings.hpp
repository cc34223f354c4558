// A team's four AI switches as people read and change them. A change is decided on the stored
// row held locked: the switches before it, the new ones and the activity that records both land
// together or not at all, so two changes of one team are told one after the other and each
// record's "old" is what the change really replaced.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/integrations/team_ai_settings.hpp"
#include "database/pool.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::logic {

class TeamAiSettingsLogic {
 public:
  TeamAiSettingsLogic(db::TeamAiSettingsRepository settings, db::ActivityLogRepository activities,
                      std::shared_ptr<db::Pool> pool);

  // The default (every switch off, no time) for a team that never saved; never not found.
  Result<db::TeamAiSettings> get(const Uuid& team_id) const;

  // Writes all four switches with the actor as the one who saved, and the activity
  // "ai_settings_updated" of the team with {"old", "new"}, on one transaction. A team that does
  // not exist is NotFound for its id; a failed activity write fails the change. Nothing is
  // kept of a change that fails.
  Result<db::TeamAiSettings> update(const Uuid& team_id, const db::TeamAiSwitches& switches,
                                    const ActingUser& actor) const;

 private:
  db::TeamAiSettingsRepository settings_;
  db::ActivityLogRepository activities_;
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace quorvel::logic
