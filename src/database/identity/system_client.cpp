/*
 * Stores system clients, their tokens, and the shadow user that stands for each client in `users`
 * under the same id. Creating a client inserts the client, its user and the user's roles in turn;
 * revoking a token by id finds the owner, locks the client, marks the token and writes an activity
 * entry. These multi-statement functions work on the caller's executor and need one transaction
 * there to stand or fall as a whole. The two repositories run their lookups, lists and last-use
 * updates on the pool.
 */
#include "database/identity/system_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <pqxx/array>
#include <pqxx/except>
#include <pqxx/field>
#include <pqxx/result>
#include <tuple>
#include <utility>

#include "database/audit/activity_log.hpp"
#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/params.hpp"
#include "database/pool.hpp"

namespace quorvel::db {
namespace {

// The row lock makes a second transaction that fetches the same client this way wait until the
// first ends. kGetClientById is the same read without the lock.
const std::string kFetchClientForUpdate =
    fmt::format("SELECT {} FROM system_clients WHERE id = $1 FOR UPDATE", kSystemClientColumns);

const std::string kGetClientById =
    fmt::format("SELECT {} FROM system_clients WHERE id = $1", kSystemClientColumns);

// A use is not an edit: only `last_used_at` moves, so `updated_at` keeps dating the last change.
constexpr std::string_view kTouchClient = R"(
  UPDATE system_clients SET last_used_at = CURRENT_TIMESTAMP WHERE id = $1)";

// Only rows whose stored time is older change: an unchanged row is not rewritten at all.
constexpr std::string_view kTouchClients = R"(
  UPDATE system_clients AS c SET last_used_at = u.at
  FROM unnest($1::uuid[], $2::timestamptz[]) AS u(id, at)
  WHERE c.id = u.id AND (c.last_used_at IS NULL OR c.last_used_at < u.at))";

// The `is_revoked = FALSE` condition makes a repeated revocation match no row, so the first
// `revoked_at` is kept and the caller can tell that nothing changed.
const std::string kRevokeTokenById = fmt::format(
    "UPDATE system_client_tokens SET is_revoked = TRUE, revoked_at = CURRENT_TIMESTAMP "
    "WHERE id = $1 AND is_revoked = FALSE RETURNING {}",
    kSystemClientTokenColumns);

// Filters on the hash alone: revoked and expired tokens come back too, and whoever uses the row
// has to look at `is_revoked` and `expires_at`.
const std::string kGetTokenByHash = fmt::format(
    "SELECT {} FROM system_client_tokens WHERE token_hash = $1", kSystemClientTokenColumns);

constexpr std::string_view kTouchToken = R"(
  UPDATE system_client_tokens SET last_used_at = CURRENT_TIMESTAMP WHERE token_hash = $1)";

// Follows the same rule as the client batch: a time only moves forward. With 10:05 stored, a use
// at 10:03 leaves the row untouched, while one at 10:07 replaces it.
constexpr std::string_view kTouchTokens = R"(
  UPDATE system_client_tokens AS t SET last_used_at = u.at
  FROM unnest($1::text[], $2::timestamptz[]) AS u(token_hash, at)
  WHERE t.token_hash = u.token_hash AND (t.last_used_at IS NULL OR t.last_used_at < u.at))";

constexpr std::string_view kClientOfToken = R"(
  SELECT system_client_id FROM system_client_tokens WHERE id = $1)";

// No id is given, so the database supplies it. RETURNING brings it back, and insert_system_client
// needs it for the shadow user.
const std::string kInsertClient = fmt::format(
    "INSERT INTO system_clients (team_id, name, description, enabled, expires_at) "
    "VALUES ($1, $2, $3, $4, $5) RETURNING {}",
    kSystemClientColumns);

// The fixed 'system' source is also what keeps these users out of the local administrators that
// sso_settings.cpp looks for.
constexpr std::string_view kInsertShadowUser = R"(
  INSERT INTO users (
    id, username, password_hash, first_name, last_name, email, is_admin, enabled,
    is_temporary_password, auth_source
  ) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, 'system'))";

// Approver, then Requester: the predefined roles every shadow user holds.
constexpr std::string_view kInsertShadowRoles = R"(
  INSERT INTO user_roles (user_id, role_id, assigned_by)
  VALUES ($1, '00000000-0000-0000-0000-000000000001', NULL),
         ($1, '00000000-0000-0000-0000-000000000002', NULL)
  ON CONFLICT (user_id, role_id) DO NOTHING)";

