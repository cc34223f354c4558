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

// None when no flag has the id.
Result<std::optional<ScheduledChangeFeature>> find_scheduled_change_feature(Executor& executor,
                                                                            const Uuid& feature_id);

// The environment of the flag's stage `stage_id`; none when the stage is not one of the flag's
// (or does not exist).
Result<std::optional<Uuid>> find_feature_stage_environment(Executor& executor,
                                                           const Uuid& stage_id,
                                                           const Uuid& feature_id);

Result<ScheduledFeatureChange> insert_scheduled_change(Executor& executor,
                                                       const NewScheduledChange& change);

// Every change of the flag in every status, latest due time first.
Result<std::vector<ScheduledFeatureChange>> list_feature_scheduled_changes(Executor& executor,
                                                                           const Uuid& feature_id);

}  // namespace quorvel::db
