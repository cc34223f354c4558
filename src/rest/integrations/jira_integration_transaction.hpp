// The transaction of a handler that changes one Jira integration named by the path: begun on
// the pool, committed only when the change succeeded, and a not-found of that integration
// answered in the integration's own words.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "app/app_state.hpp"
#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

inline ApiError integration_not_found(const Uuid& id) {
  return ApiError::not_found("Jira integration " + id.to_string() + " not found");
}

// `change(db::Tx&)` returns a Result<T>; the answer is its value, or the error to answer. A
// failure drops the transaction, which rolls the change and its record back.
template <class Change>
auto in_integration_transaction(const app::AppState& app, const Uuid& id, Change&& change)
    -> std::expected<typename std::invoke_result_t<Change, db::Tx&>::value_type, ApiError> {
  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to start transaction: ", tx.error()));
  auto outcome = std::forward<Change>(change)(*tx);
  if (!outcome) {
    const auto& error = outcome.error();
    if (error.kind() == ErrorKind::NotFound && error.id() == id) {
      return std::unexpected(integration_not_found(id));
    }
    return std::unexpected(ApiError::from(std::move(outcome).error()));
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

}  // namespace quorvel::rest
