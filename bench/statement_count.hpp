// The set-up the benches that count the statements a read sends share: a pool that sends
// nothing of its own, the schema migrated, pg_stat_statements installed, and the count of the
// statements the server received since the last reset.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>

#include "database/migrations.hpp"
#include "database/pool.hpp"

namespace quorvel::bench {

inline void check(const Result<pqxx::result>& outcome, std::string_view what) {
  if (!outcome) {
    std::cerr << what << ": " << outcome.error().debug() << "\n";
    std::exit(1);
  }
}

// No round trip before a connection is handed out: only the code under measure sends
// statements. Exits on any failure.
inline std::shared_ptr<db::Pool> connect_for_statement_count(std::string_view url) {
  auto pool = db::Pool::connect(url, {.test_before_acquire = false});
  if (!pool) {
    std::cerr << "connect: " << pool.error().debug() << "\n";
    std::exit(1);
  }
  if (auto migrated = db::run_migrations(**pool); !migrated) {
    std::cerr << "migrations: " << migrated.error() << "\n";
    std::exit(1);
  }
  check((*pool)->exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements"), "extension");
  return std::move(*pool);
}

inline std::int64_t statements_since_reset(db::Pool& counter) {
  auto rows = counter.exec(
      "SELECT COALESCE(SUM(calls), 0)::bigint FROM pg_stat_statements "
      "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database()) "
      "AND query NOT ILIKE '%pg_stat_statements%'");
  check(rows, "count statements");
  return (*rows)[0][0].as<std::int64_t>();
}

}  // namespace quorvel::bench
