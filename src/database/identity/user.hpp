// User accounts (table `users`) and their team memberships (table `user_teams`).
//
// A membership is one `user_teams` row whatever its origin; its `source` says who owns it:
// 'manual' rows are administrators' assignments, 'sso' rows belong to SSO group sync. The manual
// replacement only deletes 'manual' rows and turns an 'sso' row it meets into 'manual'; the SSO
// statements only insert and delete 'sso' rows and never touch a manual one. The same holds for
// the admin flag: SSO grants it only to non-administrators (source 'sso') and revokes only what
// it granted. An administrator whose `admin_source` is NULL counts as a manual one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <pqxx/row>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

class Pool;

// One `users` row as every user query selects it (`admin_source` and `disabled_by_admin` are
// read separately, for many users at once).
struct User {
  Uuid id;
  std::string username;
  std::optional<std::string> password_hash;  // Argon2 PHC string; absent without a local password
  std::string first_name;
  std::string last_name;
  std::string email;
  std::optional<std::string> mobile_number;
  bool is_admin = false;
  bool enabled = true;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> last_login;
  bool is_temporary_password = false;
  std::string auth_source;  // "local", "sso" or "system"
  bool operator==(const User&) const = default;
};

struct NewUser {
  std::string username;
  std::string password_hash;  // already computed by the caller
  std::string first_name;
  std::string last_name;
  std::string email;
  std::optional<std::string> mobile_number;
  bool is_admin = false;
  bool is_temporary_password = false;
};

// Absent fields keep their stored values; `mobile_number` can be replaced but not cleared.
struct UserUpdate {
  Uuid id;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> email;
  std::optional<std::string> mobile_number;
  std::optional<bool> is_admin;
  std::optional<bool> enabled;
};

struct Team {
  Uuid id;
  std::string name;
  std::string description;
  bool operator==(const Team&) const = default;
};

struct UserPage {
  std::vector<User> users;
  std::int64_t total = 0;  // every matching user, not only this page's
};

// One 'sso' membership, as answered for a list of users.
struct TeamAssignment {
  Uuid user_id;
  Uuid team_id;
  bool operator==(const TeamAssignment&) const = default;
};

struct UserAdminSource {
  Uuid user_id;
  std::string admin_source;
  bool operator==(const UserAdminSource&) const = default;
};

struct AdminState {
  bool is_admin = false;
  std::optional<std::string> admin_source;  // absent when NULL
  bool operator==(const AdminState&) const = default;
};

// The refusal of update_user for the shadow user of a system client.
inline constexpr std::string_view kSystemClientUserImmutable =
    "system_client_user_immutable: system client identities cannot be updated through the users "
    "API; use the system client API";

// Reads the columns `id`, `name` and `description` by name; throws what the client throws for a
// missing column, a NULL or a malformed value.
Team decode_team_row(const pqxx::row& row);
// Reads the columns of User by name, with the same throws.
User decode_user(const pqxx::row& row);

// The user with this id on the caller's connection or transaction: NotFound with the id when
// there is none, other failures through the shared error mapping.
Result<User> fetch_user_in(Executor& executor, const Uuid& user_id);
// The same, locking the row until the transaction ends, for a change decided on what it read.
Result<User> fetch_user_for_update_in(Executor& executor, const Uuid& user_id);

// --- SSO-sourced assignments: statements on the caller's connection or transaction ----------
// Failures go through the shared error mapping. None of them begins or ends a transaction.

// The teams the user belongs to through 'sso' rows, ascending by id.
Result<std::vector<Uuid>> list_sso_team_ids(Executor& executor, const Uuid& user_id);

// The given ids that name a team, in the order the database returns them.
Result<std::vector<Uuid>> find_existing_team_ids(Executor& executor, std::vector<Uuid> team_ids);

// One insert per id, in list order; an existing membership (manual or SSO) stays as it is. The
// ids whose row was inserted, in list order. The first failure ends it without a partial result
// (what ran stays for the caller's transaction to decide).
Result<std::vector<Uuid>> add_sso_teams(Executor& executor, const Uuid& user_id,
                                        std::vector<Uuid> team_ids);

// Deletes the user's 'sso' memberships of the given teams; manual ones stay. The number of
// rows deleted.
Result<std::int64_t> remove_sso_teams(Executor& executor, const Uuid& user_id,
                                      std::vector<Uuid> team_ids);