constexpr std::string_view kShadowLastName = "Automation";

const std::string kInsertClientToken = fmt::format(
    "INSERT INTO system_client_tokens (system_client_id, token_hash, name, scopes, expires_at) "
    "VALUES ($1, $2, $3, $4::text[], $5) RETURNING {}",
    kSystemClientTokenColumns);

// Tokens revoked earlier are skipped, so they keep their own `revoked_at` and do not enter the
// affected count.
constexpr std::string_view kRevokeAllTokensOfClient = R"(
  UPDATE system_client_tokens SET is_revoked = TRUE, revoked_at = CURRENT_TIMESTAMP
  WHERE system_client_id = $1 AND is_revoked = FALSE)";

// The filters of a team's list; the page and the count share them.
constexpr std::string_view kListFilter = R"(
  WHERE team_id = $1
    AND ($2::TEXT IS NULL OR name ILIKE $2)
    AND ($3::BOOLEAN IS NULL OR enabled = $3))";

// The filter occupies $1 to $3, which is why the offset and the limit start at $4. A parameter
// added to kListFilter would shift both here.
const std::string kListClientsPage =
    fmt::format("SELECT {} FROM system_clients {} ORDER BY created_at DESC OFFSET $4 LIMIT $5",
                kSystemClientColumns, kListFilter);

// Binds only the filter's three parameters and leaves out the page bounds, so it counts every
// match and not just those on the page.
const std::string kCountClients =
    fmt::format("SELECT COUNT(*)::BIGINT AS total FROM system_clients {}", kListFilter);

const std::string kListTokensOfClient = fmt::format(
    "SELECT {} FROM system_client_tokens WHERE system_client_id = $1 ORDER BY created_at DESC",
    kSystemClientTokenColumns);

// Both names are compared with what the database reports. If a constraint is renamed in the schema
// and not here, its violation falls back to a plain DatabaseError.
constexpr std::string_view kTeamNameConstraint = "system_clients_team_id_name_key";
constexpr std::string_view kTeamForeignKey = "system_clients_team_id_fkey";

constexpr std::string_view kUnrevokedTokenIdByHash =
    "SELECT id FROM system_client_tokens WHERE token_hash = $1 AND is_revoked = FALSE";
constexpr std::string_view kTokenRevokedActivity = "system_client_token_revoked";

// Turns no row into an empty optional and not an error. Failures of the statement and of the
// decoding both come back as errors.
Result<std::optional<SystemClientTokenRow>> optional_token_row(Result<pqxx::result> outcome) {
  auto rows = mapped(std::move(outcome));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<SystemClientTokenRow>();
  auto token = decode_system_client_token_row((*rows)[0]);
  if (!token) return std::unexpected(token.error());
  return std::optional<SystemClientTokenRow>(std::move(*token));
}

// For lookups by id: the id goes along to one_row so that a missing row can be reported with it.
Result<SystemClientRow> client_row(Result<pqxx::result> outcome, const Uuid& client_id) {
  auto row = one_row(std::move(outcome), client_id);
  if (!row) return std::unexpected(row.error());
  return decode_system_client_row(*row);
}

// A failure logged once and passed on as it is: no constraint of these statements is the
// caller's to fix.
ServiceError plain_database_error(const ServiceError& failure) {
  // The database detail is read only for a DatabaseError; other kinds pass through without being
  // logged here.
  if (failure.kind() == ErrorKind::DatabaseError) log_failure(failure.database_failure());
  return failure;
}

// The one row a client write returns, with the client write's error mapping.
Result<SystemClientRow> written_client(Result<pqxx::result> outcome, std::optional<Uuid> team_id,
                                       std::optional<Uuid> client_id) {
  // An insert passes the team so that a missing one can be named, while an update passes the
  // client id instead, for the case below where no row matched.
  if (!outcome) return std::unexpected(map_system_client_error(outcome.error(), team_id));
  if (outcome->empty()) return std::unexpected(no_row_error(client_id));
  return decode_system_client_row((*outcome)[0]);
}

