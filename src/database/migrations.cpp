/*
 * Brings the database schema up to date. run_migrations takes one connection, derives an advisory
 * lock key from the database's name and holds that lock while run_locked compares the migration
 * table with the given migrations and passes those without a row to apply. Failures travel up as
 * text, and the first one ends the run; migrations committed before it stay applied, so the next
 * run carries on after them.
 */
#include "database/migrations.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>
#include <optional>

#include "core/log.hpp"
#include "database/pool.hpp"

namespace quorvel::db {
namespace {

// Part of the lock key: two programs built with different factors would take different locks and
// could migrate the same database at once.
constexpr std::int64_t kLockFactor = 1026731422;

const std::string kCreateTable = fmt::format(R"(
CREATE TABLE IF NOT EXISTS {} (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMPTZ NOT NULL DEFAULT now(),
    success BOOLEAN NOT NULL,
    checksum BYTEA NOT NULL,
    execution_time BIGINT NOT NULL
))",
                                             kMigrationTable);

const std::string kFirstFailed = fmt::format(
    "SELECT version FROM {} WHERE success = false ORDER BY version LIMIT 1", kMigrationTable);

// The checksum comes back as lower-case hex, the form to_hex produces, so run_locked can compare
// the two as plain strings.
const std::string kApplied = fmt::format(
    "SELECT version, encode(checksum, 'hex') FROM {} ORDER BY version", kMigrationTable);

// The -1 holds the place of the execution time, which is known only after the commit; kRecordTime
// then overwrites it.
const std::string kRecord = fmt::format(
    "INSERT INTO {} (version, description, success, checksum, execution_time) "
    "VALUES ($1, $2, true, decode($3, 'hex'), -1)",
    kMigrationTable);

const std::string kRecordTime =
    fmt::format("UPDATE {} SET execution_time = $1 WHERE version = $2", kMigrationTable);

using Failure = std::unexpected<std::string>;

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // High half first: the byte 0xAF gives "af", so a 48-byte checksum becomes 96 characters. The
  // digits must stay lower case to match PostgreSQL's encode().
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// The driver's own text: the operator needs the SQL error to mend a failed migration.
std::string reason(const ServiceError& error) {
  return error.kind() == ErrorKind::DatabaseError ? error.database_failure().message
                                                  : error.message();
}

Failure general_failure(const ServiceError& error) {
  return Failure("while executing migrations: " + reason(error));
}

// Applies one migration on `conn`; in one transaction unless it asks not to be.
std::expected<void, std::string> apply(PooledConnection& conn, const Migration& migration) {
  const auto started = std::chrono::steady_clock::now();
  const std::string checksum = to_hex(migration.checksum());
  const bool transactional = !migration.no_transaction();

  // The rollback matters beyond this migration: PostgreSQL refuses further commands in a failed
  // transaction, and run_migrations still has to release its lock on this connection. The
  // rollback's own result is dropped so that the first error is the one reported.
  auto failed_in_migration = [&](const ServiceError& error) {
    if (transactional) (void)conn.exec("ROLLBACK");
    return Failure(
        fmt::format("while executing migration {}: {}", migration.version, reason(error)));
  };

  if (transactional) {
    // With no transaction open there is nothing to roll back, so this does not go through
    // failed_in_migration.
    if (auto begun = conn.exec("BEGIN"); !begun) return general_failure(begun.error());
  }
  if (transactional) {
    if (auto ran = conn.exec(migration.sql); !ran) return failed_in_migration(ran.error());
  } else {
    for (const auto& statement : split_statements(migration.sql)) {
      if (auto ran = conn.exec(statement); !ran) return failed_in_migration(ran.error());
    }
  }
  // Inside the transaction, the schema change and its row commit together or not at all. Without
  // one, the row is written only after the last statement has succeeded.
  if (auto recorded = conn.exec(kRecord, migration.version, migration.description, checksum);
      !recorded) {
    return failed_in_migration(recorded.error());
  }
  if (transactional) {
    if (auto committed = conn.exec("COMMIT"); !committed) {
      return failed_in_migration(committed.error());
    }
  }

  // Only bookkeeping: losing it to a crash leaves -1 behind and harms nothing.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  // Runs after the commit, so a failure here ends the run but leaves the migration applied and
  // recorded; the next run skips it.
  if (auto timed = conn.exec(kRecordTime, static_cast<std::int64_t>(elapsed), migration.version);
      !timed) {
    return general_failure(timed.error());
  }
  return {};
}

std::expected<void, std::string> run_locked(PooledConnection& conn,
                                            std::span<const Migration> migrations) {
  if (auto created = conn.exec(kCreateTable); !created) return general_failure(created.error());

  auto failed = conn.exec(kFirstFailed);
  if (!failed) return general_failure(failed.error());
  // Checked before anything is applied: a row with success = false stops the run until someone has
  // dealt with it, and the lowest such version is named.
  if (!failed->empty()) {
    const auto version = (*failed)[0][0].as<std::int64_t>();
    return Failure(
        fmt::format("migration {} is partially applied; fix and remove row from `{}` table",
                    version, kMigrationTable));
  }

  auto applied = conn.exec(kApplied);
  if (!applied) return general_failure(applied.error());
  std::map<std::int64_t, std::string> recorded;
  for (const auto& row : *applied) {
    recorded.emplace(row[0].as<std::int64_t>(), row[1].as<std::string>());
  }

  // A recorded version that the given list lacks stops the run before any change. With 1, 2 and 3
  // recorded but only 1 and 2 given, as when an older program meets a newer database, the error
  // names 3.
  for (const auto& [version, checksum] : recorded) {
    const bool embedded =
        std::ranges::any_of(migrations, [&](const Migration& m) { return m.version == version; });
    if (!embedded) {
      return Failure(fmt::format(
          "migration {} was previously applied but is missing in the resolved migrations",
          version));
    }
  }

  // Follows the order of the span, which must therefore be sorted by version. Whatever has no row
  // is applied, even if its version is lower than one already recorded.
  for (const auto& migration : migrations) {
    if (auto it = recorded.find(migration.version); it != recorded.end()) {
      if (it->second != to_hex(migration.checksum())) {
        return Failure(fmt::format("migration {} was previously applied but has been modified",
                                   migration.version));
      }
      continue;
    }
    if (auto result = apply(conn, migration); !result) return result;
  }
  return {};
}

}  // namespace

