// The change-freeze windows of `change_freeze_windows` as the freeze window store hands them
// out and takes them in: periods during which a team's flags in matching environments change
// only by an override.
#pragma once

#include <optional>
#include <string>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

// One row, every column in table order.
struct FreezeWindowRow {
  Uuid id;
  Uuid team_id;
  std::string name;
  std::optional<Uuid> environment_id;
  std::optional<std::string> environment_type;
  Timestamp starts_at;
  Timestamp ends_at;
  std::string timezone;
  std::string recurrence;  // the stored word: "NONE", "DAILY" or "WEEKLY"
  std::optional<std::string> reason;
  bool active = true;
  std::optional<Uuid> created_by;
  Timestamp created_at;
  Timestamp updated_at;
  bool operator==(const FreezeWindowRow&) const = default;
};

// A window as it is first stored; id and times of record come from the column defaults.
struct NewFreezeWindow {
  Uuid team_id;
  std::string name;
  std::optional<Uuid> environment_id;
  std::optional<std::string> environment_type;
  Timestamp starts_at;
  Timestamp ends_at;
  std::string timezone;
  std::string recurrence;
  std::optional<std::string> reason;
  bool active = true;
  std::optional<Uuid> created_by;
};

// A change of a window: each present value replaces the stored one; an absent one keeps it, so
// no column can be cleared.
struct FreezeWindowChange {
  std::optional<std::string> name;
  std::optional<Uuid> environment_id;
  std::optional<std::string> environment_type;
  std::optional<Timestamp> starts_at;
  std::optional<Timestamp> ends_at;
  std::optional<std::string> timezone;
  std::optional<std::string> recurrence;
  std::optional<std::string> reason;
  std::optional<bool> active;
};

}  // namespace quorvel::db
