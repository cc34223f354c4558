/*
 * Reads and changes roles, the roles users hold, and the SSO mappings and approval policies that
 * refer to them. Each user_roles row has a source, 'manual' or 'sso', and removals of one source
 * leave the other's rows alone; the one crossing is the manual upsert, which takes over an SSO
 * row. Statements go through a helper that maps failures, and the readers then pass an error on or
 * decode the rows. The free functions use the caller's executor so that they can share a
 * transaction, while the repository supplies the pool, a single connection or a transaction of its
 * own.
 */
#include "database/identity/role.hpp"

#include <exception>
#include <pqxx/result>
#include <pqxx/row>

#include "database/columns.hpp"
#include "database/failure.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {
namespace {

// Every statement that answers roles selects these columns in this order; rows are decoded by
// position.
constexpr std::string_view kListRoles = R"(
  SELECT id, name, description, created_at, updated_at FROM roles ORDER BY name)";

constexpr std::string_view kRoleById = R"(
  SELECT id, name, description, created_at, updated_at FROM roles WHERE id = $1)";

// Names are unique (roles_name_key), so at most one row comes back.
constexpr std::string_view kRoleByName = R"(
  SELECT id, name, description, created_at, updated_at FROM roles WHERE name = $1)";

constexpr std::string_view kInsertRole = R"(
  INSERT INTO roles (name, description)
  VALUES ($1, $2)
  RETURNING id, name, description, created_at, updated_at)";

// SSO group mappings have no foreign key to their target, so a role's mappings are removed by
// hand; its user_roles rows go through ON DELETE CASCADE.
constexpr std::string_view kDeleteRoleMappings = R"(
  DELETE FROM sso_group_mappings WHERE target_type = 'role' AND target_id = $1)";

constexpr std::string_view kDeleteRole = R"(
  DELETE FROM roles WHERE id = $1)";

// A user holds a role in at most one row, whatever its source, so the join needs no DISTINCT.
constexpr std::string_view kRolesOfUser = R"(
  SELECT r.id, r.name, r.description, r.created_at, r.updated_at
  FROM roles r
  JOIN user_roles ur ON r.id = ur.role_id
  WHERE ur.user_id = $1
  ORDER BY r.name)";

constexpr std::string_view kDeleteManualRoles = R"(
  DELETE FROM user_roles WHERE user_id = $1 AND source = 'manual')";

// Turning an 'sso' row of the same role into a manual one keeps its id and assigned_at.
constexpr std::string_view kUpsertManualRole = R"(
  INSERT INTO user_roles (user_id, role_id, assigned_by, source)
  VALUES ($1, $2, $3, 'manual')
  ON CONFLICT (user_id, role_id)
  DO UPDATE SET source = 'manual', assigned_by = EXCLUDED.assigned_by)";

constexpr std::string_view kRemoveManualRole = R"(
  DELETE FROM user_roles WHERE user_id = $1 AND role_id = $2 AND source = 'manual')";

// Asked only after kRemoveManualRole deleted nothing, to tell an SSO-held role from one the user
// does not hold.
constexpr std::string_view kHoldsSsoRole = R"(
  SELECT EXISTS(SELECT 1 FROM user_roles WHERE user_id = $1 AND role_id = $2 AND source = 'sso'))";

constexpr std::string_view kCountRolesNamed = R"(
  SELECT COUNT(*) as count
  FROM user_roles ur
  JOIN roles r ON ur.role_id = r.id
  WHERE ur.user_id = $1 AND r.name = $2)";

constexpr std::string_view kSsoRoleIdsOfUser = R"(
  SELECT role_id FROM user_roles WHERE user_id = $1 AND source = 'sso' ORDER BY role_id)";

// Gives each existing id once, in no set order: for [A, A, B] with B absent the answer is A.
constexpr std::string_view kExistingRoleIds = R"(
SELECT id FROM roles WHERE id = ANY($1))";

// On a conflict nothing is written and RETURNING gives no row, so a role already held manually
// stays manual and is not reported as added.
constexpr std::string_view kAddSsoRole = R"(
INSERT INTO user_roles (user_id, role_id, assigned_by, source)
VALUES ($1, $2, NULL, 'sso')
ON CONFLICT (user_id, role_id) DO NOTHING
RETURNING role_id)";

constexpr std::string_view kRemoveSsoRoles = R"(
DELETE FROM user_roles WHERE user_id = $1 AND source = 'sso' AND role_id = ANY($2))";

constexpr std::string_view kSsoRoleIdsOfUsers = R"(
  SELECT user_id, role_id FROM user_roles
  WHERE source = 'sso' AND user_id = ANY($1::uuid[])
  ORDER BY user_id, role_id)";