// The client's id makes the address distinct for each client, in the form system-client-<id>@
// followed by the shadow mail domain.
std::string shadow_email(const Uuid& client_id) {
  return fmt::format("system-client-{}@{}", client_id.to_string(), kShadowMailDomain);
}

}  // namespace

// Columns are read by name, so their order in the select does not matter, but each name used here
// must be among the selected columns. `description` and `last_used_at` are the two that may be
// NULL.
Result<SystemClientRow> decode_system_client_row(const pqxx::row& row) {
  return decoded([&] {
    return SystemClientRow{
        .id = read_uuid(row["id"]),
        .team_id = read_uuid(row["team_id"]),
        .name = read_text(row["name"]),
        .description = read_optional_text(row["description"]),
        .enabled = row["enabled"].as<bool>(),
        .expires_at = read_timestamp(row["expires_at"]),
        .created_at = read_timestamp(row["created_at"]),
        .updated_at = read_timestamp(row["updated_at"]),
        .last_used_at = read_optional_timestamp(row["last_used_at"]),
    };
  });
}

// Only `revoked_at` and `last_used_at` may be NULL here; a NULL in another column is a decoding
// failure, not a default value.
Result<SystemClientTokenRow> decode_system_client_token_row(const pqxx::row& row) {
  return decoded([&] {
    return SystemClientTokenRow{
        .id = read_uuid(row["id"]),
        .system_client_id = read_uuid(row["system_client_id"]),
        .token_hash = read_text(row["token_hash"]),
        .name = read_text(row["name"]),
        .scopes = read_text_array(row["scopes"]),
        .expires_at = read_timestamp(row["expires_at"]),
        .created_at = read_timestamp(row["created_at"]),
        .revoked_at = read_optional_timestamp(row["revoked_at"]),
        .is_revoked = row["is_revoked"].as<bool>(),
        .last_used_at = read_optional_timestamp(row["last_used_at"]),
    };
  });
}

// Locks the row as well as reading it, which the name does not say. The lock is useful only when
// the executor is a transaction, because it ends with the statement's transaction.
Result<SystemClientRow> fetch_system_client_row(Executor& executor, const Uuid& client_id) {
  return client_row(executor.exec(kFetchClientForUpdate, client_id), client_id);
}

// An empty result covers both an unknown token and one that was already revoked; the statement
// does not tell them apart.
Result<std::optional<SystemClientTokenRow>> revoke_token_row(Executor& executor,
                                                             const Uuid& token_id) {
  return optional_token_row(executor.exec(kRevokeTokenById, token_id));
}

Result<void> record_system_client_activity(Executor& executor,
                                           const ActivityLogRepository& activities,
                                           std::string_view activity_type,
                                           const SystemClientRow& client,
                                           const std::optional<SystemClientActor>& actor,
                                           std::string description, nlohmann::json metadata) {
  // The client's identity overwrites whatever the caller stored under these three keys. Metadata
  // that is not an object, null included, is logged without them, since a JSON array or scalar
  // cannot be indexed by a string key.
  if (metadata.is_object()) {
    metadata["system_client_id"] = client.id.to_string();
    metadata["system_client_name"] = client.name;
    metadata["team_id"] = client.team_id.to_string();
  }
  // Without an actor both the id and the name stay absent, so the entry names nobody and not a
  // placeholder.
  NewActivity activity{
      .activity_type = std::string(activity_type),
      .entity_type = "system_client",
      .entity_id = client.id.to_string(),
      .actor_id = actor ? std::optional<Uuid>(actor->user_id) : std::nullopt,
      .actor_name = actor ? std::optional<std::string>(actor->username) : std::nullopt,
      .description = std::move(description),
      .metadata = std::move(metadata),
  };
  // The entry is written through the caller's executor, so in a transaction it commits or rolls
  // back together with the change it describes.
  auto written = activities.log_activity_in(executor, std::move(activity));
  if (!written) return std::unexpected(written.error());
  return {};
}

// Reads the owner without locking anything, so the client may be gone by the time the caller acts
// on the answer.
Result<std::optional<Uuid>> find_system_client_of_token(Executor& executor, const Uuid& token_id) {
  auto owners = mapped(executor.exec(kClientOfToken, token_id));
  if (!owners) return std::unexpected(owners.error());
  if (owners->empty()) return std::optional<Uuid>();
  auto client_id = decoded([&] { return read_uuid((*owners)[0][0]); });
  if (!client_id) return std::unexpected(client_id.error());
  return std::optional<Uuid>(*client_id);
}

