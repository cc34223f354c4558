/*
 * Runs the SQL for users, their team memberships and their administrator state, and turns the rows
 * into typed values. A call binds its arguments to a statement, then the helpers check the
 * outcome, pick the row and decode it, so that both a failed statement and a bad column come back
 * as an error value. The free functions use the caller's executor and can join its transaction;
 * UserRepository works on its pool and opens a transaction itself where a read and a write belong
 * together. Memberships and administrator rights carry a source, 'manual' or 'sso', and the SSO
 * statements leave manual ones alone. Row and advisory locks last until the transaction ends, so
 * they must be taken first, in the transaction that writes.
 */
#include "database/identity/user.hpp"

#include <exception>
#include <fmt/format.h>
#include <pqxx/result>
#include <type_traits>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/params.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {
namespace {

// The columns of User, in its field order; the listing selects them with the alias `u.`.
#define QUORVEL_USER_COLUMNS                                                             \
  "id, username, password_hash, first_name, last_name, email, mobile_number, is_admin, " \
  "enabled, created_at, updated_at, last_login, is_temporary_password, auth_source"

// The column macro expands to a string literal, which the compiler joins with its neighbours, so
// this and the other statements using it return exactly the columns that decode_user reads by
// name.
constexpr std::string_view kSelectUserById =
    "SELECT " QUORVEL_USER_COLUMNS " FROM users WHERE id = $1";
// Compares the exact spelling: a stored "Ann" is not found by "ann". kUsernameTaken is the check
// that ignores letter case.
constexpr std::string_view kSelectUserByUsername =
    "SELECT " QUORVEL_USER_COLUMNS " FROM users WHERE username = $1";
constexpr std::string_view kSelectUserByEmail =
    "SELECT " QUORVEL_USER_COLUMNS " FROM users WHERE email = $1";

// SELECT EXISTS yields one row whether or not a user matches, so the answer is in the column
// `exists`, not in the row count. The alias is the name that exists_flag and exists_flag_unmapped
// read.
constexpr std::string_view kUsernameExists =
    R"(SELECT EXISTS(SELECT 1 FROM users WHERE username = $1) AS exists)";
constexpr std::string_view kEmailExists =
    R"(SELECT EXISTS(SELECT 1 FROM users WHERE email = $1) AS exists)";
// Leaves out the user being edited, so that keeping one's own address does not count as a clash.
constexpr std::string_view kEmailExistsExcept =
    R"(SELECT EXISTS(SELECT 1 FROM users WHERE email = $1 AND id <> $2) AS exists)";
// A system client has a row in `users` under the same id. Such rows are excluded, so an enabled
// system client with administrator rights does not count as an administrator here.
constexpr std::string_view kEnabledAdminExists =
    R"(SELECT EXISTS(SELECT 1 FROM users WHERE is_admin = TRUE AND enabled = TRUE AND id NOT IN (SELECT id FROM system_clients)) AS exists)";
// Serialises first-administrator creations across requests and server processes, so that two
// bootstrap requests arriving together cannot both create an administrator.
constexpr std::int64_t kFirstAdminLockKey = 0x5175'6f72'7665'6c41;  // "QuorvelA"
// The lock is bound to the transaction and has no unlock call: it goes at commit or rollback.
// Outside an explicit transaction it would be released as soon as this statement ends.
constexpr std::string_view kFirstAdminLock = R"(SELECT pg_advisory_xact_lock($1))";
constexpr std::string_view kIsSystemClient =
    R"(SELECT EXISTS(SELECT 1 FROM system_clients WHERE id = $1) AS exists)";

// `enabled`, the timestamps and `auth_source` are not given and take their column defaults;
// RETURNING brings them back, so no second read is needed.
constexpr std::string_view kInsertUser =
    "INSERT INTO users (id, username, password_hash, first_name, last_name, email, "
    "mobile_number, is_admin, is_temporary_password, admin_source) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) RETURNING " QUORVEL_USER_COLUMNS;

// An SSO user has no password hash and starts without administrator rights. `last_login` is set at
// once, because the account is created with a login time supplied by the caller.
constexpr std::string_view kInsertSsoUser =
    "INSERT INTO users (id, username, password_hash, first_name, last_name, email, is_admin, "
    "is_temporary_password, auth_source, last_login) "
    "VALUES ($1, $2, NULL, $3, $4, $5, FALSE, FALSE, 'sso', $6) RETURNING " QUORVEL_USER_COLUMNS;
// Ignoring letter case can match several rows, such as "Ann@x" and "ann@x"; the one created first
// is chosen.
constexpr std::string_view kFindOldestUserByEmail =
    "SELECT " QUORVEL_USER_COLUMNS
    " FROM users WHERE lower(email) = lower($1) ORDER BY created_at LIMIT 1";
// WITH ORDINALITY numbers the candidates from 1 in array order, and the lowest number without a
// matching user wins. The comparison ignores letter case, as in kUsernameTaken.
constexpr std::string_view kFirstFreeUsername = R"(
  SELECT c.place FROM unnest($1::text[]) WITH ORDINALITY AS c(name, place)
  WHERE NOT EXISTS (SELECT 1 FROM users u WHERE lower(u.username) = lower(c.name))
  ORDER BY c.place LIMIT 1)";
