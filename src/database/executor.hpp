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
};

}  // namespace quorvel::db