constexpr std::string_view kManualRoleIdsOfUser = R"(
  SELECT role_id FROM user_roles WHERE user_id = $1 AND source = 'manual')";

constexpr std::string_view kRoleNameById = R"(
  SELECT name FROM roles WHERE id = $1)";

// KEY SHARE is the lock the assignment's foreign key takes anyway; taken here it keeps the
// roles that were found from being deleted before the assignments are written.
constexpr std::string_view kLockExistingRoleIds = R"(
  SELECT id FROM roles WHERE id = ANY($1::uuid[]) FOR KEY SHARE)";

// FOR UPDATE conflicts with the KEY SHARE lock of kLockExistingRoleIds and of the foreign key
// check, so new assignments of this role wait until the holder's transaction ends.
constexpr std::string_view kLockRole = R"(
  SELECT id, name, description, created_at, updated_at FROM roles WHERE id = $1 FOR UPDATE)";

// Approver role ids are an array without a foreign key; deleted policies keep theirs as
// history.
constexpr std::string_view kPoliciesUsingRole = R"(
  SELECT id, name FROM approval_policies
  WHERE deleted_at IS NULL AND $1 = ANY(approver_role_ids)
  ORDER BY name, id)";

// Relies on the shared column order: id, name, description, created_at, updated_at.
Role read_role(const pqxx::row& row) {
  return Role{read_uuid(row[0]), read_text(row[1]), read_text(row[2]), read_timestamp(row[3]),
              read_timestamp(row[4])};
}

// Runs a decoder over a result; what the client throws while reading becomes a DatabaseError,
// mapped like a failed statement.
template <class Decode>
auto role_decoded(Decode&& decode) -> Result<decltype(decode())> {
  try {
    return decode();
  } catch (const std::exception& error) {
    return std::unexpected(map_role_constraint_error(database_error(error)));
  }
}

// An error arriving here was already mapped by run and is passed on as it is. No rows is a success
// with an empty vector.
Result<std::vector<Role>> read_roles(Result<pqxx::result> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return role_decoded([&] {
    std::vector<Role> roles;
    roles.reserve(outcome->size());
    for (const auto& row : *outcome) roles.push_back(read_role(row));
    return roles;
  });
}

// The one role a statement must answer; no row is role_not_found(id).
Result<Role> read_one_role(Result<pqxx::result> outcome, std::optional<Uuid> id) {
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->empty()) return std::unexpected(role_not_found(id));
  return role_decoded([&] { return read_role((*outcome)[0]); });
}

// Reads only the first column, so a statement used with it must select the wanted id first.
Result<std::vector<Uuid>> read_ids(Result<pqxx::result> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return role_decoded([&] {
    std::vector<Uuid> ids;
    ids.reserve(outcome->size());
    for (const auto& row : *outcome) ids.push_back(read_uuid(row[0]));
    return ids;
  });
}

// A statement on roles or user_roles, its failure mapped.
template <class... Args>
Result<pqxx::result> run(Executor& executor, std::string_view sql, const Args&... args) {
  return map_role_constraint_error(executor.exec(sql, args...));
}

}  // namespace

// SQLSTATE 23505 is a unique violation, and the constraint name decides the wording: a second role
// with a taken name becomes already_exists("role name"). The names must match the schema; a
// renamed constraint would fall through to "record". Any other database failure is logged and
// returned unchanged, so mapping it a second time would log it twice.
ServiceError map_role_constraint_error(const ServiceError& failure) {
  if (failure.kind() != ErrorKind::DatabaseError) return failure;
  const DatabaseFailure& db = failure.database_failure();
  if (db.sqlstate == "23505") {
    if (db.constraint == "roles_name_key") return ServiceError::already_exists("role name");
    if (db.constraint == "user_roles_user_id_role_id_key") {
      return ServiceError::already_exists("user role");
    }
    return ServiceError::already_exists("record");
  }
  log_failure(db);
  return failure;
}

// The kind of error depends on how the role was looked up: an unknown id gives not_found with that
// id, while an unknown name, which passes no id, gives invalid_input.
ServiceError role_not_found(std::optional<Uuid> id) {
  if (id) return ServiceError::not_found(*id);
  return ServiceError::invalid_input("Role not found");
}

// An unknown user and a user without roles both give an empty vector.
Result<std::vector<Role>> roles_of_user_on_executor(Executor& executor, const Uuid& user_id) {
  return read_roles(run(executor, kRolesOfUser, user_id));
}

Result<std::vector<Uuid>> sso_role_ids_of_user(Executor& executor, const Uuid& user_id) {
  return read_ids(run(executor, kSsoRoleIdsOfUser, user_id));
}

