// The environment service: the logic-layer interface through which the rest of the server reads
// the environments of a team, and through which one can be created, changed or deleted with
// an activity record. It takes identifiers as text, turns them into UUIDs and answers
// environment records whose identifiers are text again.
//
// The changes run as single statements on the pool, and their activity record is a statement
// of its own after them: a change stands even when its record cannot be written (that loss is
// logged). The REST endpoints change environments in one transaction instead (environment_tx).
//
// One instance is built at start-up; services that need their own hold copies made with
// rebind(). An instance keeps no state besides its stores, so one serves every thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "database/audit/activity_log.hpp"
#include "database/targeting/environment.hpp"
#include "logic/identity/user.hpp"  // ActingUser
#include "logic/targeting/environment_response.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kEnvironmentLogTarget = "cindral_backend::logic::environment";

// The stored environment as the service answers it: ids as hyphenated lower-case text.
EnvironmentResponse environment_row_to_response(const db::EnvironmentRow& row);

struct EnvironmentResponsePage {
  std::vector<EnvironmentResponse> items;
  std::int64_t total = 0;  // every environment that matches the filters
};

// Whether rows of this activity type are written back to Jira; exact comparison.
bool is_writeback_activity_type(std::string_view activity_type);

class EnvironmentLogic {
 public:
  // The activity store records the changes that the service makes.
  EnvironmentLogic(std::unique_ptr<db::EnvironmentRepository> environments,
                   db::ActivityLogRepository activities);

  // The id in any form the UUID parser accepts; text that is not a UUID is InvalidInput with
  // the parser's sentence and nothing is read. NotFound carrying the id when no environment
  // has it.
  Result<EnvironmentResponse> get_environment(std::string_view id) const;

  // The team's environments by name. The name filter keeps names that contain it in any
  // letter case, matched literally; each filter applies only when given.
  Result<std::vector<EnvironmentResponse>> list_team_environments(
      std::string_view team_id, const db::EnvironmentFilter& filter) const;
  // The team's active environments whose name equals `name` in any letter case.
  Result<std::vector<EnvironmentResponse>> find_active_by_name(std::string_view team_id,
                                                               std::string_view name) const;
  // Page `page` (from 1) of `page_size` environments; a page below 1 or a negative size is
  // InvalidInput.
  Result<EnvironmentResponsePage> list_team_environments_paginated(
      std::string_view team_id, const db::EnvironmentFilter& filter, std::int32_t page,
      std::int32_t page_size) const;
  // At most max(limit, 1) environments after max(offset, 0).
  Result<EnvironmentResponsePage> list_team_environments_page(std::string_view team_id,
                                                              const db::EnvironmentFilter& filter,
                                                              std::int64_t offset,
                                                              std::int64_t limit) const;

  // The request is checked first (check_environment_creation), before the team id is read.
  // A name the team has in any letter case is RecordAlreadyExists. Records
  // "environment_created".
  Result<EnvironmentResponse> create_environment(std::string_view team_id,
                                                 const db::CreateEnvironmentRequest& request,
                                                 const std::optional<ActingUser>& actor) const;
  // Absent fields keep their values; the fields given are checked as on creation. Records
  // "environment_updated".
  Result<EnvironmentResponse> update_environment(std::string_view id,
                                                 const db::UpdateEnvironmentRequest& change,
                                                 const std::optional<ActingUser>& actor) const;
  // NotFound (and nothing deleted) when no environment has the id. Checks no use of the
  // environment: callers that must, do. Records "environment_deleted".
  Result<void> delete_environment(std::string_view id,
                                  const std::optional<ActingUser>& actor) const;

  // A copy over copies of both stores, sharing the pool.
  std::unique_ptr<EnvironmentLogic> rebind() const;

 private:
  // A failed write is logged and otherwise passed over: the change it describes stands.
  void record_activity(std::string_view activity_type, const db::EnvironmentRow& environment,
                       std::string description, nlohmann::json metadata,
                       const std::optional<ActingUser>& actor) const;

  std::unique_ptr<db::EnvironmentRepository> environments_;
  db::ActivityLogRepository activities_;
};

}  // namespace quorvel::logic