// Unlike kUsernameExists this ignores letter case, so "Ann" is taken when "ann" is stored.
constexpr std::string_view kUsernameTaken =
    R"(SELECT EXISTS(SELECT 1 FROM users WHERE lower(username) = lower($1)) AS exists)";

// The row is locked from the read to the write, so that two updates cannot merge over the same
// stale row. NO KEY UPDATE is the lock the UPDATE itself takes; it leaves inserts that merely
// reference the user (memberships, tokens) free to proceed.
constexpr std::string_view kSelectUserForUpdate =
    "SELECT " QUORVEL_USER_COLUMNS " FROM users WHERE id = $1 FOR NO KEY UPDATE";

// `is_admin` and `admin_source` on the right-hand side are the values before the update.
constexpr std::string_view kUpdateUser =
    "UPDATE users SET first_name = $1, last_name = $2, email = $3, mobile_number = $4, "
    "is_admin = $5::boolean, enabled = $6::boolean, updated_at = now(), "
    "admin_source = CASE WHEN NOT $5::boolean THEN NULL WHEN is_admin THEN admin_source "
    "ELSE 'manual' END "
    "WHERE id = $7 RETURNING " QUORVEL_USER_COLUMNS;

// The time is $1 and the id $2; kSetDisabledByAdmin has them the other way round, so check the
// order when changing a call.
constexpr std::string_view kSetLastLogin =
    R"(UPDATE users SET last_login = $1, updated_at = now() WHERE id = $2)";
// The hash and its temporary mark are written together, so the mark always describes the password
// stored beside it by this statement.
constexpr std::string_view kSetPassword =
    R"(UPDATE users SET password_hash = $1, is_temporary_password = $2, updated_at = now() WHERE id = $3)";

// Serialises concurrent replacements of one user's memberships; without it two of them would
// end with the union of both lists.
constexpr std::string_view kLockUserRow = R"(SELECT 1 FROM users WHERE id = $1 FOR NO KEY UPDATE)";
// Memberships with source 'sso' stay, so replacing the manual list does not remove what SSO
// assigned.
constexpr std::string_view kDeleteManualTeams =
    R"(DELETE FROM user_teams WHERE user_id = $1 AND source = 'manual')";
// The two arrays are unnested side by side into (user, team) pairs. DISTINCT is needed because ON
// CONFLICT DO UPDATE fails when one statement meets the same key twice, as a list naming a team
// twice would cause. A membership that SSO had assigned becomes 'manual', and from then on
// kRemoveSsoTeams no longer deletes it.
constexpr std::string_view kInsertManualTeams =
    R"(INSERT INTO user_teams (user_id, team_id, source) SELECT DISTINCT pairs.user_id, pairs.team_id, 'manual' FROM unnest($1::uuid[], $2::uuid[]) AS pairs(user_id, team_id) ON CONFLICT (user_id, team_id) DO UPDATE SET source = 'manual')";

// Repeats the column list by hand because of the alias. A column added to the macro and to
// decode_user must be added here too, or decoding the listing fails.
constexpr std::string_view kListUsersHead =
    "SELECT u.id, u.username, u.password_hash, "
    "u.first_name, u.last_name, u.email, u.mobile_number, u.is_admin, u.enabled, u.created_at, "
    "u.updated_at, u.last_login, u.is_temporary_password, u.auth_source FROM users u";
// Shares its filter with kListUsersHead, so both must keep the alias `u`.
constexpr std::string_view kCountUsersHead = "SELECT COUNT(DISTINCT u.id) AS c FROM users u";
// Added only when a team is asked for; an inner join without that condition would drop users
// without a team and repeat those in several.
constexpr std::string_view kTeamJoin = " INNER JOIN user_teams ut ON ut.user_id = u.id";

// Takes memberships of either source, manual and SSO alike.
constexpr std::string_view kTeamsOfUser =
    R"(SELECT t.id, t.name, t.description FROM teams t INNER JOIN user_teams ut ON ut.team_id = t.id WHERE ut.user_id = $1 ORDER BY t.name)";
// One statement answers for a whole list of users; the ordering puts the teams of one user next to
// each other.
constexpr std::string_view kSsoTeamIdsOfUsers =
    R"(SELECT user_id, team_id FROM user_teams WHERE source = 'sso' AND user_id = ANY($1::uuid[]) ORDER BY user_id, team_id)";
// The NOT NULL condition lets the decoder read `admin_source` as plain text. A user missing from
// the result is no administrator or has no recorded source.
constexpr std::string_view kAdminSourcesOfUsers =
    R"(SELECT id, admin_source FROM users WHERE id = ANY($1::uuid[]) AND is_admin = TRUE AND admin_source IS NOT NULL)";
// Returns only the ids that carry the flag, so absence from the result means it is not set or the
// user does not exist.
constexpr std::string_view kDisabledByAdminOfUsers =
    R"(SELECT id FROM users WHERE id = ANY($1::uuid[]) AND disabled_by_admin = TRUE)";

// Ordered by id, so the same set of memberships is returned in the same order.
constexpr std::string_view kListSsoTeamIds =
    R"(SELECT team_id FROM user_teams WHERE user_id = $1 AND source = 'sso' ORDER BY team_id)";
// Ids without a team are simply left out, and the order of the input is not kept. No lock is
// taken; kLockExistingTeamIds is the form that also keeps the teams in place.
constexpr std::string_view kFindExistingTeamIds =
    R"(SELECT id FROM teams WHERE id = ANY($1::uuid[]))";
