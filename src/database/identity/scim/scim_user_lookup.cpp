/*
 * Finds SCIM links in `scim_users` by external id, user name, account e-mail or user id, and
 * brings a link back to life under a provider. Each finder pairs one constant query with
 * optional_scim_user, which turns the result into a row, nothing or an error, and the row itself
 * is decoded by column position. Live and deleted links have separate queries, apart from the
 * lookup by user id alone, which accepts both. Everything runs on the caller's executor, so a
 * lookup and the relink that follows it can share one transaction.
 */
#include "database/identity/scim/scim_user_lookup.hpp"

#include <exception>
#include <pqxx/result>
#include <utility>

#include "database/columns.hpp"
#include "database/failure.hpp"

namespace quorvel::db {
namespace {

// The order matters: decode_scim_user_row reads by position, so a column added, removed or moved
// here needs the same change there and in the RETURNING list of insert_scim_user.
#define QUORVEL_SCIM_USER_COLUMNS                                                            \
  "s.user_id, s.provider_id, s.external_id, s.user_name, s.display_name, s.adopted, " \
  "s.deleted_at, s.created_at, s.updated_at"

constexpr std::string_view kByExternalId =
    "SELECT " QUORVEL_SCIM_USER_COLUMNS
    " FROM scim_users s WHERE s.provider_id = $1 AND s.external_id = $2 AND s.deleted_at IS "
    "NULL";
// Both sides are lowered, so a stored "Ana.Diaz" is found by "ana.diaz" and the other way round.
constexpr std::string_view kByUserName =
    "SELECT " QUORVEL_SCIM_USER_COLUMNS
    " FROM scim_users s WHERE s.provider_id = $1 AND lower(s.user_name) = lower($2) AND "
    "s.deleted_at IS NULL";
// The e-mail belongs to the account, not the link, hence the join. Several accounts may match once
// case is ignored, so the order makes the single answer repeatable.
constexpr std::string_view kByAccountEmail =
    "SELECT " QUORVEL_SCIM_USER_COLUMNS
    " FROM scim_users s INNER JOIN users u ON u.id = s.user_id WHERE s.provider_id = $1 AND "
    "s.deleted_at IS NULL AND lower(u.email) = lower($2) ORDER BY s.created_at, s.user_id "
    "LIMIT 1";

constexpr std::string_view kLiveScimUser =
    "SELECT " QUORVEL_SCIM_USER_COLUMNS
    " FROM scim_users s WHERE s.provider_id = $1 AND s.user_id = $2 AND s.deleted_at IS NULL";
// Has no test of `deleted_at` or provider, so callers must look at both in the row before treating
// the link as live or as their provider's.
constexpr std::string_view kScimUserByUserId =
    "SELECT " QUORVEL_SCIM_USER_COLUMNS " FROM scim_users s WHERE s.user_id = $1";
// Several deleted links can carry the same external id. With deletions on 1 March and 5 March, the
// one of 5 March is returned.
constexpr std::string_view kDeletedByExternalId =
    "SELECT " QUORVEL_SCIM_USER_COLUMNS
    " FROM scim_users s WHERE s.provider_id = $1 AND s.external_id = $2 AND s.deleted_at IS NOT "
    "NULL ORDER BY s.deleted_at DESC, s.user_id LIMIT 1";
constexpr std::string_view kDeletedByUserName =
    "SELECT " QUORVEL_SCIM_USER_COLUMNS
    " FROM scim_users s WHERE s.provider_id = $1 AND lower(s.user_name) = lower($2) AND "
    "s.deleted_at IS NOT NULL ORDER BY s.deleted_at DESC, s.user_id LIMIT 1";

#undef QUORVEL_SCIM_USER_COLUMNS

// Matches on the user id alone, so a link can move here from another provider, and a link that is
// already live is overwritten too. `created_at` is left out of the SET list and therefore
// survives.
constexpr std::string_view kRelinkScimUser = R"(
  UPDATE scim_users SET provider_id = $2, external_id = $3, user_name = $4, display_name = $5,
         adopted = $6, active = $7, deleted_at = NULL, updated_at = now()
  WHERE user_id = $1)";

// Keeps three outcomes apart: a failed query is an error, no row is an empty optional, and a row
// that cannot be decoded becomes a database error instead of an exception leaving the finder.
// Further rows, if there are any, are ignored.
Result<std::optional<ScimUserRow>> optional_scim_user(Result<pqxx::result> rows) {
  if (!rows) return fail(std::move(rows.error()));
  if (rows->empty()) return std::optional<ScimUserRow>();
  try {
    return std::optional<ScimUserRow>(decode_scim_user_row((*rows)[0]));
  } catch (const std::exception& decoding) {
    return fail(database_error(decoding));
  }
}

}  // namespace

