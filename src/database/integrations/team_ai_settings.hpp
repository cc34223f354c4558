// The store of each team's four AI switches (`team_ai_settings`; the records in
// team_ai_settings_records.hpp).
#pragma once

#include <memory>
#include <optional>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/integrations/team_ai_settings_records.hpp"
#include "database/pool.hpp"

namespace quorvel::db {

class TeamAiSettingsRepository {
 public:
  explicit TeamAiSettingsRepository(std::shared_ptr<Pool> pool);

  // The team's settings; the default value when it has no row (never not found).
  Result<TeamAiSettings> get(const Uuid& team_id) const;
  // Writes the four switches together, NOW() and `updated_by`; a team that does not exist is
  // NotFound for its id.
  Result<TeamAiSettings> upsert(const Uuid& team_id, const TeamAiSwitches& switches,
                                const std::optional<Uuid>& updated_by) const;

  // The same two in the caller's transaction, for the settings change: the read locks the team's
  // settings (ruling: read, decide, write under a lock) so that its "old" values stay true
  // until the commit.
  Result<TeamAiSettings> get_for_update(Tx& tx, const Uuid& team_id) const;
  Result<TeamAiSettings> upsert(Tx& tx, const Uuid& team_id, const TeamAiSwitches& switches,
                                const std::optional<Uuid>& updated_by) const;

  std::unique_ptr<TeamAiSettingsRepository> rebind() const {
    return std::make_unique<TeamAiSettingsRepository>(pool_);
  }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
