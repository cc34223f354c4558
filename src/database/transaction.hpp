// A database transaction on one pooled connection; dropped without commit() it rolls back.
#pragma once

#include <memory>
#include <pqxx/result>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "database/params.hpp"
#include "database/pool.hpp"

namespace pqxx {
class dbtransaction;
}

namespace quorvel::db {

class Tx : public Executor {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  using Executor::exec;
  Result<pqxx::result> exec_bound(std::string_view sql, std::span<const Param> params) override;
  // Prepared on the transaction's connection and kept there after it ends, whether it commits
  // or not.
  using Executor::exec_prepared;
  Result<pqxx::result> exec_prepared_bound(const PreparedStatement& statement,
                                           std::span<const Param> params) override;

  // Commits and gives the connection back to the pool; the transaction is finished either way.
  // A transaction in which a statement failed is rolled back instead and reports the failure,
  // since PostgreSQL would silently turn the COMMIT into a rollback.
  Result<void> commit();

  // One savepoint at a time, so that a step that may fail can be undone without losing the
  // rest of the transaction. A statement failure after begin_savepoint() is undone by
  // rollback_to_savepoint(), after which the transaction is usable again; release_savepoint()
  // keeps the step's work. A savepoint cannot begin in a transaction whose statement failed.
  Result<void> begin_savepoint();
  Result<void> rollback_to_savepoint();
  Result<void> release_savepoint();

 private:
  friend class Pool;

  Tx(PooledConnection connection, std::unique_ptr<pqxx::dbtransaction> work,
     std::shared_ptr<CommitFence> fence);
  // One statement as `sql`, or as `prepared` (whose text is `sql`) when it is given.
  Result<pqxx::result> run(std::string_view sql, std::span<const Param> params,
                           const PreparedStatement* prepared);
  // Rolls back unless committed, and gives the connection back to the pool.
  void finish(bool committed = false);

  PooledConnection connection_;
  std::unique_ptr<pqxx::dbtransaction> work_;  // null once finished
  bool failed_ = false;
  // The commit of a transaction that may have changed rows waits for the change feed to hand
  // its changes on (see change_feed_listener.hpp); read-only transactions never wait.
  std::shared_ptr<CommitFence> fence_;
  bool may_have_written_ = false;
  bool in_savepoint_ = false;
};

}  // namespace quorvel::db