// Also decodes the row returned by insert_scim_user, so the positions 0 to 8 are a contract with
// two column lists. It throws on bad data; callers catch.
ScimUserRow decode_scim_user_row(const pqxx::row& row) {
  return ScimUserRow{
      .user_id = read_uuid(row[0]),
      .provider_id = read_uuid(row[1]),
      .external_id = read_optional_text(row[2]),
      .user_name = read_text(row[3]),
      .display_name = read_optional_text(row[4]),
      .adopted = row[5].as<bool>(),
      .deleted_at = read_optional_timestamp(row[6]),
      .created_at = read_timestamp(row[7]),
      .updated_at = read_timestamp(row[8]),
  };
}

Result<std::optional<ScimUserRow>> find_scim_user_by_external_id(Executor& executor,
                                                                 const Uuid& provider_id,
                                                                 std::string_view external_id) {
  return optional_scim_user(executor.exec(kByExternalId, provider_id, external_id));
}

Result<std::optional<ScimUserRow>> find_scim_user_by_user_name(Executor& executor,
                                                               const Uuid& provider_id,
                                                               std::string_view user_name) {
  return optional_scim_user(executor.exec(kByUserName, provider_id, user_name));
}

Result<std::optional<ScimUserRow>> find_live_scim_user(Executor& executor, const Uuid& provider_id,
                                                       const Uuid& user_id) {
  return optional_scim_user(executor.exec(kLiveScimUser, provider_id, user_id));
}

Result<std::optional<ScimUserRow>> find_scim_user_by_user_id(Executor& executor,
                                                             const Uuid& user_id) {
  return optional_scim_user(executor.exec(kScimUserByUserId, user_id));
}

Result<std::optional<ScimUserRow>> find_deleted_scim_user_by_external_id(
    Executor& executor, const Uuid& provider_id, std::string_view external_id) {
  return optional_scim_user(executor.exec(kDeletedByExternalId, provider_id, external_id));
}

Result<std::optional<ScimUserRow>> find_deleted_scim_user_by_user_name(Executor& executor,
                                                                       const Uuid& provider_id,
                                                                       std::string_view user_name) {
  return optional_scim_user(executor.exec(kDeletedByUserName, provider_id, user_name));
}

Result<void> relink_scim_user(Executor& tx, const ScimRelink& relink) {
  auto rows = tx.exec(kRelinkScimUser, relink.user_id, relink.provider_id, relink.external_id,
                      relink.user_name, relink.display_name, relink.adopted, relink.active);
  // The client's error is passed on unchanged, so the caller can still tell a unique violation
  // from other failures.
  if (!rows) return fail(std::move(rows.error()));
  // An UPDATE that matches nothing is no error to the database, so a missing link has to be
  // recognised by the row count.
  if (rows->affected_rows() == 0) return fail(ServiceError::not_found(relink.user_id));
  return {};
}

Result<std::optional<ScimUserRow>> find_scim_user_by_account_email(Executor& executor,
                                                                   const Uuid& provider_id,
                                                                   std::string_view email) {
  return optional_scim_user(executor.exec(kByAccountEmail, provider_id, email));
}

}  // namespace quorvel::db
