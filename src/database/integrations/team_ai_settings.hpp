// Each team's four AI switches, as `team_ai_settings` keeps them: one row per team, absent until
// the team first saves its settings; no row means every AI feature is off.
#pragma once

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/pool.hpp"

namespace quorvel::db {

// The four switches alone, in the order approval risk, justification check, flag kind,
// natural-language search.
struct TeamAiSwitches {
  bool approval_risk = false;
  bool justification_check = false;
  bool flag_kind = false;
  bool nl_search = false;
  bool operator==(const TeamAiSwitches&) const = default;
};

// {"approval_risk", "justification_check", "flag_kind", "nl_search"}: the activity records' form.
nlohmann::json switches_json(const TeamAiSwitches& switches);

struct TeamAiSettings {
  TeamAiSwitches switches;                // all false for a team without a row
  std::optional<Timestamp> updated_at;    // none for a team without a row
  std::optional<Uuid> updated_by;
  bool operator==(const TeamAiSettings&) const = default;
};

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
