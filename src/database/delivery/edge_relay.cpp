/*
 * Registers, finds, lists and removes relays, and looks up the names of the users who registered
 * them. Reads go through the pool, while insert_relay and delete_relay run on the caller's
 * transaction and last only if it commits. The statements that return relays name the same six
 * columns in the same order, which lets one row reader serve them all.
 */
#include "database/delivery/edge_relay.hpp"

#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/params.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kFindRelaySql = R"(
  SELECT node_key, client_id, node_id, team_id, registered_at, registered_by
  FROM edge_relays WHERE node_key = $1)";

// The key breaks ties, so relays registered at the same instant keep a stable order between calls.
constexpr std::string_view kListRelaysSql = R"(
  SELECT node_key, client_id, node_id, team_id, registered_at, registered_by
  FROM edge_relays ORDER BY registered_at DESC, node_key)";

constexpr std::string_view kInsertRelaySql = R"(
  INSERT INTO edge_relays (node_key, client_id, node_id, team_id, registered_at, registered_by)
  VALUES ($1, $2, $3, $4, $5, $6))";

constexpr std::string_view kDeleteRelaySql = R"(
  DELETE FROM edge_relays WHERE node_key = $1
  RETURNING node_key, client_id, node_id, team_id, registered_at, registered_by)";

constexpr std::string_view kUserNamesSql = R"(
  SELECT id, username FROM users WHERE id = ANY($1::uuid[]))";

// Positions follow the column order shared by kFindRelaySql, kListRelaysSql and kDeleteRelaySql; a
// change to one list has to be made in all three and here.
EdgeRelay read_edge_relay(const pqxx::row& row) {
  return EdgeRelay{
      .node_key = read_text(row[0]),
      .client_id = read_uuid(row[1]),
      .node_id = read_text(row[2]),
      .team_id = read_uuid(row[3]),
      .registered_at = read_timestamp(row[4]),
      .registered_by = read_optional_uuid(row[5]),
  };
}

Result<std::optional<EdgeRelay>> first_edge_relay(const pqxx::result& rows) {
  try {
    if (rows.empty()) return std::optional<EdgeRelay>();
    return std::optional<EdgeRelay>(read_edge_relay(rows[0]));
  } catch (const std::exception& error) {
    return std::unexpected(database_error(error));
  }
}

}  // namespace

EdgeRelayRepository::EdgeRelayRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<std::optional<EdgeRelay>> EdgeRelayRepository::find_relay(std::string_view node_key) const {
  auto rows = pool_->exec(kFindRelaySql, node_key);
  // Forwarded without the mapping that list_relays applies, so the caller sees the failure as the
  // pool reported it.
  if (!rows) return std::unexpected(std::move(rows).error());
  return first_edge_relay(*rows);
}

Result<std::vector<EdgeRelay>> EdgeRelayRepository::list_relays() const {
  auto rows = mapped(pool_->exec(kListRelaysSql));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] {
    std::vector<EdgeRelay> relays;
    relays.reserve(rows->size());
    for (const auto& row : *rows) relays.push_back(read_edge_relay(row));
    return relays;
  });
}

std::unique_ptr<EdgeRelayRepository> EdgeRelayRepository::rebind() const {
  return std::make_unique<EdgeRelayRepository>(pool_);
}

Result<std::map<Uuid, std::string>> load_registering_user_names(Pool& pool,
                                                                const std::vector<Uuid>& user_ids) {
  if (user_ids.empty()) return std::map<Uuid, std::string>();
  auto rows = mapped(pool.exec(kUserNamesSql, user_ids));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] {
    std::map<Uuid, std::string> names;
    // An id without a user row gets no entry, so a lookup in the result can miss; an id repeated
    // in the input still yields one entry.
    for (const auto& row : *rows) names.emplace(read_uuid(row[0]), read_text(row[1]));
    return names;
  });
}

Result<void> insert_relay(Tx& tx, const EdgeRelay& relay) {
  auto written = tx.exec(kInsertRelaySql, relay.node_key, relay.client_id, relay.node_id,
                         relay.team_id, relay.registered_at, relay.registered_by);
  if (written) return {};
  // The raw error is inspected before mapping because the test needs its SQLSTATE: 23505, a unique
  // violation, becomes RelayExists, and other failures take the general mapping. PostgreSQL aborts
  // a transaction when a statement in it fails, so a duplicate also ends the caller's work unless
  // a savepoint was set.
  const ServiceError& failure = written.error();
  // Only the primary key is unique.
  if (failure.kind() == ErrorKind::DatabaseError &&
      failure.database_failure().sqlstate == "23505") {
    return fail(ServiceError(ErrorKind::RelayExists));
  }
  return std::unexpected(map_database_error(failure));
}

Result<std::optional<EdgeRelay>> delete_relay(Tx& tx, std::string_view node_key) {
  auto rows = mapped(tx.exec(kDeleteRelaySql, node_key));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] {
    // No returned row means the key had no relay, which is an empty value and not an error;
    // otherwise RETURNING hands back the row just deleted, without a separate read.
    if (rows->empty()) return std::optional<EdgeRelay>();
    return std::optional<EdgeRelay>(read_edge_relay((*rows)[0]));
  });
}

}  // namespace quorvel::db