// On a conflict DO NOTHING also returns no row, which is how add_sso_teams tells a new membership
// from an existing one. An existing manual membership keeps its source.
constexpr std::string_view kAddSsoTeam =
    "INSERT INTO user_teams (user_id, team_id, source)\n"
    "VALUES ($1, $2, 'sso')\n"
    "ON CONFLICT (user_id, team_id) DO NOTHING\n"
    "RETURNING team_id";
// The source condition protects a manual membership even when its team is in the list to remove.
constexpr std::string_view kRemoveSsoTeams =
    R"(DELETE FROM user_teams WHERE user_id = $1 AND source = 'sso' AND team_id = ANY($2::uuid[]))";
// Takes no lock, so the state may change before a later statement. The grant and revoke statements
// therefore repeat their conditions in their own WHERE clauses.
constexpr std::string_view kGetAdminState =
    R"(SELECT is_admin, admin_source FROM users WHERE id = $1)";
// The `is_admin = FALSE` condition keeps a manual administrator from being relabelled as 'sso',
// which would let a later revocation take the right away.
constexpr std::string_view kGrantSsoAdmin =
    R"(UPDATE users SET is_admin = TRUE, admin_source = 'sso', updated_at = now() WHERE id = $1 AND is_admin = FALSE)";
// Takes back only what kGrantSsoAdmin gave: an administrator whose source is 'manual' or NULL
// matches no row.
constexpr std::string_view kRevokeSsoAdmin =
    R"(UPDATE users SET is_admin = FALSE, admin_source = NULL, updated_at = now() WHERE id = $1 AND is_admin = TRUE AND admin_source = 'sso')";

// `is_admin` and `admin_source` on the right-hand side are the values before the update.
constexpr std::string_view kUpdateUserRecord =
    "UPDATE users SET first_name = COALESCE($1, first_name), "
    "last_name = COALESCE($2, last_name), email = COALESCE($3, email), "
    "mobile_number = COALESCE($4, mobile_number), is_admin = COALESCE($5::boolean, is_admin), "
    "enabled = COALESCE($6::boolean, enabled), updated_at = now(), "
    "admin_source = CASE WHEN NOT COALESCE($5::boolean, is_admin) THEN NULL "
    "WHEN is_admin THEN admin_source ELSE 'manual' END "
    "WHERE id = $7 RETURNING " QUORVEL_USER_COLUMNS;

#undef QUORVEL_USER_COLUMNS

// No ordering is given, so callers must not rely on the order of the ids.
constexpr std::string_view kManualTeamIdsOfUser =
    R"(SELECT team_id FROM user_teams WHERE user_id = $1 AND source = 'manual')";
// KEY SHARE is the lock the membership's foreign key takes anyway; taken here it keeps the
// teams that were found from being deleted before the memberships are written.
constexpr std::string_view kLockExistingTeamIds =
    R"(SELECT id FROM teams WHERE id = ANY($1::uuid[]) FOR KEY SHARE)";
// FOR UPDATE is stronger than the lock in kLockUserRow: it also makes inserts that reference the
// user through a foreign key wait.
constexpr std::string_view kLockUserEnabledState =
    R"(SELECT enabled, disabled_by_admin FROM users WHERE id = $1 FOR UPDATE)";
// Leaves `updated_at` and `enabled` as they are; only the flag changes.
constexpr std::string_view kSetDisabledByAdmin =
    R"(UPDATE users SET disabled_by_admin = $2 WHERE id = $1)";
// The same conditions as kEnabledAdminExists, applied to one id; an unknown id gives false.
constexpr std::string_view kIsEnabledAdmin =
    R"(SELECT EXISTS(SELECT 1 FROM users WHERE id = $1 AND is_admin = TRUE AND enabled = TRUE AND id NOT IN (SELECT id FROM system_clients)) AS exists)";
// With FOR UPDATE a row changed by a concurrent transaction is checked again against the WHERE
// clause once that transaction ends, so an administrator disabled meanwhile drops out.
constexpr std::string_view kLockEnabledAdminIds =
    R"(SELECT id FROM users WHERE is_admin = TRUE AND enabled = TRUE AND id NOT IN (SELECT id FROM system_clients) ORDER BY id FOR UPDATE)";

// Used when the requested page size is below 1.
constexpr std::int32_t kDefaultPageSize = 10;

// Runs a row decoder; what the client throws for a bad column becomes a DatabaseError like a
// failed statement (not yet mapped or logged).
template <class F>
auto decoded_unmapped(F&& decode) -> Result<std::invoke_result_t<F>> {
  // The decoders signal a bad value by throwing, for instance when a NULL is read as bool, while
  // callers expect a Result. The lambda runs inside this block so that the exception ends here.
  try {
    return decode();
  } catch (const std::exception& error) {
    return fail(database_error(error));
  }
}


// Throws when a value cannot be read as a UUID, so it is called inside decoded_unmapped. The
// caller names the column because some statements return `id` and others `team_id`.
std::vector<Uuid> decode_ids(const pqxx::result& rows, const char* column) {
  std::vector<Uuid> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(read_uuid(row[column]));
  return ids;
}

