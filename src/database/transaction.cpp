#include "database/transaction.hpp"

#include <pqxx/except>
#include <pqxx/transaction>
#include <string>
#include <string_view>
#include <utility>

#include "database/commit_fence.hpp"
#include "database/failure.hpp"
#include "database/statement.hpp"

namespace quorvel::db {
namespace {

ServiceError finished_error() {
  return ServiceError::database({.message = "the transaction is already finished"});
}

}  // namespace

Result<Tx> Pool::begin() {
  auto connection = acquire();
  if (!connection) return fail(connection.error());
  try {
    auto work = std::make_unique<pqxx::work>(connection->connection());
    return Tx(std::move(*connection), std::move(work), commit_fence());
  } catch (const pqxx::broken_connection& error) {
    connection->mark_broken();
    return fail(database_error(error));
  } catch (const std::exception& error) {
    return fail(database_error(error));
  }
}

Tx::Tx(PooledConnection connection, std::unique_ptr<pqxx::dbtransaction> work,
       std::shared_ptr<CommitFence> fence)
    : connection_(std::move(connection)), work_(std::move(work)), fence_(std::move(fence)) {}

Tx::Tx(Tx&& other) noexcept = default;

Tx::~Tx() { finish(); }

Result<pqxx::result> Tx::exec_bound(std::string_view sql, std::span<const Param> params) {
  return run(sql, params, nullptr);
}

Result<pqxx::result> Tx::exec_prepared_bound(const PreparedStatement& statement,
                                             std::span<const Param> params) {
  return run(statement.sql, params, &statement);
}

Result<pqxx::result> Tx::run(std::string_view sql, std::span<const Param> params,
                             const PreparedStatement* prepared) {
  if (!work_) return fail(finished_error());
  if (auto refused = detail::refuse_nul_bytes(params)) return fail(std::move(*refused));
  if (fence_ && !may_have_written_) may_have_written_ = statement_may_write(sql);
  try {
    return prepared ? detail::exec_prepared(*work_, *prepared, params)
                    : detail::exec_params(*work_, sql, params);
  } catch (const pqxx::broken_connection& error) {
    failed_ = true;
    connection_.mark_broken();
    return fail(database_error(error));
  } catch (const pqxx::sql_error& error) {
    failed_ = true;
    // The failed transaction can neither drop the statement nor run it again; the connection
    // is closed when the transaction ends, and the one that replaces it prepares it anew.
    if (prepared != nullptr && detail::prepared_result_changed(error)) connection_.mark_broken();
    return fail(database_error(error));
  } catch (const std::exception& error) {
    failed_ = true;
    return fail(database_error(error));
  }
}

Result<void> Tx::commit() {
  if (!work_) return fail(finished_error());
  if (failed_) {
    finish();
    return fail(ServiceError::database(
        {.message = "the transaction was rolled back because one of its statements failed"}));
  }
  // The fence goes out inside the transaction, after its changes, and only when the triggers
  // marked the session: a transaction that changed nothing watched never waits.
  std::optional<std::string> fence_token;
  if (fence_ && may_have_written_) {
    fence_token = fence_->open_fence();
    if (fence_token) {
      const std::array<Param, 1> token_param{Param(*fence_token)};
      auto sent = exec_bound(CommitFence::kFenceSql, token_param);
      if (!sent || sent->empty()) {
        fence_->close_fence(*fence_token);
        fence_token.reset();
      }
      if (!sent) {
        finish();
        return fail(std::move(sent.error()));
      }
    }
  }
  try {
    work_->commit();
  } catch (const std::exception& error) {
    if (fence_token) fence_->close_fence(*fence_token);
    // A lost connection leaves the outcome unknown (in_doubt_error): never reuse it.
    if (dynamic_cast<const pqxx::broken_connection*>(&error) != nullptr ||
        dynamic_cast<const pqxx::in_doubt_error*>(&error) != nullptr) {
      connection_.mark_broken();
    }
    auto failure = database_error(error);
    finish();
    return fail(std::move(failure));
  }
  finish(/*committed=*/true);
  // The connection is back in the pool: what the caches read in while this waits may use it.
  if (fence_token && fence_->await_own_commits(*fence_token)) fence_->settle_feed();
  return {};
}

namespace {

constexpr std::string_view kSavepointSql = "SAVEPOINT quorvel_step";
constexpr std::string_view kRollbackToSavepointSql = "ROLLBACK TO SAVEPOINT quorvel_step";
constexpr std::string_view kReleaseSavepointSql = "RELEASE SAVEPOINT quorvel_step";

ServiceError savepoint_error(std::string_view message) {
  return ServiceError::database({.message = std::string(message)});
}

}  // namespace

// Only a failed statement with bound parameters can be undone this way: libpqxx closes the whole
// transaction when a statement sent without parameters fails, and every later statement,
// the rollback to the savepoint included, is then refused.
Result<void> Tx::begin_savepoint() {
  if (failed_) {
    return fail(savepoint_error("a statement of the transaction failed before the savepoint"));
  }
  if (in_savepoint_) return fail(savepoint_error("a savepoint is already open"));
  auto begun = exec(kSavepointSql);
  if (!begun) return fail(std::move(begun).error());
  in_savepoint_ = true;
  return {};
}

Result<void> Tx::rollback_to_savepoint() {
  if (!in_savepoint_) return fail(savepoint_error("no savepoint is open"));
  auto undone = exec(kRollbackToSavepointSql);
  if (!undone) return fail(std::move(undone).error());
  // Whatever failed after the savepoint is undone with it, and nothing had failed before it.
  failed_ = false;
  in_savepoint_ = false;
  return {};
}

Result<void> Tx::release_savepoint() {
  if (!in_savepoint_) return fail(savepoint_error("no savepoint is open"));
  auto released = exec(kReleaseSavepointSql);
  if (!released) return fail(std::move(released).error());
  in_savepoint_ = false;
  return {};
}

void Tx::finish(bool committed) {
  if (!work_) return;
  if (!committed) {
    try {
      work_->abort();  // a no-op after a failed commit
    } catch (const std::exception&) {
      connection_.mark_broken();
    }
  }
  work_.reset();
  connection_.give_back();
}

}  // namespace quorvel::db