// The admin flag and its source; NotFound with the id when the user does not exist.
Result<AdminState> get_admin_state(Executor& executor, const Uuid& user_id);

// Makes a non-administrator an administrator through SSO. False when nothing changed (the user
// already is an administrator, of either source, or does not exist).
Result<bool> grant_sso_admin(Executor& executor, const Uuid& user_id);

// Takes back an administrator flag that SSO granted. False when nothing changed (not an
// administrator, or one of source 'manual' or NULL).
Result<bool> revoke_sso_admin(Executor& executor, const Uuid& user_id);

// The same checks and insert as the repository's, on the caller's executor (its transaction).
Result<bool> username_exists_in(Executor& executor, std::string_view username);
Result<bool> email_exists_in(Executor& executor, std::string_view email);
Result<User> insert_user_in(Executor& executor, const NewUser& user);
// An enabled administrator that is not the shadow user of a system client.
Result<bool> enabled_admin_exists_in(Executor& executor);
// Takes the lock, held until the transaction ends, under which first administrators are
// created, so that two such creations run one after the other. A failure is the client's,
// unmapped.
Result<void> lock_first_admin_creation(Executor& executor);

// --- Accounts made by SSO sign-in and SCIM provisioning, on the caller's transaction --------

// A password-less account: no password digest, not an administrator, no temporary password,
// auth source 'sso'; the values are stored as given.
struct NewSsoUser {
  std::string username;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::optional<Timestamp> last_login;  // absent for SCIM provisioning
};

// Inserts the account under a fresh random id; the other columns take their defaults (enabled,
// no mobile number, no admin source). A taken user name or e-mail (same letter case) is
// RecordAlreadyExists "username" or "email", through the shared error mapping.
Result<User> insert_sso_user(Executor& executor, const NewSsoUser& user);

// The oldest account whose e-mail equals this one without regard to letter case (the unique
// key heeds case, so several can match); nothing when none does. Failures unmapped.
Result<std::optional<User>> find_oldest_user_by_email(Executor& executor, std::string_view email);

// Whether any account has this user name in any letter case: stricter than the unique key,
// which refuses only the same text. Failures unmapped.
Result<bool> username_taken(Executor& executor, std::string_view username);

// The place in `candidates` of the first that no account has in any letter case, in one
// statement; nothing when all are taken. Failures unmapped.
Result<std::optional<std::size_t>> first_free_username(Executor& executor,
                                                       const std::vector<std::string>& candidates);

// Whether the id is a system client's (whose shadow account shares it). Failures unmapped.
Result<bool> is_system_client_id(Executor& executor, const Uuid& id);

// --- Statements of the users' administration endpoints, on the caller's transaction -------
// Failures go through the shared error mapping.

// Locks the user's row until the transaction ends, so that concurrent replacements of one
// user's assignments run one after the other. FOR NO KEY UPDATE leaves inserts that merely
// reference the user (memberships, tokens) free to proceed. False when no user has the id.
Result<bool> lock_user_row(Executor& executor, const Uuid& user_id);

// The teams the user belongs to through 'manual' rows, in the order the database returns them.
Result<std::vector<Uuid>> manual_team_ids_of_user(Executor& executor, const Uuid& user_id);

// The statements of replace_manual_teams on the caller's transaction: the user's 'manual' rows
// are deleted, then one 'manual' row per distinct listed team is inserted (an 'sso' row of a
// listed team becomes 'manual'). A missing team or user fails on the foreign key.
Result<void> replace_manual_teams_in_transaction(Executor& executor, const Uuid& user_id,
                                                 const std::vector<Uuid>& team_ids);

// The given ids that name a team, each share-locked so that it cannot be deleted before the
// transaction ends; no particular order.
Result<std::vector<Uuid>> lock_existing_team_ids(Executor& executor, std::vector<Uuid> team_ids);

struct EnabledState {
  bool enabled = true;
  bool disabled_by_admin = false;
  bool operator==(const EnabledState&) const = default;
};

// The user's enabled flags, with the row locked FOR UPDATE; nothing when no user has the id.
Result<std::optional<EnabledState>> lock_user_enabled_state(Executor& executor,
                                                            const Uuid& user_id);

// Sets `disabled_by_admin`; an id that names no user changes nothing.
Result<void> set_disabled_by_admin(Executor& executor, const Uuid& user_id, bool value);

