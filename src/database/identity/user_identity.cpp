/*
 * Reads and writes the links between local users and their subjects at SSO providers. The free
 * functions run on the executor they are given, so a sign-in can group several of them in one
 * transaction; the repository takes its connections from the pool and reuses the same lookup and
 * row decoding. Reads of whole identities or summaries, and the insert, pass their errors through
 * map_identity_error, while the yes/no checks and the login update return theirs unchanged.
 * Exceptions thrown while a row is decoded are turned into error results.
 */
#include "database/identity/user_identity.hpp"

#include <exception>
#include <pqxx/result>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "database/columns.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kFindByProviderSubject =
    R"(SELECT id, user_id, provider_id, subject, email, last_login, created_at FROM user_identities WHERE provider_id = $1 AND subject = $2)";
constexpr std::string_view kIdentitiesOfUser =
    R"(SELECT ui.user_id, p.slug AS provider_slug, ui.subject, ui.email, ui.last_login FROM user_identities ui INNER JOIN sso_providers p ON p.id = ui.provider_id WHERE ui.user_id = $1 ORDER BY p.slug, ui.subject)";
// ANY tests membership, so an id listed twice does not repeat its rows, and a user without
// identities simply contributes none.
constexpr std::string_view kIdentitiesOfUsers =
    R"(SELECT ui.user_id, p.slug AS provider_slug, ui.subject, ui.email, ui.last_login FROM user_identities ui INNER JOIN sso_providers p ON p.id = ui.provider_id WHERE ui.user_id = ANY($1::uuid[]) ORDER BY ui.user_id, p.slug, ui.subject)";

// RETURNING hands back created_at, which the column list leaves to the database, so no second
// query is needed.
constexpr std::string_view kInsertIdentity =
    R"(INSERT INTO user_identities (id, user_id, provider_id, subject, email, last_login) VALUES ($1, $2, $3, $4, $5, $6) RETURNING id, user_id, provider_id, subject, email, last_login, created_at)";
constexpr std::string_view kRecordIdentityLogin =
    R"(UPDATE user_identities SET last_login = $2, email = $3 WHERE id = $1)";
constexpr std::string_view kUserHasProviderIdentity =
    R"(SELECT EXISTS(SELECT 1 FROM user_identities WHERE user_id = $1 AND provider_id = $2))";
// With $3 = 'off', an identity at another provider counts only if that provider's own mode is not
// 'off'. With any other $3, such as 'on', the first half of the OR is already true and every
// identity at another provider counts. The provider $2 itself is left out either way.
constexpr std::string_view kRoleSyncingIdentityElsewhere =
    R"(SELECT EXISTS(SELECT 1 FROM user_identities ui INNER JOIN sso_providers p ON p.id = ui.provider_id WHERE ui.user_id = $1 AND ui.provider_id <> $2 AND ($3::text <> 'off' OR p.role_sync_mode <> 'off')))";

// Decoding and statement failures alike go through map_identity_error.
template <class F>
auto converted(F&& decode) -> Result<std::invoke_result_t<F>> {
  try {
    return decode();
  } catch (const std::exception& error) {
    // The exception is first wrapped as a database error, because the mapping works on a
    // ServiceError.
    return fail(map_identity_error(database_error(error)));
  }
}

// Call this only inside converted: pqxx throws when a column name is not in the result, so both
// the SELECT and the RETURNING list must name all seven columns.
UserIdentity decode_identity(const pqxx::row& row) {
  return UserIdentity{
      .id = read_uuid(row["id"]),
      .user_id = read_uuid(row["user_id"]),
      .provider_id = read_uuid(row["provider_id"]),
      .subject = read_text(row["subject"]),
      .email = read_optional_text(row["email"]),
      .last_login = read_optional_timestamp(row["last_login"]),
      .created_at = read_timestamp(row["created_at"]),
  };
}

// Unlike summaries, this skips map_identity_error, so callers see the client's failure as it is.
Result<bool> identity_flag(Result<pqxx::result> outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  try {
    // SELECT EXISTS yields exactly one row, so an empty result is a broken reply and not a
    // "false". The throw is caught just below and becomes an error result.
    if (outcome->empty()) throw std::runtime_error("EXISTS returned no row");
    return (*outcome)[0][0].as<bool>();
  } catch (const std::exception& error) {
    return fail(database_error(error));
  }
}

