// The role service: reads roles and a user's roles, creates and deletes roles, replaces a
// user's manually assigned roles, and records an activity after every change. The activity is
// written on a connection of its own after the change has committed, so a change can exist
// without its record; a failed write is left to the activity store's own error log.
#pragma once

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/identity/role.hpp"
#include "logic/access/system_roles.hpp"

namespace quorvel::logic {

// The predefined roles (their ids: logic/identity/system_roles.hpp).
bool is_system_role_id(const Uuid& id);

// True when the name is a predefined role's name ("Approver", "Requester", "Team Admin") with
// ASCII letters compared without regard to case. Such a name is never given to another role:
// other parts of the system look roles up by these names, and a look-alike would pass for, or
// be confused with, the predefined role.
bool is_reserved_role_name(std::string_view name);

// One role as the service answers it: the id as lower-case hyphenated text, and both times as
// RFC 3339 with "+00:00" and fractional seconds only when they are not zero.
struct RoleResponse {
  std::string id;
  std::string name;
  std::string description;
  std::string created_at;
  std::string updated_at;
  bool operator==(const RoleResponse&) const = default;
};

RoleResponse to_role_response(const db::Role& role);

// {"id", "name", "description", "createdAt", "updatedAt"}, in this order; a list is an array.
nlohmann::ordered_json to_json(const RoleResponse& role);
nlohmann::ordered_json to_json(const std::vector<RoleResponse>& roles);

class RoleLogic {
 public:
  // The user on whose behalf a change is made; absent for changes no user made.
  struct Actor {
    Uuid user_id;
    std::string username;
  };

  RoleLogic(db::RoleRepository roles, db::ActivityLogRepository activities);

  // By name.
  Result<std::vector<RoleResponse>> list_roles() const;
  Result<RoleResponse> get_role(std::string_view role_id) const;
  // Roles of both sources, by name; a user without roles, existing or not, has none.
  Result<std::vector<RoleResponse>> get_user_roles(std::string_view user_id) const;
  // The same roles as records, for the rules that recognise the predefined roles by id.
  Result<std::vector<db::Role>> held_roles(const Uuid& user_id) const;

  // Name and description are trimmed; the name has 1 to 50 characters and is neither taken
  // (exactly) nor a predefined role's name in any letter case; the description is not empty.
  Result<RoleResponse> create_role(std::string_view name, std::string_view description,
                                   const std::optional<Actor>& actor) const;
  // The predefined roles cannot be deleted.
  Result<void> delete_role(std::string_view role_id, const std::optional<Actor>& actor) const;
  // Replaces the user's manual assignments by the listed roles (SSO-held roles of other ids
  // stay) and answers the user's roles afterwards. One `role_assigned` record per listed id.
  Result<std::vector<RoleResponse>> assign_roles(std::string_view user_id,
                                                 const std::vector<std::string>& role_ids,
                                                 const std::optional<Actor>& actor) const;
  // Any source; the name matches exactly, letter case included.
  Result<bool> user_has_role(std::string_view user_id, std::string_view role_name) const;

  // Another service over the same pool.
  std::shared_ptr<RoleLogic> rebind() const;

 private:
  db::RoleRepository roles_;
  db::ActivityLogRepository activities_;
};

// The steps of the role endpoints, each run on the caller's open transaction so that the role
// and its activity record commit together. A failure leaves the transaction to be rolled back.

// The checks and the insert of RoleLogic::create_role, then the `role_created` activity (with
// the role's id and name in its metadata).
Result<RoleResponse> create_role_in_transaction(db::Executor& tx,
                                                const db::ActivityLogRepository& activities,
                                                std::string_view name, std::string_view description,
                                                const std::optional<RoleLogic::Actor>& actor);

// What a deletion found. A role that live approval policies name among their approver roles
// is not deleted: removing it would leave those policies waiting for approvers nobody can be.
struct RoleDeletion {
  std::vector<db::ApproverRoleUse> blocking_policies;  // empty when the role was deleted
};

// Locks the role, refuses the predefined ones ("System roles cannot be deleted"), then deletes
// it with its SSO group mappings and assignments and writes the `role_deleted` activity, unless
// approval policies still use it.
Result<RoleDeletion> delete_role_in_transaction(db::Executor& tx,
                                                const db::ActivityLogRepository& activities,
                                                std::string_view role_id,
                                                const std::optional<RoleLogic::Actor>& actor);

}  // namespace quorvel::logic