// The one user row a statement must return, with failures and the no-row case mapped.
Result<User> one_user(Result<pqxx::result> outcome, std::optional<Uuid> id) {
  // The id is passed along for the no-row case; inserts pass nullopt, since they have no id from
  // the caller to report.
  auto row = one_row(std::move(outcome), id);
  if (!row) return fail(std::move(row.error()));
  return mapped(decoded_unmapped([&] { return decode_user(*row); }));
}

// A lookup by a natural key: a missing user is an input error, other failures stay unmapped.
Result<User> user_by_key(Result<pqxx::result> outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  // A lookup by username or email reports a missing user as invalid input, unlike the lookups by
  // id, which leave the no-row case to one_row.
  if (outcome->empty()) return fail(ServiceError::invalid_input("User not found"));
  return decoded_unmapped([&] { return decode_user((*outcome)[0]); });
}

// Unlike exists_flag_unmapped, both the statement's failure and a bad column are mapped before
// they are returned. Choose between the two by whether the caller does its own mapping.
Result<bool> exists_flag(Result<pqxx::result> outcome) {
  auto row = one_row(std::move(outcome));
  if (!row) return fail(std::move(row.error()));
  return mapped(decoded_unmapped([&] { return (*row)["exists"].as<bool>(); }));
}

// The flag of a SELECT EXISTS, its failure as the client reported it.
Result<bool> exists_flag_unmapped(Result<pqxx::result> outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  // SELECT EXISTS always yields a row, so this guards the access to row 0 below rather than
  // handling a normal answer.
  if (outcome->empty())
    return fail(ServiceError::database(DatabaseFailure{.message = "EXISTS returned no row"}));
  return decoded_unmapped([&] { return (*outcome)[0]["exists"].as<bool>(); });
}

// Names the parameter added last, so it must be called right after the push: with two parameters
// in the list it gives "$2".
std::string placeholder(const std::vector<Param>& params) {
  return fmt::format("${}", params.size());
}

}  // namespace

// Reads by column name, so the order in the SELECT does not matter, but `id`, `name` and
// `description` must all be present. It throws on a bad column; run it inside decoded_unmapped.
Team decode_team_row(const pqxx::row& row) {
  return Team{
      .id = read_uuid(row["id"]),
      .name = read_text(row["name"]),
      .description = read_text(row["description"]),
  };
}

// Only the password hash, mobile number and last login may be NULL; the other columns are read as
// required values. It throws when a column is missing or unreadable, so callers wrap it in
// decoded_unmapped.
User decode_user(const pqxx::row& row) {
  return User{
      .id = read_uuid(row["id"]),
      .username = read_text(row["username"]),
      .password_hash = read_optional_text(row["password_hash"]),
      .first_name = read_text(row["first_name"]),
      .last_name = read_text(row["last_name"]),
      .email = read_text(row["email"]),
      .mobile_number = read_optional_text(row["mobile_number"]),
      .is_admin = row["is_admin"].as<bool>(),
      .enabled = row["enabled"].as<bool>(),
      .created_at = read_timestamp(row["created_at"]),
      .updated_at = read_timestamp(row["updated_at"]),
      .last_login = read_optional_timestamp(row["last_login"]),
      .is_temporary_password = row["is_temporary_password"].as<bool>(),
      .auth_source = read_text(row["auth_source"]),
  };
}

Result<User> fetch_user_in(Executor& executor, const Uuid& user_id) {
  return one_user(executor.exec(kSelectUserById, user_id), user_id);
}

// The lock protects a later write only if `executor` is a transaction that is still open when that
// write runs.
Result<User> fetch_user_for_update_in(Executor& executor, const Uuid& user_id) {
  return one_user(executor.exec(kSelectUserForUpdate, user_id), user_id);
}

// --- SSO-sourced assignments ---------------------------------------------------------------

Result<std::vector<Uuid>> list_sso_team_ids(Executor& executor, const Uuid& user_id) {
  auto rows = mapped(executor.exec(kListSsoTeamIds, user_id));
  if (!rows) return fail(std::move(rows.error()));
  return mapped(decoded_unmapped([&] { return decode_ids(*rows, "team_id"); }));
}

// An empty list matches no team and gives an empty result. To find unknown ids, compare the result
// with the input as sets.
Result<std::vector<Uuid>> find_existing_team_ids(Executor& executor, std::vector<Uuid> team_ids) {
  auto rows = mapped(executor.exec(kFindExistingTeamIds, team_ids));
  if (!rows) return fail(std::move(rows.error()));
  return mapped(decoded_unmapped([&] { return decode_ids(*rows, "id"); }));
}

// Returns only the teams that were newly joined. With A already held and B new, the input {A, B}
// gives {B}, and A keeps its source. One statement runs per team and the first failure ends the
// loop, so run this in a transaction if the inserts must stand or fall together.
Result<std::vector<Uuid>> add_sso_teams(Executor& executor, const Uuid& user_id,
                                        std::vector<Uuid> team_ids) {
  std::vector<Uuid> added;
  for (const auto& team_id : team_ids) {
    auto rows = mapped(executor.exec(kAddSsoTeam, user_id, team_id));
    if (!rows) return fail(std::move(rows.error()));
    // No row means that the membership was there already, from SSO or set by hand; that is not an
    // error.
    if (rows->empty()) continue;
    auto id = mapped(decoded_unmapped([&] { return read_uuid((*rows)[0]["team_id"]); }));
    if (!id) return fail(std::move(id.error()));
    added.push_back(*id);
  }
  return added;
}