Result<std::vector<UserIdentitySummary>> summaries(Result<pqxx::result> outcome) {
  if (!outcome) return fail(map_identity_error(std::move(outcome.error())));
  return converted([&] {
    std::vector<UserIdentitySummary> found;
    found.reserve(outcome->size());
    for (const auto& row : *outcome) {
      found.push_back({
          .user_id = read_uuid(row["user_id"]),
          .provider_slug = read_text(row["provider_slug"]),
          .subject = read_text(row["subject"]),
          .email = read_optional_text(row["email"]),
          .last_login = read_optional_timestamp(row["last_login"]),
      });
    }
    return found;
  });
}

}  // namespace

ServiceError map_identity_error(ServiceError failure) {
  // The kind is tested first, so that the SQLSTATE is read only from a database failure.
  if (failure.kind() == ErrorKind::DatabaseError &&
      failure.database_failure().sqlstate == "23505") {
    return ServiceError::already_exists("identity");
  }
  return failure;
}

Result<std::optional<UserIdentity>> find_identity_by_provider_subject(Executor& executor,
                                                                      const Uuid& provider_id,
                                                                      std::string_view subject) {
  auto rows = executor.exec(kFindByProviderSubject, provider_id, subject);
  if (!rows) return fail(map_identity_error(std::move(rows.error())));
  // No match is a success holding an empty optional; it also has to be ruled out before row 0 is
  // read.
  if (rows->empty()) return std::optional<UserIdentity>();
  // The lambda names the optional type because converted derives its Result type from what the
  // lambda returns.
  return converted([&] { return std::optional<UserIdentity>(decode_identity((*rows)[0])); });
}

Result<UserIdentity> insert_user_identity(Executor& executor, const NewUserIdentity& identity) {
  // The arguments are positional and must keep the order of the column list in kInsertIdentity.
  auto rows = executor.exec(kInsertIdentity, Uuid::v4(), identity.user_id, identity.provider_id,
                            identity.subject, identity.email, identity.last_login);
  if (!rows) return fail(map_identity_error(std::move(rows.error())));
  return converted([&] {
    if (rows->empty()) throw std::runtime_error("the identity insert returned no row");
    return decode_identity((*rows)[0]);
  });
}

Result<void> record_identity_login(Executor& executor, const Uuid& identity_id,
                                   Timestamp last_login, std::string_view email) {
  // Here $2 is the time and $3 the e-mail. The affected row count is not looked at, so an id that
  // matches no identity still succeeds.
  auto updated = executor.exec(kRecordIdentityLogin, identity_id, last_login, email);
  if (!updated) return fail(std::move(updated.error()));
  return {};
}

Result<bool> user_has_provider_identity(Executor& executor, const Uuid& user_id,
                                        const Uuid& provider_id) {
  return identity_flag(executor.exec(kUserHasProviderIdentity, user_id, provider_id));
}

Result<bool> has_role_syncing_identity_elsewhere(Executor& executor, const Uuid& user_id,
                                                 const Uuid& provider_id,
                                                 std::string_view role_sync_mode) {
  return identity_flag(
      executor.exec(kRoleSyncingIdentityElsewhere, user_id, provider_id, role_sync_mode));
}

UserIdentityRepository::UserIdentityRepository(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)) {}

Result<std::optional<UserIdentity>> UserIdentityRepository::find_by_provider_subject(
    const Uuid& provider_id, std::string_view subject) const {
  // The connection stays in this local until the lookup has returned its decoded copy.
  auto connection = pool_->acquire();
  if (!connection) return fail(std::move(connection.error()));
  return find_identity_by_provider_subject(*connection, provider_id, subject);
}

Result<std::vector<UserIdentitySummary>> UserIdentityRepository::identities_of_user(
    const Uuid& user_id) const {
  return summaries(pool_->exec(kIdentitiesOfUser, user_id));
}

Result<std::vector<UserIdentitySummary>> UserIdentityRepository::identities_of_users(
    std::vector<Uuid> user_ids) const {
  // An empty list can match nothing, so the answer is given without using the pool.
  if (user_ids.empty()) return std::vector<UserIdentitySummary>();
  return summaries(pool_->exec(kIdentitiesOfUsers, user_ids));
}

}  // namespace quorvel::db
