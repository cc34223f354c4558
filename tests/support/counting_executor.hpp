// An executor that counts the statements it passes on, for the tests and benchmarks that hold a
// read to a fixed number of statements whatever its size.
#pragma once

#include <span>
#include <string_view>

#include "database/executor.hpp"

namespace quorvel::testing {

class CountingExecutor : public db::Executor {
 public:
  explicit CountingExecutor(db::Executor& inner) : inner_(inner) {}
  Result<pqxx::result> exec_bound(std::string_view sql, std::span<const db::Param> params) override {
    ++statements;
    return inner_.exec_bound(sql, params);
  }
  Result<pqxx::result> exec_prepared_bound(const db::PreparedStatement& statement,
                                           std::span<const db::Param> params) override {
    ++statements;
    return inner_.exec_prepared_bound(statement, params);
  }
  int statements = 0;

 private:
  db::Executor& inner_;
};

}  // namespace quorvel::testing