Result<std::int64_t> remove_sso_teams(Executor& executor, const Uuid& user_id,
                                      std::vector<Uuid> team_ids) {
  auto rows = mapped(executor.exec(kRemoveSsoTeams, user_id, team_ids));
  if (!rows) return fail(std::move(rows.error()));
  // Counts the rows really deleted, which can be fewer than the ids given: teams the user is not
  // in and manual memberships are not counted.
  return static_cast<std::int64_t>(rows->affected_rows());
}

Result<AdminState> get_admin_state(Executor& executor, const Uuid& user_id) {
  auto row = one_row(executor.exec(kGetAdminState, user_id), user_id);
  if (!row) return fail(std::move(row.error()));
  return mapped(decoded_unmapped([&] {
    return AdminState{.is_admin = (*row)["is_admin"].as<bool>(),
                      .admin_source = read_optional_text((*row)["admin_source"])};
  }));
}

// True only when this call made the user an administrator. False covers both a user who already
// was one and an unknown id.
Result<bool> grant_sso_admin(Executor& executor, const Uuid& user_id) {
  auto rows = mapped(executor.exec(kGrantSsoAdmin, user_id));
  if (!rows) return fail(std::move(rows.error()));
  return rows->affected_rows() != 0;
}

// True only when an SSO-sourced right was taken away; manual administrators, ordinary users and
// unknown ids give false.
Result<bool> revoke_sso_admin(Executor& executor, const Uuid& user_id) {
  auto rows = mapped(executor.exec(kRevokeSsoAdmin, user_id));
  if (!rows) return fail(std::move(rows.error()));
  return rows->affected_rows() != 0;
}

// --- Statements of the users' administration endpoints -------------------------------------

Result<bool> lock_user_row(Executor& executor, const Uuid& user_id) {
  auto rows = mapped(executor.exec(kLockUserRow, user_id));
  if (!rows) return fail(std::move(rows.error()));
  // False means that there is no such user, and then nothing is locked.
  return !rows->empty();
}

Result<std::vector<Uuid>> manual_team_ids_of_user(Executor& executor, const Uuid& user_id) {
  auto rows = mapped(executor.exec(kManualTeamIdsOfUser, user_id));
  if (!rows) return fail(std::move(rows.error()));
  return mapped(decoded_unmapped([&] { return decode_ids(*rows, "team_id"); }));
}

// Takes no lock itself: call lock_user_row first in the same transaction, or two concurrent
// replacements can leave the union of both lists. The delete must come before the insert, which
// would otherwise lose its own new rows to it.
Result<void> replace_manual_teams_in_transaction(Executor& executor, const Uuid& user_id,
                                                 const std::vector<Uuid>& team_ids) {
  if (auto deleted = mapped(executor.exec(kDeleteManualTeams, user_id)); !deleted) {
    return fail(std::move(deleted.error()));
  }
  // An empty list is a valid request and leaves the user without manual memberships.
  if (team_ids.empty()) return {};
  // The insert pairs two arrays position by position, so the user id is repeated once per team:
  // three teams give three copies.
  const std::vector<Uuid> user_ids(team_ids.size(), user_id);
  if (auto inserted = mapped(executor.exec(kInsertManualTeams, user_ids, team_ids)); !inserted) {
    return fail(std::move(inserted.error()));
  }
  return {};
}

// Call it before writing the memberships and write only the ids it returns; unknown ids are
// dropped without an error.
Result<std::vector<Uuid>> lock_existing_team_ids(Executor& executor, std::vector<Uuid> team_ids) {
  auto rows = mapped(executor.exec(kLockExistingTeamIds, team_ids));
  if (!rows) return fail(std::move(rows.error()));
  return mapped(decoded_unmapped([&] { return decode_ids(*rows, "id"); }));
}

Result<std::optional<EnabledState>> lock_user_enabled_state(Executor& executor,
                                                            const Uuid& user_id) {
  auto rows = mapped(executor.exec(kLockUserEnabledState, user_id));
  if (!rows) return fail(std::move(rows.error()));
  // An unknown user is an empty optional, not a failure, so the caller decides what that means.
  if (rows->empty()) return std::optional<EnabledState>();
  return mapped(decoded_unmapped([&] {
    const auto& row = (*rows)[0];
    return std::optional<EnabledState>(
        EnabledState{.enabled = row["enabled"].as<bool>(),
                     .disabled_by_admin = row["disabled_by_admin"].as<bool>()});
  }));
}

// An id that matches no user still succeeds. lock_user_enabled_state is the call that tells
// whether the user exists.
Result<void> set_disabled_by_admin(Executor& executor, const Uuid& user_id, bool value) {
  auto outcome = mapped(executor.exec(kSetDisabledByAdmin, user_id, value));
  if (!outcome) return fail(std::move(outcome.error()));
  return {};
}

Result<bool> email_exists_except_in(Executor& executor, std::string_view email,
                                    const Uuid& except_user_id) {
  return exists_flag(executor.exec(kEmailExistsExcept, email, except_user_id));
}

Result<bool> is_enabled_admin_in(Executor& executor, const Uuid& user_id) {
  return exists_flag(executor.exec(kIsEnabledAdmin, user_id));
}

