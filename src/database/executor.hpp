// Whatever a repository statement can run on: the pool (one borrowed connection per
// statement), one borrowed connection, or an open transaction. Repository operations that a
// caller may want inside its own transaction take an Executor&.
#pragma once

#include <cstddef>
#include <pqxx/result>
#include <span>
#include <string>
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

// The statement with its one `= ANY(list)` (a list such as `$1::uuid[]`) turned into
// `= ANY((SELECT list)::type)`: the planner then takes the list for one of a few items whatever
// it holds, as it does when planning for any values. Without this a prepared statement whose
// lists are shorter than that few is planned anew on every run, since each such plan looks
// cheaper than the one for any values.
std::string list_planned_as_few(std::string_view sql, std::string_view list);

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

// Reads of lists up to this long (one batch of flags' stages, criteria or variants, or a few
// stages evaluation needs) run kept prepared, planned for a few ids: each id is looked up in an
// index and nothing is planned anew. A longer list (a whole team's stages) is planned for its
// length, which reads the tables in one sweep: for so many ids that costs less than the lookups.
inline constexpr std::size_t kMostIdsForPreparedPlan = 1000;

// `sql` as it is, planned for these `ids` ids, or `prepared()`, its form for a few.
template <class... Args>
Result<pqxx::result> exec_for_ids(Executor& executor, std::string_view sql,
                                  const PreparedStatement& (*prepared)(), std::size_t ids,
                                  const Args&... args) {
  if (ids <= kMostIdsForPreparedPlan) return executor.exec_prepared(prepared(), args...);
  return executor.exec(sql, args...);
}

}  // namespace quorvel::db
