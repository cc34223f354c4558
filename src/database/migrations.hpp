// The schema migrations compiled into the program, and the runner that applies them at
// start-up. Migrations only move forward; each is applied once and recorded with the checksum
// of its text, so a changed or unknown migration is noticed instead of silently diverging.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::db {

class Pool;

struct Migration {
  std::int64_t version;          // YYYYMMDDhhmmss
  std::string_view description;  // the file name's words, joined by blanks
  std::string_view sql;          // the file's exact text

  // Applied outside a transaction, for statements PostgreSQL refuses inside one. Such a text is
  // sent statement by statement (a text of several statements would run as one implicit
  // transaction); each statement ends with ";" at the end of a line, and lines starting with
  // "--" are comments.
  bool no_transaction() const { return sql.starts_with("-- no-transaction"); }
  // SHA-384 of the text.
  std::array<std::uint8_t, 48> checksum() const;
};

// Ordered by version.
std::span<const Migration> embedded_migrations();

// The record of applied migrations.
inline constexpr std::string_view kMigrationTable = "_quorvel_migrations";

// Applies every migration not yet recorded, in version order, under a lock that serialises
// concurrent runs against one database. The error is the text start-up reports after
// "Failed to run database migrations: ".
std::expected<void, std::string> run_migrations(
    Pool& pool, std::span<const Migration> migrations = embedded_migrations());

// The statements of a no-transaction migration, comment lines removed.
std::vector<std::string> split_statements(std::string_view sql);

// The advisory lock key of a database name (CRC-32 of the name times a fixed factor).
std::int64_t migration_lock_key(std::string_view database_name);

}  // namespace quorvel::db