// Locks the administrators in id order, so that two transactions doing the same wait for each
// other instead of deadlocking. The ids returned stay enabled administrators until the transaction
// ends, apart from changes it makes itself, so a rule about how many must remain can be decided on
// them.
Result<std::vector<Uuid>> lock_enabled_admin_ids(Executor& executor) {
  auto rows = mapped(executor.exec(kLockEnabledAdminIds));
  if (!rows) return fail(std::move(rows.error()));
  return mapped(decoded_unmapped([&] { return decode_ids(*rows, "id"); }));
}

// An absent field is bound as NULL and COALESCE keeps the stored value, so no earlier read of the
// user is needed. It follows that a mobile number can be replaced but not cleared. Turning
// `is_admin` on records the source 'manual', turning it off clears the source, and an
// administrator who stays one keeps it.
Result<User> update_user_record_in(Executor& executor, const UserUpdate& update) {
  auto is_system_client = exists_flag(executor.exec(kIsSystemClient, update.id));
  if (!is_system_client) return fail(std::move(is_system_client.error()));
  // Checked before the write, so a refused update changes nothing. An unknown id passes this check
  // and is then reported by one_user, because the UPDATE returns no row.
  if (*is_system_client) {
    return fail(ServiceError::invalid_input(std::string(kSystemClientUserImmutable)));
  }
  return one_user(
      executor.exec(kUpdateUserRecord, update.first_name, update.last_name, update.email,
                    update.mobile_number, update.is_admin, update.enabled, update.id),
      update.id);
}

// --- UserRepository ------------------------------------------------------------------------

UserRepository::UserRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<User> UserRepository::get_by_id(const Uuid& id) const { return fetch_user_in(*pool_, id); }

// A missing user is an input error here, and a failed statement comes back unmapped, unlike in
// get_by_id.
Result<User> UserRepository::get_by_username(std::string_view username) const {
  return user_by_key(pool_->exec(kSelectUserByUsername, username));
}

Result<User> UserRepository::get_by_email(std::string_view email) const {
  return user_by_key(pool_->exec(kSelectUserByEmail, email));
}

Result<bool> username_exists_in(Executor& executor, std::string_view username) {
  return exists_flag(executor.exec(kUsernameExists, username));
}

Result<bool> email_exists_in(Executor& executor, std::string_view email) {
  return exists_flag(executor.exec(kEmailExists, email));
}

Result<User> insert_user_in(Executor& executor, const NewUser& user) {
  // A right given at creation counts as manual, so revoke_sso_admin will not take it away. Other
  // users store NULL, the same state that the update statements leave behind for them.
  const std::optional<std::string> admin_source =
      user.is_admin ? std::optional<std::string>("manual") : std::nullopt;
  return one_user(executor.exec(kInsertUser, Uuid::v4(), user.username, user.password_hash,
                                user.first_name, user.last_name, user.email, user.mobile_number,
                                user.is_admin, user.is_temporary_password, admin_source),
                  std::nullopt);
}

// The SQL fixes the administrator flag, the password and the source, so NewSsoUser cannot
// influence them here.
Result<User> insert_sso_user(Executor& executor, const NewSsoUser& user) {
  return one_user(executor.exec(kInsertSsoUser, Uuid::v4(), user.username, user.first_name,
                                user.last_name, user.email, user.last_login),
                  std::nullopt);
}

// No match is an empty optional. A failed statement or a bad column is returned unmapped, so the
// caller has to map it.
Result<std::optional<User>> find_oldest_user_by_email(Executor& executor,
                                                      std::string_view email) {
  auto rows = executor.exec(kFindOldestUserByEmail, email);
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) return std::optional<User>();
  return decoded_unmapped([&] { return std::optional<User>(decode_user((*rows)[0])); });
}

Result<bool> username_taken(Executor& executor, std::string_view username) {
  return exists_flag_unmapped(executor.exec(kUsernameTaken, username));
}

// Returns the position of the first usable candidate, or an empty optional when all are taken or
// the list is empty. The name is not reserved: another request may insert it before the caller
// does.
Result<std::optional<std::size_t>> first_free_username(Executor& executor,
                                                       const std::vector<std::string>& candidates) {
  auto rows = executor.exec(kFirstFreeUsername, candidates);
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) return std::optional<std::size_t>();
  return decoded_unmapped([&] {
    // The database counts from 1 and the vector from 0. If the first two of three candidates are
    // taken, `place` is 3 and the result is index 2.
    return std::optional<std::size_t>((*rows)[0]["place"].as<std::size_t>() - 1);
  });
}

Result<bool> is_system_client_id(Executor& executor, const Uuid& id) {
  return exists_flag_unmapped(executor.exec(kIsSystemClient, id));
}

Result<bool> enabled_admin_exists_in(Executor& executor) {
  return exists_flag(executor.exec(kEnabledAdminExists));
}

// Take this lock first, then call enabled_admin_exists_in and insert_user_in in the same
// transaction. A second request waits here until the first has ended, and under READ COMMITTED its
// check then sees the administrator just created.
Result<void> lock_first_admin_creation(Executor& executor) {
  auto locked = executor.exec(kFirstAdminLock, kFirstAdminLockKey);
  if (!locked) return fail(std::move(locked.error()));
  return {};
}

Result<bool> UserRepository::username_exists(std::string_view username) const {
  return username_exists_in(*pool_, username);
}

