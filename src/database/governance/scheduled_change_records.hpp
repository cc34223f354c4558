// Flag changes scheduled for a later time (`scheduled_feature_changes`) as the schedule store
// hands them out and takes them in, with the words of their actions and statuses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

// Declaration order is the order of the stored words.
enum class ScheduledChangeAction { EnableFeature, DisableFeature, StageChange, ArchiveFeature };
enum class ScheduledChangeStatus { Pending, Executing, Executed, Cancelled, Failed, Blocked };

inline constexpr std::string_view kScheduledChangeActionWords[] = {
    "ENABLE_FEATURE", "DISABLE_FEATURE", "STAGE_CHANGE", "ARCHIVE_FEATURE"};

std::string_view db_text(ScheduledChangeAction action);
std::string_view db_text(ScheduledChangeStatus status);
// The stored word, matched exactly.
std::optional<ScheduledChangeAction> parse_scheduled_change_action(std::string_view word);

// One row, every column in table order. `action` and `status` keep the stored words: readers
// compare the words, so a row is read whatever they hold.
struct ScheduledFeatureChange {
  Uuid id;
  Uuid team_id;
  Uuid feature_id;
  std::optional<Uuid> stage_id;
  std::optional<Uuid> environment_id;
  std::string action;
  std::optional<std::string> requested_status;
  nlohmann::json payload;
  std::string reason;
  Timestamp scheduled_at;
  std::string timezone;
  std::string status;
  std::optional<Uuid> requested_by;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> executed_at;
  std::optional<Timestamp> cancelled_at;
  std::optional<std::string> result_message;
  std::optional<std::string> failure_message;
  bool operator==(const ScheduledFeatureChange&) const = default;
};

// A change as it is first stored; id, status ("PENDING") and times of record come from the
// column defaults.
struct NewScheduledChange {
  Uuid team_id;
  Uuid feature_id;
  std::optional<Uuid> stage_id;
  std::optional<Uuid> environment_id;
  ScheduledChangeAction action = ScheduledChangeAction::EnableFeature;
  std::optional<std::string> requested_status;
  nlohmann::json payload = nlohmann::json::object();
  std::string reason;
  Timestamp scheduled_at;
  std::string timezone = "UTC";
  std::optional<Uuid> requested_by;
};

// The flag a change is scheduled for, as creation needs it.
struct ScheduledChangeFeature {
  Uuid id;
  std::string key;
  Uuid team_id;
  bool operator==(const ScheduledChangeFeature&) const = default;
};

}  // namespace quorvel::db