// Takes no lock, so a role found here can be deleted before the caller uses it;
// lock_existing_role_ids is the variant that prevents this.
Result<std::vector<Uuid>> find_existing_role_ids(Executor& executor, std::vector<Uuid> role_ids) {
  return read_ids(run(executor, kExistingRoleIds, role_ids));
}

// Answers only the roles that were really inserted. With [A, B, A] and B already held, the first A
// returns its id, B and the second A return no row, and the result is [A]. If a later insert
// fails, the earlier ones have already run, so undoing them takes a transaction around the call.
Result<std::vector<Uuid>> add_sso_roles(Executor& executor, const Uuid& user_id,
                                        const std::vector<Uuid>& role_ids) {
  std::vector<Uuid> added;
  for (const auto& role_id : role_ids) {
    auto inserted = read_ids(run(executor, kAddSsoRole, user_id, role_id));
    if (!inserted) return std::unexpected(inserted.error());
    added.insert(added.end(), inserted->begin(), inserted->end());
  }
  return added;
}

// Ids the user holds manually, or not at all, are not counted, and an empty list removes nothing.
Result<std::int64_t> remove_sso_roles(Executor& executor, const Uuid& user_id,
                                      const std::vector<Uuid>& role_ids) {
  auto removed = run(executor, kRemoveSsoRoles, user_id, role_ids);
  if (!removed) return std::unexpected(removed.error());
  return static_cast<std::int64_t>(removed->affected_rows());
}

Result<Role> insert_role_on_executor(Executor& executor, std::string_view name,
                                     std::string_view description) {
  // An INSERT that succeeds returns its row, so the not-found branch of read_one_role needs no id
  // here.
  return read_one_role(run(executor, kInsertRole, name, description), std::nullopt);
}

// Needs a transaction around it, since the mappings are deleted before it is known whether the
// role exists.
Result<void> delete_role_with_mappings(Executor& executor, const Uuid& role_id) {
  if (auto mappings = run(executor, kDeleteRoleMappings, role_id); !mappings) {
    return std::unexpected(mappings.error());
  }
  auto deleted = run(executor, kDeleteRole, role_id);
  if (!deleted) return std::unexpected(deleted.error());
  // Mappings pointing at this id may be gone by now; answering an error lets the caller roll them
  // back together with the rest.
  if (deleted->affected_rows() == 0) return std::unexpected(role_not_found(role_id));
  return {};
}

// Deletes first, then writes the wanted set. A user with A and C manual and B from SSO, given [B,
// C], loses A and C, has B turned manual and gets C back as a new row. An empty list leaves only
// the SSO roles. Without a transaction, a failure midway would leave the user with part of the
// set.
Result<void> replace_manual_roles_in_transaction(Executor& executor, const Uuid& user_id,
                                                 const std::vector<Uuid>& role_ids,
                                                 const std::optional<Uuid>& assigned_by) {
  if (auto removed = run(executor, kDeleteManualRoles, user_id); !removed) {
    return std::unexpected(removed.error());
  }
  // One statement per role: a role listed twice finds the row its first statement wrote.
  for (const Uuid& role_id : role_ids) {
    if (auto upserted = run(executor, kUpsertManualRole, user_id, role_id, assigned_by);
        !upserted) {
      return std::unexpected(upserted.error());
    }
  }
  return {};
}

Result<std::vector<Uuid>> manual_role_ids_of_user(Executor& executor, const Uuid& user_id) {
  return read_ids(run(executor, kManualRoleIdsOfUser, user_id));
}

// A missing role is an empty optional here, not the error that get_by_id gives.
Result<std::optional<std::string>> role_name_by_id(Executor& executor, const Uuid& role_id) {
  auto rows = run(executor, kRoleNameById, role_id);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return role_decoded([&] { return std::optional<std::string>(read_text((*rows)[0][0])); });
}

// The locks last until the caller's transaction ends. Ids without a role are left out of the
// answer, not reported as errors, so the caller has to compare it with what it asked for.
Result<std::vector<Uuid>> lock_existing_role_ids(Executor& executor, std::vector<Uuid> role_ids) {
  return read_ids(run(executor, kLockExistingRoleIds, role_ids));
}

Result<Role> lock_role(Executor& executor, const Uuid& role_id) {
  return read_one_role(run(executor, kLockRole, role_id), role_id);
}

// Gives one entry for each matching policy, even if its array names the role twice; an empty
// vector means no undeleted policy uses the role.
Result<std::vector<ApproverRoleUse>> approval_policies_using_role(Executor& executor,
                                                                  const Uuid& role_id) {
  auto rows = run(executor, kPoliciesUsingRole, role_id);
  if (!rows) return std::unexpected(rows.error());
  return role_decoded([&] {
    std::vector<ApproverRoleUse> uses;
    uses.reserve(rows->size());
    for (const auto& row : *rows) uses.push_back({read_uuid(row[0]), read_text(row[1])});
    return uses;
  });
}