Result<bool> UserRepository::email_exists(std::string_view email,
                                          std::optional<Uuid> except_user_id) const {
  // With an id given, that user's own row does not count as a match.
  if (except_user_id) return exists_flag(pool_->exec(kEmailExistsExcept, email, *except_user_id));
  return email_exists_in(*pool_, email);
}

Result<bool> UserRepository::enabled_admin_exists() const {
  return enabled_admin_exists_in(*pool_);
}

Result<User> UserRepository::insert_user(const NewUser& user) const {
  return insert_user_in(*pool_, user);
}

// Reads the row under a lock, fills the fields left out from it, writes, and commits. Unlike
// update_user_record_in it needs no transaction from the caller, and it reports an unknown id
// before checking for a system client.
Result<User> UserRepository::update_user(const UserUpdate& update) const {
  auto tx = pool_->begin();
  if (!tx) return fail(std::move(tx.error()));

  // The lock must precede the merge below: otherwise a concurrent update could commit in between,
  // and the stale values read here would overwrite it.
  auto stored = one_user(tx->exec(kSelectUserForUpdate, update.id), update.id);
  if (!stored) return fail(std::move(stored.error()));

  auto is_system_client = tx->exec(kIsSystemClient, update.id);
  if (!is_system_client) return fail(std::move(is_system_client.error()));
  auto refused = decoded_unmapped(
      [&] { return !is_system_client->empty() && (*is_system_client)[0]["exists"].as<bool>(); });
  if (!refused) return fail(std::move(refused.error()));
  if (*refused) return fail(ServiceError::invalid_input(std::string(kSystemClientUserImmutable)));

  // A given value wins over the stored one. If only the email is given, the names, the flags and
  // the mobile number are written back unchanged, which is correct only because the row has been
  // locked since it was read.
  auto updated = one_user(
      tx->exec(kUpdateUser, update.first_name.value_or(stored->first_name),
               update.last_name.value_or(stored->last_name), update.email.value_or(stored->email),
               update.mobile_number ? update.mobile_number : stored->mobile_number,
               update.is_admin.value_or(stored->is_admin), update.enabled.value_or(stored->enabled),
               update.id),
      update.id);
  if (!updated) return fail(std::move(updated.error()));

  // The updated row counts only once the commit succeeds; a failed commit returns its error
  // instead of the user.
  if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
  return updated;
}

// Succeeds even when no user has this id, since the number of changed rows is not looked at.
Result<void> UserRepository::set_last_login(const Uuid& user_id, Timestamp at) const {
  auto outcome = mapped(pool_->exec(kSetLastLogin, at, user_id));
  if (!outcome) return fail(std::move(outcome.error()));
  return {};
}

// Stores the hash as given, so the password must be hashed before the call. An unknown id changes
// nothing and still succeeds.
Result<void> UserRepository::set_password(const Uuid& user_id, std::string_view password_hash,
                                          bool is_temporary) const {
  auto outcome = mapped(pool_->exec(kSetPassword, password_hash, is_temporary, user_id));
  if (!outcome) return fail(std::move(outcome.error()));
  return {};
}

// The pool-level counterpart of replace_manual_teams_in_transaction, with the user lock and the
// commit included. Returning early on an error skips the commit, so the deletion is not kept
// without the insert.
Result<void> UserRepository::replace_manual_teams(const Uuid& user_id,
                                                  const std::vector<Uuid>& team_ids) const {
  auto tx = pool_->begin();
  if (!tx) return fail(std::move(tx.error()));

  // Only a failure stops the work; the result is not checked for a row, so an unknown user is not
  // reported at this step.
  if (auto locked = mapped(tx->exec(kLockUserRow, user_id)); !locked) {
    return fail(std::move(locked.error()));
  }
  if (auto deleted = mapped(tx->exec(kDeleteManualTeams, user_id)); !deleted) {
    return fail(std::move(deleted.error()));
  }
  if (!team_ids.empty()) {
    const std::vector<Uuid> user_ids(team_ids.size(), user_id);
    if (auto inserted = mapped(tx->exec(kInsertManualTeams, user_ids, team_ids)); !inserted) {
      return fail(std::move(inserted.error()));
    }
  }
  return tx->commit();
}

Result<UserPage> UserRepository::list_users(std::optional<Uuid> team_id,
                                            std::optional<std::string> search, std::int32_t page,
                                            std::int32_t page_size) const {
  // Widened to 64 bits before the multiplication below, which could overflow 32 bits.
  const std::int64_t size = page_size >= 1 ? page_size : kDefaultPageSize;
  // Pages count from 1, and zero or negative numbers mean the first page. Page 3 with size 20
  // gives offset 40; page 0 gives offset 0.
  const std::int64_t number = page >= 2 ? page : 1;
  // At most (2^31 - 2) * (2^31 - 1), well inside 64 bits.
  return list_users_range(std::move(team_id), std::move(search), (number - 1) * size, size);
}

