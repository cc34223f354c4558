// Flag changes scheduled for a later time (`scheduled_feature_changes`). A change waits as
// "PENDING", may be moved or cancelled while it waits, and is claimed ("EXECUTING") by one
// executor once due, which leaves it "EXECUTED", "BLOCKED" or "FAILED". Rows are never deleted
// by the application: they go with their team, flag or stage.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"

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

// Every change of the flag in every status, latest due time first.
Result<std::vector<ScheduledFeatureChange>> list_feature_scheduled_changes(Executor& executor,
                                                                           const Uuid& feature_id);

}  // namespace quorvel::db