// Answers true only when this call revoked the token and recorded it. An unknown token, a vanished
// client and a token that was already revoked all answer false and write no activity entry.
Result<bool> revoke_system_client_token_by_id(const std::optional<SystemClientActor>& actor,
                                              Executor& executor,
                                              const ActivityLogRepository& activities,
                                              const Uuid& token_id, bool via_logout) {
  auto client_id = find_system_client_of_token(executor, token_id);
  if (!client_id) return std::unexpected(client_id.error());
  if (!client_id->has_value()) return false;

  // The client's lock serialises this with every other change of the same client.
  auto client = fetch_system_client_row(executor, **client_id);
  // The client can be deleted between the unlocked owner lookup and this lock. That counts as
  // nothing to revoke, while other errors are passed on.
  if (!client) {
    if (client.error().kind() == ErrorKind::NotFound) return false;
    return std::unexpected(client.error());
  }

  // Of two concurrent revocations the later one waits at the client's lock, then finds
  // `is_revoked` already TRUE and gets no row, so the activity is recorded once.
  auto token = revoke_token_row(executor, token_id);
  if (!token) return std::unexpected(token.error());
  if (!token->has_value()) return false;

  const SystemClientTokenRow& revoked = **token;
  std::string description =
      via_logout
          ? fmt::format("System client '{}' logged out and revoked its token '{}'", client->name,
                        revoked.name)
          : fmt::format("Revoked token '{}' of system client '{}'", revoked.name, client->name);
  nlohmann::json metadata = nlohmann::json::object();
  metadata["token_id"] = revoked.id.to_string();
  metadata["token_name"] = revoked.name;
  // The key is set for logouts alone; its absence marks a revocation made in another way.
  if (via_logout) metadata["via"] = "logout";

  auto recorded =
      record_system_client_activity(executor, activities, kTokenRevokedActivity, *client, actor,
                                    std::move(description), std::move(metadata));
  // The token row is already updated at this point. The caller has to roll back on this error, or
  // the revocation would stand without its entry.
  if (!recorded) return std::unexpected(recorded.error());
  return true;
}

// Translates the two violations a caller can act on: a client name taken within the team, and a
// team that does not exist. The rest keeps its kind, and a DatabaseError is logged once, under the
// kind it ends up with.
ServiceError map_system_client_error(const ServiceError& failure, std::optional<Uuid> team_id) {
  if (failure.kind() != ErrorKind::DatabaseError) return failure;
  const DatabaseFailure& db = failure.database_failure();
  ServiceError mapped = failure;
  // SQLSTATE 23505 is a unique violation and 23503 a foreign key violation. The constraint name is
  // checked as well, so that the same state raised by another constraint is not mistaken for
  // these.
  if (db.sqlstate == "23505" && db.constraint == kTeamNameConstraint) {
    mapped = ServiceError::already_exists("system client");
  } else if (team_id && db.sqlstate == "23503" && db.constraint == kTeamForeignKey) {
    mapped = ServiceError::not_found(*team_id);
  }
  log_failure(db, mapped.kind());
  return mapped;
}

// Inserts in a fixed order: the client first, because its generated id becomes the shadow user's
// id, then the user, then the roles that point at that user. An error at a later step leaves the
// earlier inserts to the caller's rollback.
Result<SystemClientRow> insert_system_client(Executor& executor, const Uuid& team_id,
                                             const NewSystemClient& client) {
  auto row = written_client(executor.exec(kInsertClient, team_id, client.name, client.description,
                                          client.enabled, client.expires_at),
                            team_id, std::nullopt);
  if (!row) return row;

  const std::string username = std::string(kShadowUsernamePrefix) + row->id.to_string();
  // The three closing flags are `is_admin` false, `enabled` true and `is_temporary_password`
  // false. The client's name goes in as the first name.
  auto user = executor.exec(kInsertShadowUser, row->id, username, kShadowPasswordMarker, row->name,
                            kShadowLastName, shadow_email(row->id), false, true, false);
  if (!user) return std::unexpected(plain_database_error(user.error()));

  auto roles = executor.exec(kInsertShadowRoles, row->id);
  if (!roles) return std::unexpected(plain_database_error(roles.error()));
  return row;
}