// Whether a user other than `except_user_id` has exactly this e-mail address.
Result<bool> email_exists_except_in(Executor& executor, std::string_view email,
                                    const Uuid& except_user_id);

// Whether the user is an enabled administrator that is not the shadow user of a system client.
Result<bool> is_enabled_admin_in(Executor& executor, const Uuid& user_id);

// Locks the rows of every enabled administrator that is not a system client's shadow user, in
// ascending id order (so that concurrent callers lock in the same order), and answers their
// ids. Rows that stopped qualifying while the lock was awaited are left out.
Result<std::vector<Uuid>> lock_enabled_admin_ids(Executor& executor);

// The shared user-record update: the shadow users of system clients are refused
// (kSystemClientUserImmutable) and not changed; otherwise one UPDATE sets the present fields,
// keeps the absent ones, sets `updated_at`, and sets `admin_source` as update_user does.
// NotFound with the id when no user has it; a taken e-mail is RecordAlreadyExists "email".
Result<User> update_user_record_in(Executor& executor, const UserUpdate& update);

class UserRepository {
 public:
  explicit UserRepository(std::shared_ptr<Pool> pool);

  const std::shared_ptr<Pool>& pool() const { return pool_; }

  Result<User> get_by_id(const Uuid& id) const;
  // Exact, case-sensitive matches. No such user: InvalidInput "User not found".
  Result<User> get_by_username(std::string_view username) const;
  Result<User> get_by_email(std::string_view email) const;

  Result<bool> username_exists(std::string_view username) const;
  // With `except_user_id`, that user's own address does not count.
  Result<bool> email_exists(std::string_view email,
                            std::optional<Uuid> except_user_id = std::nullopt) const;

  // A new random id; an administrator gets `admin_source` 'manual'. A taken user name or e-mail
  // is RecordAlreadyExists "username" or "email".
  Result<User> insert_user(const NewUser& user) const;

  // Replaces the six fields with the present ones merged over the stored row. Becoming an
  // administrator sets `admin_source` 'manual', staying one keeps it, ceasing clears it. The
  // shadow users of system clients are refused (kSystemClientUserImmutable) and not changed.
  Result<User> update_user(const UserUpdate& update) const;

  // Neither fails for an id that names no user; they just change nothing.
  Result<void> set_last_login(const Uuid& user_id, Timestamp at) const;
  Result<void> set_password(const Uuid& user_id, std::string_view password_hash,
                            bool is_temporary) const;

  // Makes the user's manual memberships exactly the listed teams (a team listed twice counts
  // once), in one transaction: SSO memberships of other teams stay, an SSO membership of a
  // listed team becomes manual. A team or user that does not exist fails the whole change.
  Result<void> replace_manual_teams(const Uuid& user_id, const std::vector<Uuid>& team_ids) const;

  // Ordered by user name. A page below 1 is the first page; a page size below 1 is 10. The
  // search matches first name, last name or user name as a substring without regard to case;
  // "%", "_" and "\" in it are plain characters.
  Result<UserPage> list_users(std::optional<Uuid> team_id, std::optional<std::string> search,
                              std::int32_t page, std::int32_t page_size) const;
  // The same from any position: `offset` (at least 0) and `size` (at least 1) users.
  Result<UserPage> list_users_range(std::optional<Uuid> team_id, std::optional<std::string> search,
                                    std::int64_t offset, std::int64_t size) const;

  // Manual and SSO memberships alike, by team name.
  Result<std::vector<Team>> teams_of_user(const Uuid& user_id) const;
  Result<std::vector<Uuid>> sso_team_ids(const Uuid& user_id) const;

  // Lookups for many users in one statement each. Their failures are returned as the client
  // reported them, without the shared mapping's log line.
  // By user id, then team id.
  Result<std::vector<TeamAssignment>> sso_team_ids_of_users(std::vector<Uuid> user_ids) const;
  // Administrators among the users whose source is set; no particular order.
  Result<std::vector<UserAdminSource>> admin_sources_of_users(std::vector<Uuid> user_ids) const;
  // The users an administrator disabled; no particular order.
  Result<std::vector<Uuid>> disabled_by_admin_of_users(std::vector<Uuid> user_ids) const;

  // An enabled administrator that is not the shadow user of a system client.
  Result<bool> enabled_admin_exists() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
