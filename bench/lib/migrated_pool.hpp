// The pool of a bench that writes to a throwaway database: connected and migrated, and a check
// of each seeding statement; any failure ends the process with its reason.
#pragma once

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

inline std::shared_ptr<db::Pool> connect_migrated(std::string_view url,
                                                  db::PoolOptions options = {}) {
  auto pool = db::Pool::connect(url, options);
  if (!pool) {
    std::cerr << "connect: " << pool.error().debug() << "\n";
    std::exit(1);
  }
  if (auto migrated = db::run_migrations(**pool); !migrated) {
    std::cerr << "migrations: " << migrated.error() << "\n";
    std::exit(1);
  }
  return std::move(*pool);
}

}  // namespace quorvel::bench