Result<SystemClientRow> update_system_client_row(Executor& executor, const Uuid& client_id,
                                                 const SystemClientChanges& changes) {
  // Only fixed column names enter the text; every value is a bound parameter.
  std::string sql = "UPDATE system_clients SET updated_at = CURRENT_TIMESTAMP";
  // Values are collected in the order their placeholders are written, because exec_bound matches
  // them by position.
  std::vector<Param> params;
  // The value is pushed before the text is built, so params.size() is already its one-based
  // number. Changing `name` and `enabled` gives name = $1 and enabled = $2, and the id appended
  // afterwards becomes $3.
  const auto assign = [&](std::string_view column, Param value) {
    params.push_back(std::move(value));
    sql += fmt::format(", {} = ${}", column, params.size());
  };
  // A field that is not set stays out of the statement and keeps its stored value. With no field
  // set, the update still runs and moves `updated_at` alone.
  if (changes.name) assign("name", to_param(*changes.name));
  if (changes.description) assign("description", to_param(*changes.description));
  if (changes.enabled) assign("enabled", to_param(*changes.enabled));
  if (changes.expires_at) assign("expires_at", to_param(*changes.expires_at));
  params.push_back(to_param(client_id));
  sql += fmt::format(" WHERE id = ${} RETURNING {}", params.size(), kSystemClientColumns);

  return written_client(executor.exec_bound(sql, params), std::nullopt, client_id);
}

// Stores the hash exactly as handed in; nothing here computes or checks it. The scopes travel as
// one array parameter that the statement casts to text[].
Result<SystemClientTokenRow> insert_system_client_token(Executor& executor, const Uuid& client_id,
                                                        std::string_view token_hash,
                                                        std::string_view name,
                                                        const std::vector<std::string>& scopes,
                                                        Timestamp expires_at) {
  auto outcome = executor.exec(kInsertClientToken, client_id, token_hash, name, scopes, expires_at);
  if (!outcome) return std::unexpected(plain_database_error(outcome.error()));
  if (outcome->empty()) return std::unexpected(no_row_error(std::nullopt));
  return decode_system_client_token_row((*outcome)[0]);
}

// The count covers the tokens this call revoked. Zero is a normal answer, given for a client
// without unrevoked tokens and for an unknown client alike.
Result<std::uint64_t> revoke_all_system_client_tokens(Executor& executor, const Uuid& client_id) {
  auto outcome = executor.exec(kRevokeAllTokensOfClient, client_id);
  if (!outcome) return std::unexpected(plain_database_error(outcome.error()));
  return static_cast<std::uint64_t>(outcome->affected_rows());
}

SystemClientRepository::SystemClientRepository(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)) {}

Result<SystemClientPage> SystemClientRepository::list_by_team(
    const Uuid& team_id, const std::optional<std::string>& search, std::optional<bool> enabled,
    std::int64_t offset, std::int64_t limit) const {
  // PostgreSQL rejects a negative OFFSET or LIMIT, so an offset of -5 becomes 0 and a limit of 0
  // or less becomes 1. There is no upper bound here; a large limit is passed on as it is.
  const std::int64_t first = std::max<std::int64_t>(offset, 0);
  const std::int64_t count = std::max<std::int64_t>(limit, 1);
  // The name filter matches its text literally: `%`, `_` and `\` are no wildcards.
  std::optional<std::string> pattern;
  // Without a search text the pattern stays empty and is bound as NULL, which switches the name
  // condition off. `enabled` works the same way.
  if (search) pattern = like_contains_pattern(*search);

  auto page = pool_->exec(kListClientsPage, team_id, pattern, enabled, first, count);
  if (!page) return std::unexpected(plain_database_error(page.error()));
  SystemClientPage result;
  result.items.reserve(page->size());
  // One row that cannot be decoded fails the whole page; no shortened list is returned.
  for (const auto& row : *page) {
    auto client = decode_system_client_row(row);
    if (!client) return std::unexpected(client.error());
    result.items.push_back(std::move(*client));
  }

  // Runs as a second statement on the pool, so a client added or removed in between can make the
  // total disagree with the page. With 45 matches, an offset of 40 and a limit of 20, the page
  // holds 5 items and the total is 45.
  auto total = pool_->exec(kCountClients, team_id, pattern, enabled);
  if (!total) return std::unexpected(plain_database_error(total.error()));
  auto counted = decoded([&] { return (*total)[0][0].as<std::int64_t>(); });
  if (!counted) return std::unexpected(counted.error());
  result.total = *counted;
  return result;
}

