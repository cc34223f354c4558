// Whatever a repository statement can run on: the pool (one borrowed connection per
// statement), one borrowed connection, or an open transaction. Repository operations that a
// caller may want inside its own transaction take an Executor&.
#pragma once

#include <pqxx/result>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "database/params.hpp"

namespace quorvel::db {

// A statement kept prepared on every connection that runs it, so that PostgreSQL plans it once
// per connection instead of on every call. Worth it only on the hot read paths, where the
// planning costs as much as the execution. After a few runs PostgreSQL may settle on a plan for
// any parameter values, so the statement must have a sound plan without knowing them. The name
// is the statement's on every connection: one name, one text, in the whole process.
struct PreparedStatement {
  std::string_view name;
  std::string_view sql;
};

class Executor {
 public:
  virtual ~Executor() = default;

  // One statement with `$n` parameters; without parameters also a script of several statements.
  template <class... Args>
  Result<pqxx::result> exec(std::string_view sql, const Args&... args) {
    const auto params = bind_params(args...);
    return exec_bound(sql, params);
  }
  virtual Result<pqxx::result> exec_bound(std::string_view sql, std::span<const Param> params) = 0;

  // The same for a statement kept prepared: the same parameters, refusals and failures.
  template <class... Args>
  Result<pqxx::result> exec_prepared(const PreparedStatement& statement, const Args&... args) {
    const auto params = bind_params(args...);
    return exec_prepared_bound(statement, params);
  }
  virtual Result<pqxx::result> exec_prepared_bound(const PreparedStatement& statement,
                                                   std::span<const Param> params) = 0;
};

}  // namespace quorvel::db