// Builds one filter and uses it for both the page and the total, so that the two select by the
// same conditions. User input reaches the SQL only through numbered parameters; the text put
// together here consists of constants and placeholders. `offset` and `size` are used as given, so
// the caller must pass values that are not negative.
Result<UserPage> UserRepository::list_users_range(std::optional<Uuid> team_id,
                                                  std::optional<std::string> search,
                                                  std::int64_t offset, std::int64_t size) const {
  std::vector<Param> params;
  std::string filter;
  if (team_id) filter += kTeamJoin;
  // The condition that is always true lets each optional one start with AND, whichever of them are
  // present.
  filter += " WHERE 1=1";
  if (team_id) {
    params.push_back(to_param(*team_id));
    filter += " AND ut.team_id = " + placeholder(params);
  }
  if (search) {
    // One parameter serves all three name comparisons, so a single placeholder is repeated. ESCAPE
    // names the backslash as the escape character in the pattern.
    params.push_back(like_contains_pattern(*search));
    const std::string pattern = placeholder(params);
    filter += " AND (u.first_name ILIKE " + pattern + " ESCAPE '\\' OR u.last_name ILIKE " +
              pattern + " ESCAPE '\\' OR u.username ILIKE " + pattern + " ESCAPE '\\')";
  }

  const std::string count_sql = std::string(kCountUsersHead) + filter;
  // The page needs two more parameters than the count. They go into a copy, because PostgreSQL
  // rejects a statement bound with more parameters than it uses. With a team and a search text, $1
  // is the team, $2 the pattern, $3 the limit and $4 the offset; with neither, limit and offset
  // are $1 and $2.
  std::vector<Param> page_params = params;
  page_params.push_back(to_param(size));
  const std::string limit = placeholder(page_params);
  page_params.push_back(to_param(offset));
  const std::string page_sql = std::string(kListUsersHead) + filter +
                               " ORDER BY u.username LIMIT " + limit + " OFFSET " +
                               placeholder(page_params);

  auto rows = mapped(pool_->exec_bound(page_sql, page_params));
  if (!rows) return fail(std::move(rows.error()));
  auto users = mapped(decoded_unmapped([&] {
    std::vector<User> decoded_users;
    decoded_users.reserve(rows->size());
    for (const auto& row : *rows) decoded_users.push_back(decode_user(row));
    return decoded_users;
  }));
  if (!users) return fail(std::move(users.error()));

  // Counted without limit and offset, so a page past the end has no users but still reports the
  // full total. It is a statement of its own outside a transaction, so a change made between the
  // two can show in the total alone.
  auto count_row = one_row(pool_->exec_bound(count_sql, params));
  if (!count_row) return fail(std::move(count_row.error()));
  // Read by position, since the count statement returns a single column.
  auto total = mapped(decoded_unmapped([&] { return (*count_row)[0].as<std::int64_t>(); }));
  if (!total) return fail(std::move(total.error()));

  return UserPage{.users = std::move(*users), .total = *total};
}

Result<std::vector<Team>> UserRepository::teams_of_user(const Uuid& user_id) const {
  auto rows = mapped(pool_->exec(kTeamsOfUser, user_id));
  if (!rows) return fail(std::move(rows.error()));
  return mapped(decoded_unmapped([&] {
    std::vector<Team> teams;
    teams.reserve(rows->size());
    for (const auto& row : *rows) teams.push_back(decode_team_row(row));
    return teams;
  }));
}

// Borrows a connection from the pool for the one statement, so that the free function can be
// reused; failing to get one is returned as it is.
Result<std::vector<Uuid>> UserRepository::sso_team_ids(const Uuid& user_id) const {
  auto connection = pool_->acquire();
  if (!connection) return fail(std::move(connection.error()));
  return list_sso_team_ids(*connection, user_id);
}

// Gives one pair per SSO membership, with the pairs of a user next to each other. Users without
// any do not appear, so a caller building a map must treat a missing user as having no SSO teams.
// Failures are returned unmapped.
Result<std::vector<TeamAssignment>> UserRepository::sso_team_ids_of_users(
    std::vector<Uuid> user_ids) const {
  auto rows = pool_->exec(kSsoTeamIdsOfUsers, user_ids);
  if (!rows) return fail(std::move(rows.error()));
  return decoded_unmapped([&] {
    std::vector<TeamAssignment> pairs;
    pairs.reserve(rows->size());
    for (const auto& row : *rows) {
      pairs.push_back({.user_id = read_uuid(row["user_id"]), .team_id = read_uuid(row["team_id"])});
    }
    return pairs;
  });
}

// Lists only administrators with a recorded source, which may be fewer than the ids asked for.
// Match the entries by `user_id`, not by position; failures are returned unmapped.
Result<std::vector<UserAdminSource>> UserRepository::admin_sources_of_users(
    std::vector<Uuid> user_ids) const {
  auto rows = pool_->exec(kAdminSourcesOfUsers, user_ids);
  if (!rows) return fail(std::move(rows.error()));
  return decoded_unmapped([&] {
    std::vector<UserAdminSource> sources;
    sources.reserve(rows->size());
    for (const auto& row : *rows) {
      sources.push_back(
          {.user_id = read_uuid(row["id"]), .admin_source = read_text(row["admin_source"])});
    }
    return sources;
  });
}

// The result is the subset of `user_ids` that carries the flag, in no set order; failures are
// returned unmapped.
Result<std::vector<Uuid>> UserRepository::disabled_by_admin_of_users(
    std::vector<Uuid> user_ids) const {
  auto rows = pool_->exec(kDisabledByAdminOfUsers, user_ids);
  if (!rows) return fail(std::move(rows.error()));
  return decoded_unmapped([&] { return decode_ids(*rows, "id"); });
}

}  // namespace quorvel::db