std::array<std::uint8_t, 48> Migration::checksum() const {
  std::array<std::uint8_t, 48> digest{};
  unsigned int length = 0;
  // The digest covers every byte, comments and line endings included, so even a cosmetic edit to
  // an applied migration makes run_locked refuse it.
  EVP_Digest(sql.data(), sql.size(), digest.data(), &length, EVP_sha384(), nullptr);
  return digest;
}

// Works line by line and knows no SQL: a ";" ends a statement only as the last character of a
// line, after trailing blanks and carriage returns are cut. "DROP INDEX a;\n-- note\nDROP INDEX\n
// b;" gives two statements, the second spanning two lines.
std::vector<std::string> split_statements(std::string_view sql) {
  std::vector<std::string> statements;
  std::string current;
  while (!sql.empty()) {
    const auto end = sql.find('\n');
    std::string_view line = sql.substr(0, end);
    sql.remove_prefix(end == std::string_view::npos ? sql.size() : end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // Only a "--" in the first column drops the line; an indented comment stays in the statement's
    // text.
    if (line.starts_with("--") || line.empty()) continue;
    current.append(line).push_back('\n');
    if (line.ends_with(';')) statements.push_back(std::exchange(current, {}));
  }
  // A last statement without its ";" is still returned.
  if (!current.empty()) statements.push_back(std::move(current));
  return statements;
}

std::int64_t migration_lock_key(std::string_view database_name) {
  // The CRC is below 2^32 and the factor below 2^30, so the key stays below 2^62 and is never
  // negative.
  const auto crc =
      static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(database_name.data()),
                                       static_cast<uInt>(database_name.size())));
  // Wrapping multiplication in 64 bits, done unsigned to stay defined.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(crc) *
                                   static_cast<std::uint64_t>(kLockFactor));
}

std::expected<void, std::string> run_migrations(Pool& pool, std::span<const Migration> migrations) {
  // One connection for the whole run: the session-level lock belongs to it.
  auto conn = pool.acquire();
  if (!conn) return general_failure(conn.error());

  auto name = conn->exec("SELECT current_database()");
  if (!name) return general_failure(name.error());
  const std::int64_t key = migration_lock_key((*name)[0][0].as<std::string>());

  // Waits for a run that already holds the lock. run_locked reads the table only afterwards, so it
  // sees the rows that run committed and does not apply them again.
  if (auto locked = conn->exec("SELECT pg_advisory_lock($1)", key); !locked) {
    return general_failure(locked.error());
  }
  auto result = run_locked(*conn, migrations);
  // Released on failure too: the connection goes back to the pool, and a lock left on it
  // would block every later run against this database.
  auto unlocked = conn->exec("SELECT pg_advisory_unlock($1)", key);
  // The migration's own error takes precedence over a failed unlock.
  if (!result) return result;
  if (!unlocked) return general_failure(unlocked.error());
  return {};
}

}  // namespace quorvel::db
