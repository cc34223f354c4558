// The transaction of a REST handler that makes its change itself: begun on the pool, handed to
// the change, committed only when the change succeeded. After a failure the transaction is
// dropped, which rolls it back, and the change's service error is answered. A transaction that
// cannot begin or commit is a server failure: its cause goes to the log, never to the caller.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "app/app_state.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

// `change(db::Tx&)` returns a Result<T>; the answer is its value, or the error to answer, which
// `answer_error(ServiceError)` words.
template <class Change, class AnswerError>
auto in_own_transaction(const app::AppState& app, Change&& change, AnswerError&& answer_error)
    -> std::expected<typename std::invoke_result_t<Change, db::Tx&>::value_type, ApiError> {
  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to start transaction: ", tx.error()));
  auto outcome = std::forward<Change>(change)(*tx);
  if (!outcome) {
    return std::unexpected(std::forward<AnswerError>(answer_error)(std::move(outcome.error())));
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }
  if constexpr (std::is_void_v<typename decltype(outcome)::value_type>) {
    return {};
  } else {
    return std::move(*outcome);
  }
}

// The same, every service error answered through the shared mapping.
template <class Change>
auto in_own_transaction(const app::AppState& app, Change&& change) {
  return in_own_transaction(app, std::forward<Change>(change),
                            [](ServiceError error) { return ApiError::from(std::move(error)); });
}

}  // namespace quorvel::rest