RoleRepository::RoleRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<std::vector<Role>> RoleRepository::list_roles() const {
  return read_roles(run(*pool_, kListRoles));
}

Result<Role> RoleRepository::get_by_id(const Uuid& id) const {
  return read_one_role(run(*pool_, kRoleById, id), id);
}

Result<Role> RoleRepository::get_by_name(std::string_view name) const {
  return read_one_role(run(*pool_, kRoleByName, name), std::nullopt);
}

Result<Role> RoleRepository::insert_role(std::string_view name,
                                         std::string_view description) const {
  return insert_role_on_executor(*pool_, name, description);
}

Result<void> RoleRepository::delete_role(const Uuid& id) const {
  auto tx = map_role_constraint_error(pool_->begin());
  if (!tx) return std::unexpected(tx.error());
  // Dropping the transaction after a failure rolls it back.
  if (auto deleted = delete_role_with_mappings(*tx, id); !deleted) return deleted;
  // A commit can still fail, and its error is then the answer, so success means that the role and
  // its mappings are both gone.
  return map_role_constraint_error(tx->commit());
}

Result<std::vector<Role>> RoleRepository::roles_of_user(const Uuid& user_id) const {
  return roles_of_user_on_executor(*pool_, user_id);
}

Result<void> RoleRepository::replace_manual_roles(const Uuid& user_id, std::vector<Uuid> role_ids,
                                                  std::optional<Uuid> assigned_by) const {
  auto tx = map_role_constraint_error(pool_->begin());
  if (!tx) return std::unexpected(tx.error());
  // An id without a role fails on the foreign key in its upsert. Returning here drops the
  // transaction, which brings back the manual roles deleted just before.
  if (auto replaced = replace_manual_roles_in_transaction(*tx, user_id, role_ids, assigned_by);
      !replaced) {
    return replaced;
  }
  return map_role_constraint_error(tx->commit());
}

// Three outcomes: true when a manual row was deleted, the SsoManaged error when the user holds the
// role through SSO, and false when the user does not hold it.
Result<bool> RoleRepository::remove_manual_role(const Uuid& user_id, const Uuid& role_id) const {
  // Both statements on one connection, without a transaction: the SSO check sees the state of
  // its own moment.
  auto connection = map_role_constraint_error(pool_->acquire());
  if (!connection) return std::unexpected(connection.error());
  auto removed = run(*connection, kRemoveManualRole, user_id, role_id);
  if (!removed) return std::unexpected(removed.error());
  // The user has at most one row for a role, so once a manual row is deleted no SSO row can remain
  // to check.
  if (removed->affected_rows() > 0) return true;

  auto held = run(*connection, kHoldsSsoRole, user_id, role_id);
  if (!held) return std::unexpected(held.error());
  auto held_by_sso = role_decoded([&] { return (*held)[0][0].as<bool>(); });
  if (!held_by_sso) return held_by_sso;
  if (*held_by_sso) return std::unexpected(ServiceError(ErrorKind::SsoManaged));
  return false;
}

Result<bool> RoleRepository::user_has_role_named(const Uuid& user_id, std::string_view name) const {
  auto rows = run(*pool_, kCountRolesNamed, user_id, name);
  if (!rows) return std::unexpected(rows.error());
  // COUNT answers one row even when nothing matches, so reading the first row needs no emptiness
  // check. Both sources count.
  return role_decoded([&] { return (*rows)[0][0].as<std::int64_t>() > 0; });
}

Result<std::vector<Uuid>> RoleRepository::sso_role_ids(const Uuid& user_id) const {
  auto connection = map_role_constraint_error(pool_->acquire());
  if (!connection) return std::unexpected(connection.error());
  return sso_role_ids_of_user(*connection, user_id);
}

// Users without SSO roles do not appear in the result. If U1 has A and B and U2 has none, the
// pairs are (U1, A) and (U1, B). The statement sorts by user, so the pairs of one user are
// adjacent.
Result<std::vector<RoleAssignment>> RoleRepository::sso_role_ids_of_users(
    std::vector<Uuid> user_ids) const {
  auto rows = run(*pool_, kSsoRoleIdsOfUsers, user_ids);
  if (!rows) return std::unexpected(rows.error());
  return role_decoded([&] {
    std::vector<RoleAssignment> pairs;
    pairs.reserve(rows->size());
    for (const auto& row : *rows) pairs.push_back({read_uuid(row[0]), read_uuid(row[1])});
    return pairs;
  });
}

}  // namespace quorvel::db
