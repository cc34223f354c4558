// Sticky user assignments that SDKs keep per flag and environment (table
// `user_flag_assignments`): whether a user is assigned the flag, and with which variant. One row
// per (user, flag, environment); a later write of the same key replaces `assigned` and `variant`
// and stamps `assigned_at` again.
//
// The table has no foreign keys: the flag deletion removes a flag's assignments itself, and the
// service checks that pushed flags and environments belong to the client's team before writing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

class Pool;

struct UserFlagAssignmentRecord {
  std::string user_id;
  Uuid feature_id;
  Uuid environment_id;
  bool assigned = false;
  std::optional<std::string> variant;  // absent: no variant (a stored one is cleared)
  bool operator==(const UserFlagAssignmentRecord&) const = default;
};

// Every operation runs one statement on a pooled connection; failures pass through the shared
// database error mapping.
class UserFlagAssignmentRepository {
 public:
  explicit UserFlagAssignmentRepository(std::shared_ptr<Pool> pool);

  Result<void> upsert_assignment(const std::string& user_id, const Uuid& feature_id,
                                 const Uuid& environment_id, bool assigned,
                                 const std::optional<std::string>& variant) const;

  // One statement for the whole list, which it stores whole or not at all; an empty list runs
  // none. A key given twice fails the statement (a row cannot be changed twice in one
  // statement), so callers pass each key once.
  Result<void> upsert_assignments(const std::vector<UserFlagAssignmentRecord>& records) const;

  // Whether every distinct flag and every distinct environment of the lists belongs to the
  // team (two empty lists do). The lists may repeat ids.
  Result<bool> features_belong_to_team(const Uuid& team_id, std::vector<Uuid> feature_ids,
                                       std::vector<Uuid> environment_ids) const;

  // The assignments of the team's flags, optionally of one flag and of one environment, in no
  // particular order. Given the environment alone, only flags with a stage in that environment
  // count.
  Result<std::vector<UserFlagAssignmentRecord>> list_assignments(
      const Uuid& team_id, const std::optional<Uuid>& feature_id,
      const std::optional<Uuid>& environment_id) const;

  std::unique_ptr<UserFlagAssignmentRepository> rebind() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