Result<SystemClientRow> SystemClientRepository::get_by_id(const Uuid& client_id) const {
  return client_row(pool_->exec(kGetClientById, client_id), client_id);
}

// Sets the time unconditionally from the database's clock, unlike the batch version, which takes
// the recorded times. An unknown client gives a count of 0, not an error.
Result<std::uint64_t> SystemClientRepository::touch_last_used(const Uuid& client_id) const {
  return affected_rows(pool_->exec(kTouchClient, client_id));
}

Result<std::uint64_t> SystemClientRepository::touch_last_used_many(
    std::span<const SystemClientUse> uses) const {
  // Two parallel arrays: entry i of one belongs to entry i of the other, and unnest pairs them up
  // again as rows. Both must grow together, since unnest would fill a shorter one with NULLs.
  std::vector<Uuid> ids;
  std::vector<std::string> times;
  ids.reserve(uses.size());
  times.reserve(uses.size());
  for (const auto& use : uses) {
    ids.push_back(use.client_id);
    times.push_back(*to_param(use.at));
  }
  // The count can be lower than the number of uses, because unknown clients and times no newer
  // than the stored one update nothing. An empty span unnests to no rows and gives 0.
  return affected_rows(pool_->exec(kTouchClients, ids, times));
}

SystemClientTokenRepository::SystemClientTokenRepository(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)) {}

Result<std::optional<SystemClientTokenRow>> SystemClientTokenRepository::get_by_hash(
    std::string_view token_hash) const {
  return optional_token_row(pool_->exec(kGetTokenByHash, token_hash));
}

// Lists the client's tokens newest first, with revoked and expired ones included. An unknown
// client gives an empty list and not a NotFound.
Result<std::vector<SystemClientTokenRow>> SystemClientTokenRepository::list_for_client(
    const Uuid& client_id) const {
  auto rows = pool_->exec(kListTokensOfClient, client_id);
  if (!rows) return std::unexpected(plain_database_error(rows.error()));
  std::vector<SystemClientTokenRow> tokens;
  tokens.reserve(rows->size());
  for (const auto& row : *rows) {
    auto token = decode_system_client_token_row(row);
    if (!token) return std::unexpected(token.error());
    tokens.push_back(std::move(*token));
  }
  return tokens;
}

Result<std::uint64_t> SystemClientTokenRepository::touch_last_used(
    std::string_view token_hash) const {
  return affected_rows(pool_->exec(kTouchToken, token_hash));
}

// Should name each hash once per call: when several source rows match one target, PostgreSQL's
// UPDATE ... FROM applies just one of them, and which one is not defined.
Result<std::uint64_t> SystemClientTokenRepository::touch_last_used_many(
    std::span<const SystemClientTokenUse> uses) const {
  std::vector<std::string> hashes;
  std::vector<std::string> times;
  hashes.reserve(uses.size());
  times.reserve(uses.size());
  for (const auto& use : uses) {
    hashes.push_back(use.token_hash);
    // The times are sent as text, and the statement's cast to timestamptz[] parses them back.
    times.push_back(*to_param(use.at));
  }
  return affected_rows(pool_->exec(kTouchTokens, hashes, times));
}

// Empty for an unknown hash and for a revoked token alike. The expiry is not looked at, so an
// expired token that was never revoked still gives its id.
Result<std::optional<Uuid>> find_unrevoked_system_client_token_id(Executor& executor,
                                                                  std::string_view token_hash) {
  auto rows = executor.exec(kUnrevokedTokenIdByHash, token_hash);
  if (!rows) return std::unexpected(map_database_error(rows.error()));
  if (rows->empty()) return std::optional<Uuid>();
  // read_uuid can throw on a malformed value; the exception is turned into the same mapped error
  // that a failed statement gives.
  try {
    return std::optional<Uuid>(read_uuid((*rows)[0][0]));
  } catch (const std::exception& error) {
    return std::unexpected(map_database_error(database_error(error)));
  }
}

}  // namespace quorvel::db
