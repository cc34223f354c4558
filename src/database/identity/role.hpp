// Roles and the assignment of roles to users (tables `roles` and `user_roles`).
//
// A user holds a role through at most one `user_roles` row. Its `source` says who owns it:
// 'manual' rows are administrators' assignments, 'sso' rows belong to SSO group sync. The
// manual operations here only ever delete 'manual' rows; when a manual assignment meets an
// 'sso' row of the same role, that row turns 'manual' (manual wins).
//
// The store checks no rights and treats every role alike: which roles are the predefined ones
// is decided by its callers (logic/identity/role).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/pool.hpp"

namespace quorvel::db {

struct Role {
  Uuid id;
  std::string name;
  std::string description;
  Timestamp created_at;
  Timestamp updated_at;
  bool operator==(const Role&) const = default;
};

// One 'sso' assignment, as answered for a list of users.
struct RoleAssignment {
  Uuid user_id;
  Uuid role_id;
  bool operator==(const RoleAssignment&) const = default;
};

// The failures of role statements, worded for roles. A unique violation becomes
// RecordAlreadyExists: "role name" (roles_name_key), "user role"
// (user_roles_user_id_role_id_key) or "record"; everything else stays a DatabaseError, which is
// logged here once because nothing above shows its cause.
// Service errors other than DatabaseError pass unchanged.
ServiceError map_role_constraint_error(const ServiceError& failure);

template <class T>
Result<T> map_role_constraint_error(Result<T> outcome) {
  if (outcome) return outcome;
  return std::unexpected(map_role_constraint_error(outcome.error()));
}

// The same mapping under the name the users' role assignment uses.
template <class T>
Result<T> map_role_database_error(Result<T> outcome) {
  return map_role_constraint_error(std::move(outcome));
}

// A role row that a statement had to answer is missing: NotFound with the id when the caller
// looked one up by id, else InvalidInput "Role not found".
ServiceError role_not_found(std::optional<Uuid> id);

// Statements that run on whatever the caller holds, so that they join its transaction.

// Every role the user holds, of both sources, by name.
Result<std::vector<Role>> roles_of_user_on_executor(Executor& executor, const Uuid& user_id);

// The ids of the roles the user holds through 'sso' rows, ascending.
Result<std::vector<Uuid>> sso_role_ids_of_user(Executor& executor, const Uuid& user_id);

// The SSO group sync's side of role assignments: it only ever touches 'sso' rows.
// The given ids that name a role, in the order the database returns them.
Result<std::vector<Uuid>> find_existing_role_ids(Executor& executor, std::vector<Uuid> role_ids);
// Inserts an 'sso' row per id unless the user already holds the role (a manual row stays
// manual); answers the ids whose row was inserted, in list order.
Result<std::vector<Uuid>> add_sso_roles(Executor& executor, const Uuid& user_id,
                                        const std::vector<Uuid>& role_ids);
// Deletes the user's 'sso' rows of these roles; answers how many went.
Result<std::int64_t> remove_sso_roles(Executor& executor, const Uuid& user_id,
                                      const std::vector<Uuid>& role_ids);

// Inserts a role with exactly the given texts (the caller validates them).
Result<Role> insert_role_on_executor(Executor& executor, std::string_view name,
                                     std::string_view description);

// Removes the role's SSO group mappings and the role; its `user_roles` rows go with it through
// the foreign key. NotFound when no role has that id.
Result<void> delete_role_with_mappings(Executor& executor, const Uuid& role_id);

// Replaces the user's 'manual' rows by one 'manual' row per listed role (a role listed twice
// gives one row). 'sso' rows of other roles stay; an 'sso' row of a listed role becomes
// 'manual' in place. Run it in a transaction: a failure midway leaves a partial replacement.
Result<void> replace_manual_roles_in_transaction(Executor& executor, const Uuid& user_id,
                                                 const std::vector<Uuid>& role_ids,
                                                 const std::optional<Uuid>& assigned_by);

// The ids of the roles the user holds through 'manual' rows, in the order the database
// returns them.
Result<std::vector<Uuid>> manual_role_ids_of_user(Executor& executor, const Uuid& user_id);

// The role's name; nothing when no role has the id.
Result<std::optional<std::string>> role_name_by_id(Executor& executor, const Uuid& role_id);

// The given ids that name a role, each share-locked so that it cannot be deleted before the
// transaction ends; no particular order.
Result<std::vector<Uuid>> lock_existing_role_ids(Executor& executor, std::vector<Uuid> role_ids);

// The role, locked until the caller's transaction ends, so that what is decided on it holds
// when the caller writes. NotFound when no role has the id.
Result<Role> lock_role(Executor& executor, const Uuid& role_id);

// A live approval policy (not deleted) that lists a role among its approver roles.
struct ApproverRoleUse {
  Uuid policy_id;
  std::string policy_name;
  bool operator==(const ApproverRoleUse&) const = default;
};

// The live approval policies that list the role among their approver roles, by name.
Result<std::vector<ApproverRoleUse>> approval_policies_using_role(Executor& executor,
                                                                  const Uuid& role_id);

class RoleRepository {
 public:
  explicit RoleRepository(std::shared_ptr<Pool> pool);

  // Every role, by name.
  Result<std::vector<Role>> list_roles() const;
  Result<Role> get_by_id(const Uuid& id) const;
  // Exact match, letter case included; a missing role is InvalidInput "Role not found".
  Result<Role> get_by_name(std::string_view name) const;
  Result<Role> insert_role(std::string_view name, std::string_view description) const;
  // In a transaction of its own; see delete_role_with_mappings.
  Result<void> delete_role(const Uuid& id) const;
  Result<std::vector<Role>> roles_of_user(const Uuid& user_id) const;
  // In a transaction of its own; see replace_manual_roles_in_transaction.
  Result<void> replace_manual_roles(const Uuid& user_id, std::vector<Uuid> role_ids,
                                    std::optional<Uuid> assigned_by) const;
  // True when a manual assignment was removed, false when the user did not hold the role, and
  // SsoManaged when the user holds it only through SSO (the row stays).
  Result<bool> remove_manual_role(const Uuid& user_id, const Uuid& role_id) const;
  // Roles of both sources count; the name matches exactly, letter case included.
  Result<bool> user_has_role_named(const Uuid& user_id, std::string_view name) const;
  Result<std::vector<Uuid>> sso_role_ids(const Uuid& user_id) const;
  // The 'sso' assignments of all the given users in one statement, by user id, then role id.
  Result<std::vector<RoleAssignment>> sso_role_ids_of_users(std::vector<Uuid> user_ids) const;

  // Another repository over the same pool.
  RoleRepository rebind() const { return RoleRepository(pool_); }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
