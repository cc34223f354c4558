// Each team's four AI switches, as `team_ai_settings` keeps them: one row per team, absent until
// the team first saves its settings; no row means every AI feature is off.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "core/uuid.hpp"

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

}  // namespace quorvel::db
